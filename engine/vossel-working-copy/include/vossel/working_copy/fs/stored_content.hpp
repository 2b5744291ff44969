#pragma once
// Writing stored content into a working file through the content store's
// defragmenting reader: the content is assembled in a temporary file beside
// the target (suffix ".~vosseltemp"), flushed and only then moved over the
// target, so no partly written file ever stands under the final name.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/read/read_context.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::working_copy {

inline constexpr const char* kWorkingTempSuffix = ".~vosseltemp";

// A node's stored file: where its content is and what it should look like.
struct StoredFile {
  storage::Address address;
  std::uint64_t size = 0;
  bool executable = false;
};

// Writes the content at `address` as the file at `path` and gives the written
// file's metadata; none in a dry run. The file is synced before it takes its
// name (unless the operation syncs its files at its finish), with the execute
// bits `executable` says when given; its folder is left to the operation's
// finish to sync. A content that cannot be read or
// written fails with the context "Failed to read file". Virtual roots are
// not served here ("SWFS is only available on x86-64 Windows").
asio::awaitable<ProviderResult<std::optional<PathMetadata>>> provider_write_stored_content(
    std::shared_ptr<FilesystemOperation> operation, VosselPath path, read::ReadContext store,
    storage::Address address, std::optional<bool> executable = std::nullopt);

// Writes the content at `address` as the file at the absolute `destination`,
// outside any working copy, the same way: assembled beside it under
// kWorkingTempSuffix, synced, given its execute bits when `executable` says,
// then moved over the destination, and gives the written file's metadata
// when the write saw it. Failures carry "Failed to read file".
asio::awaitable<std::expected<std::optional<io::FileMetadata>, error_set::StorageError>> write_stored_content_to_path(
    read::ReadContext store, storage::Address address, std::filesystem::path destination,
    std::optional<bool> executable = std::nullopt);

// Counts one written file of `size` bytes for the realization's progress.
using WrittenFileCounter = std::function<void(std::uint64_t size)>;

// The realization's write of one file: as provider_write_stored_content with
// the executable bit from `file` (set before the file takes its name, so a
// kill never leaves the content there with a wrong mode), then the file
// is counted, and its modified time is queued in the operation's records
// (`key_form`; the time 0 when what was written is not a file). A dry run
// writes and queues nothing but counts the file and describes it from
// `file` with the time 0.
asio::awaitable<ProviderResult<PathMetadata>> write_node_content_to_file(
    std::shared_ptr<FilesystemOperation> operation, ModifiedTimeKeyForm key_form, read::ReadContext store,
    VosselPath path, StoredFile file, WrittenFileCounter count);

}  // namespace vossel::working_copy
