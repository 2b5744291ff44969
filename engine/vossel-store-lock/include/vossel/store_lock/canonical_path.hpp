#pragma once
// The canonical form of an existing path, as std::filesystem::canonical
// gives it (absolute, without ".", ".." or symbolic links), for the
// registries that key stores and repositories by their folder.
//
// The library walks the path and reads the link of every component, one
// system call each; opening the path and asking the kernel for the name of
// what was opened costs three whatever the depth. Whenever that name is not
// a plain absolute path (no /proc, a folder removed meanwhile, one outside
// the process's root) or the open fails, the library's walk answers, so
// results and errors stay the library's. A path holding a NUL byte names no
// file and fails with invalid_argument.

#include <filesystem>
#include <system_error>

namespace vossel::store_lock {

std::filesystem::path canonical_path(const std::filesystem::path& path, std::error_code& ec);

}  // namespace vossel::store_lock
