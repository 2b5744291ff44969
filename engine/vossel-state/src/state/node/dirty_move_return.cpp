/*
 * Takes back a move that was only marked dirty, by putting the node under the parent and name it
 * has in a base revision. `return_dirty_move` looks the node up there, checks that the old place
 * can take it, and then relocates it. If another node holds the old name, the node is parked in
 * the old folder under a temporary name and its id is kept in `state.parked`. `find_parked_nodes`
 * later reports the ids still in that condition, which a commit must find empty.
 */
#include <algorithm>
#include <charconv>

#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Reduces the flags to the kind of node, so that two records can be compared whatever else is set.
// File wins over Link, and 0 means neither, which is how a directory appears here.
std::uint16_t kind_flags_of(std::uint16_t flags) {
  if (flags & node_flags::File) return node_flags::File;
  if (flags & node_flags::Link) return node_flags::Link;
  return 0;
}

std::array<std::uint8_t, 16> identity_of(const Node& n) {
  std::array<std::uint8_t, 16> id{};
  std::copy(n.address.begin() + 32, n.address.end(), id.begin());
  return id;
}

// The search keeps an id from being listed twice when the same node is parked again. Search and
// insert share one hold of the lock, so two callers cannot both add it.
void remember_parked(State& state, NodeId node) {
  std::lock_guard guard(state.parked_lock);
  if (std::find(state.parked.begin(), state.parked.end(), node) == state.parked.end()) state.parked.push_back(node);
}

}  // namespace

std::string returning_temp_name(NodeId node) { return std::string(kReturningNamePrefix) + std::to_string(node); }

// Accepts the prefix followed by a decimal number that fits 32 bits and nothing else. After the
// prefix, "12" matches, while "", "12a" and "4294967296" do not. The number is not compared with
// any node id.
bool is_returning_temp_name(std::string_view name) {
  if (!name.starts_with(kReturningNamePrefix)) return false;
  const std::string_view digits = name.substr(kReturningNamePrefix.size());
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
}

