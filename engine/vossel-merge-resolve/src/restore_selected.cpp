#include "vossel/merge_resolve/restore_selected.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/merge_resolve/local_work.hpp"
#include "vossel/merge_resolve/settle_directories.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/flag_set_debug.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/state_snapshot.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace flags = state::node_flags;
using error_set::StageError;

namespace {

bool carries(std::uint16_t node_flags, std::uint16_t wanted) { return (node_flags & wanted) == wanted; }

std::optional<state::Node> node_of(const std::optional<std::pair<state::NodeId, state::Node>>& found) {
  return found ? std::optional(found->second) : std::nullopt;
}

// Whether some node below `node` of `s` (or the node itself) is a link.
asio::awaitable<ResolveResult<bool>> holds_link(state::State& s, const state::StoreAccess& access, state::NodeId node) {
  constexpr const char* kLinks = "Failed to read the links below the replaced path";
  auto record = error_set::add_context<StageError>(co_await state::read_state_node(s, access, node), kLinks);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_link()) co_return true;
  if (!record->is_directory()) co_return false;
  auto children = error_set::add_context<StageError>(co_await state::open_named_child_walk(s, access, node), kLinks);
  if (!children) co_return std::unexpected(std::move(children).error());
  for (;;) {
    auto child = error_set::add_context<StageError>(co_await state::next_child_record(*children), kLinks);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->has_value()) co_return false;
    auto below = co_await holds_link(s, access, (*child)->id);
    if (!below || *below) co_return below;
  }
}

// Clears the way for an entry of another kind: the disk entry goes only when
// it holds exactly what the other side left there.
asio::awaitable<ResolveResult<void>> replace_other_kind(const SelectedStateRestore& run, const std::string& path,
                                                        const state::Node& selected) {
  const state::PathValue value = path::vossel_path_value_from_str(path);
  auto disk = co_await working_copy::provider_path_metadata(run.operation, value);
  if (!disk || disk->kind == working_copy::PathKind::Absent) co_return ResolveResult<void>{};
  const bool disk_is_directory = disk->kind == working_copy::PathKind::Directory;
  if (disk_is_directory == selected.is_directory()) co_return ResolveResult<void>{};

  const state::StoreAccess& access = *run.repository->access;
  const state::SharedState& comparison = selects_mine(run.side) ? run.sides.theirs.state : run.base;
  if (!comparison) co_return std::unexpected(StageError::make(error_set::LocalModifications{}));
  // A lookup that crossed into a linked repository (or another state) does
  // not describe what this repository's working copy holds there.
  auto found = co_await state::find_node_by_path(*comparison, access, path, run.repository->open_link);
  // A tree that cannot be read is no proof of the user's work.
  if (!found && !found.error().is<error_set::NodeNotFound>())
    co_return std::unexpected(StageError(std::move(found).error()).context("Failed to resolve node path in state"));
  if (!found || state::is_no_node(found->node) ||
      state_data::state_snapshot_is_stale(
          state_data::StateSnapshot{found->node, found->repository, found->state}, access, *comparison))
    co_return std::unexpected(StageError::make(error_set::LocalModifications{}));
  auto held = co_await node_at_path(*comparison, access, path);
  if (!held) co_return std::unexpected(StageError::make(error_set::LocalModifications{}));
  auto links = co_await holds_link(*comparison, access, held->first);
  if (!links) co_return std::unexpected(std::move(links).error());
  if (*links)
    co_return std::unexpected(
        StageError::internal("Links not yet implemented, cannot perform actions in other repositories"));

  const LocalWorkCheck check = local_work_check_of(run, comparison, held->first, path);
  auto work = co_await refuse_local_work(check);
  if (!work) co_return std::unexpected(std::move(work).error());
  auto removed = co_await working_copy::provider_remove_tree(run.operation, value);
  if (!removed) co_return std::unexpected(StageError(std::move(removed).error()).context("Unable to remove " + path));
  co_return ResolveResult<void>{};
}

// The side lacks the path: it leaves the disk and the staged tree.
asio::awaitable<ResolveResult<void>> restore_deleted(const SelectedStateRestore& run, const std::string& path,
                                                     state::NodeId staged_node, const state::Node& staged,
                                                     stage::StageOptions options) {
  const state::StoreAccess& access = *run.repository->access;
  VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
             "Stage " + path + " from " + std::string(side_log_name(run.side)) + " deleted node");
  const state::PathValue value = path::vossel_path_value_from_str(path);
  if (staged.is_file()) {
    (void)co_await working_copy::provider_remove_path(run.operation, value);
  } else {
    // A folder or link folder goes with everything in it, so what the user
    // wrote below it refuses the resolution before anything is removed.
    LocalWorkCheck check = local_work_check_of(run, run.staged, staged_node, path);
    check.merge_output_is_not_local = true;
    auto work = co_await refuse_local_work(check);
    if (!work) co_return std::unexpected(std::move(work).error());
    (void)co_await working_copy::provider_remove_tree(run.operation, value);
  }
  auto deleted = co_await stage::stage_delete_subtree(*run.staged, access, staged_node, options.node_flags, value,
                                                      *run.tally, run.touched.get());
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_await commit::remove_merge_side_files(run.operation, value);
  SettleRequest settle;
  settle.repository = run.repository;
  settle.staged = run.staged;
  settle.side = run.target;
  settle.operation = run.operation;
  settle.tally = run.tally;
  settle.touched = run.touched;
  settle.options = options;
  settle.path = path;
  co_return co_await settle_directory_left_by_merge(std::move(settle));
}

