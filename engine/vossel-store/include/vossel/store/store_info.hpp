#pragma once
// The store info file: 12 bytes in the store directory that mark it as an
// immutable store of a known format and carry one store value (layout in
// store_info_codec.hpp). It is created once, atomically, and never rewritten.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "vossel/store/store_info_codec.hpp"

namespace vossel::store {

// Reads `path` on the I/O pool; never creates or changes a file.
asio::awaitable<StoreInfoRead> read_store_info(std::filesystem::path path);
// The same read, blocking, for a pool job that reads more beside it.
StoreInfoRead read_store_info_now(const std::string& path);

// Writes `info` to `path` + ".tmp" (exclusive create, 0666 before the umask),
// syncs it, renames it onto `path` and syncs the folder. The caller holds the
// store's exclusive claim, so a temporary file found already there was left
// by a crashed writer: it is removed and the write tried once more. On
// failure the temporary file is removed.
asio::awaitable<io::IoResult<void>> write_initial_store_info(std::filesystem::path path, StoreInfo info);

}  // namespace vossel::store
