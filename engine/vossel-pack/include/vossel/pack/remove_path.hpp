#pragma once
// Removing a file or folder that may already be gone.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "vossel/io/io_error.hpp"

namespace vossel::pack {

// Removes `path` (a folder with its whole tree, else the file). A missing path
// is success. A removal that fails otherwise is tried once more after adding
// write permission for everyone to the path itself; that second failure is
// returned.
asio::awaitable<io::IoResult<void>> remove_path_if_present(std::filesystem::path path);

}  // namespace vossel::pack
