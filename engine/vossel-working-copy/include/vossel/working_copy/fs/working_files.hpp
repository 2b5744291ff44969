#pragma once
// Small operations on single working-copy files shared by realization,
// reset, restore and merge abort. Setting a file's execute bits is
// path::set_executable_bits (vossel/path/working_copy_fs.hpp); queueing a
// written file's modified time is queue_modified_time_record
// (filesystem_operation.hpp).

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

namespace vossel::working_copy {

// Removes `path` with everything below it but the engine's own folders
// (".vossel", ".kvt", in any ASCII case, followed only by spaces and dots or
// by ':' and anything, or as a short-name alias): such a folder is kept with
// its content, and so is every folder that holds one. A missing path is
// success; a failure is retried once after making the path removable. Dry
// run: nothing. Virtual root: the path is recorded as touched, nothing else.
asio::awaitable<ProviderResult<void>> provider_remove_tree_keeping_engine_folders(
    std::shared_ptr<FilesystemOperation> operation, VosselPath path);

}  // namespace vossel::working_copy
