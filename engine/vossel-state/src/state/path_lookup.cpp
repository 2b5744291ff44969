/*
 * Resolves slash-separated paths to node ids and turns node ids back into paths. Going down, the
 * walk hashes one component at a time and looks it up among the children of the node reached so
 * far; it stays inside one state and stops at a link that has more path behind it.
 * resolve_path_in_state then opens the linked state through the caller's LinkOpener and starts the
 * walk again there with the rest of the path. Going up, build_node_path climbs the parent ids and
 * fetches the names afterwards. A node id means something only together with the state it was
 * found in, so the linked state is handed back along with the result.
 */
#include "vossel/state/path_lookup.hpp"

#include <mutex>
#include <vector>

#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

// Applies the rule of validate_node_name to one component of a path being looked up: a reserved
// name in any ASCII case, followed by nothing but spaces and dots up to the end or a ':'. So
// ".KVT. " and "kvt~1" match, while ".kvtx" leaves the rest "x" and does not.
bool is_engine_folder_component(std::string_view component) {
  for (std::string_view name : {std::string_view(".vossel"), std::string_view(".kvt")}) {
    auto rest = strip_prefix_ignore_ascii_case(component, name);
    // The short alias has no leading dot, hence the stem from index 1: "VOSSEL~1" against "vossel"
    // leaves an empty rest, which counts as reserved.
    if (!rest) rest = match_short_name_alias(component, name.substr(1));
    if (!rest) continue;
    bool reserved = true;
    for (char c : *rest) {
      // What follows a ':' is not looked at, so ".kvt:abc" is reserved although "abc" holds other
      // characters.
      if (c == ':') break;
      if (c != ' ' && c != '.') {
        reserved = false;
        break;
      }
    }
    if (reserved) return true;
  }
  return false;
}

// Walks within one state and reports Found, Missing or AtLink; a missing component is an outcome,
// not an error, and other lookup failures are returned as errors. consumed is the offset of the
// slash behind the last matched component, or the path length when there is none. For "a/b/c" with
// a link at "b", the walk stops with consumed 3, and the caller goes on from offset 4 with "c".
asio::awaitable<StateResult<PathWalkOutcome>> walk_path_components(State& state, const StoreAccess& access,
                                                                   NodeId start, std::string_view path,
                                                                   bool follow_final_link) {
  PathWalkOutcome out;
  out.node = start;
  // An empty path names start itself and is answered without reading the state.
  if (path.empty()) co_return out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view component = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // A trailing slash leaves nothing to walk: in "a/" the slash is at 1 and the size is 2, so "a"
    // is still the final component. A doubled slash does not collapse; "a//b" has an empty
    // component in the middle, which is looked up like any other.
    const bool remains = slash != std::string_view::npos && slash + 1 < path.size();
    // Checked before the lookup, so a node stored under such a name is reported as missing and is
    // never reached by path.
    if (is_engine_folder_component(component)) {
      out.kind = PathWalkOutcome::Kind::Missing;
      co_return out;
    }
    auto child = co_await find_child_by_name_hash(state, access, out.node, hash_node_name(component));
    if (!child) {
      if (child.error().is<error_set::NodeNotFound>()) {
        out.kind = PathWalkOutcome::Kind::Missing;
        co_return out;
      }
      co_return std::unexpected(std::move(child).error());
    }
    out.node = *child;
    out.consumed = slash == std::string_view::npos ? path.size() : slash;
    // The record is needed only to see whether the node is a link. With follow_final_link false
    // the last component skips this read, and a link in last place is Found as the link node
    // itself.
    if (remains || follow_final_link) {
      auto record = co_await read_state_node(state, access, out.node);
      if (!record) co_return std::unexpected(std::move(record).error());
      if (record->is_link()) {
        out.kind = PathWalkOutcome::Kind::AtLink;
        out.link_start = record->child;
        out.link_address = record->address;
        co_return out;
      }
    }
    if (!remains) {
      out.kind = PathWalkOutcome::Kind::Found;
      co_return out;
    }
    at = slash + 1;
  }
}

