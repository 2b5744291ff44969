#include "vossel/working_copy/fs/stored_content.hpp"

#include <cerrno>

#include "vossel/base/log_sink.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/working_copy/fs/link_containment.hpp"
#include "vossel/working_copy/fs/swfs/api_interface.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

using error_set::FilesystemProviderError;

namespace {

constexpr const char* kReadFileContext = "Failed to read file";

}  // namespace

namespace {

// The written file's metadata when the content went out in one piece.
asio::awaitable<std::expected<std::optional<io::FileMetadata>, error_set::StorageError>> write_stored_content(
    read::ReadContext store, storage::Address address, std::filesystem::path destination,
    std::optional<bool> executable, bool defer_sync, defrag::ModeFailureHandler on_mode_failure = nullptr) {
  auto root = co_await read::load_fragment(store, address);
  if (!root) co_return std::unexpected(std::move(root).error().context(kReadFileContext));
  defrag::FileReadRequest request;
  request.address = address;
  request.header = root->header;
  // A payload read from a pack sits in one of the pack reader's large
  // buffers: handed back when written, it serves the next file's read
  // instead of a fresh allocation that the system must fault in and zero.
  request.payload = pack::share_payload_buffer(std::move(root->payload));
  request.context = std::move(store);
  request.destination = std::move(destination);
  request.temp_suffix = kWorkingTempSuffix;
  request.flush = !defer_sync;
  request.defer_sync = defer_sync;
  request.executable = executable;
  request.on_mode_failure = std::move(on_mode_failure);
  auto written = co_await defrag::read_content_to_file(std::move(request));
  if (!written) co_return std::unexpected(std::move(written).error().context(kReadFileContext));
  co_return std::move(*written);
}

// The provider's write; `on_mode_failure` as the defrag request takes it.
asio::awaitable<ProviderResult<std::optional<PathMetadata>>> write_stored_content_for(
    std::shared_ptr<FilesystemOperation> operation, VosselPath path, read::ReadContext store,
    storage::Address address, std::optional<bool> executable, defrag::ModeFailureHandler on_mode_failure) {
  using Result = ProviderResult<std::optional<PathMetadata>>;
  if (!begin_changing_path_operation(*operation, path)) co_return Result(std::nullopt);
  if (operation->is_virtual())
    co_return std::unexpected(swfs_unavailable_error().context("Failed to cache file contents"));
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return std::unexpected(FilesystemProviderError(std::move(joined).error()));
  // The rename replaces a link at the file itself, but one in place of a
  // folder above it would put the content wherever that link leads.
  auto beyond = co_await lies_beyond_a_link(operation->base_path(), *joined, false);
  if (!beyond) co_return std::unexpected(make_provider_error_from_display(beyond.error()));
  if (*beyond) co_return std::unexpected(make_provider_error_from_display(io::IoError::from_errno(ENOTDIR)));

  const bool defer_sync = operation->sync_files_at_finish;
  auto writing =
      write_stored_content(std::move(store), address, *joined, executable, defer_sync, std::move(on_mode_failure));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(FilesystemProviderError(std::move(written).error()));
  if (defer_sync) operation->unsynced_files.store(true, std::memory_order_release);
  operation->folders_to_sync.insert(joined->parent_path().native());
  // A one-piece write describes the file it renamed into place.
  if (*written) co_return Result(path_metadata_from_status(io::file_status_from_metadata(**written)));

  auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), *joined);
  if (!status)
    co_return std::unexpected(make_provider_error_from_display(status.error())
                                  .context("Failed to read the file written at " + std::string(path_ref_as_str(path))));
  co_return Result(path_metadata_from_status(*status));
}

}  // namespace

asio::awaitable<std::expected<std::optional<io::FileMetadata>, error_set::StorageError>> write_stored_content_to_path(
    read::ReadContext store, storage::Address address, std::filesystem::path destination,
    std::optional<bool> executable) {
  co_return co_await write_stored_content(std::move(store), address, std::move(destination), executable, false);
}

asio::awaitable<ProviderResult<std::optional<PathMetadata>>> provider_write_stored_content(
    std::shared_ptr<FilesystemOperation> operation, VosselPath path, read::ReadContext store,
    storage::Address address, std::optional<bool> executable) {
  co_return co_await write_stored_content_for(std::move(operation), std::move(path), std::move(store), address,
                                              executable, nullptr);
}

asio::awaitable<ProviderResult<PathMetadata>> write_node_content_to_file(
    std::shared_ptr<FilesystemOperation> operation, ModifiedTimeKeyForm key_form, read::ReadContext store,
    VosselPath path, StoredFile file, WrittenFileCounter count) {
  if (operation->dry_run) {
    if (count) count(file.size);
    co_return PathMetadata{PathKind::File, file.executable ? Executable::Yes : Executable::No, file.size, 0};
  }
  // The content is what matters here: a mode that could not be set is only
  // logged, and shows up as a local change later.
  auto on_mode_failure = [path](const io::IoError& error) {
    VOSSEL_LOG(base::kLogError, path::kWorkingCopyFsLogTarget,
               "Failed to set the executable bit of " + std::string(path_ref_as_str(path)) + ": " + error.display());
  };
  auto written = co_await write_stored_content_for(operation, path, std::move(store), file.address, file.executable,
                                                  on_mode_failure);
  if (!written) co_return std::unexpected(std::move(written).error());
  PathMetadata metadata = written->value_or(PathMetadata{});
  if (count) count(metadata.size);
  queue_modified_time_record(operation->modified_time_records, key_form, path,
                             metadata.kind == PathKind::File ? metadata.modified_ms : 0);
  co_return metadata;
}

}  // namespace vossel::working_copy
