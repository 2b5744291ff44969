#pragma once
// Rebuilding the branch list the front end shows for a Vossel project: the
// local listing merged with the server's (waited for at most 3 s), each
// branch's remote head and sync mark, and its creator and time from the
// metadata of its latest revision (process-wide cache). Blocks the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

// The shared branch record, as the Vossel service fills it.
struct BranchInfo : git::BranchInfo {
  bool operator==(const BranchInfo&) const = default;
};

// Creator ("created-by", a non-empty text) and time ("timestamp", signed
// milliseconds to floor seconds) from the metadata events (kind 3) in
// order, a later entry replacing an earlier one; none when neither is there.
struct RevisionMetadata {
  std::optional<std::string> creator;
  std::optional<std::int64_t> time;
};
std::optional<RevisionMetadata> revision_metadata_from_events(std::span<const VosselEvent> events);

// One row as the front end shows it (the field table of the reload).
BranchInfo branch_info_of(const BranchEntry& row, const std::optional<std::map<std::string, std::string>>& remote_heads,
                          const std::optional<RevisionMetadata>& metadata);

// Current branches first, then by name, bytewise; stable.
void sort_branch_infos(std::vector<BranchInfo>& branches);

inline constexpr std::chrono::milliseconds kRemoteBranchListLimit{3000};

// The local listing (its failure fails the reload; nothing is stored), the
// server's within `remote_limit` (a failure or the deadline: the service's
// cached heads, no server-only rows), "revision-info" per row not cached
// (a failure only drops that row's creator and time), then the sorted list
// to `update_branch_state` with the ticket taken before the local listing,
// so a reload that read the branches earlier never replaces a later one's.
std::expected<void, vcs::VcsError> load_branches(VosselServiceHooks& service, const LogScope& log_scope,
                                                 std::chrono::milliseconds remote_limit = kRemoteBranchListLimit);

}  // namespace tw2::vossel
