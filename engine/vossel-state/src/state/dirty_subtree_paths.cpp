/*
 * Lists the paths of changed nodes at and below a start node, subject to the repository filter.
 * The walk keeps its own stack of folders, and each entry carries the path and filter state its
 * children build on. Nodes behind a link belong to another state, so the walk opens that state and
 * runs again there with the link depth raised by one, and its paths are appended to the caller's
 * result. A failed read ends the walk with an error, and no partial list is returned.
 */
#include "vossel/state/dirty_subtree_paths.hpp"

#include <iterator>
#include <unordered_set>

#include "vossel/state/child_collections.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/scoped_working_tree_diff.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr const char* kChildListingContext = "Failed to get children for dirty path collection";

// File, Link, Dirty and the add bit: a folder marked dirty with an add.
constexpr std::uint16_t kAddedFolderMask = 0x4b;

// Comparing under the mask also requires the masked bits outside DirtyAdd to be clear, so an added
// file or link fails the test. The Staged bit is not looked at here; callers test it themselves.
bool is_dirty_added_folder(std::uint16_t flags) { return (flags & kAddedFolderMask) == node_flags::DirtyAdd; }
bool is_dirty_deleted(std::uint16_t flags) {
  return (flags & node_flags::DirtyDelete) == node_flags::DirtyDelete;
}

struct DirtyPathWorkItem {
  PathValue path;
  NodeId node = INVALID_NODE;
  FilterState filter;
};

asio::awaitable<StateResult<std::vector<PathValue>>> collect_below_link(const DirtyWalkContext& context,
                                                                       const Node& link, const PathValue& path,
                                                                       int link_depth) {
  const LinkedStateRef linked = linked_state_of(link);
  // Awaited rather than handed back, so that the linked reference stays alive in this frame while
  // the callee uses its repository and address.
  co_return co_await collect_dirty_subtree_paths(context, linked.repository, linked.address, link.child, path,
                                                 link_depth);
}

}  // namespace

asio::awaitable<StateResult<std::vector<PathValue>>> collect_dirty_subtree_paths(const DirtyWalkContext& context,
                                                                                const RepositoryId& repository,
                                                                                const Hash32& address, NodeId start,
                                                                                const PathValue& path, int link_depth) {
  if (!context.open_link) co_return std::unexpected(internal_error("no way to open a linked repository"));
  auto opened = co_await context.open_link(repository, address);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The opened state is held by this frame until the walk below it is done. The start id is a node
  // of that state, not of the one holding the link.
  co_return co_await collect_dirty_subtree_paths_in_state(*opened->state, *opened->access, context, start, path,
                                                          link_depth + 1);
}