// Runs the walk once for the outer state and once more for each link crossed, replacing state,
// access, start node and remaining path together. A link in last place is not opened: the result
// is the link node in the state that holds it. When a link was crossed, the result's held member
// owns the state and access its node id belongs to.
asio::awaitable<StateResult<ResolvedPath>> resolve_path_in_state(State& state, const StoreAccess& access,
                                                                 std::string_view path, const LinkOpener& open_link) {
  State* current = &state;
  const StoreAccess* current_access = &access;
  OpenedLink held;  // keeps the linked state alive while it is walked
  NodeId start = ROOT_NODE;
  // An owned copy, because each crossed link replaces it with its own tail, while path stays whole
  // for the error text.
  std::string rest(path);
  for (int links = 0;; ++links) {
    auto walked = co_await walk_path_components(*current, *current_access, start, rest, false);
    if (!walked) co_return std::unexpected(std::move(walked).error());
    if (walked->kind == PathWalkOutcome::Kind::Missing)
      co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    if (walked->kind == PathWalkOutcome::Kind::Found) {
      ResolvedPath out;
      {
        // The address sits in the table part of the state and is read under its lock; the inner
        // block releases the lock before the result is finished.
        std::shared_lock table(current->table_lock);
        out.ref.state = current->table.address;
      }
      out.ref.repository = current_access->repository_id;
      out.ref.node = walked->node;
      out.held = std::move(held);
      co_return out;
    }
    // links counts the links already opened, so kMaxLinkDepth of them may be crossed and the next
    // one fails. This also ends a cycle of links that lead back to each other.
    if (links >= kMaxLinkDepth)
      co_return std::unexpected(StateErrorSet::make(error_set::InvalidPath{std::string(path)}));
    // An empty opener is allowed as long as the path stays in the first state; it matters only
    // once a link has to be crossed.
    if (!open_link) co_return std::unexpected(internal_error("no way to open a linked repository"));
    Hash32 linked_state{};
    RepositoryId linked_repository{};
    // The link address is 48 bytes: the 32-byte address of the state, then the 16-byte repository
    // id.
    std::copy_n(walked->link_address.begin(), 32, linked_state.begin());
    std::copy_n(walked->link_address.begin() + 32, 16, linked_repository.begin());
    auto opened = co_await open_link(linked_repository, linked_state);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // Overwriting held can release the previous linked state, so both raw pointers are taken again
    // from the new one before the next walk uses them.
    held = std::move(*opened);
    current = held.state.get();
    current_access = held.access.get();
    start = walked->link_start;
    rest = walked->consumed < rest.size() ? rest.substr(walked->consumed + 1) : std::string();
  }
}

// Returns the reference alone and lets go of any linked state on return. A caller that wants to
// read a node in a linked state has to open that state again from the repository and state in the
// reference.
asio::awaitable<StateResult<NodeRef>> find_node_by_path(State& state, const StoreAccess& access, std::string_view path,
                                                        const LinkOpener& open_link) {
  auto resolved = co_await resolve_path_in_state(state, access, path, open_link);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return resolved->ref;
}

// Keeps the resolved path, and with it a linked state, alive until the record has been read.
asio::awaitable<StateResult<Node>> read_state_node_at_path(State& state, const StoreAccess& access,
                                                           std::string_view path, const LinkOpener& open_link) {
  auto resolved = co_await resolve_path_in_state(state, access, path, open_link);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // A node id names a slot of the state the lookup ended in, not of the outer one.
  if (resolved->held.state)
    co_return co_await read_state_node(*resolved->held.state, *resolved->held.access, resolved->ref.node);
  co_return co_await read_state_node(state, access, resolved->ref.node);
}