// Returns a value only if the base revision has the same node there; an empty optional means "no
// match", and errors are kept for failed reads. The opened base state goes into `cache`, so
// another call with the same cache and address need not open it again.
asio::awaitable<StateResult<std::optional<MatchedNodeName>>> read_matching_node_name(
    const StoreAccess& access, ReferenceStateCache& cache, const Hash32& address, NodeId node,
    std::uint16_t kind_flags, const std::array<std::uint8_t, 16>& identity) {
  SharedState origin = cache.get(address);
  if (!origin) {
    auto opened = co_await open_state_header(access, address);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    origin = *opened;
    cache.put(origin);
  }
  if (node == INVALID_NODE) co_return std::nullopt;
  auto tree = co_await load_state_tree_header(*origin, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  // A node created after the base revision can have an id beyond the base's last block. That is a
  // plain "no match", not an error.
  if (block_index_of(node) >= tree->block_count) co_return std::nullopt;
  auto block = co_await get_state_node_block(*origin, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  Node record;
  {
    // The record is copied under the lock and checked afterwards, so the lock is released before
    // the next suspension point.
    std::shared_lock guard((*block)->lock);
    if (!is_slot_in_use((*block)->content.image, slot_of(node))) co_return std::nullopt;
    record = (*block)->content.image.node(slot_of(node));
  }
  // The same id can belong to another file in the base, because slots are reused. Kind and
  // identity must therefore both agree before the name is read.
  if (record.is_discarded() || kind_flags_of(record.flags) != kind_flags || identity_of(record) != identity)
    co_return std::nullopt;
  if (auto named = co_await read_block_name_table(*origin, access, **block); !named)
    co_return std::unexpected(std::move(named).error().context("Node name"));
  auto name = lookup_node_name_in_block(**block, slot_of(node));
  if (!name) co_return std::unexpected(std::move(name).error().context("Node name"));
  co_return MatchedNodeName{record.parent, record.name_hash, std::move(*name)};
}

// Returning `out` with its outcome unset means there was nothing to take back: no provable match
// in the base, or the node is already in place. `Blocked` also changes nothing in the tree.
asio::awaitable<StateResult<DirtyMoveReturn>> return_dirty_move(State& state, const StoreAccess& access,
                                                                const Hash32& base_address, NodeId node,
                                                                bool want_path) {
  DirtyMoveReturn out;
  auto n = co_await read_state_node(state, access, node);
  if (!n) co_return std::unexpected(std::move(n).error());
  if (n->is_discarded()) {
    out.outcome = DirtyMoveReturn::Discarded;
    co_return out;
  }
  const std::uint16_t kind = kind_flags_of(n->flags);
  const auto identity = identity_of(*n);
  // Without a file identity nothing proves the base node is the same file.
  if (kind != 0 && identity == std::array<std::uint8_t, 16>{}) co_return out;
  ReferenceStateCache cache;
  auto origin = co_await read_matching_node_name(access, cache, base_address, node, kind, identity);
  if (!origin) co_return std::unexpected(std::move(origin).error());
  if (!*origin) co_return out;

  bool names_equal = false;
  // Different hashes settle the question without reading a name. Equal hashes do not prove equal
  // names, so the text is compared as well.
  if ((*origin)->name_hash == n->name_hash) {
    auto equal = co_await node_name_equals(state, access, node, (*origin)->name);
    if (!equal) co_return std::unexpected(std::move(equal).error());
    names_equal = *equal;
  }
  const NodeId origin_parent = (*origin)->parent;
  if (n->parent == origin_parent && names_equal) co_return out;
  out.name_differs = !names_equal;
  // Read before any relocation, so the caller gets the path the node had before it went back.
  if (want_path) {
    auto path = co_await get_state_node_path_value(state, access, node);
    if (!path) co_return std::unexpected(std::move(path).error());
    out.path = std::move(*path);
  }
  // The parent id comes from the base but is looked up in the current state, where that folder may
  // have been discarded since.
  auto live = co_await is_live_folder(state, access, origin_parent);
  if (!live) co_return std::unexpected(std::move(live).error());
  if (!*live) {
    out.outcome = DirtyMoveReturn::Blocked;
    co_return out;
  }
  // Walks up from the old parent; meeting `node` on the way means the folder would become its own
  // descendant. With an unchanged parent no such cycle can arise, so the walk is skipped.
  if (n->is_directory() && origin_parent != n->parent) {
    auto inside = co_await is_ancestor_or_self(state, access, origin_parent, node);
    if (!inside) co_return std::unexpected(std::move(inside).error());
    if (*inside) co_return std::unexpected(internal_error("A move marked dirty would return into its own subtree"));
  }

  // Captures locals by reference and refers to the name held in `origin`, so it must be awaited
  // before this function ends. A name is passed only if it differs; otherwise the node just
  // changes parent.
  const auto return_home = [&]() -> asio::awaitable<StateResult<DirtyMoveReturn>> {
    std::optional<std::string_view> name;
    if (out.name_differs) name = (*origin)->name;
    auto moved = co_await relocate_node(state, access, node, origin_parent, name, NodeFlagUpdate::none());
    if (!moved) co_return std::unexpected(std::move(moved).error());
    out.outcome = DirtyMoveReturn::Returned;
    co_return std::move(out);
  };

  auto holder = co_await find_child_by_name_hash(state, access, origin_parent, (*origin)->name_hash);
  if (!holder) {
    // Not finding a child is the good case here: the old name is free. Other errors are passed on.
    if (!holder.error().is<error_set::NodeNotFound>()) co_return std::unexpected(std::move(holder).error());
    co_return co_await return_home();
  }
  // The node can be the holder itself when it never left the folder and its name has the same hash
  // but different text.
  if (*holder == node) co_return co_await return_home();
  auto c = co_await read_state_node(state, access, *holder);
  if (!c) co_return std::unexpected(std::move(c).error());
  if ((c->flags & node_flags::Staged) != 0) {
    out.outcome = DirtyMoveReturn::Blocked;
    co_return out;
  }
  if ((c->flags & node_flags::DirtyAdd) == node_flags::DirtyAdd && !c->is_directory()) co_return co_await return_home();

  const std::string temp = returning_temp_name(node);
  // On a repeated call the node may already sit here under its temporary name. It is then only
  // remembered again, without a second relocation.
  if (origin_parent == n->parent) {
    auto already = co_await node_name_equals(state, access, node, temp);
    if (!already) co_return std::unexpected(std::move(already).error());
    if (*already) {
      remember_parked(state, node);
      out.outcome = DirtyMoveReturn::Parked;
      co_return out;
    }
  }
  auto moved = co_await relocate_node(state, access, node, origin_parent, std::string_view(temp), NodeFlagUpdate::none());
  if (!moved) co_return std::unexpected(std::move(moved).error());
  // Recorded only after the relocation has succeeded, so a failed move adds no id to the list.
  remember_parked(state, node);
  out.outcome = DirtyMoveReturn::Parked;
  co_return out;
}

asio::awaitable<StateResult<void>> discard_unstaged_move(State& state, const StoreAccess& access, NodeId node) {
  auto discarded = co_await discard_state_node(state, access, node, DiscardOptions{});
  if (!discarded) co_return std::unexpected(std::move(discarded).error().context("Failed discarding an unstaged move"));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<std::vector<NodeId>>> find_parked_nodes(State& state, const StoreAccess& access) {
  std::vector<NodeId> candidates;
  {
    // The list is copied so that the lock is not held while blocks are loaded below.
    std::lock_guard guard(state.parked_lock);
    candidates = state.parked;
  }
  std::vector<NodeId> parked;
  for (NodeId id : candidates) {
    auto block = co_await get_state_node_block_with_names(state, access, block_index_of(id));
    if (!block) co_return std::unexpected(std::move(block).error());
    // Being on the list is only a hint. A node that was discarded or has a proper name again is
    // left out of the result, though its id stays in `state.parked`.
    if (copy_node_record(**block, slot_of(id)).is_discarded()) continue;
    auto name = lookup_stored_node_name_in_block(**block, slot_of(id));
    // A name that cannot be looked up counts as parked, so a commit is refused rather than let
    // through on a guess.
    if (!name || is_returning_temp_name(*name)) parked.push_back(id);
  }
  co_return parked;
}

}  // namespace vossel::state