asio::awaitable<StateResult<std::vector<PathValue>>> collect_dirty_subtree_paths_in_state(
    State& state, const StoreAccess& access, const DirtyWalkContext& context, NodeId start, const PathValue& path,
    int link_depth) {
  const RepositoryFilter& filter = context.filter ? *context.filter : *admit_all_filter();
  const bool bypass = execution_filter_bypass();
  std::vector<PathValue> result;

  // This read stands for the listing's own read of its folder, so its failure
  // is a failed child listing.
  auto start_node = co_await read_state_node(state, access, start);
  if (!start_node)
    co_return std::unexpected(std::move(start_node).error().context(kChildListingContext));
  // A link's children are nodes of the linked state; listing them here would
  // read foreign ids in this state.
  if (start_node->is_link()) {
    // At the depth limit the link yields an empty list, not an error, so links that lead back to
    // each other come to an end.
    if (link_depth >= kMaxLinkDepth) co_return result;
    co_return co_await collect_below_link(context, *start_node, path, link_depth);
  }

  const FilterState start_filter =
      filter.has_any_rules() ? filter.match_path_cached(path::path_entry_as_str(path)) : FilterState{};
  ReferenceStateCache reference;
  std::vector<DirtyPathWorkItem> stack;
  stack.push_back({path, start, start_filter});
  // The start folder counts as entered from the outset, so meeting it again below itself is caught
  // the first time.
  std::unordered_set<NodeId> entered{start};
  while (!stack.empty()) {
    DirtyPathWorkItem current = std::move(stack.back());
    stack.pop_back();
    auto ids = co_await collect_child_ids(state, access, current.node, context.open_link);
    if (!ids)
      co_return std::unexpected(std::move(ids).error().context(kChildListingContext));

    // A start folder without children has nothing to stand for it, so it is reported itself if it
    // is a dirty add. The root is left out, and an empty folder further down is handled by its
    // parent's loop.
    if (current.node == start && ids->empty() && !current.path.is_root()) {
      if (!is_dirty_added_folder(start_node->flags)) continue;
      bool admitted = bypass;
      if (!bypass) {
        auto changed = co_await check_node_changed(state, access, reference, start, start_node->flags);
        if (!changed) co_return std::unexpected(std::move(changed).error());
        // The filter state already covers the start path, so it is only evaluated here, not
        // advanced by a segment. A node found changed is judged with BothInclusionAside, others
        // with Both.
        admitted = filter_pending_state_admits(filter, current.filter, path::path_entry_as_str(current.path),
                                               *changed ? filter_mode::BothInclusionAside : filter_mode::Both);
      }
      if (admitted) result.push_back(current.path);
      continue;
    }

    for (const NodeId id : *ids) {
      auto child = co_await read_state_node(state, access, id);
      if (!child) co_return std::unexpected(std::move(child).error());
      const std::uint16_t flags = child->flags;
      // A child without the Dirty flag is skipped with all that lies below it. A deep change is
      // therefore found only if every folder above it, up to the start, carries the flag too.
      if ((flags & node_flags::Dirty) == 0) continue;
      auto name = co_await read_node_name(state, access, id);
      if (!name) co_return std::unexpected(std::move(name).error());
      if (!*name) continue;
      const PathValue child_path = path::new_shared_path_pair(path::vossel_path_join_child(current.path, **name));

      FilterState child_filter{};
      if (!bypass) {
        const bool as_directory = !child->is_file();
        const auto display = path::path_ref_as_str(child_path);
        const auto key = path::path_entry_as_str(child_path);
        auto outcome = advance_filter_state(filter, current.filter, display, key, as_directory, filter_mode::Both);
        // Whether the node really changed is looked up only after a rejection, which spares
        // admitted nodes that check. A rejected folder is not pushed, so its whole subtree drops
        // out.
        if (outcome.decision != kAdmitted) {
          auto changed = co_await check_node_changed(state, access, reference, id, flags);
          if (!changed) co_return std::unexpected(std::move(changed).error());
          // Unchanged, the second evaluation would repeat the first.
          if (*changed)
            outcome = advance_filter_state(filter, current.filter, display, key, as_directory,
                                           filter_mode::BothInclusionAside);
        }
        if (outcome.decision != kAdmitted) continue;
        child_filter = outcome.state;
      }

      if (child->is_file()) {
        result.push_back(child_path);
      } else if (child->is_link()) {
        // The link's own path is not added; only paths found behind it are. Past the depth limit
        // it contributes nothing.
        if (link_depth >= kMaxLinkDepth) continue;
        auto linked = co_await collect_below_link(context, *child, child_path, link_depth);
        if (!linked) co_return std::unexpected(std::move(linked).error());
        result.insert(result.end(), std::make_move_iterator(linked->begin()), std::make_move_iterator(linked->end()));
      } else {
        const bool added = is_dirty_added_folder(flags);
        // An unstaged added folder with content is stood for by its content.
        const bool stood_for = added && (flags & node_flags::Staged) == 0 && !is_no_node(child->child);
        const bool deleted = is_dirty_deleted(flags);
        // An added folder with no children is listed by its own path. A staged added folder with
        // children is listed and also walked, so both it and its dirty content can appear. A
        // deleted folder is listed and not entered, so its path covers everything it held.
        if ((added && !stood_for) || deleted) result.push_back(child_path);
        // A folder met twice is a damaged tree's loop (the start folder
        // listed below itself): walking on would never end.
        if (!deleted && !entered.insert(id).second)
          co_return std::unexpected(StateErrorSet::make(error_set::InvalidNodeHierarchy{id, current.node, id})
                                        .context(kChildListingContext));
        if (!deleted) stack.push_back({child_path, id, child_filter});
      }
    }
  }
  co_return result;
}

}  // namespace vossel::state