constexpr const char* kWriteContext = "Unable to restore path to selected state";
constexpr const char* kLinkedWriteContext = "Unable to restore link path to selected state";

// `disk_path` is where the working copy holds `path` (they differ inside a
// linked repository); a failed write carries `write_context`.
asio::awaitable<ResolveResult<void>> restore_file(const SelectedStateRestore& run, const std::string& path,
                                                  const std::string& disk_path, const state::Node& staged,
                                                  state::Node selected, stage::StageOptions options,
                                                  const char* write_context) {
  const state::StoreAccess& access = *run.repository->access;
  // The staged file keeps its identity and, when it is the same file, its mode.
  const bool same_file = staged.is_file() && std::equal(staged.address.begin() + 32, staged.address.end(),
                                                        selected.address.begin() + 32);
  const std::uint16_t mode = same_file ? staged.mode : selected.mode;
  if (staged.is_file()) std::copy(staged.address.begin() + 32, staged.address.end(), selected.address.begin() + 32);
  selected.mode = mode;

  const working_copy::StoredFile file = stored_file_of(selected, mode);
  const state::PathValue value = path::vossel_path_value_from_str(path);
  const state::PathValue on_disk = path::vossel_path_value_from_str(disk_path);
  auto written = co_await working_copy::write_node_content_to_file(
      run.operation, working_copy::ModifiedTimeKeyForm{access.repository_id}, access.read_context(), on_disk, file,
      [progress = run.progress.get()](std::uint64_t bytes) { progress->add_file_realized(bytes); });
  if (!written)
    co_return std::unexpected(StageError(std::move(written).error()).context(write_context));

  selected.flags &= static_cast<std::uint16_t>(~(flags::StagedBits | flags::DirtyBits));
  stage::RestoreTarget target{*run.staged, access, nullptr, {}, *run.tally, run.touched.get()};
  auto restored = co_await stage::restore_path_to_selected_state(target, value, selected, 0);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  if (*restored) {
    auto marked = co_await set_resolved_flags(*run.staged, access, (*restored)->id, options.node_flags);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    auto moded = co_await stage_resolved_file_mode(*run.staged, access, (*restored)->id, mode);
    if (!moded) co_return std::unexpected(std::move(moded).error());
  }
  co_await commit::remove_merge_side_files(run.operation, on_disk);
  co_return ResolveResult<void>{};
}

// The staged node's new flags: side, resolution and action against the base.
stage::StageOptions resolution_options(const SelectedStateRestore& run, const state::Node& staged,
                                       const std::optional<state::Node>& selected,
                                       const std::optional<state::Node>& base) {
  const std::uint16_t f = staged.flags;
  const std::uint16_t side_flag =
      carries(f, flags::StagedMerge) ? (selects_mine(run.side) ? flags::StagedMergeMine : flags::StagedMergeTheirs)
                                     : 0;
  const std::uint16_t resolved_flag = carries(f, flags::StagedMergeConflict) ? flags::StagedMergeResolved : 0;
  stage::StageOptions options;
  options.case_change = static_cast<std::uint32_t>(stage::CaseChange::Keep);
  options.node_flags = static_cast<std::uint16_t>(side_flag | resolved_flag | merge_action_against_base(selected, base));
  std::array<std::uint8_t, 16> id{};
  std::copy(staged.address.begin() + 32, staged.address.end(), id.begin());
  options.file_id = id;
  options.scan = 1;
  return options;
}

