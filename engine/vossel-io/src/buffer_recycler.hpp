#pragma once
// Recycles the large buffers of whole-file reads. A buffer is filled on a
// pool worker and released on the caller's thread; without recycling every
// read would map fresh memory and pay a page fault per 4 KiB touched, which
// costs more than the read itself on virtual machines.

#include <cstddef>

#include "vossel/io/buffers.hpp"

namespace vossel::io::detail {

// A buffer with room for at least `size` bytes (reused when one is cached),
// holding exactly `size` bytes.
Bytes take_buffer(std::size_t size);

// Wraps `bytes` as a shared buffer whose storage returns to the cache when the
// last holder releases it.
SharedBytes share_recycled(Bytes bytes);

}  // namespace vossel::io::detail
