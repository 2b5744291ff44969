/*
 * Works out which files must appear or vanish when the view filter changes, beyond what the delta
 * between two states already writes. The paths written by the delta are gathered first, then the
 * target tree is walked depth first and each file outside links is put to the old and the new
 * filter. A file that just the old view let through becomes a deletion, one that just the new view
 * lets through an addition. All steps share one ViewWalk, whose change list is sorted at the end.
 */
#include "vossel/sync/view_change.hpp"

#include <unordered_set>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/diff/node_entry.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/subtree_expansion.hpp"

namespace vossel::sync {

namespace view_change_steps {
namespace {

constexpr std::string_view kViewChangeContext = "Failed to calculate the changes of the new view";

// A folder on the way down, with whether its addition was emitted.
struct WalkFolder {
  state::PathValue path;
  state::NodeId id = state::INVALID_NODE;
  state::Node node;
  bool emitted = false;
};

// Borrows the inputs, which must outlive the walk. The folder stack has to match the recursion at
// each step, since additions read their missing parents from it.
struct ViewWalk {
  const ViewChangeInputs* inputs = nullptr;
  state::SharedChangeRepository side;
  std::unordered_set<std::string> written_by_delta;  // key paths
  std::vector<WalkFolder> folders;                   // the folders above the walk's position, top first
  state::ChangeList out;
};

state::NodeChange addition_of(const ViewWalk& walk, const state::PathValue& path, state::NodeId id,
                              const state::Node& node) {
  state::NodeChange change;
  change.action = state::change_action::Add;
  change.from = diff::absent_node_entry(walk.side, walk.inputs->current, path);
  change.to = diff::node_entry(walk.side, walk.inputs->target, path, id, node);
  change.flags = state::change_flags_from_node_flags(node.flags);
  return change;
}

// The deletion is built from the current state's node, not the target's, because the file to
// remove is the one the current state describes.
asio::awaitable<SyncResult<void>> add_removal(ViewWalk& walk, const state::PathValue& path) {
  const ViewChangeInputs& inputs = *walk.inputs;
  // A file beyond a link of the current state is the link's to remove.
  const state::LinkOpener beyond_a_link =
      [](const state::RepositoryId&, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    // Answering NodeNotFound instead of opening the link sends such a path into the not-found case
    // below, which adds no change.
    co_return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
  };
  auto found =
      co_await state::find_node_by_path(*inputs.current, *inputs.access, path::path_ref_as_str(path), beyond_a_link);
  // Not in the current state: only the delta could have brought it, and the
  // new view kept it off the disk. A lookup that failed says nothing of the
  // disk: taken for that, the file would stay there unremoved.
  if (!found && !found.error().is<error_set::NodeNotFound>())
    co_return std::unexpected(SyncError(std::move(found).error()));
  // A plain miss is a success without a change.
  if (!found) co_return SyncResult<void>{};
  state::NodeChange change;
  change.action = state::change_action::Delete;
  change.from = co_await diff::open_state_node_entry(walk.side, inputs.current, path, found->node);
  change.to = diff::absent_node_entry(walk.side, inputs.target, path);
  walk.out.push_back(std::move(change));
  co_return SyncResult<void>{};
}

// The file comes with the folders above it that the old view kept off the
// disk: the realization writes a file only into a folder that is there.
void add_addition(ViewWalk& walk, const state::PathValue& path, state::NodeId id, const state::Node& node) {
  // A second addition of the same path would double the delta's. Leaving here also keeps the
  // folders unmarked, so a later file can still bring them.
  if (walk.written_by_delta.contains(std::string(path::path_entry_as_str(path)))) return;
  for (WalkFolder& folder : walk.folders) {
    if (folder.emitted || view_lets_through(walk.inputs->old_filter, folder.path, true)) continue;
    // Marked even when the delta turns out to write the folder, so the next file below it skips
    // both checks.
    folder.emitted = true;
    if (walk.written_by_delta.contains(std::string(path::path_entry_as_str(folder.path)))) continue;
    walk.out.push_back(addition_of(walk, folder.path, folder.id, folder.node));
  }
  walk.out.push_back(addition_of(walk, path, id, node));
}

// Descends into folders whatever the filters say of them, as the decision is taken file by file.
// The first error ends the whole walk.
asio::awaitable<SyncResult<void>> walk_folder(ViewWalk& walk, state::NodeId folder, const std::string& prefix) {
  const ViewChangeInputs& inputs = *walk.inputs;
  auto children = co_await state::open_named_child_walk(*inputs.target, *inputs.access, folder);
  if (!children) co_return std::unexpected(SyncError(std::move(children).error()));
  for (;;) {
    auto next = co_await state::next_child_with_name(*children);
    if (!next) co_return std::unexpected(SyncError(std::move(next).error()));
    // Three outcomes are kept apart: an error, an empty optional at the end of the folder, and a
    // child.
    if (!*next) break;
    const state::WalkChild child = std::move(**next);
    // Neither a link nor anything beyond it gets a change from this walk.
    if (child.node.is_link()) continue;
    // The root's prefix is empty, which gives "a.txt" and not "/a.txt".
    const std::string display = prefix.empty() ? child.name : prefix + "/" + child.name;
    const state::PathValue path = state::PathValue::from_display(display);
    if (!child.node.is_file()) {
      walk.folders.push_back(WalkFolder{path, child.id, child.node, false});
      auto inner = co_await walk_folder(walk, child.id, display);
      // Popped before the result is looked at, so the stack is balanced on the error path too.
      walk.folders.pop_back();
      if (!inner) co_return inner;
      continue;
    }
    const bool before = view_lets_through(inputs.old_filter, path, false);
    const bool after = view_lets_through(inputs.new_filter, path, false);
    // With an old view of a.txt and b.txt and a new one of b.txt and c.txt, a.txt is removed,
    // b.txt skipped here and c.txt added.
    if (before == after) continue;
    if (before) {
      auto removed = co_await add_removal(walk, path);
      if (!removed) co_return removed;
    } else {
      add_addition(walk, path, child.id, child.node);
    }
  }
  co_return SyncResult<void>{};
}

}  // namespace
}  // namespace view_change_steps

using namespace view_change_steps;

// No filter lets everything through. Otherwise the path is judged from the position its parent
// reaches in the filter, so rules met on the way down count as well.
bool view_lets_through(const filter::RepositoryFilter* filter, const state::PathValue& path, bool is_dir) {
  if (filter == nullptr) return true;
  const filter::FilterPosition parent = filter::filter_match_path(*filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(*filter, parent, path, is_dir, filter::kFilterViewSet, true).decision ==
         filter::kFilterAdmitted;
}

asio::awaitable<SyncResult<state::ChangeList>> view_changes(const ViewChangeInputs& inputs) {
  ViewWalk walk;
  walk.inputs = &inputs;
  walk.side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{inputs.access});
  // The delta is optional. Its deletions are left out, because the set answers whether the delta
  // already writes a path.
  if (inputs.delta) {
    for (const state::NodeChange& change : *inputs.delta)
      if (change.action != state::change_action::Delete)
        walk.written_by_delta.insert(std::string(path::path_entry_as_str(change.to.mapping.path)));
  }
  auto walked = co_await walk_folder(walk, state::ROOT_NODE, "");
  if (!walked) co_return std::unexpected(std::move(walked).error().context(kViewChangeContext));
  state::sort_change_records(walk.out);
  co_return std::move(walk.out);
}

}  // namespace vossel::sync
