#pragma once
// Staged and dirty marks on nodes. Both propagate upward: every ancestor
// directory of a staged node (the root excluded) carries `Staged`, every
// such ancestor of a dirty node carries `Dirty`, so walks over changes skip
// unmarked subtrees. Also the commit's return of a move that was only marked
// dirty: the node goes back to the place and name it has in the base
// revision, or is parked there under ".vossel-returning-<id>" when that name
// is taken; the state remembers parked nodes so a commit can refuse them.
//
// Locks: marking holds one block's exclusive lock at a time and releases it
// before waiting for the next block; two marks meeting on an ancestor
// serialise there and the second stops. `clear_node_status_bits` takes one
// block lock. `return_dirty_move` takes none of its own.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "vossel/state/node_changed.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

struct MarkPart {
  std::uint16_t bits = 0;
  bool force = false;
};

struct MarkRequest {
  NodeId node = INVALID_NODE;
  std::optional<MarkPart> staged;
  std::optional<MarkPart> dirty;
  std::optional<std::uint32_t> ext_value;  // stored in the first node that takes the dirty part
};

// Sets the marks on the node and propagates them up to the first ancestor
// that already carries them. A `Discarded` node met while the dirty part is
// still written ends with `NodeNotFound` after what could be written was
// written (a staged-only walk passes it); block load errors
// end at once; a looping parent chain is `InvalidNodeHierarchy`.
asio::awaitable<StateResult<void>> mark_node_and_ancestors(State& state, const StoreAccess& access,
                                                           const MarkRequest& request);

// Clear modes of `clear_node_status_bits`; any value past `Dirty` clears all.
enum class ClearMarks : std::uint8_t { Staged = 0, Dirty = 1, All = 2 };

// Removes marks from one node of `block` (already loaded) under its lock; a
// discarded node is left alone. Never fails.
void clear_node_status_bits(State& state, const SharedNodeBlock& block, NodeId node, ClearMarks mode);

// Marks `block` dirty under its lock and queues it when it was clean.
void mark_node_block_dirty(State& state, const SharedNodeBlock& block, std::uint32_t block_index);

// Gets block `block_index` (loading it when it is not in memory), marks it
// dirty and queues it, dirty before or not: a store that writes every block
// runs one per index, many at once. A block that cannot be loaded fails with
// the load's error and queues nothing.
asio::awaitable<StateResult<SharedNodeBlock>> mark_node_block_dirty(State& state, const StoreAccess& access,
                                                                    std::uint32_t block_index);

inline constexpr std::string_view kReturningNamePrefix = ".vossel-returning-";
// ".vossel-returning-" and the id in decimal.
std::string returning_temp_name(NodeId node);
// Whether `name` is a temporary name of that form.
bool is_returning_temp_name(std::string_view name);

struct DirtyMoveReturn {
  enum Outcome : std::uint8_t { Unchanged = 0, Returned = 1, Parked = 2, Blocked = 3, Discarded = 4 };
  Outcome outcome = Unchanged;
  bool name_differs = false;
  std::optional<PathValue> path;  // the node's path before the return, when asked for
};

// The node `node` of the state at `address` (opened through `cache`) when it
// is live, of the kind `kind_flags` names (File, else Link, else folder) and
// has the file identity `identity`; its parent, name hash and name.
struct MatchedNodeName {
  NodeId parent = INVALID_NODE;
  std::uint64_t name_hash = 0;
  std::string name;
};
asio::awaitable<StateResult<std::optional<MatchedNodeName>>> read_matching_node_name(
    const StoreAccess& access, ReferenceStateCache& cache, const Hash32& address, NodeId node,
    std::uint16_t kind_flags, const std::array<std::uint8_t, 16>& identity);

// Moves a node whose move was only marked dirty back to its place in the
// base state (`base_address`). The origin is the same node id there with the
// same kind and file identity; a file or link without an identity (all zero)
// never matches, so an unrelated node in a reused slot is never taken for
// it. `Internal` "A move marked dirty would return into its own subtree"
// when the origin parent lies inside the moved directory.
asio::awaitable<StateResult<DirtyMoveReturn>> return_dirty_move(State& state, const StoreAccess& access,
                                                                const Hash32& base_address, NodeId node,
                                                                bool want_path);

// The commit's discard of a node whose move was not staged; errors get the
// context "Failed discarding an unstaged move".
asio::awaitable<StateResult<void>> discard_unstaged_move(State& state, const StoreAccess& access, NodeId node);

// The nodes parked under a temporary name that still carry it; names that
// cannot be read count as parked. Loads blocks.
asio::awaitable<StateResult<std::vector<NodeId>>> find_parked_nodes(State& state, const StoreAccess& access);

}  // namespace vossel::state
