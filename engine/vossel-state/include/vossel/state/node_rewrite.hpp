#pragma once
// Edits that change what a node says about its content without moving it:
// a file's mode, size and content address, a link's target. They rewrite
// fields under the exclusive lock of the node's block only (so they never
// deadlock with multi-block edits), mark the block dirty and queue it; the
// tree's shape, the name, generation counters and change logs stay as they
// are. A failed rewrite leaves the record as it was.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "vossel/state/link_list.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

struct ContentRewrite {
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  NodeAddress address{};  // a zero identity keeps the node's own
};

struct WorkingFileSize {
  enum Kind : std::uint8_t { Unknown = 0, NotSized = 1, Sized = 2 };
  enum Executable : std::uint8_t { No = 0, Yes = 1, Unsure = 2 };
  std::uint8_t kind = Unknown;
  std::uint8_t executable = Unsure;
  std::uint64_t size = 0;
};

// A link's new target: the linked state's address alone, or the link's
// `child` with the whole 48-byte address.
struct LinkTargetUpdate {
  std::optional<Hash32> state_address;
  NodeId child = 0;
  NodeAddress address{};
};

// The link list entry that follows a link's new target.
struct LinkListChange {
  std::array<std::uint8_t, 16> link_id{};
  NodeId local_node = 0;
  std::array<std::uint8_t, 32> signature{};
  std::array<std::uint8_t, 16> branch{};
};

// Makes a file node's executable bit (bit 0 of `mode`) agree with `mode`;
// nothing when it already does.
asio::awaitable<StateResult<void>> rewrite_file_node_mode(State& state, const StoreAccess& access, NodeId node,
                                                          std::uint16_t mode);

// Replaces a file node's mode, size and address. `InvalidArguments`: "node
// id does not name a modifiable node", "cannot modify a deleted node", "only
// a file node carries content to modify", "cannot modify a node staged for
// deletion" (checked under the lock, in that order).
asio::awaitable<StateResult<void>> rewrite_node_content(State& state, const StoreAccess& access, NodeId node,
                                                        const ContentRewrite& content);
// Gives a restored file node the content (size and address) and mode of
// `restored`, the node it was restored from; content already equal keeps the
// record and only the executable bit is made to agree. No node (0 or
// INVALID) does nothing. Errors as `rewrite_node_content`.
asio::awaitable<StateResult<void>> rewrite_nodes_for_restore(State& state, const StoreAccess& access, NodeId node,
                                                             const Node& restored);

// Records a working file's size on the node when it is still live under
// `parent` with `name_hash`; `reset` forgets the content hash. Never fails.
void update_node_size_in_place(State& state, const SharedNodeBlock& block, NodeId node, NodeId parent,
                               std::uint64_t name_hash, const WorkingFileSize& working, bool reset);

// Rewrites a link node's target under its block's lock: `NodeNotFound` for
// a discarded node, `InvalidArguments` "node {} is not a link" otherwise.
StateResult<void> update_node_in_place(State& state, const SharedNodeBlock& block, NodeId node,
                                       const LinkTargetUpdate& target);

// `update_node_in_place`, then the link list entry (`update_state_link`).
asio::awaitable<StateResult<void>> update_link_node_in_place(State& state, const StoreAccess& access, NodeId node,
                                                             const LinkTargetUpdate& target,
                                                             const LinkListChange& change);

}  // namespace vossel::state
