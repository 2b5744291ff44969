#pragma once
// Listing a folder's children while other tasks edit the state. A
// `NodeCursor` checks every child it is shown: it must name the folder as its
// parent, the sibling chain must not loop (Brent's cycle detection, constant
// memory), and the folder's generation counter must not move. On a change the
// cursor restarts from the first child (in resume mode skipping what it
// handed out already); after 64 restarts it fails with `SlowDown`, and a
// hierarchy that is broken under an unchanged counter fails with
// `InvalidNodeHierarchy`. So a damaged or looping chain always ends.
//
// Cursors and walks are plain values owned by one task; they hold block
// handles (keeping those blocks loaded) but no lock between calls. Readers
// take a block's read lock only to copy one record.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr std::uint32_t kMaxCursorRestarts = 64;

struct NodeCursor {
  NodeId mismatch_node = INVALID_NODE;
  std::uint32_t mismatch_generation = 0;
  SharedNodeBlock folder_block;
  // Brent's cycle detector over the sibling chain.
  bool remembered = false;
  NodeId remembered_node = 0;
  NodeId report_folder = 0;
  std::uint32_t steps = 0;
  std::uint32_t step_limit = 1;
  NodeId folder = 0;
  std::uint32_t restarts = 0;
  NodeId last_handed_out = INVALID_NODE;
  NodeId resume_after = INVALID_NODE;
  std::uint32_t generation = 0;  // the folder's counter at setup or last reload
  // Set on a restart, or when the folder's counter moved by the end; never
  // cleared. The listing may then hold a child twice or out of chain order.
  bool disturbed = false;
  bool no_resume = false;

  // A cursor over `folder` whose record was read under `generation`.
  static NodeCursor open(NodeId folder, SharedNodeBlock folder_block, std::uint32_t generation, bool no_resume);
};

enum class CursorStep { Yield, Skip, Restarted };
enum class CursorEnd { Restart, End };

StateResult<CursorStep> node_cursor_step(NodeCursor& cursor, NodeId child, std::uint16_t flags, std::uint32_t parent);
// At the end of the chain: a restart when the child to resume after left
// the chain, else the end.
StateResult<CursorEnd> node_cursor_next(NodeCursor& cursor);
// The folder's first child (refreshing the snapshot); none without one.
std::optional<NodeId> node_cursor_reload(NodeCursor& cursor);
StateResult<void> node_cursor_restart(NodeCursor& cursor);
StateResult<CursorStep> node_cursor_restart_after_step(NodeCursor& cursor);

// A folder's record and its generation counter, copied under the read lock.
std::pair<Node, std::uint32_t> read_node_slot_snapshot(const NodeBlock& block, std::uint32_t slot);

struct WalkChild {
  NodeId id = INVALID_NODE;
  Node node;
  std::string name;  // only from next_child_with_name(s)
};

struct ChildWalk {
  bool has_next = false;
  NodeId next = INVALID_NODE;
  NodeCursor cursor;
  State* state = nullptr;               // must outlive the walk
  const StoreAccess* access = nullptr;  // must outlive the walk
  SharedNodeBlock cached;
  std::uint32_t cached_index = INVALID_NODE;
  std::uint32_t skipped_names = 0;  // children skipped for a name that cannot be read or used
  bool restart_pending = false;
  // What next_children_with_names handed out last; its entries (and their
  // names' storage) are reused by the next call.
  std::vector<WalkChild> batch;
};

// A resume-mode walk over `folder`'s children (the folder's flags are not
// looked at). Folder INVALID gives an empty walk.
asio::awaitable<StateResult<ChildWalk>> open_node_children(State& state, const StoreAccess& access, NodeId folder);
asio::awaitable<StateResult<ChildWalk>> open_child_record_walk(State& state, const StoreAccess& access, NodeId folder);
asio::awaitable<StateResult<ChildWalk>> open_named_child_walk(State& state, const StoreAccess& access, NodeId folder);

// The next live child, or none at the end.
asio::awaitable<StateResult<std::optional<WalkChild>>> next_child_record(ChildWalk& walk);
// The same with its name; a child whose name cannot be read, or is not a
// valid path component, is skipped with a warning and counted.
asio::awaitable<StateResult<std::optional<WalkChild>>> next_child_with_name(ChildWalk& walk);
// The next live children with their names, as next_child_with_name gives
// them, up to `max` in one call (a listing of a large folder then waits only
// where a block must be loaded); empty at the end. The children stay valid
// until the next call on the walk.
asio::awaitable<StateResult<std::span<const WalkChild>>> next_children_with_names(ChildWalk& walk,
                                                                                std::size_t max);
// The id of the next child to examine, or none.
asio::awaitable<StateResult<std::optional<NodeId>>> next_child_id(ChildWalk& walk);

// The first live child in chain order whose name hash is `name_hash`;
// `NodeNotFound` when there is none or the folder is a file or link.
asio::awaitable<StateResult<NodeId>> find_child_by_name_hash(State& state, const StoreAccess& access, NodeId folder,
                                                             std::uint64_t name_hash);
// Whether a live child's record satisfies `predicate`; false for a file or link.
asio::awaitable<StateResult<bool>> any_child_matches(State& state, const StoreAccess& access, NodeId folder,
                                                     std::function<bool(const Node&)> predicate);

}  // namespace vossel::state
