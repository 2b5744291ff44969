/*
 * Starts and finishes filesystem operations and supplies the default, native and invalid provider
 * behaviour. A caller gets an operation from the free start_filesystem_operation, which asks the
 * provider for it and attaches statistics, makes its changes through it, and hands it once to
 * finish_filesystem_operation, which syncs what was written, thaws a virtual root and reports the
 * statistics. Cloning takes two steps, a probe and then the clone; the base provider declines
 * both, while the OS provider forwards them to the working_copy functions.
 */
#include "vossel/working_copy/fs/filesystem_provider.hpp"

#include <cerrno>
#include <optional>

#include "vossel/io/io_driver.hpp"
#include "vossel/working_copy/fs/invalid_filesystem_provider.hpp"
#include "vossel/working_copy/fs/os/clone.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/swfs/filesystem.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

using error_set::FilesystemProviderError;

asio::awaitable<ProviderResultVoid> FilesystemProvider::noop_hook() const { co_return ProviderResultVoid{}; }

asio::awaitable<std::expected<CloneProbe, FilesystemProviderError>> FilesystemProvider::probe_instance_clone(
    CloneRequest) const {
  // A refusal is an ordinary answer, not an error, so the caller can read the message and decide;
  // going on to clone with this provider is the error.
  co_return CloneProbe{CloneProbeRefused{"this filesystem provider cannot clone instances"}};
}

asio::awaitable<std::expected<CloneTotals, FilesystemProviderError>> FilesystemProvider::clone_instance_directory(
    CloneRequest, CloneProbe) const {
  co_return std::unexpected(FilesystemProviderError::internal("cloning an instance with this filesystem provider"));
}

bool current_call_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  // Without an execution context the call counts as a real run.
  return context && context->dry_run;
}

asio::awaitable<StartedOperation> OsFilesystemProvider::start_filesystem_operation() const {
  co_return FilesystemOperation::native(root_, current_call_is_dry_run());
}

asio::awaitable<std::expected<CloneProbe, FilesystemProviderError>> OsFilesystemProvider::probe_instance_clone(
    CloneRequest request) const {
  // Qualified because the bare name would find this member instead of the free function.
  co_return co_await working_copy::probe_instance_clone(std::move(request.working_tree), std::move(request.engine_folder),
                                                    std::move(request.destination));
}

asio::awaitable<std::expected<CloneTotals, FilesystemProviderError>> OsFilesystemProvider::clone_instance_directory(
    CloneRequest request, CloneProbe probe) const {
  // A caller that passed its own walk state keeps sharing it with the running clone, stop flag
  // included; otherwise a private one is made.
  auto walk = request.walk ? request.walk : std::make_shared<CloneWalkState>();
  co_return co_await working_copy::clone_instance_directory(std::move(request.working_tree),
                                                        std::move(request.engine_folder),
                                                        std::move(request.destination), std::move(probe),
                                                        std::move(walk), request.copy_refused_clones);
}

asio::awaitable<StartedOperation> InvalidFilesystemProvider::start_filesystem_operation() const {
  co_return std::unexpected(FilesystemProviderError::internal(std::string(kInvalidProviderMessage)));
}

asio::awaitable<StartedOperation> start_filesystem_operation(const FilesystemProvider& provider) {
  auto started = co_await provider.start_filesystem_operation();
  // Set on the shared operation, where finish_filesystem_operation later finds it; a failed start
  // passes through unchanged.
  if (started) (*started)->statistics.emplace();
  co_return started;
}

asio::awaitable<ProviderResultVoid> finish_filesystem_operation(std::shared_ptr<FilesystemOperation> operation) {
  // The exchange lets one caller through even when two finish at once. The mark stays set if the
  // finish fails, so a failed finish cannot be repeated, and a refused call leaves before the
  // guard below exists and so reports no statistics.
  if (operation->finalized.exchange(true))
    co_return std::unexpected(FilesystemProviderError::internal("Operation already finalized"));
  // The scope ends with the finish, whatever the finish's own outcome.
  struct ReportStatistics {
    FilesystemOperation& operation;
    ~ReportStatistics() {
      if (operation.statistics) operation.statistics->report();
    }
  } report_statistics{*operation};
  // Files written without their own sync first, then the names: one sync of
  // the file system costs less than a flush per file. Those files and names
  // are durable only through these syncs, so a failed one fails the finish;
  // the rest still run and a virtual root is still thawed.
  std::optional<FilesystemProviderError> failure;
  if (operation->unsynced_files.load(std::memory_order_acquire) && !operation->is_virtual()) {
    auto syncing = io::io_driver_sync_file_system(io::default_io_driver(), operation->base_path());
    auto synced = co_await std::move(syncing);
    if (!synced) failure = make_provider_error_from_display(synced.error()).context(kSyncWrittenFilesContext);
  }
  for (const std::string& folder : operation->folders_to_sync.take()) {
    auto syncing = io::io_driver_sync_directory(io::default_io_driver(), folder);
    auto synced = co_await std::move(syncing);
    // A folder removed since holds no names to keep.
    if (synced || synced.error().is_os(ENOENT) || failure) continue;
    // The first failure is the one kept; errors of later folders are dropped.
    failure = make_provider_error_from_display(synced.error()).context(kSyncWrittenFilesContext);
  }
  auto* virtual_root = std::get_if<VirtualRoot>(&operation->root);
  if (virtual_root == nullptr) {
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return ProviderResultVoid{};
  }
  const bool modified = operation->modified.load(std::memory_order_acquire);
  // The thaw reads the touched paths, so they are cleared after it, whether or not it worked. If a
  // sync failed as well, the sync error is the one returned.
  auto thawed = swfs_thaw(virtual_root->swfs, *virtual_root->touched_paths, modified);
  virtual_root->touched_paths->clear();
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!thawed) co_return std::unexpected(std::move(thawed).error().context("Thawing SWFS file system"));
  co_return ProviderResultVoid{};
}

}  // namespace vossel::working_copy
