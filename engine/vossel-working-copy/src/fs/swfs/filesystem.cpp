/*
 * Starts operations on a mounted SWFS file system and turns down requests to clone an instance.
 */
#include "vossel/working_copy/fs/swfs/filesystem.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

asio::awaitable<StartedOperation> SwfsFilesystemProvider::start_filesystem_operation() const {
  // Freezing comes first, so a failed freeze returns before any operation object exists.
  auto frozen = swfs_freeze(swfs_);
  if (!frozen) co_return std::unexpected(std::move(frozen).error().context("Freezing SWFS file system"));
  co_return std::make_shared<FilesystemOperation>(VirtualRoot{mount_path_, write_path_, swfs_},
                                                  current_call_is_dry_run());
}

asio::awaitable<std::expected<CloneProbe, error_set::FilesystemProviderError>>
SwfsFilesystemProvider::probe_instance_clone(CloneRequest) const {
  // The refusal travels as a value, not as an error: callers must look inside the probe.
  co_return CloneProbe{CloneProbeRefused{"this virtual filesystem provider can't clone instances"}};
}

}  // namespace vossel::working_copy
