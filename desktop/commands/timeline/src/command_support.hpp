#pragma once
// What the command bodies of this library share: the reply error values,
// repository resolution with the Git-only refusal, and the Vossel seam's
// presence check. Internal to the library.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/commands/timeline/timeline_env.hpp"

#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::timeline::support {

// "operation not yet supported on Vossel projects".
inline constexpr std::string_view kGitOnlyText = "operation not yet supported on Vossel projects";

std::unexpected<nlohmann::json> fail(std::string text);
// The display text of a command error (a version-control error's, or the text).
std::string error_text(const operations::CommandError& error);

// The open project's repository named by `repo` (absent or "": the root).
std::expected<operations::RepoHandle, nlohmann::json> resolve(const TimelineEnv& env, const std::string& project_id,
                                                               const std::optional<std::string>& repo);
// The id of a nested repository; nothing for the project's own one.
inline std::optional<std::string> nested_repo_id(const operations::RepoHandle& repo) {
  return repo.repo_id.empty() ? std::nullopt : std::optional(repo.repo_id);
}
// The Vossel seam, or the error reply that no Vossel side is connected.
std::expected<VosselCommandSeam*, nlohmann::json> vossel_seam(const TimelineEnv& env);

// A text filter is active when something is left after trimming; the
// trimmed, lower-cased filter then.
std::optional<std::string> active_filter(const std::optional<std::string>& filter);

// Non-empty and only 0-9, a-f, A-F.
bool is_commit_id(std::string_view text);

// The repository's changes tree, loading the state when needed: Git from the
// repository service's changes slice, Vossel through the seam. Fails with
// "changes unavailable after load" or the load's display text.
std::expected<git_service::ArenaTree, nlohmann::json> changes_tree(const TimelineEnv& env,
                                                                  const operations::RepoHandle& repo);

// The body run inside the command log's start/end records.
dispatch::Body logged(std::string name, dispatch::Body body);

}  // namespace tw2::commands::timeline::support
