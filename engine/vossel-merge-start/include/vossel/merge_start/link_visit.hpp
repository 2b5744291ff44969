#pragma once
// Which linked repositories a merge across links has to merge: every link
// of the current state is examined in link-list order, and a link is left
// out of the merge, with event 30 and a log line, when
//   - its auto-follow is disabled (reason 0);
//   - its repository's remote cannot be reached or does not answer for the
//     source branch (reason 1);
//   - the head of the source branch in the linked repository (the server's
//     when it answers, else the local one) is the link's pin (reason 2);
//   - the linked repository shows no difference between the pin and that
//     head (reason 3; a difference that cannot be computed counts as one).
// A link the parent's merge removes (its path, or a folder above it, is
// deleted, moved away or replaced in the parent) is left out with a warning
// and no event; a link an earlier run of the merge already merged is
// skipped with the resume line. Only reads; never fails on a link's remote
// or head.
//
// Log lines: target "vossel_revision::branch::merge".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

inline constexpr std::uint32_t kLinkLeftOutEvent = 30;

enum class LinkLeftOut : std::uint32_t {
  AutoFollowDisabled = 0,
  Inaccessible = 1,
  PinMatchesSource = 2,
  NoContentDivergence = 3,
};

// Event 30: the link's path, the linked repository, the LinkLeftOut reason.
struct LinkLeftOutEventData {
  std::string path;
  state::RepositoryId repository{};
  std::uint8_t reason = 0;
};

// Bit 0 of a link entry's flags.
inline constexpr std::uint32_t kLinkAutoFollowDisabled = 0x1;

struct LinkToMerge {
  std::string path;
  link::LinkListEntry entry;
  Hash32 source_head{};
};

// A path of one repository that a merge removes or replaces.
struct RemovedPath {
  state::RepositoryId repository{};
  std::string path;
};

struct LinkVisitRequest {
  const repository::Repository* repository = nullptr;
  state::SharedState current;
  BranchId source_branch{};
  // How a linked repository reaches its server; empty: no link is reachable.
  branch::RepositoryHandle::RemoteConnector connect;
  // Paths the parent's merge removes or replaces.
  std::vector<RemovedPath> removed_paths;
  // Link nodes an earlier run merged (its link merge state).
  std::vector<state::NodeId> already_merged;
};

// A link of the current state whose repository answered for the source
// branch, with the server's head of that branch.
struct EligibleLink {
  std::string path;
  link::LinkListEntry entry;
  std::optional<Hash32> remote_head;
};

// The links of the current state in link-list order, less those left out
// for their auto-follow (reason 0) or their remote (reason 1). Contexts:
// "listing links", "resolving link node path", "loading link node".
asio::awaitable<MergeResult<std::vector<EligibleLink>>> collect_eligible_links(const LinkVisitRequest& request);

// The eligible links left to merge once the parent's merge is known (its
// removed paths in `request`): the other checks above, in the same order.
asio::awaitable<MergeResult<std::vector<LinkToMerge>>> visit_eligible_links(const LinkVisitRequest& request,
                                                                             const std::vector<EligibleLink>& eligible);

// The checks of a merge inside the one linked repository at `path` of
// `staged`: none when the link is left out (its remote cannot be reached or
// does not answer for the source branch: event 30 reason 1; the source head
// shows no difference from the pin: "Skipping link merge at {} — no content
// divergence between source and current", event 30 reason 3), else the link
// with the source head (the server's when it answers, else the local one).
// Errors: "link not found: {}" for a path naming no link of the state,
// "Failed to find link" around a lookup that failed or for a link node the
// link list lacks, "Link {} has auto-follow disabled".
asio::awaitable<MergeResult<std::optional<LinkToMerge>>> check_single_link_for_merge(const LinkVisitRequest& request,
                                                                                    state::SharedState staged,
                                                                                    const std::string& path);

// The paths `set` deletes, moves away or puts something new at (an add, a
// copy or a move's destination), on both sides of a conflict; `parent` is
// the repository of a side that names none.
std::vector<RemovedPath> paths_removed_by_merge(const MergeChangeSet& set, const state::RepositoryId& parent);

// True when `link_path` of `repository`, or a folder above it, is one of
// `removed` of that repository.
bool link_removed_by_merge(const state::RepositoryId& repository, std::string_view link_path,
                           const std::vector<RemovedPath>& removed);

}  // namespace vossel::merge_start
