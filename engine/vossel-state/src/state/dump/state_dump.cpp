/*
 * Writes a state's tree to the engine's event stream, one event per live named node, parents
 * before their children. dump_state handles a single node with all that lies below it and returns
 * the id of its next sibling; dump_children keeps calling it until a chain ends, so the two
 * recurse through each other. A link continues in the state it refers to, under the link's own
 * path. All levels share one path buffer, and each named node removes its segment again before
 * returning.
 */
#include "vossel/state/state_dump.hpp"

#include <span>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

std::optional<NodeId> next_sibling(const Node& node) {
  if (is_no_node(node.sibling)) return std::nullopt;
  return node.sibling;
}

// Dumps the chain that starts at `first` below `parent`, one level down.
asio::awaitable<StateResult<void>> dump_children(State& state, const StoreAccess& access, const LinkOpener& open_link,
                                                 NodeId parent, NodeId first, PathPair& path,
                                                 DumpPosition position) {
  // Made anew for each chain but kept across its steps, since a loop shows only when one detector
  // sees all the siblings.
  SiblingCycleDetector cycle;
  std::optional<NodeId> next = first;
  while (next) {
    auto dumped = co_await dump_state(state, access, open_link, *next, parent, path, position, cycle);
    if (!dumped) co_return std::unexpected(std::move(dumped).error());
    next = *dumped;
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> dump_linked_content(const LinkOpener& open_link, const Node& link, NodeId link_id,
                                                       PathPair& path, DumpPosition position) {
  // Too many nested links end the dump with an error instead of being left out silently, so a dump
  // that succeeds has not been cut short by this limit.
  if (position.link_depth >= kMaxLinkDepth)
    co_return std::unexpected(StateErrorSet::make(error_set::InvalidPath{
        "more than " + std::to_string(kMaxLinkDepth) + " links at node " + std::to_string(link_id)}));
  auto opened = co_await open_linked_state(open_link, link);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto exposed = co_await read_state_node(*opened->state, *opened->access, link.child);
  if (!exposed) co_return std::unexpected(std::move(exposed).error());
  // The exposed folder gets no event of its own; its children are listed directly below the link.
  // An exposed node that is a file or an empty folder adds nothing.
  if (!exposed->is_directory() || is_no_node(exposed->child)) co_return StateResult<void>{};
  // The position is this call's own copy, so the raised count applies only below this link and not
  // to its siblings.
  ++position.link_depth;
  co_return co_await dump_children(*opened->state, *opened->access, open_link, link.child, exposed->child, path,
                                   position);
}

}  // namespace

// Reads the same address bytes differently by node type. For a file, bytes 0 to 31 and 32 to 47
// are printed in that order. For a link, bytes 32 to 47 come first, then bytes 0 to 31 as the
// revision, and the child field is an id in the linked state. The address must therefore hold at
// least 48 bytes.
std::string dump_node_detail(const Node& node) {
  const std::span<const std::uint8_t> address(node.address);
  if (node.is_file()) return "addr " + hex_lower(address.first(32)) + "-" + hex_lower(address.subspan(32, 16));
  if (node.is_link())
    return "link " + hex_lower(address.subspan(32, 16)) + " rev " + hex_lower(address.first(32)) + " node " +
           std::to_string(node.child);
  return "child " + std::to_string(node.child);
}

// An empty optional in the result means the chain ends here, not that the node was missing. The
// caller must pass the same cycle detector for all siblings of one chain.
asio::awaitable<StateResult<std::optional<NodeId>>> dump_state(State& state, const StoreAccess& access,
                                                               const LinkOpener& open_link, NodeId node,
                                                               NodeId expected_parent, PathPair& path,
                                                               DumpPosition position, SiblingCycleDetector& cycle) {
  auto block = co_await get_state_node_block_with_names(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  const Node record = (*block)->read_node(slot_of(node));

  if (record.is_discarded()) {
    VOSSEL_LOG(base::kLogDebug, kDumpLogTarget, "Ignoring discarded node " + std::to_string(node));
    // Discarded nodes still count as steps of the chain, so a chain that
    // loops through them ends instead of spinning.
    if (auto step = check_node_parent_matches(expected_parent, node, expected_parent, cycle); !step)
      co_return std::unexpected(std::move(step).error());
    co_return next_sibling(record);
  }
  if (auto checked = check_node_parent_matches(record.parent, node, expected_parent, cycle); !checked)
    co_return std::unexpected(std::move(checked).error());

  // The dump logs only the nodes it finds discarded.
  auto name = co_await read_node_name(state, access, node, InvalidNameLog::Quiet);
  if (!name) co_return std::unexpected(std::move(name).error().context("Failed to get node name"));
  // A node without a readable name is passed over together with its subtree, but the chain goes on
  // with its sibling.
  if (!*name) co_return next_sibling(record);

  const bool appended = !(*name)->empty();
  path::vossel_path_push_segment_string(path, std::move(**name));
  storage::StateDumpNodeEvent event;
  // The text is copied into the event because the path buffer changes as the dump goes on. A
  // directory gets a trailing slash, so docs is shown as docs/.
  event.path = storage::EventText::copy(record.is_directory() ? path.display + "/" : path.display);
  event.node_id = node;
  event.parent_id = record.parent;
  event.sibling_id = record.sibling;
  event.mode = record.mode;
  event.size = record.size;
  event.flags = record.flags;
  event.detail = storage::EventText::copy(dump_node_detail(record));
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::StateDumpNode, std::move(event)));

  StateResult<void> below{};
  // A maximum of 0 means no limit. With a maximum of 2, a node at depth 0 passes as 0 + 1 < 2 and
  // its children are dumped, while at depth 1 the test 1 + 1 < 2 fails, so two levels appear.
  // Content behind a link counts as one level deeper, like a folder's children.
  if (position.max_depth == 0 || position.depth + 1 < position.max_depth) {
    DumpPosition child_position = position;
    ++child_position.depth;
    if (record.is_directory() && !is_no_node(record.child))
      below = co_await dump_children(state, access, open_link, node, record.child, path, child_position);
    else if (record.is_link())
      below = co_await dump_linked_content(open_link, record, node, path, child_position);
  }
  // The segment is removed before a failure from below is returned, so the caller's path is
  // restored in both cases.
  if (appended) path::vossel_path_pop_last_component_both(path);
  if (!below) co_return std::unexpected(std::move(below).error());
  co_return next_sibling(record);
}

