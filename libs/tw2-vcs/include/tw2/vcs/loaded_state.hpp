#pragma once
// Access to the state of opened projects: the loaded changes for command
// handlers, and the snapshot files written when the last window goes away.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tw2/vcs/changes_state.hpp"
#include "tw2/vcs/project_id.hpp"
#include "tw2/vcs/repo_state_service.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::vcs {

// A copy of the service's changes slice, loading or refreshing the state when
// needed. Fails with the service error's display text, or "changes unavailable
// after load" when a refresh leaves the state without changes. Never holds the
// state's lock across a load or refresh.
asio::awaitable<std::expected<ChangesState, std::string>> get_loaded_repo_state(RepoStateService& service);

// "<data_dir>/vcs-cache/<id>-<git|vossel>.snap".
std::filesystem::path snapshot_file_path(const std::filesystem::path& data_dir, const ProjectId& id, VcsKind kind);

// Writes `state` as JSON to `path` through a temporary file in the same folder
// that is synced and renamed over it, so a crash leaves the old file or the new
// one, never a torn one. Creates the folder when missing.
std::expected<void, VcsError> write_snapshot_file(const std::filesystem::path& path, const nlohmann::json& state);
// The same for a snapshot already encoded (the Vossel payload is binary).
std::expected<void, VcsError> write_snapshot_bytes(const std::filesystem::path& path, std::string_view bytes);

// Writes the encoded snapshot of every project in `projects` whose state
// service has loaded. A failure is reported on standard error as "failed to save snapshot
// for <root>: <error>" and the other projects go on. The caller holds the
// open-project registry's read lock.
asio::awaitable<void> save_project_state_snapshots(const OpenProjectMap& projects,
                                                   const std::filesystem::path& data_dir);

}  // namespace tw2::vcs
