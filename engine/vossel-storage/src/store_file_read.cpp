/*
 * Reads an exact byte range of a store file at a 64-bit offset.
 */
#include "vossel/storage/store_file_read.hpp"

#include <cstddef>

namespace vossel::storage {

// Makes the cast of length to size_t below lossless.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "store files are addressed with 64-bit offsets");

asio::awaitable<io::IoResult<io::SharedBytes>> read_store_file_range(io::IoFile file, std::uint64_t length,
                                                                      std::uint64_t offset) {
  co_return co_await file.read_exact_at(static_cast<std::size_t>(length), offset);
}

}  // namespace vossel::storage
