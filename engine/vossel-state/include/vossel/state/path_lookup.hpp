#pragma once
// Path lookup in a state: resolving a '/'-separated path (relative to the
// root; the empty path is the root) to a node, one component at a time by
// name hash, so matching ignores letter case; stepping through links into
// the states they designate; and the reverse, the path of a node.
//
// Path values are the engine's `VosselPath` (display and case-folded key
// texts, shared); `PathPair` is its builder. A component that names the
// engine folder (".vossel", ".kvt" or a short alias of them, in any case) is
// never found. Names put into a path are checked with `validate_node_name`,
// so a stored name that is not a valid component never reaches a path.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/path/vossel_path.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state {

using PathValue = path::VosselPath;
using PathPair = path::VosselPathBuf;

// Links followed by one lookup at most; a longer chain is damaged data.
inline constexpr int kMaxLinkDepth = 8;

// True when `component` names the engine folder by the reserved-name rule.
bool is_engine_folder_component(std::string_view component);

struct PathWalkOutcome {
  enum class Kind { Found, AtLink, Missing };
  Kind kind = Kind::Found;
  NodeId node = ROOT_NODE;
  std::size_t consumed = 0;   // bytes of the path used
  NodeId link_start = 0;      // AtLink: the link's `child`
  NodeAddress link_address{};  // AtLink: linked state address and repository id
};

// Walks `path` from `start`. Stops at a link when more path follows it (or
// always with `follow_final_link`).
asio::awaitable<StateResult<PathWalkOutcome>> walk_path_components(State& state, const StoreAccess& access,
                                                                   NodeId start, std::string_view path,
                                                                   bool follow_final_link);

struct NodeRef {
  Hash32 state{};
  RepositoryId repository{};
  NodeId node = INVALID_NODE;
};

// A linked state with the store access it is read through.
struct OpenedLink {
  std::shared_ptr<const StoreAccess> access;
  SharedState state;
};
// Opens the state at a link: (linked repository id, linked state address).
using LinkOpener = std::function<asio::awaitable<StateResult<OpenedLink>>(const RepositoryId&, const Hash32&)>;

// Opens linked states from `store`: linked repositories keep their states in
// partitions of the same local store, one per repository id.
LinkOpener local_store_link_opener(std::shared_ptr<store::ImmutableStorage> store);

// The node `path` names; `NodeNotFound` when a component is missing, names
// the engine folder or lies below a file. Links are crossed through `open_link`
// (at most kMaxLinkDepth of them; `InvalidPath` beyond).
asio::awaitable<StateResult<NodeRef>> find_node_by_path(State& state, const StoreAccess& access, std::string_view path,
                                                        const LinkOpener& open_link);

// A resolved node with the linked state it lies in, kept open for the caller
// (empty when no link was crossed): its id names a slot of that state.
struct ResolvedPath {
  NodeRef ref;
  OpenedLink held;
};
// find_node_by_path, keeping the state the node lies in.
asio::awaitable<StateResult<ResolvedPath>> resolve_path_in_state(State& state, const StoreAccess& access,
                                                                 std::string_view path, const LinkOpener& open_link);

// The record of the node `path` names, read in the state that holds it (the
// linked state when the lookup crossed a link).
asio::awaitable<StateResult<Node>> read_state_node_at_path(State& state, const StoreAccess& access,
                                                           std::string_view path, const LinkOpener& open_link);

// The path of `node` below `ancestor`; none when the parent chain ends
// before reaching it. `node` equal to `ancestor` (the empty path) and the
// root or INVALID (none) read nothing, so they answer even when the state's
// tree cannot be read. A chain longer than the state's node count is
// damaged: `InvalidNodeHierarchy`. Name failures carry the context "Node name".
asio::awaitable<StateResult<std::optional<PathPair>>> build_node_path(State& state, const StoreAccess& access,
                                                                      NodeId node, NodeId ancestor);
// The display path below the root (the empty text for the root, or when the
// chain never reaches it).
asio::awaitable<StateResult<std::string>> get_state_node_path(State& state, const StoreAccess& access, NodeId node);
asio::awaitable<StateResult<PathValue>> get_state_node_path_value(State& state, const StoreAccess& access, NodeId node);

// The path of `node` below the folder `folder` names (the empty text: the
// root); none when the folder is not found in this state or `node` does not
// lie below it.
asio::awaitable<StateResult<std::optional<PathValue>>> relative_node_path_value(State& state,
                                                                                const StoreAccess& access,
                                                                                std::string_view folder,
                                                                                NodeId node);

asio::awaitable<StateResult<bool>> node_name_equals(State& state, const StoreAccess& access, NodeId node,
                                                    std::string_view name);
// Neither file, link nor discarded.
asio::awaitable<StateResult<bool>> is_live_folder(State& state, const StoreAccess& access, NodeId node);

}  // namespace vossel::state
