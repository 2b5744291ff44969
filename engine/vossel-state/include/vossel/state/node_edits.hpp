#pragma once
// Edits that change where a node hangs in a state's tree: attaching a new
// node under a directory, relocating (moving and optionally renaming) and
// renaming, and the change marks a move leaves on the directories involved.
//
// A directory's children form a singly linked chain (`child`, then each
// child's `sibling`; 0 or INVALID ends it); new and moved children are
// linked at the head. Every edit follows the node locks of node_locks.hpp:
// read without locks, lock the involved blocks in ascending order, verify,
// write, record the chain change, release. A failed verification starts the
// attempt over, at most 256 times (`SlowDown` after). No lock is held between
// attempts or across a suspension point; an edit that fails writes nothing
// (attach frees the slot it grabbed).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr std::uint32_t kMaxEditAttempts = 256;

// The change of marks a move or rename applies to the moved node.
struct NodeFlagUpdate {
  enum DirtyMode : std::uint32_t { ApplyDirty = 0, ApplyDirtyWithExt = 1, NoDirty = 2 };
  enum StagedMode : std::uint8_t { ApplyWhenMissing = 0, ForceStaged = 1, NoStaged = 2 };
  std::uint32_t dirty_mode = NoDirty;
  std::uint32_t ext_value = 0;
  std::uint16_t dirty_bits = 0;  // only the DirtyBits part counts
  bool dirty_force = false;
  std::uint16_t staged_bits = 0;
  std::uint8_t staged_mode = NoStaged;

  // Changes nothing.
  static NodeFlagUpdate none() { return {}; }
};

// Applies `u` to `record`'s flags and ext_flags; true when either changed.
bool apply_node_flag_update(const NodeFlagUpdate& u, Node& record);

// Where N hangs in P's chain, as `find_previous_sibling` saw it.
struct SiblingLink {
  enum Kind : std::uint8_t { FirstChild = 0, PreviousSibling = 1, NotInChain = 2, ForeignNode = 3, Changed = 4 };
  Kind kind = NotInChain;
  NodeId previous = INVALID_NODE;  // PreviousSibling
  NodeId foreign = INVALID_NODE;   // ForeignNode: the node, its recorded parent, P's counter snapshot
  NodeId foreign_parent = INVALID_NODE;
  std::uint32_t generation = 0;
};

// Kept by one relocation across its attempts.
struct UnlinkStallTracker {
  bool not_in_chain = false;
  NodeId not_in_chain_directory = INVALID_NODE;
  std::uint32_t not_in_chain_count = 0;
  bool has_foreign = false;
  NodeId foreign_directory = INVALID_NODE;
  NodeId foreign_node = INVALID_NODE;
  std::uint32_t foreign_generation = 0;
};

// Creates a node under `parent` from `record` (flags, mode, name hash, size,
// address, ext_flags...; the caller computes the name hash) and `name`, and
// links it at the head of the parent's chain. Gives the new id. Errors:
// `Internal` "cannot add a child to a discarded node" (also when the parent
// is discarded between the grab and the link), "a slot grab that may load
// found nothing to load", name and load errors; the slot is freed on failure.
asio::awaitable<StateResult<NodeId>> attach_child_node(State& state, const StoreAccess& access, NodeId parent,
                                                       const Node& record, std::string_view name);

// Moves `node` under `new_parent` (renaming it to `new_name` when given; with
// the same parent only renames) and applies `update` to its flags. Gives the
// parent before the call. `InvalidArguments` for the root or INVALID node, an
// INVALID parent, a parent that is the node or lies below it, or a name that
// cannot be stored; `NodeNotFound` for a
// discarded node; `InvalidNodeHierarchy` for loops and a foreign node met
// twice; `Internal` "Move hierarchy broken: ..." when every attempt found the
// node missing from its parent's chain; else `SlowDown` after 256 attempts.
asio::awaitable<StateResult<NodeId>> relocate_node(State& state, const StoreAccess& access, NodeId node,
                                                   NodeId new_parent, std::optional<std::string_view> new_name,
                                                   const NodeFlagUpdate& update);

// Renames `node` in place; no name is success at once.
asio::awaitable<StateResult<void>> rename_node(State& state, const StoreAccess& access, NodeId node,
                                               std::optional<std::string_view> new_name);

// Where `node` hangs in `directory`'s chain (`directory_block` holds the
// directory). Loads blocks; holds no lock. A loop under an unchanged counter
// is `InvalidNodeHierarchy`.
asio::awaitable<StateResult<SiblingLink>> find_previous_sibling(State& state, const StoreAccess& access,
                                                                const SharedNodeBlock& directory_block,
                                                                NodeId directory, NodeId node);

// The marks a move leaves: `Staged`/`Dirty` propagated from `directory`
// (nothing for the root); errors of `mark_node_and_ancestors`.
asio::awaitable<StateResult<void>> mark_directory_changed_below(State& state, const StoreAccess& access,
                                                                NodeId directory, const NodeFlagUpdate& update);
// `update`'s own marks on `directory` unless it is the root or `other`.
asio::awaitable<StateResult<void>> mark_directory_with_update(State& state, const StoreAccess& access,
                                                              NodeId directory, NodeId other,
                                                              const NodeFlagUpdate& update);

// True when `b` is `a` or one of its ancestors (the root never matches);
// a loop among ancestors is `InvalidNodeHierarchy`.
asio::awaitable<StateResult<bool>> is_ancestor_or_self(State& state, const StoreAccess& access, NodeId a, NodeId b);

}  // namespace vossel::state