// Climbs from node to ancestor collecting ids, then reads the names in reverse. For node 7 with
// parent 3, and ancestor as the parent of 3, the chain is {7, 3} and the path is the name of 3
// followed by the name of 7. A node equal to its ancestor gives a path with no segments; nullopt
// means the climb reached the root or INVALID_NODE without meeting ancestor.
asio::awaitable<StateResult<std::optional<PathPair>>> build_node_path(State& state, const StoreAccess& access,
                                                                      NodeId node, NodeId ancestor) {
  // A parent chain longer than the state has slots loops. The bound is
  // taken only once a node is read: the node itself, the root or INVALID
  // answer without a read, also where the tree cannot be read.
  std::optional<std::uint64_t> bound;
  std::vector<NodeId> chain;
  // The ancestor is compared before the root test inside the loop, so ROOT_NODE works as an
  // ancestor and does not end in nullopt.
  for (NodeId id = node; id != ancestor;) {
    if (id == ROOT_NODE || id == INVALID_NODE) co_return std::nullopt;
    if (!bound) {
      auto tree = co_await load_state_tree_header(state, access);
      if (!tree) co_return std::unexpected(std::move(tree).error());
      bound = std::uint64_t{tree->block_count} * kSlotsPerBlock;
    }
    // Tested before the id is added: a chain that already fills every slot can only go on by
    // repeating one.
    if (chain.size() >= *bound)
      co_return std::unexpected(StateErrorSet::make(error_set::InvalidNodeHierarchy{node, ancestor, id}));
    chain.push_back(id);
    auto record = co_await read_state_node(state, access, id);
    if (!record) co_return std::unexpected(std::move(record).error());
    id = record->parent;
  }
  PathPair pair = path::new_vossel_path_buf(256);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto block = co_await get_state_node_block_with_names(state, access, block_index_of(*it));
    if (!block) co_return std::unexpected(std::move(block).error().context("Node name"));
    auto name = lookup_node_name_in_block(**block, slot_of(*it));
    if (!name) co_return std::unexpected(std::move(name).error().context("Node name"));
    path::vossel_path_push_segment_string(pair, std::move(*name));
  }
  co_return pair;
}

// With the root as ancestor, nullopt can only mean that the parent chain ended in INVALID_NODE;
// such a node gets an empty string, not an error.
asio::awaitable<StateResult<std::string>> get_state_node_path(State& state, const StoreAccess& access, NodeId node) {
  auto pair = co_await build_node_path(state, access, node, ROOT_NODE);
  if (!pair) co_return std::unexpected(std::move(pair).error());
  if (!*pair) co_return std::string();
  co_return std::move((*pair)->display);
}

asio::awaitable<StateResult<PathValue>> get_state_node_path_value(State& state, const StoreAccess& access, NodeId node) {
  auto pair = co_await build_node_path(state, access, node, ROOT_NODE);
  if (!pair) co_return std::unexpected(std::move(pair).error());
  if (!*pair) co_return path::empty_vossel_path_value();
  co_return path::new_shared_path_pair(std::move(**pair));
}

// nullopt stands both for a folder that could not be looked up, whatever the lookup error was, and
// for a node that does not lie below the folder. Errors met while climbing from node are returned
// as errors. An empty folder means the root.
asio::awaitable<StateResult<std::optional<PathValue>>> relative_node_path_value(State& state,
                                                                                const StoreAccess& access,
                                                                                std::string_view folder,
                                                                                NodeId node) {
  NodeId ancestor = ROOT_NODE;
  if (!folder.empty()) {
    // No link is crossed: a folder in a linked state has no id in this one.
    auto found = co_await find_node_by_path(state, access, folder, LinkOpener{});
    if (!found || found->node == INVALID_NODE) co_return std::nullopt;
    ancestor = found->node;
  }
  auto pair = co_await build_node_path(state, access, node, ancestor);
  if (!pair) co_return std::unexpected(std::move(pair).error());
  if (!*pair) co_return std::nullopt;
  co_return path::new_shared_path_pair(std::move(**pair));
}

asio::awaitable<StateResult<bool>> node_name_equals(State& state, const StoreAccess& access, NodeId node,
                                                    std::string_view name) {
  // INVALID_NODE is refused before a block index and slot are derived from it.
  if (node == INVALID_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto block = co_await get_state_node_block_with_names(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error().context("Node name"));
  auto stored = lookup_stored_node_name_in_block(**block, slot_of(node));
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Node name"));
  co_return *stored == name;
}

// A folder is recognised by what it is not: no File, Link or Discarded flag may be set. The root
// passes by the same test.
asio::awaitable<StateResult<bool>> is_live_folder(State& state, const StoreAccess& access, NodeId node) {
  auto record = co_await read_state_node(state, access, node);
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return (record->flags & (node_flags::File | node_flags::Link | node_flags::Discarded)) == 0;
}

// The returned opener shares ownership of the store. Its body is a coroutine that reads the
// captured store and takes its arguments by reference, so the opener and both arguments must stay
// alive until the awaited call has finished. The access is returned beside the state, since later
// reads from that state need it.
LinkOpener local_store_link_opener(std::shared_ptr<store::ImmutableStorage> store) {
  return [store = std::move(store)](const RepositoryId& linked,
                                    const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
    auto access = local_store_access(store, linked);
    auto opened = co_await open_state_header(*access, address);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    co_return OpenedLink{std::move(access), std::move(*opened)};
  };
}

}  // namespace vossel::state
