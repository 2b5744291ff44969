// The three-way diff's frame: loading, the source side in memory, the target
// side streamed past it, the passes that settle the two sides, and the
// output. The steps that walk history and that turn replaced paths into
// conflicts live in files of their own.

#include <algorithm>
#include <asio/this_coro.hpp>
#include <map>
#include <set>
#include <string>

#include "three_way_run.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/change/path_order.hpp"
#include "vossel/change/target_pass.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {
namespace three_way {

std::string_view display(const PathValue& path) { return path::path_ref_as_str(path); }

bool path_at_or_below(const PathValue& p, const PathValue& q) {
  const std::string_view a = display(p);
  const std::string_view b = display(q);
  return b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

}  // namespace three_way

namespace {

using state::SharedState;
using state::StateResult;
using three_way::display;
using three_way::Run;

std::string revision_line(state::State& s) {
  const RevisionRef r = state_revision(s);
  return std::to_string(r.number) + " -> " + state::hex_lower(r.id);
}

asio::awaitable<StateResult<SharedState>> open_state(const Run& run, const state::Hash32& id) {
  co_return co_await state::open_state_header(*run.repository->access, id);
}

// A diff from the base under `filter`, evaluated for both rule sets: the
// target diff's filter must hold back everything outside the source paths.
asio::awaitable<state::StateDiffStream> open_diff(const Run& run, const SharedState& to,
                                                  const std::optional<PathValue>& scope,
                                                  std::shared_ptr<const state::RepositoryFilter> filter) {
  diff::StateDiffRequest request;
  request.from = {run.repository->access, run.base};
  request.to = {run.repository->access, to};
  request.below = scope;
  request.filter = std::move(filter);
  request.filter_mode = state::filter_mode::Both;
  co_return co_await diff::start_state_diff(std::move(request));
}

// Every change from base to source, paired into moves and
// sorted; references to unchanged content are dropped on arrival.
asio::awaitable<StateResult<void>> collect_source_changes(Run& run, const ThreeWayDiffRequest& request) {
  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Diff source branch revisions (streaming)");
  auto filter = request.source_filter ? request.source_filter : run.repository->filter;
  state::StateDiffStream stream = co_await open_diff(run, run.source, request.scope, std::move(filter));
  while (auto item = co_await state::recv_state_diff_item(stream)) {
    if (is_reference_only_change(*item)) continue;
    run.source_changes.push_back(std::move(*item));
    if (request.change_limit && run.source_changes.size() > *request.change_limit) {
      co_await state::close_state_diff_stream(stream);
      co_return std::unexpected(state::internal_error("source-side diff change count exceeds configured limit of " +
                                                      std::to_string(*request.change_limit)));
    }
  }
  if (auto joined = co_await state::join_state_diff_task(stream.task); !joined) co_return joined;
  state::pair_changes_by_content(run.source_changes);
  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
             "Sorting " + std::to_string(run.source_changes.size()) + " source changes");
  state::sort_change_records(run.source_changes);
  co_return StateResult<void>{};
}

bool involves_link(const std::optional<std::pair<NodeKind, NodeKind>>& kinds) {
  return kinds && (kinds->first == NodeKind::Link || kinds->second == NodeKind::Link);
}

// The source paths that became or stopped being links, and the source's
// file/folder swaps sorted by path and kind without duplicates.
void prepare_source_lists(Run& run) {
  for (const auto& change : run.source_changes) {
    if (involves_link(node_kind_change(change)))
      push_path_unique(run.source_link_paths, state::change_current_path(change));
    if (auto kind = file_directory_swap(change))
      run.source_swaps.push_back({state::change_current_path(change), *kind});
  }
  auto key = [](const PathKindSwap& s) { return std::pair{display(s.path), s.kind}; };
  std::sort(run.source_swaps.begin(), run.source_swaps.end(),
            [&](const PathKindSwap& a, const PathKindSwap& b) { return key(a) < key(b); });
  run.source_swaps.erase(std::unique(run.source_swaps.begin(), run.source_swaps.end(),
                                     [&](const PathKindSwap& a, const PathKindSwap& b) { return key(a) == key(b); }),
                         run.source_swaps.end());
}

// The target side is only of interest where the source changed
// something, so below the threshold its diff visits the source paths alone.
std::shared_ptr<const state::RepositoryFilter> target_filter(const Run& run) {
  if (run.source_changes.size() >= kTargetFilterLimit) return run.repository->filter;
  auto rules = std::make_shared<filter::RepositoryFilter>();
  filter::add_exclusion_rule(rules->view, "**");
  for (const auto& change : run.source_changes) {
    filter::include_literal_path(rules->view, state::change_current_path(change));
    if (change.action == state::change_action::Move && !display(change.from.mapping.path).empty())
      filter::include_literal_path(rules->view, change.from.mapping.path);
  }
  return diff::make_state_filter(std::move(rules));
}

template <class Pred>
void remove_changes_if(ChangeList& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// The target side streamed past the source changes.
asio::awaitable<StateResult<void>> target_pass(Run& run, const std::optional<PathValue>& scope) {
  TargetPassInputs in;
  auto filter = target_filter(run);
  in.target_stream = co_await open_diff(run, run.target, scope, std::move(filter));
  in.source_changes = &run.source_changes;
  in.source_link_paths = &run.source_link_paths;
  in.base_state = run.base;
  in.target_state = run.target;
  in.force = run.force;
  auto passed = co_await run_target_pass(std::move(in));
  if (!passed) co_return std::unexpected(std::move(passed).error());
  run.changes = std::move(passed->changes);
  run.conflicts = std::move(passed->conflicts);
  run.target_only = std::move(passed->target_only);
  run.target_moves = std::move(passed->target_moves);
  run.target_case_moves = std::move(passed->target_case_moves);
  run.target_swaps = std::move(passed->target_swaps);
  run.handled = std::move(passed->handled);
  run.replaced_paths = std::move(passed->replaced_paths);
  run.target_link_paths = std::move(passed->target_link_paths);
  co_return StateResult<void>{};
}

// The state diff reports a node replaced by one of another kind as a
// deletion and an addition, never as one change with both kinds, and the
// filtered target diff does not visit the folders above the source paths: a
// folder above a source change that the target turned into a link or a file
// would go unseen, and the source change would land inside it. Each such
// folder is compared in the base and the target directly.
asio::awaitable<void> find_replaced_folders_above_sources(Run& run) {
  std::set<std::string, std::less<>> seen;
  for (const auto& change : run.source_changes) {
    const std::string_view path = display(state::change_current_path(change));
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (!seen.emplace(folder).second) continue;
      const PathValue value = PathValue::from_display(folder);
      const NodeChangeState before = co_await node_state_at_path(run.repository, run.base, value);
      if (!state::side_has_node(before.mapping) || node_kind_of(before.flags) != NodeKind::Directory) continue;
      const NodeChangeState after = co_await node_state_at_path(run.repository, run.target, value);
      if (!state::side_has_node(after.mapping)) continue;
      const NodeKind kind = node_kind_of(after.flags);
      if (kind == NodeKind::Link) push_path_unique(run.target_link_paths, value);
      if (kind == NodeKind::File) push_path_unique(run.replaced_paths, value);
    }
  }
}

// The same report on the source side: a node the source replaced by one of
// another kind is a deletion and an addition at one path, which the kind
// checks of single changes never see. Where the target changed something at
// or below such a path, the two sides cannot be combined there.
void find_source_replacements_under_target_changes(Run& run) {
  std::map<std::string, NodeKind, std::less<>> deleted;  // path -> kind in the base
  for (const auto& change : run.source_changes)
    if (change.action == state::change_action::Delete && state::side_has_node(change.from.mapping))
      deleted.emplace(display(change.from.mapping.path), node_kind_of(change.from.flags));
  for (const auto& change : run.source_changes) {
    if (change.action != state::change_action::Add || !state::side_has_node(change.to.mapping)) continue;
    const PathValue& path = change.to.mapping.path;
    const auto before = deleted.find(display(path));
    if (before == deleted.end() || before->second == node_kind_of(change.to.flags)) continue;
    auto touched = [&](const NodeChange& c) {
      return three_way::path_at_or_below(path, state::change_current_path(c));
    };
    if (std::ranges::any_of(run.target_only, touched) ||
        std::ranges::any_of(run.conflicts, [&](const ConflictPair& pair) { return touched(pair.target); }))
      push_path_unique(run.replaced_paths, path);
  }
}

// And on the target side: a node the target replaced by one of another kind
// that a source change met came out as two conflicts at one path, one with
// the deletion and one with the addition.
void find_target_replacements_met_by_source_changes(Run& run) {
  std::map<std::string, NodeKind, std::less<>> deleted;  // path -> kind in the base
  for (const auto& pair : run.conflicts)
    if (pair.target.action == state::change_action::Delete && state::side_has_node(pair.target.from.mapping))
      deleted.emplace(display(pair.target.from.mapping.path), node_kind_of(pair.target.from.flags));
  for (const auto& pair : run.conflicts) {
    const NodeChange& added = pair.target;
    if (added.action != state::change_action::Add || !state::side_has_node(added.to.mapping)) continue;
    const auto before = deleted.find(display(added.to.mapping.path));
    if (before != deleted.end() && before->second != node_kind_of(added.to.flags))
      push_path_unique(run.replaced_paths, added.to.mapping.path);
  }
}

// Source changes no target change met, and the paths a target link
// replaced while the source changed something below them.
void settle_unmet_and_links(Run& run) {
  for (std::size_t i = 0; i < run.source_changes.size(); ++i)
    if (i >= run.handled.size() || !run.handled[i]) run.changes.push_back(run.source_changes[i]);

  std::vector<PathValue> prune;
  for (const auto& link : run.target_link_paths) {
    bool below = false;
    bool only_mode_bits = true;
    for (const auto& change : run.source_changes) {
      if (!path_strictly_below(link, state::change_current_path(change))) continue;
      below = true;
      if (!is_mode_bit_only_change(change)) only_mode_bits = false;
    }
    if (!below) continue;
    if (only_mode_bits) {
      prune.push_back(link);
    } else {
      push_path_unique(run.replaced_paths, link);
    }
  }
  if (prune.empty()) return;
  remove_changes_if(run.changes, [&](const NodeChange& c) {
    return std::ranges::any_of(
        prune, [&](const PathValue& p) { return path_strictly_below(p, state::change_current_path(c)); });
  });
  remove_changes_if(run.target_only, [&](const NodeChange& c) {
    return std::ranges::any_of(
        prune, [&](const PathValue& p) { return three_way::path_at_or_below(p, state::change_current_path(c)); });
  });
}

bool is_directory_side(const state::NodeChangeState& side) {
  return (side.flags & (state::node_flags::File | state::node_flags::Link)) == 0;
}

// A directory deletion that overlaps a conflict would take the
// conflicted node with it.
void drop_directory_deletions_under_conflicts(Run& run) {
  remove_changes_if(run.changes, [&](const NodeChange& c) {
    if (c.action != state::change_action::Delete || !is_directory_side(c.from)) return false;
    return std::ranges::any_of(run.conflicts, [&](const ConflictPair& pair) {
      return path::vossel_paths_overlap(display(c.from.mapping.path), change_current_display(pair.source));
    });
  });
}

// One item on either output form; true when the receiver refused it.
asio::awaitable<bool> send_item(const ThreeWaySender& output, ThreeWayItem item) {
  std::optional<ThreeWayItem> refused = co_await output.send(std::move(item));
  co_return refused.has_value();
}
asio::awaitable<bool> send_item(const ThreeWayStreamSender& output, ThreeWayItem item) {
  util::StreamItem<ThreeWayItem, state::StateErrorSet> streamed(std::move(item));
  auto refused = co_await output.send(std::move(streamed));
  co_return refused.has_value();
}

// The result: changes first, then conflicts. Items are built as named values before each send: g++ 12 mishandles
// a temporary of a class type handed to a coroutine inside a co_await.
template <class Sender>
asio::awaitable<StateResult<void>> send_result(Run& run, const Sender& output) {
  if (!run.remaining_conflicts.empty())
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Final " + std::to_string(run.remaining_conflicts.size()) + " conflicts");
  const std::size_t total = run.changes.size() + run.remaining_conflicts.size();
  for (std::size_t i = 0; i < total; ++i) {
    ThreeWayItem item;
    if (i < run.changes.size()) {
      item.value = std::move(run.changes[i]);
    } else {
      item.value = std::make_unique<ConflictPair>(std::move(run.remaining_conflicts[i - run.changes.size()]));
    }
    const bool refused = co_await send_item(output, std::move(item));
    if (refused) co_return std::unexpected(state::internal_error("3-way diff receiver dropped"));
  }
  co_return StateResult<void>{};
}

// Everything up to the sends; `run` then holds the result.
asio::awaitable<StateResult<void>> run_three_way(ThreeWayDiffRequest request, Run& run) {
  run.repository = request.repository;
  run.force = request.force;

  // The first failure in the order base, source, target is the one
  // reported.
  auto base = co_await open_state(run, request.base);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto source = co_await open_state(run, request.source);
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = co_await open_state(run, request.target);
  if (!target) co_return std::unexpected(std::move(target).error());
  run.base = std::move(*base);
  run.source = std::move(*source);
  run.target = std::move(*target);
  const auto& access = *run.repository->access;
  auto source_branch = co_await load_state_branch_id(*run.source, access);
  if (!source_branch) co_return std::unexpected(std::move(source_branch).error());
  auto target_branch = co_await load_state_branch_id(*run.target, access);
  if (!target_branch) co_return std::unexpected(std::move(target_branch).error());
  run.source_branch = *source_branch;
  run.target_branch = *target_branch;

  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
             "Calculating 3-way diff between\n  base " + revision_line(*run.base) + "\n  source " +
                 revision_line(*run.source) + "\n  target " + revision_line(*run.target));

