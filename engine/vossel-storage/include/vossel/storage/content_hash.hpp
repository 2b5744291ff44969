#pragma once
// The content hash of a fragment: BLAKE3 of its uncompressed content. It is the
// hash part of the fragment's address, so every writer that names a fragment
// and every reader that checks one computes it here.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vossel/storage/store_records.hpp"

namespace vossel::storage {

Hash32 content_hash(std::span<const std::uint8_t> content);
Hash32 content_hash(std::span<const std::byte> content);

}  // namespace vossel::storage