asio::awaitable<ResolveResult<void>> restore_one(const SelectedStateRestore& run, const std::string& path) {
  const state::StoreAccess& access = *run.repository->access;
  auto staged_loaded = co_await load_node_at_path(*run.staged, access, path);
  if (!staged_loaded) co_return std::unexpected(std::move(staged_loaded).error());
  const auto& staged = *staged_loaded;
  if (!staged) co_return ResolveResult<void>{};
  const std::uint16_t f = staged->second.flags;
  // A node the side has but whose block cannot be read is no deletion.
  auto selected_loaded = co_await load_node_at_path(*run.target, access, path);
  if (!selected_loaded) co_return std::unexpected(std::move(selected_loaded).error());
  const auto& selected = *selected_loaded;
  // The base decides the recorded action: taken for absent, a deletion would
  // be recorded as nothing and an edit as an addition.
  auto base_loaded = co_await load_node_at_path(*run.base, access, path);
  if (!base_loaded) co_return std::unexpected(std::move(base_loaded).error());
  const auto& base = *base_loaded;
  const stage::StageOptions options = resolution_options(run, staged->second, node_of(selected), node_of(base));
  // Masked out of the flags, the action would carry the side flag's `Staged` bit.
  const std::uint16_t action = merge_action_against_base(node_of(selected), node_of(base));
  VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
             "Stage " + path + " to " + std::string(side_log_name(run.side)) + " parent revision, node flags " +
                 state::node_flags_debug(options.node_flags) + ", merge action: " + state::node_flags_debug(action));

  if (!selected) {
    // A miss that ends at a link is a path of a linked repository, not one
    // the side deleted: removing it here would reach into the link.
    auto walked = co_await state::walk_path_components(*run.target, access, state::ROOT_NODE, path, false);
    // A walk that fails says nothing of a deletion: deleting on it would
    // remove the user's file.
    if (!walked)
      co_return std::unexpected(StageError(std::move(walked).error()).context("Failed to resolve node path in state"));
    if (walked->kind == state::PathWalkOutcome::Kind::AtLink)
      co_return std::unexpected(
          StageError::internal("A path resolved in the parent repository is restored from a linked repository"));
    co_return co_await restore_deleted(run, path, staged->first, staged->second, options);
  }
  VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
             "Stage " + path + " from " + std::string(side_log_name(run.side)) + " node " +
                 state::node_debug(selected->second));

  if (stage::staged_kind_of(f) != stage::staged_kind_of(selected->second.flags)) {
    auto cleared = co_await replace_other_kind(run, path, selected->second);
    if (!cleared) co_return cleared;
  }
  if (selected->second.is_file())
    co_return co_await restore_file(run, path, path, staged->second, selected->second, options, kWriteContext);
  co_return co_await restore_path_from_target_state(run, path, selected->first, options);
}

}  // namespace

asio::awaitable<ResolveResult<void>> restore_linked_file(const SelectedStateRestore& run, const std::string& path,
                                                         const std::string& disk_path) {
  const state::StoreAccess& access = *run.repository->access;
  auto staged = error_set::add_context<StageError>(co_await state::find_node_by_path(*run.staged, access, path, {}),
                                                   "Failed deserializing link state node block");
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto staged_node = error_set::add_context<StageError>(
      co_await state::read_state_node(*run.staged, access, staged->node), "Failed deserializing link state node block");
  if (!staged_node) co_return std::unexpected(std::move(staged_node).error());
  // A side's file that cannot be read is no deletion.
  auto selected_loaded =
      co_await load_node_at_path(*run.target, access, path, "Failed deserializing link target state node block");
  if (!selected_loaded) co_return std::unexpected(std::move(selected_loaded).error());
  const auto& selected = *selected_loaded;
  auto current = co_await node_at_path(*run.base, access, path);
  const stage::StageOptions options = resolution_options(run, *staged_node, node_of(selected), node_of(current));
  if (selected) {
    if (!selected->second.is_file()) co_return ResolveResult<void>{};
    co_return co_await restore_file(run, path, disk_path, *staged_node, selected->second, options,
                                    kLinkedWriteContext);
  }
  const state::PathValue on_disk = path::vossel_path_value_from_str(disk_path);
  (void)co_await working_copy::provider_remove_path(run.operation, on_disk);
  auto deleted = co_await stage::stage_delete_subtree(*run.staged, access, staged->node, options.node_flags,
                                                      path::vossel_path_value_from_str(path), *run.tally,
                                                      run.touched.get());
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_await commit::remove_merge_side_files(run.operation, on_disk);
  co_return ResolveResult<void>{};
}

std::uint8_t side_selector(ResolveSide side, MergeKind kind) {
  if (side == ResolveSide::Mine) return 0;
  return kind == MergeKind::None ? std::uint8_t{1} : static_cast<std::uint8_t>(kind);
}

std::string_view side_log_name(std::uint8_t selector) { return selects_mine(selector) ? "self" : "other"; }

asio::awaitable<ResolveResult<void>> stage_resolved_file_mode(state::State& staged, const state::StoreAccess& access,
                                                              state::NodeId node, std::uint16_t mode) {
  if (node == state::ROOT_NODE || node == state::INVALID_NODE) co_return ResolveResult<void>{};
  co_return error_set::add_context<StageError>(co_await state::rewrite_file_node_mode(staged, access, node, mode),
                                               "Failed to stage the resolved file's mode");
}

asio::awaitable<ResolveResult<void>> restore_paths_to_selected_state(const SelectedStateRestore& run,
                                                                     std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    auto done = co_await restore_one(run, path);
    if (!done) co_return done;
  }
  co_return ResolveResult<void>{};
}

}  // namespace vossel::merge_resolve
