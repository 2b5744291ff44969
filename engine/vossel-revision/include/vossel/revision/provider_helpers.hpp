#pragma once
// File-system provider operations shared by the working-copy code: the
// executable bit of a working-copy file and the virtual provider's directory
// opening. System calls run on the syscall pool through the I/O driver.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/directory_stream.hpp"
#include "vossel/revision/filesystem_provider.hpp"
#include "vossel/revision/vossel_path.hpp"

namespace vossel::revision {

// Gives the file at the repository-relative `path` all three execute bits
// (0o111) or takes them all away; every other permission bit stays. Only the
// owner bit (0o100) is tested: when it already says `executable`, nothing is
// changed and no permission call is made. Symbolic links are followed.
//   - writes off: success, nothing happens (the changed marker is untouched);
//   - otherwise the changed marker is set first, even when the change fails;
//   - virtual provider: the path is recorded as touched; no permission changes;
//   - a refused join fails as add_context_path_join does; an I/O error (e.g. a
//     missing file) becomes `Internal` with the I/O error's display text.
asio::awaitable<std::expected<void, error_set::FilesystemProviderError>> provider_set_executable_bit(
    std::shared_ptr<FilesystemProvider> provider, VosselPath path, bool executable);

// Opens a listing of `path` below the virtual provider's own root directory,
// exactly as the native provider does below its root: the listing shows what
// lies on disk there.
asio::awaitable<std::expected<io::DirectoryStream, error_set::FilesystemProviderError>> virtual_provider_open_dir(
    std::shared_ptr<FilesystemProvider> provider, VosselPath path);

}  // namespace vossel::revision
