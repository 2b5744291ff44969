#pragma once
// The store's read of an exact byte range of one of its open files (pack and
// bucket files); the repository clone uses it as well.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/io/buffers.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"

namespace vossel::storage {

// Exactly `length` bytes of `file` from `offset`, read by one syscall task on
// the syscall pool. A range that ends past the end of the file fails with
// "file ended before the requested read length"; length 0 gives an empty
// buffer. Errors are passed on unchanged: callers add their own context.
// `file` is held (with its descriptor) until the read has finished.
asio::awaitable<io::IoResult<io::SharedBytes>> read_store_file_range(io::IoFile file, std::uint64_t length,
                                                                      std::uint64_t offset);

}  // namespace vossel::storage
