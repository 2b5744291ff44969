#pragma once
// Deciding, link by link, what a merge does with the pins and mounts of this
// branch's links: keep them, take the merged branch's, or refuse (a conflict
// the engine cannot resolve in place; the message names the command to run
// before merging again). Reads states only; callers apply the outcomes.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vossel/link/link_lookup.hpp"
#include "vossel/link/nested_links.hpp"

namespace vossel::link {

// At most this many links are reconciled at once.
inline constexpr std::size_t kLinksInFlight = 24;

struct LinkPinOutcome {
  std::string path;  // in this branch's state
  state::Node node;  // this branch's link node
  NodeId node_id = state::INVALID_NODE;
  RepositoryId repository{};
  state::Hash32 pin{};               // the merged branch's when taken, else this branch's
  BranchId branch{};                 // likewise
  std::optional<std::string> mount;  // the merged source path, when adopted
};

struct LinkPinComparison {
  state::SharedState ours;
  std::shared_ptr<const state::StoreAccess> access;  // of the repository owning the three states
  state::SharedState merged;
  state::SharedState base;              // null: no common base
  std::vector<NodeId> owned_nodes;      // pins decided by their own merge
  std::vector<NodeId> excluded_nodes;   // take no part
};

// One outcome per changing link, in this branch's link-list order; the first
// failure ends the comparison. Conflicts: "Link pin conflict at {} ({}): ...",
// "Link mount conflict at {}: this branch mounts {}, the merged branch mounts
// {}. ..." and "Link mount conflict at {}: the merged branch mounts {}, which
// the revision this branch pins does not hold. ...".
asio::awaitable<StateResult<std::vector<LinkPinOutcome>>> compare_link_pins_with_merged_branch(
    const LinkOpener& open_link, const LinkPinComparison& comparison);

// The per-link step: an outcome, nothing (unchanged) or an error.
asio::awaitable<StateResult<std::optional<LinkPinOutcome>>> reconcile_link_with_merged_branch(
    const LinkOpener& open_link, const LinkPinComparison& comparison, const LinkListEntry& entry);

}  // namespace vossel::link
