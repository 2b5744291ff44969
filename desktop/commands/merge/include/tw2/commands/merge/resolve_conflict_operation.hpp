#pragma once
// Settling one conflicted path of a project (in the repository that holds
// it) by taking a side or accepting a manual resolution, optionally with the
// file's new content; the resolution is recorded in that repository's merge
// store and the conflict-resolved analytics event is sent. Runs as an
// operation of the project on either back end. Blocks the calling task.

#include <expected>
#include <optional>
#include <string>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/git/conflicts.hpp"

namespace tw2::commands::merge {

struct ResolveConflictRequest {
  std::string project_id;
  std::string path;        // project-relative
  std::string resolution;  // "Ours", "Theirs" or "Resolved", exactly
  std::optional<std::string> content;
  std::optional<std::string> window;
};

// The ids of the path's stages 1 to 3 as they stood before (all absent for
// Vossel), or the error text ("unknown resolution: {}", the resolver's, the
// runner's refusal, git's display text).
std::expected<git::ResolvedBlobs, std::string> resolve_conflict_operation(const vcs::VcsCommandEnv& env,
                                                                          const ResolveConflictRequest& request);

}  // namespace tw2::commands::merge
