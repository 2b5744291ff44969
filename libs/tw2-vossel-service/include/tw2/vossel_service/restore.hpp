#pragma once
// Bringing earlier versions of files back into a Vossel working copy: one
// file in place or to another path, or a selection in place. Every path is
// checked to lie inside the project and outside its data folder (links
// resolved); content is copied through temporary files beside the target
// (streamed, never held in memory whole) that are removed whatever happens;
// a kept original is never overwritten (the restored copy takes a name that
// is free).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

struct RestoreCounts {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  bool operator==(const RestoreCounts&) const = default;
};

// The two back end writes; defaults: the engine's "file-write" and
// "file-reset".
struct RestoreSteps {
  // Writes `path`'s content at `revision` into `output`.
  std::function<std::expected<void, vcs::VcsError>(const std::filesystem::path& root, const std::string& identity,
                                                   const std::string& revision, const std::string& path,
                                                   const std::string& output)>
      file_write;
  // Resets `paths` to `revision`; the paths it reset.
  std::function<std::expected<std::vector<std::string>, vcs::VcsError>(
      const std::filesystem::path& root, const std::string& identity, const std::vector<std::string>& paths,
      const std::string& revision, const vossel::LogScope& scope)>
      file_reset;
};
RestoreSteps default_restore_steps();

// The restored-copy name of `path` ("model_restored.blend"), or, when that
// exists, the first free "model_restored_2.blend", "_3", ...
std::filesystem::path unique_restored_file_name(const std::filesystem::path& path);

// The paths the revision added or modified (its diff from the first parent
// without deletions; every recorded file of a first revision).
asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> classify_restore_paths(VosselProvider& provider,
                                                                                            std::string revision);

// "Cannot restore: {} is outside the project" / "... is inside the
// repository's own data folder" for `relative` under the service's root.
std::expected<std::filesystem::path, vcs::VcsError> validate_restore_path(const VosselService& service,
                                                                          const std::string& relative);

asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> restore_commit_files(
    VosselService& service, VosselProvider& provider, vossel::LogScope scope, std::string revision,
    std::vector<std::string> paths, bool keep, RestoreSteps steps = default_restore_steps());

asio::awaitable<std::expected<void, vcs::VcsError>> service_restore_action(
    VosselService& service, VosselProvider& provider, vossel::LogScope scope, std::string revision, std::string source,
    std::string target, bool keep, RestoreSteps steps = default_restore_steps());

}  // namespace tw2::vossel_service
