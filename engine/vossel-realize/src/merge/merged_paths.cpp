/*
 * Works through the conflicts of a merge: the folders above the conflicting paths are staged
 * first, then one task per conflict is run and the first failure collected is returned.
 * realize_merged_paths drives this and keeps a progress reporter running around it; staging
 * happens only when the run has a stage target, and it must succeed before an entry starts. The
 * entry tasks overlap, up to a limit, and share one entry list. map_change_through_link is
 * separate from that flow: it rewrites the paths of a change inside a linked repository to where
 * they appear below the link.
 */
#include "vossel/realize/merged_paths.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::realize {
namespace merged_paths_impl {
namespace {

using error_set::RealizeError;
using state::PathValue;

constexpr const char* kLogTarget = "vossel_revision::fs::realize";

using EntryOutcome = RealizeResult<MergeChangeOutcome>;
using EntryTasks = state::TaskGroup<EntryOutcome>;

// A delete is located by its from path and every other action by its to path, so a move counts at
// its destination.
std::string_view target_path_text(const state::NodeChange& change) {
  return path::path_ref_as_str(change.action == state::change_action::Delete ? change.from.mapping.path
                                                                             : change.to.mapping.path);
}

// An entry directly under the root adds nothing, because its parent is missing or empty.
void add_parent(std::string_view path, std::vector<std::string>& out) {
  if (auto parent = path::vossel_path_parent(path); parent && !parent->empty()) out.emplace_back(*parent);
}

// Equal, or an ancestor: `prefix` followed by '/'.
bool is_same_or_ancestor(std::string_view candidate, std::string_view of) {
  // The '/' test keeps siblings apart: "a/b" is an ancestor of "a/b/c" but not of "a/bc".
  return of == candidate || (of.size() > candidate.size() && of.starts_with(candidate) && of[candidate.size()] == '/');
}

void keep_first_error(RealizeResult<void>& result, RealizeResult<void> outcome) {
  if (!outcome && result) result = std::move(outcome);
}

// Two layers can fail: the outer one says how the task itself ended, the inner one is the entry's
// own result. A successful outcome's value is dropped, since only failures matter here.
void collect(RealizeResult<void>& result, EntryTasks::Outcome outcome) {
  if (!outcome) {
    // How the task ended is the failure; the join only frames it.
    keep_first_error(result,
                     std::unexpected(error_set::realize_error_message(outcome.fault).context("Recursion task failed")));
    return;
  }
  if (!*outcome) keep_first_error(result, std::unexpected(std::move(*outcome).error()));
}

// Folders are staged one at a time because the list puts a parent before its children. The first
// failure ends the loop, leaving the folders before it staged.
asio::awaitable<RealizeResult<void>> stage_directories(const MergeRealization& run, const MergeEntryList& entries) {
  for (const PathValue& directory : merge_directories_to_stage(entries)) {
    state::Node folder;
    folder.flags = state::node_flags::StagedMerge;
    const PathValue at = run.stage_below.is_root()
                             ? directory
                             : path::new_shared_path_pair(
                                   path::vossel_path_join_child(run.stage_below, path::path_ref_as_str(directory)));
    auto staged = error_set::add_context<RealizeError>(
        co_await stage::restore_path_to_selected_state(*run.stage_target, at, folder, 2),
        "Failed to stage change");
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  co_return RealizeResult<void>{};
}

// The first failure stops further spawning, but entries already started are still awaited, so none
// is running when this returns. "First" means first collected, which need not be the lowest index.
asio::awaitable<RealizeResult<void>> run_entries(const MergeRealization& run,
                                                 std::shared_ptr<const MergeEntryList> entries) {
  EntryTasks tasks(co_await asio::this_coro::executor);
  RealizeResult<void> result;
  for (std::uint64_t index = 0; index < entries->size() && result; ++index) {
    // Waiting starts only above the limit, so a spawn at exactly the limit can bring the count to
    // one more than it.
    while (tasks.outstanding() > kMaxPendingMergeTasks && result) {
      if (auto done = co_await tasks.next()) collect(result, std::move(*done));
    }
    if (!result) break;
    tasks.spawn(realize_merge_change(run, entries, index));
    while (auto done = tasks.try_next()) collect(result, std::move(*done));
  }
  while (auto done = co_await tasks.next()) collect(result, std::move(*done));
  co_return result;
}

// The path of `side`'s node below the exposed folder of its state, joined
// onto `link_path`; nothing when it lies outside or cannot be looked up.
asio::awaitable<std::optional<PathValue>> map_side(const state::NodeMapping& side, const PathValue& exposed,
                                                   const PathValue& link_path) {
  if (!side.state || !side.repository || !side.repository->access || side.node == state::INVALID_NODE)
    co_return std::nullopt;
  state::State& st = *side.state;
  const state::StoreAccess& access = *side.repository->access;
  state::NodeId top = state::ROOT_NODE;
  // With a root exposed folder the node's path is built from the top of the state. Otherwise the
  // folder's own node becomes the top: with "lib" exposed and the link at "deps/x", the node
  // "lib/a/b.txt" maps to "deps/x/a/b.txt".
  if (!exposed.is_root()) {
    const state::LinkOpener no_links;
    auto found = co_await state::find_node_by_path(st, access, path::path_ref_as_str(exposed), no_links);
    if (!found) co_return std::nullopt;
    top = found->node;
  }
  auto below = co_await state::build_node_path(st, access, side.node, top);
  // Two separate checks: the lookup may fail, or it may succeed and find no path below `top`. Both
  // give nothing rather than an error.
  if (!below || !*below) co_return std::nullopt;
  const PathValue relative = path::new_shared_path_pair(std::move(**below));
  co_return path::new_shared_path_pair(path::vossel_path_join_child(link_path, path::path_ref_as_str(relative)));
}

}  // namespace
}  // namespace merged_paths_impl

std::vector<state::PathValue> merge_directories_to_stage(const MergeEntryList& entries) {
  namespace impl = merged_paths_impl;
  std::vector<std::string> directories;
  for (const MergeEntry& entry : entries) {
    const std::string_view second = impl::target_path_text(entry.local);
    const std::string_view first = impl::target_path_text(entry.incoming);
    impl::add_parent(second, directories);
    // Local and incoming targets differ when one side moved the file; then both parents are
    // needed.
    if (first != second) impl::add_parent(first, directories);
  }
  std::sort(directories.begin(), directories.end());

  std::vector<state::PathValue> visited;
  std::string previous;
  bool have_previous = false;
  // Walking the sorted list backwards meets deeper folders before their ancestors, so one
  // remembered path is enough to skip steps already taken. For the parents "a/b" and "a/d" the
  // result is "a", "a/d", "a/b".
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    const std::string_view directory = *it;
    // Ancestors from the top down, then the folder itself.
    for (std::size_t end = directory.find('/');; end = directory.find('/', end + 1)) {
      const std::string_view step = directory.substr(0, end == std::string_view::npos ? directory.size() : end);
      if (!(have_previous && impl::is_same_or_ancestor(step, previous))) {
        // A parent of a path already taken apart as valid parses again.
        auto parsed = path::parse_repo_relative_path(step);
        if (parsed) visited.push_back(std::move(*parsed));
        previous.assign(step);
        have_previous = true;
      }
      if (end == std::string_view::npos) break;
    }
  }
  return visited;
}