  if (auto collected = co_await collect_source_changes(run, request); !collected) co_return collected;
  prepare_source_lists(run);

  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Diff target branch revisions (streaming)");
  if (auto passed = co_await target_pass(run, request.scope); !passed) co_return passed;
  co_await find_replaced_folders_above_sources(run);
  find_source_replacements_under_target_changes(run);
  find_target_replacements_met_by_source_changes(run);

  settle_unmet_and_links(run);

  MovePassLists lists{run.changes,           run.conflicts,    run.target_only,  run.target_moves,
                      run.target_case_moves, run.source_swaps, run.target_swaps, run.replaced_paths};
  if (auto moved = co_await run_move_pass(lists, run.force); !moved) co_return moved;

  // The target's own changes; its moves are not part of the result.
  for (auto& change : run.target_only) run.changes.push_back(std::move(change));
  run.target_only.clear();

  drop_directory_deletions_under_conflicts(run);

  const std::size_t limit = std::max<std::size_t>(1, request.history_concurrency.value_or(kDefaultHistoryConcurrency));
  if (auto settled = co_await three_way::settle_conflicts_through_history(run, limit); !settled) co_return settled;

  co_await three_way::conflict_replaced_paths(run);
  co_return StateResult<void>{};
}

// The sender is ours until we end: dropping it ends the caller's stream.
template <class Sender>
asio::awaitable<StateResult<void>> compute_and_send(ThreeWayDiffRequest request, Sender sender) {
  Run run;
  auto computed = co_await run_three_way(std::move(request), run);
  if (!computed) co_return computed;
  co_return co_await send_result(run, sender);
}

}  // namespace

asio::awaitable<state::StateResult<void>> compute_branch_three_way_diff(ThreeWayDiffRequest request,
                                                                        ThreeWaySender output) {
  co_return co_await compute_and_send(std::move(request), std::move(output));
}

asio::awaitable<state::StateResult<void>> compute_branch_three_way_diff(ThreeWayDiffRequest request,
                                                                        ThreeWayStreamSender output) {
  co_return co_await compute_and_send(std::move(request), std::move(output));
}

}  // namespace vossel::change
