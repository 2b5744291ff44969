// Discarding a merge in progress: the reverting change list from the staged
// state back to the current state, realized over the merge's files.

#include <any>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/file_ops/state_changes.hpp"
#include "vossel/link/link_folder_sync.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/merge_start/link_abort.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_start {

namespace {

struct AbortEvents {
  std::uint32_t started;
  std::uint32_t counted;
};

AbortEvents abort_events(MergeKind kind) {
  switch (kind) {
    case MergeKind::CherryPick:
      return {48, 49};
    case MergeKind::Revert:
      return {57, 58};
    default:
      return {17, 18};
  }
}

bool abort_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

}  // namespace

MergeResult<void> check_merge_kind(const state::State& staged, MergeKind expected) {
  const MergeKind kind = merge::merge_kind_of_state(staged);
  if (kind == expected) return {};
  if (kind == MergeKind::None) return std::unexpected(MergeError::internal("No merge is in progress"));
  return std::unexpected(MergeError::internal("Invalid merge type"));
}

asio::awaitable<MergeResult<void>> discard_merge_state(const repository::Repository& repository, MergeKind expected) {
  const auto& access = *repository.access;
  auto current = co_await repository::poll_load_current_anchor(repository);
  if (!current) co_return std::unexpected(MergeError(std::move(current).error()).context("loading current anchor"));
  Hash32 staged_id = current->anchor;
  if (auto staged = co_await repository::poll_load_staged_anchor(repository); staged && *staged && !state::is_zero_hash(**staged))
    staged_id = **staged;
  auto staged = co_await state::open_state_header(access, staged_id);
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()).context("deserializing staged state"));
  auto kind = check_merge_kind(**staged, expected);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  auto current_state = co_await state::open_state_header(access, current->anchor);
  if (!current_state)
    co_return std::unexpected(MergeError(std::move(current_state).error()).context("deserializing current state"));
  const AbortEvents events = abort_events(expected);
  storage::emit_engine_event(
      storage::EngineEvent{events.started, std::any(MergeAbortEventData{staged_id, current->anchor})});

  // The filter admits every path: what the merge wrote outside the view goes too.
  auto changed_repository = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repository.access});
  auto changes = co_await file_ops::collect_state_diff_changes(std::move(changed_repository), *current_state, *staged,
                                                               std::nullopt, diff::diff_option::OldSideDirty);
  if (!changes) co_return std::unexpected(MergeError(std::move(changes).error()).context("running merge abort diff"));
  // A link the abort of its merge has pinned back differs from the current
  // state in its staging marks only: its folder has nothing to take back.
  std::erase_if(*changes, [](const state::NodeChange& change) {
    const auto is_link = [](const state::NodeChangeState& side) { return (side.flags & state::node_flags::Link) != 0; };
    return change.action != state::change_action::Add && change.action != state::change_action::Delete &&
           is_link(change.from) && is_link(change.to) && change.from.address == change.to.address &&
           path::path_ref_as_str(change.from.mapping.path) == path::path_ref_as_str(change.to.mapping.path);
  });
  state::invert_change_list(*changes);
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Merge abort found " + std::to_string(changes->size()) + " changes to revert");
  // Sent before the write-back, so that a caller learns the abort got this
  // far even when writing the files back fails.
  storage::emit_engine_event(storage::EngineEvent{events.counted, std::any(std::uint32_t{0})});
  const bool dry_run = abort_is_dry_run();
  auto reverting = std::make_shared<const state::ChangeList>(std::move(*changes));

  // Named: a capturing temporary inside the co_await can be destroyed twice.
  auto revert = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
        if (!dry_run)
          for (const auto& change : *reverting)
            co_await commit::remove_merge_side_files(operation, state::change_current_path(change));
        const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);
        realize::ChangesRealization run;
        run.operation = operation;
        run.modified_times = &times;
        run.store.store = repository.record->stores.immutable;
        run.store.partition = repository.ids.repository;
        // Content a synced working copy never read is the server's to give.
        run.store.peer = repository.access ? repository.access->connection : nullptr;
        run.store.settings.use_peer = run.store.peer != nullptr;
        run.key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
        run.filter = repository.filter.get();
        run.progress = std::make_shared<state::RealizeProgress>();
        run.leave_disk_alone = dry_run;
        // The files the merge wrote are replaced: they are the merge's, not
        // the user's.
        run.force = true;
        // A link the merge re-pinned gets its old pin's files back.
        link::LinkFolderSync folders(run);
        state::RepositoryContext linked_stores(repository.record->stores.immutable, state::RepositoryContext::Connector{});
        const realize::LinkRealization links{&linked_stores, &folders};
        run.links = &links;
        auto done = co_await realize::realize_changes_to_disk(run, reverting);
        if (!done) co_return std::unexpected(MergeError(std::move(done).error()).context("realizing abort changes"));
        // The records of the removed paths are forgotten on disk too.
        if (!dry_run) {
          state::RecordsStore forgotten_only;
          co_await state::store_modified_time_records(times, forgotten_only);
        }
        co_return MergeResult<void>{};
      };
  auto realized = co_await working_copy::run_filesystem_operation(repository.record->provider, revert);
  if (!realized) co_return std::unexpected(std::move(realized).error());

  auto cleared = co_await repository::store_staged_anchor(repository, Hash32{});
  if (!cleared) co_return std::unexpected(MergeError(std::move(cleared).error()).context("clearing the staged anchor"));

  // The carry of another merge would mark paths this merge never saw. A
  // branch merged with its own line names the merged revision first, in the
  // carry as in the staged state.
  const state::StateHeader header = (*staged)->header();
  auto carry = co_await merge::load_merge_carry(repository);
  if (carry) {
    const bool ours = (carry->first_parent == current->anchor || carry->first_parent == header.base_state) &&
                      (carry->second_parent == header.second_state || state::is_zero_hash(header.second_state));
    if (ours && !carry->dirty_paths.empty()) {
      auto remark_carried = [&](std::shared_ptr<working_copy::FilesystemOperation> operation)
          -> asio::awaitable<MergeResult<void>> {
            commit::DirtyRemark remark;
            remark.repository = &repository;
            remark.operation = std::move(operation);
            remark.revision = current->anchor;
            remark.carried_paths = carry->dirty_paths;
            auto marked = co_await commit::remark_dirty_changes(remark);
            if (!marked) co_return std::unexpected(MergeError(std::move(marked).error()));
            co_return MergeResult<void>{};
          };
      auto remarked = co_await working_copy::run_filesystem_operation(repository.record->provider, remark_carried);
      (void)remarked;
    } else if (!ours) {
      VOSSEL_LOG(base::kLogInfo, "vossel_revision::merge_carry", std::string("Discarding a merge dirty-tracking carry of another merge"));
    }
  }
  (void)co_await merge::clear_merge_carry(repository);
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> discard_merge_state_for_pick(const repository::Repository& repository,
                                                                MergeKind expected) {
  co_return co_await discard_merge_state(repository, expected);
}

asio::awaitable<MergeResult<void>> merge_abort(const repository::Repository& repository) {
  co_return co_await abort_merge(repository, std::nullopt, false);
}

}  // namespace vossel::merge_start