asio::awaitable<StateResult<void>> dump_state_from_path(State& state, const StoreAccess& access,
                                                        const LinkOpener& open_link, std::string_view relative_path,
                                                        std::uint64_t max_depth) {
  PathPair path = path::new_vossel_path_buf(256);
  SiblingCycleDetector cycle;
  const DumpPosition position{0, max_depth, 0};
  if (!relative_path.empty()) {
    auto found = co_await resolve_path_in_state(state, access, relative_path, open_link);
    if (!found) co_return std::unexpected(std::move(found).error());
    // Past a link the node's id names a slot of the linked state.
    State& holder = found->held.state ? *found->held.state : state;
    const StoreAccess& holder_access = found->held.state ? *found->held.access : access;
    auto node = co_await read_state_node(holder, holder_access, found->ref.node);
    if (!node) co_return std::unexpected(std::move(node).error());
    // The node's own parent is passed as the expected one, since there is no chain here to compare
    // it with. The sibling id that comes back is ignored, which limits the dump to this node and
    // what lies below it.
    auto dumped = co_await dump_state(holder, holder_access, open_link, found->ref.node, node->parent, path, position,
                                      cycle);
    if (!dumped) co_return std::unexpected(std::move(dumped).error());
    co_return StateResult<void>{};
  }
  // The root itself gets no event; its children are dumped at depth 0. An empty root therefore
  // succeeds without emitting anything.
  auto root = co_await read_state_node(state, access, ROOT_NODE);
  if (!root) co_return std::unexpected(std::move(root).error());
  std::optional<NodeId> next;
  if (!is_no_node(root->child)) next = root->child;
  while (next && !is_no_node(*next)) {
    auto dumped = co_await dump_state(state, access, open_link, *next, ROOT_NODE, path, position, cycle);
    if (!dumped) co_return std::unexpected(std::move(dumped).error());
    next = *dumped;
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::state
