#pragma once
// Helpers that touch the working copy directly: removing a path of either
// kind, and setting a file's executable bit without failing the operation.
// The system calls run on the syscall pool through the I/O driver; log lines
// go to the engine's log sink with the target "vossel_revision::util::fs".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"

namespace vossel::path {

inline constexpr std::string_view kWorkingCopyFsLogTarget = "vossel_revision::util::fs";

// What to do when the path to remove is a directory. Anything else (a file,
// a symbolic link, even one to a directory) is unlinked itself.
enum class DirRemovalMode : std::uint8_t {
  EmptyOnly = 1,  // rmdir: fails on a non-empty directory, never retried
  Recursive = 2,  // the directory and everything below it; links are not followed
};

// Removes `path` (absolute). A path that does not exist (also one below a
// non-folder), or that vanishes while being removed, is success. A status check that fails for any other
// reason is logged at INFO and returned: nothing was removed. A recursive
// removal that fails is tried once more after giving the directory its
// owner-write bit; the failure that ends it is logged at INFO and returned.
asio::awaitable<io::IoResult<void>> remove_path_from_disk(io::IoDriver driver, std::string path,
                                                          DirRemovalMode mode);

// Gives the file at `path` all execute bits (0o111) or takes them away,
// tested by the owner bit (0o100) alone; every other bit stays, and nothing
// is written when the owner bit already says `executable`. `known_mode`
// spares the status read. The I/O error of the status read or of the change.
asio::awaitable<io::IoResult<void>> set_executable_bits(io::IoDriver driver, std::string path, bool executable,
                                                        std::optional<std::uint32_t> known_mode = std::nullopt);

// The same with every failure logged at ERROR and swallowed: the caller's
// operation goes on. `known` spares the status read.
asio::awaitable<void> set_executable_bit_logged(io::IoDriver driver, std::string path, bool executable,
                                                std::optional<io::FileMetadata> known = std::nullopt);

}  // namespace vossel::path
