#pragma once
// The state dump: lists the nodes of a revision state to the engine call's
// caller, one `state_dump_node` engine event (kind 152) per node, in
// pre-order: a node before its children, children in sibling-chain order, a
// link's linked content right after the link. The repository dump operation
// opens the state, announces it and calls `dump_state` for each node it
// starts with; nothing is written to files.
//
// Event fields: the display path from the dump's start ("/" after a
// directory), node id, recorded parent and sibling ids, mode, size, flags,
// and a detail text by kind:
//   directory  "child {first child id}"
//   file       "addr {64 hex digits of the hash}-{32 hex digits of the identity}"
//   link       "link {linked repository id, 32 hex} rev {linked state, 64 hex} node {exposed node id}"
//
// Damaged data ends in an error, never a hang: a child naming another
// parent or a looping sibling chain (discarded nodes included) fails with
// `InvalidNodeHierarchy`, and more than kMaxLinkDepth links entered on one
// path fail with `InvalidPath`. The first error ends the dump; events
// already sent stay sent.
//
// Runs as one task; each child's dump is its own suspended operation, so a
// deep tree does not grow the call stack.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::state {

inline constexpr const char* kDumpLogTarget = "vossel_revision::state::dump";

struct DumpPosition {
  std::uint64_t depth = 0;      // 0 for the nodes the dump starts with
  std::uint64_t max_depth = 0;  // 0: no limit; else nodes at depth >= max_depth are not listed
  int link_depth = 0;           // links entered above this node
};

// Dumps `node` and, depth permitting, what lies below it. `path` holds the
// path of the node's parent and ends as it began. `cycle` is the detector of
// the sibling chain the node belongs to. Gives the next sibling to dump, or
// nothing at the end of the chain. A discarded node is only logged ("Ignoring
// discarded node {}", debug) and a node without a usable name is skipped;
// neither is an error. Errors: "Failed to get node name" around a failed name
// read; `InvalidNodeHierarchy`; block loads, linked-state opens (`open_link`,
// an empty one fails with "no way to open a linked repository") pass.
asio::awaitable<StateResult<std::optional<NodeId>>> dump_state(State& state, const StoreAccess& access,
                                                               const LinkOpener& open_link, NodeId node,
                                                               NodeId expected_parent, PathPair& path,
                                                               DumpPosition position, SiblingCycleDetector& cycle);

// The repository dump's walk: the node `relative_path` names (links crossed,
// the node read in the state that holds it) and what lies below it, or every
// child of the root for an empty path; the nodes it starts with are at depth 0
// and their paths begin at their own names. Errors: the path lookup's
// (`NodeNotFound` among them) and dump_state's.
asio::awaitable<StateResult<void>> dump_state_from_path(State& state, const StoreAccess& access,
                                                        const LinkOpener& open_link, std::string_view relative_path,
                                                        std::uint64_t max_depth);

// The detail text of a node's event.
std::string dump_node_detail(const Node& node);

}  // namespace vossel::state
