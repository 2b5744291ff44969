#include "vossel/merge_resolve/restore_from_target.hpp"

#include <algorithm>
#include <unordered_set>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/error_set/commit_errors.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/merge_resolve/local_work.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state_data/file_change_probe.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace flags = state::node_flags;
using error_set::StageError;

namespace {

using FoundNode = std::optional<std::pair<state::NodeId, state::Node>>;

std::string display(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

// The staged subtree at `path` against the target's. With the disk checked
// to hold the staged subtree, these are the changes that bring the working
// copy to the target.
asio::awaitable<ResolveResult<state::ChangeList>> changes_to_target(const TargetRestore& run, const std::string& path) {
  diff::StateDiffRequest request;
  request.from = {run.repository->access, run.staged};
  request.to = {run.repository->access, run.target};
  request.below = state::PathValue::from_display(path);
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = error_set::add_context<StageError>(co_await state::collect_state_diff_stream(stream),
                                                    "Failed to calculate diff between file system and target state");
  if (!changes) co_return std::unexpected(std::move(changes).error());
  state::sort_change_records(*changes);
  co_return std::move(*changes);
}

// The changes lead from the staged tree to the target, and the disk holds
// the staged tree except where entries went missing: there the target's
// entry is written afresh, from the change at its path or, where staged and
// target agree, from the staged entry itself.
state::ChangeList changes_from_disk(const state::ChangeList& changes, const state::ChangeList& missing) {
  std::unordered_set<std::string> gone;
  for (const auto& entry : missing) gone.insert(display(entry.from.mapping.path));
  std::unordered_set<std::string> named;
  state::ChangeList out;
  out.reserve(changes.size() + missing.size());
  for (const auto& change : changes) {
    std::string changed = display(change.content_side().mapping.path);
    if (!gone.contains(changed)) {
      out.push_back(change);
      continue;
    }
    named.insert(std::move(changed));
    if (change.action == state::change_action::Delete) continue;  // nothing left to remove
    state::NodeChange added = change;
    added.from = {};
    added.action = state::change_action::Add;
    added.flags = 0;
    out.push_back(std::move(added));
  }
  for (const auto& entry : missing) {
    if (named.contains(display(entry.from.mapping.path))) continue;
    state::NodeChange back = entry;
    state::invert_node_change(back);
    back.action = state::change_action::Add;
    back.flags = 0;
    out.push_back(std::move(back));
  }
  state::sort_change_records(out);
  return out;
}

// Writes the target's file at `path` over what the merge wrote there.
asio::awaitable<ResolveResult<void>> rewrite_merge_output(const TargetRestore& run, const std::string& path) {
  const state::StoreAccess& access = *run.repository->access;
  auto selected_read = co_await load_node_at_path(*run.target, access, path);
  if (!selected_read) co_return std::unexpected(std::move(selected_read).error());
  const FoundNode& selected = *selected_read;
  if (!selected || !selected->second.is_file()) co_return ResolveResult<void>{};
  const state::Node& node = selected->second;
  const working_copy::StoredFile file = stored_file_of(node, node.mode);
  auto written = co_await working_copy::write_node_content_to_file(
      run.operation, working_copy::ModifiedTimeKeyForm{access.repository_id}, access.read_context(),
      path::vossel_path_value_from_str(path), file,
      [progress = run.progress.get()](std::uint64_t bytes) { progress->add_file_realized(bytes); });
  if (!written)
    co_return std::unexpected(StageError(std::move(written).error()).context("Unable to restore path to selected state"));
  co_return ResolveResult<void>{};
}

// The node at a changed path: none when the path names none, but a node
// that cannot be read fails the staging rather than passing for absent.
asio::awaitable<ResolveResult<FoundNode>> changed_node_at(state::State& s, const state::StoreAccess& access,
                                                          const std::string& path) {
  co_return error_set::add_context<StageError>(co_await load_node_at_path(s, access, path), "Failed to find subnode");
}

// Stages one changed path from the target's node, or its delete.
asio::awaitable<ResolveResult<void>> stage_changed_path(const TargetRestore& run, const std::string& path,
                                                        std::uint16_t node_flags) {
  const state::StoreAccess& access = *run.repository->access;
  auto selected_read = co_await changed_node_at(*run.target, access, path);
  if (!selected_read) co_return std::unexpected(std::move(selected_read).error());
  auto staged_read = co_await changed_node_at(*run.staged, access, path);
  if (!staged_read) co_return std::unexpected(std::move(staged_read).error());
  const FoundNode& selected = *selected_read;
  const FoundNode& staged = *staged_read;
  const state::PathValue value = state::PathValue::from_display(path);
  if (!selected) {
    if (!staged) co_return ResolveResult<void>{};
    co_return co_await stage::stage_delete_subtree(*run.staged, access, staged->first, node_flags,
                                                   value, *run.tally, run.touched.get());
  }
  stage::RestoreTarget target{*run.staged, access, nullptr, {}, *run.tally, run.touched.get()};
  state::Node node = selected->second;
  node.flags &= static_cast<std::uint16_t>(~(flags::StagedBits | flags::DirtyBits));
  auto restored = co_await stage::restore_path_to_selected_state(target, value, node, 0);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  if (!*restored) co_return ResolveResult<void>{};
  co_return co_await set_resolved_flags(*run.staged, access, (*restored)->id, node_flags);
}

// What staging never takes (engine folders, the side files of merges and
// writes) is not staged here either; any other name the side holds is.
bool never_staged(std::string_view path) {
  const auto slash = path.rfind('/');
  return stage::is_never_staged_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

LocalWorkCheck local_work_check_of(const TargetRestore& run, state::SharedState state, state::NodeId node,
                                   std::string path) {
  LocalWorkCheck check;
  check.repository = run.repository;
  check.operation = run.operation;
  check.state = std::move(state);
  check.access = run.repository->access;
  check.node = node;
  check.path = std::move(path);
  return check;
}

std::uint16_t merge_action_against_base(const std::optional<state::Node>& selected,
                                        const std::optional<state::Node>& base) {
  if (selected && !base) return flags::StagedAdd;
  if (!selected && base) return flags::StagedDelete;
  if (selected && base && selected->address != base->address) return flags::StagedModify;
  return 0;
}

asio::awaitable<std::optional<std::pair<state::NodeId, state::Node>>> node_at_path(
    state::State& s, const state::StoreAccess& access, const std::string& path) {
  state::NodeId id = state::ROOT_NODE;
  if (!path.empty()) {
    auto found = co_await state::find_node_by_path(s, access, path, {});
    if (!found || found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) co_return std::nullopt;
    id = found->node;
  }
  auto node = co_await state::read_state_node(s, access, id);
  if (!node) co_return std::nullopt;
  co_return std::make_pair(id, *node);
}

asio::awaitable<ResolveResult<std::optional<std::pair<state::NodeId, state::Node>>>> load_node_at_path(
    state::State& s, const state::StoreAccess& access, const std::string& path, const char* context) {
  using Found = std::optional<std::pair<state::NodeId, state::Node>>;
  state::NodeId id = state::ROOT_NODE;
  if (!path.empty()) {
    auto found = co_await state::find_node_by_path(s, access, path, {});
    // A failed read says nothing about the node; taken for absent, the path
    // would be deleted. Only a path the tree does not hold is absent.
    if (!found && !found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(StageError(std::move(found).error()));
    if (!found || found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) co_return Found{};
    id = found->node;
  }
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(s, access, id), context);
  if (!node) co_return std::unexpected(std::move(node).error());
  co_return Found{std::make_pair(id, *node)};
}

asio::awaitable<ResolveResult<void>> set_resolved_flags(state::State& staged, const state::StoreAccess& access,
                                                        state::NodeId node, std::uint16_t node_flags) {
  state::MarkRequest mark;
  mark.node = node;
  mark.staged = state::MarkPart{static_cast<std::uint16_t>(node_flags & flags::StagedBits), true};
  co_return error_set::add_context<StageError>(co_await state::mark_node_and_ancestors(staged, access, mark),
                                               "Failed to mark node as staged");
}

asio::awaitable<ResolveResult<void>> restore_path_from_target_state(const TargetRestore& run, std::string path,
                                                                    state::NodeId target_node,
                                                                    stage::StageOptions options) {
  const state::StoreAccess& access = *run.repository->access;
  // Taken for absent, a staged node that cannot be read would make every
  // entry below the path pass for the user's work.
  auto staged_read = error_set::add_context<StageError>(co_await load_node_at_path(*run.staged, access, path),
                                                        "Failed to resolve node path in state");
  if (!staged_read) co_return std::unexpected(std::move(staged_read).error());
  const FoundNode& staged = *staged_read;
  const state::NodeId staged_node = staged ? staged->first : state::INVALID_NODE;

  LocalWorkCheck check = local_work_check_of(run, run.staged, staged_node, path);
  check.merge_output_is_not_local = true;
  auto work = co_await refuse_local_work(check);
  if (!work) co_return std::unexpected(std::move(work).error());

  (void)target_node;  // the diff finds it by path
  auto changes = co_await changes_to_target(run, path);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
             "Stage " + path + " to parent revision, found " + std::to_string(changes->size()) + " changes");

  realize::ChangesRealization realization;
  realization.operation = run.operation;
  realization.store = access.read_context();
  realization.key_form = working_copy::ModifiedTimeKeyForm{access.repository_id};
  realization.filter = run.repository->filter.get();
  realization.progress = run.progress;
  realization.links = run.links;
  // The probe's records are the repository's.
  if (run.repository->probe) realization.modified_times = &run.repository->probe->records;
  // The folders were compared with what they should hold just now: nothing
  // of the user's is left in them to protect.
  realization.force = true;
  const std::uint64_t deletions_before = run.progress->deletions_realized.load();
  auto shared = std::make_shared<const state::ChangeList>(changes_from_disk(*changes, work->missing));
  auto realized = co_await realize::realize_changes_to_disk(realization, shared);
  if (!realized)
    co_return std::unexpected(StageError(std::move(realized).error()).context("Unable to restore path to selected state"));
  // The records of the removed paths are forgotten on disk too.
  if (realization.modified_times != nullptr && !run.operation->dry_run &&
      realization.progress->deletions_realized.load() != deletions_before) {
    state::RecordsStore forgotten_only;
    co_await state::store_modified_time_records(*realization.modified_times, forgotten_only);
  }

  std::vector<std::string> paths;
  for (const std::string& written : work->merge_written) {
    auto rewritten = co_await rewrite_merge_output(run, written);
    if (!rewritten) co_return std::unexpected(std::move(rewritten).error());
  }
  for (const auto& change : *changes) paths.push_back(display(change.content_side().mapping.path));
  // A merge-written file the target happens to equal needed no write, but
  // its staged node still carries the merge's marks.
  for (auto& written : work->merge_written) paths.push_back(std::move(written));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  bool path_named = false;
  for (const std::string& changed : paths) {
    if (never_staged(changed)) continue;
    std::uint16_t node_flags = options.node_flags;
    if (changed == path) {
      path_named = true;
    } else {
      auto selected = co_await changed_node_at(*run.target, access, changed);
      if (!selected) co_return std::unexpected(std::move(selected).error());
      auto base = co_await changed_node_at(*run.base, access, changed);
      if (!base) co_return std::unexpected(std::move(base).error());
      node_flags = static_cast<std::uint16_t>(
          flags::StagedMerge |
          merge_action_against_base(*selected ? std::optional((*selected)->second) : std::nullopt,
                                    *base ? std::optional((*base)->second) : std::nullopt));
    }
    auto done = co_await stage_changed_path(run, changed, node_flags);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_await commit::remove_merge_side_files(run.operation, path::vossel_path_value_from_str(changed));
  }

  if (!path_named && staged) {
    auto again = co_await node_at_path(*run.staged, access, path);
    if (again && again->second.is_directory()) {
      auto marked = co_await set_resolved_flags(*run.staged, access, again->first, options.node_flags);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      run.tally->add(stage::StagingTally::DirectoriesModified);
    }
  }
  co_return ResolveResult<void>{};
}

}  // namespace vossel::merge_resolve
