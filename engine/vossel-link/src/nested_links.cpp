/*
 * Walks a slash-separated path through a state's node tree and steps into the linked repository's
 * state at each link that lies before the last component. The position is held in one
 * NestedLinkResolution: access, walked state, companion state, node and branch move together at a
 * crossing, while hops keeps what was left behind. resolve_link_node_by_path runs the same walk
 * without a companion and accepts the result only when the final node is a link.
 */
#include "vossel/link/nested_links.hpp"

#include <unordered_set>

#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// Polynomial over the id bytes, so their order counts: {1, 2} gives 1 * 131 + 2 = 133, while {2,
// 1} gives 263. Overflow wraps, which is defined for size_t.
struct IdHash {
  std::size_t operator()(const RepositoryId& id) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : id) h = h * 131 + b;
    return h;
  }
};

void append_component(std::string& path, std::string_view component) {
  if (!path.empty()) path.push_back('/');
  path.append(component);
}

bool is_all_zero(const BranchId& id) {
  for (std::uint8_t b : id)
    if (b != 0) return false;
  return true;
}

}  // namespace

// The caller must keep path and start_branch alive until the awaited call ends, because the
// coroutine holds only a view and a reference to them.
asio::awaitable<StateResult<NestedLinkResolution>> resolve_nested_links(
    const LinkOpener& open_link, std::shared_ptr<const state::StoreAccess> access, state::SharedState walked,
    state::SharedState companion, NodeId start_node, std::string base_path, const BranchId& start_branch,
    std::string_view path) {
  // Must run before access is moved from below. Listing the starting repository makes a link back
  // to it count as a cycle.
  std::unordered_set<RepositoryId, IdHash> visited{access->repository_id};
  NestedLinkResolution out;
  out.access = std::move(access);
  out.walked = std::move(walked);
  out.companion = std::move(companion);
  out.node = start_node;
  out.branch = start_branch;
  out.walked_path = std::move(base_path);
  out.remaining_path.reserve(256);

  std::vector<std::string_view> components;
  // Empty parts are dropped, so "a//b/" yields "a" and "b". An empty path yields no components and
  // leaves the result on start_node.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) components.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }

  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view component = components[i];
    if (state::is_engine_folder_component(component))
      co_return std::unexpected(state::StateErrorSet::make(error_set::InvalidPath{std::string(component)}));
    append_component(out.remaining_path, component);
    auto child = co_await state::find_child_by_name_hash(*out.walked, *out.access, out.node,
                                                         state::hash_node_name(component));
    if (!child) {
      // Not there (or not readable as a folder): the rest is what would be created.
      for (std::size_t j = i + 1; j < components.size(); ++j) append_component(out.remaining_path, components[j]);
      break;
    }
    out.node = *child;
    // The last component is not inspected, so a link there stays uncrossed and the result rests on
    // the link node itself.
    if (i + 1 == components.size()) break;
    auto record = co_await state::read_state_node(*out.walked, *out.access, out.node);
    if (!record) co_return std::unexpected(std::move(record).error().context("Invalid path"));
    if (!record->is_link()) continue;

    if (out.hops.size() >= kMaxCrossedLinks) co_return std::unexpected(state::internal_error(kLinkNestingTooDeep));
    const RepositoryId link_id = link_node_repository(*record);
    // Tracked by repository, not by pin: meeting one repository twice on a path fails even if the
    // two links pin different states.
    if (!visited.insert(link_id).second) co_return std::unexpected(state::internal_error(kCyclicLinkNesting));
    auto entry = co_await state::find_state_link(*out.walked, *out.access, link_id, out.node);
    if (!entry) co_return std::unexpected(std::move(entry).error().context("Failed to find link"));
    // A zero branch in the list entry means the link follows its parent, so the branch reached so
    // far is carried on.
    const BranchId branch = is_all_zero(entry->branch) ? out.branch : entry->branch;
    state::Hash32 companion_signature = entry->signature;
    if (out.companion) {
      auto beside = co_await state::find_state_link(*out.companion, *out.access, link_id, out.node);
      // Only a list without the entry falls back: a list that cannot be read
      // would otherwise pair the walked pin with the wrong companion state.
      if (beside)
        companion_signature = beside->signature;
      else if (!beside.error().is<error_set::LinkNotFound>())
        co_return std::unexpected(std::move(beside).error().context("Failed to find link"));
    }
    auto linked = co_await open_link(link_id, link_node_pin(*record));
    if (!linked) co_return std::unexpected(std::move(linked).error().context("Failed deserializing state"));
    auto linked_companion = co_await open_link(link_id, companion_signature);
    if (!linked_companion)
      co_return std::unexpected(std::move(linked_companion).error().context("Failed deserializing state"));

    // remaining_path holds only the components since the last crossing. With walked_path "libs/a"
    // and remaining_path "b/c", the hop is at "libs/a/b/c".
    std::string hop_path = out.walked_path;
    append_component(hop_path, out.remaining_path);
    // Recorded before the assignments below replace access, walked and node, since a hop describes
    // the holder of the link.
    out.hops.push_back(LinkHop{out.access, out.walked, out.node, hop_path, link_id, branch, companion_signature});
    out.access = std::move(linked->access);
    out.walked = std::move(linked->state);
    out.companion = std::move(linked_companion->state);
    // The walk resumes at the node the link mounts, which need not be the linked state's root.
    out.node = record->child;
    out.branch = branch;
    out.walked_path = std::move(hop_path);
    out.remaining_path.clear();
  }
  co_return out;
}

asio::awaitable<StateResult<RepositoryId>> resolve_link_node_by_path(const LinkOpener& open_link,
                                                                    std::shared_ptr<const state::StoreAccess> access,
                                                                    state::SharedState start, std::string_view path) {
  // No companion: only the walked state's links are followed.
  auto walked = co_await resolve_nested_links(open_link, std::move(access), std::move(start), nullptr,
                                              state::ROOT_NODE, std::string(), BranchId{}, path);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  // A missing component leaves the walk on the folder above it, never on a
  // link: links before the last component are crossed.
  auto node = co_await state::read_state_node(*walked->walked, *walked->access, walked->node);
  if (!node) co_return std::unexpected(std::move(node).error().context("Invalid path"));
  if (!node->is_link())
    co_return std::unexpected(state::StateErrorSet::make(error_set::LinkNotFound{}).context("Failed to find link"));
  co_return link_node_repository(*node);
}

}  // namespace vossel::link