asio::awaitable<RealizeResult<void>> realize_merged_paths(MergeRealization run,
                                                          std::shared_ptr<const MergeEntryList> entries) {
  namespace impl = merged_paths_impl;
  // The reporter and the final send both need a progress object, so one is made when the caller
  // gave none. From here on each return has to stop the reporter first.
  if (!run.progress) run.progress = std::make_shared<state::RealizeProgress>();
  auto reporter = co_await state::report_realize_progress(run.progress);

  if (run.stage_target != nullptr) {
    auto staged = co_await impl::stage_directories(run, *entries);
    if (!staged) {
      co_await reporter.stop();
      co_return staged;
    }
  }

  VOSSEL_LOG(base::kLogInfo, impl::kLogTarget, "Realize " + std::to_string(entries->size()) + " conflicts");
  auto result = co_await impl::run_entries(run, entries);
  if (!result) {
    co_await reporter.stop();
    co_return result;
  }
  VOSSEL_LOG(base::kLogInfo, impl::kLogTarget, "Merged paths realized");
  state::send_realize_progress(*run.progress);
  co_await reporter.stop();
  co_return RealizeResult<void>{};
}

asio::awaitable<std::optional<state::NodeChange>> map_change_through_link(const state::NodeChange& change,
                                                                          state::PathValue exposed,
                                                                          state::PathValue link_path) {
  namespace impl = merged_paths_impl;
  // A change without a destination node, such as a delete, is mapped by its source node instead.
  const bool from_to = change.to.mapping.node != state::INVALID_NODE;
  auto mapped = co_await impl::map_side(from_to ? change.to.mapping : change.from.mapping, exposed, link_path);
  if (!mapped) co_return std::nullopt;
  state::NodeChange copy = change;
  copy.to.mapping.path = *mapped;
  if (change.action != state::change_action::Move) {
    copy.from.mapping.path = std::move(*mapped);
  } else {
    // The two ends of a move have different paths, so the source is mapped on its own. If it lies
    // outside the exposed folder the change is kept with an empty from path; only an unmappable
    // main side drops the whole change.
    auto from = co_await impl::map_side(change.from.mapping, exposed, link_path);
    copy.from.mapping.path = from ? std::move(*from) : path::empty_vossel_path_value();
  }
  co_return copy;
}

}  // namespace vossel::realize
