#include "vossel/sync/sync_realize.hpp"

#include "vossel/storage/integrity_errors.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/revision_metadata.hpp"
#include "vossel/state/state_record_cache.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/sync/realize_target.hpp"

namespace vossel::sync {

namespace sync_realize {
namespace {

constexpr std::string_view kSerializeAnchor = "Failed to serialize current revision anchor";
constexpr std::string_view kViewFileName = "view";
constexpr std::string_view kTemporarySuffix = ".~vosseltemp";

bool is_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool call_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// The branch the target is recorded on: the resolved revision's when there
// is one, else the revision's own metadata, else the sync branch.
asio::awaitable<BranchId> target_branch_of(const SyncRealization& run) {
  if (run.resolved_branch && !is_zero(*run.resolved_branch)) co_return *run.resolved_branch;
  auto recorded = co_await read_revision_branch(*run.repository->access, *run.target);
  if (recorded && !is_zero(*recorded)) co_return *recorded;
  co_return run.sync_branch;
}

// Going back to the revision the current branch was created from is no
// move to another line: the working copy stays on its branch. An unreadable
// metadata only means the check cannot tell.
asio::awaitable<bool> current_branch_starts_at_target(const SyncRealization& run) {
  if (!run.services->branch_metadata) co_return false;
  auto metadata = co_await run.services->branch_metadata(*run.branch_handle, run.sync_branch);
  co_return metadata && !metadata->parent_revisions.empty() &&
      metadata->parent_revisions.front() == run.target_revision;
}

// The working copy now holds the target: its records follow, in an order
// where a crash leaves the anchor on the old revision or on the new one.
asio::awaitable<SyncResult<void>> record_sync(const SyncRealization& run,
                                              const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                              const state::ModifiedTimeRepository& times) {
  const repository::Repository& repository = *run.repository;
  const BranchId branch = co_await target_branch_of(run);
  if (branch != run.sync_branch && !co_await current_branch_starts_at_target(run)) {
    co_await notify_instances_on_branch(repository, branch, run.services->instances);
    auto stored = co_await repository::store_current_anchor_branch(repository, branch);
    if (!stored) co_return std::unexpected(SyncError(std::move(stored).error()).context(kSerializeAnchor));
  }
  auto anchored = co_await repository::store_current_anchor(repository, run.target_revision);
  if (!anchored) co_return std::unexpected(SyncError(std::move(anchored).error()).context(kSerializeAnchor));

  co_await repository::store_operation_modified_times(*operation, times);

  auto rebased = co_await rebase_staged_after_target(repository, operation, run.target_revision, run.request.reset);
  if (!rebased) co_return std::unexpected(std::move(rebased).error().context("Failed to rebase staged anchor"));

  if (run.request.view) {
    auto written = co_await write_view_file(repository, run.view_text.value_or(std::string()));
    if (!written) co_return written;
  }
  if (run.kind == TargetKind::Remote) {
    auto latest = co_await store_revision_as_branch_latest(*run.branch_handle, run.record_branch, run.target_revision);
    if (!latest) co_return latest;
  }
  co_return SyncResult<void>{};
}

}  // namespace
}  // namespace sync_realize

using namespace sync_realize;

asio::awaitable<SyncResult<void>> realize_sync_changes(const SyncRealization& run) {
  const repository::Repository& repository = *run.repository;
  // The target's branch is read once the working copy holds the target, and
  // an unreadable record then only keeps the current branch. Damaged
  // metadata is no missing branch: it stops the sync before anything moves.
  if (!run.resolved_branch || sync_realize::is_zero(*run.resolved_branch)) {
    auto recorded = co_await read_revision_branch(*repository.access, *run.target);
    if (!recorded && storage::find_content_damage(recorded.error())) co_return std::unexpected(std::move(recorded).error());
  }
  auto started = co_await working_copy::start_filesystem_operation(repository.provider());
  if (!started)
    co_return std::unexpected(SyncError(std::move(started).error()).context(working_copy::kStartOperationContext));
  std::shared_ptr<working_copy::FilesystemOperation> operation = std::move(*started);
  const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);

  TargetRealization target;
  target.repository = &repository;
  target.request = &run.request;
  target.operation = operation;
  target.times = &times;
  target.current = run.current;
  target.target = run.target;
  target.force = run.force;
  target.view_filter = run.view_filter;
  // The target's own records are brought into the local store beside the
  // realization, so its reads of them do not wait on one fetch after another.
  // Best effort: the cache's outcome is dropped. Without a storage session
  // every record is local already and the pass would only read it twice.
  // An exception escaping it would make the pair below cancel the
  // realization half way and skip the operation's finish.
  auto cache_target = [](state::SharedState state, std::shared_ptr<const state::StoreAccess> access)
      -> asio::awaitable<void> {
    try {
      (void)co_await state::cache_state_records(*state, *access, true);
    } catch (...) {
    }
  };
  SyncResult<void> result;
  if (!repository.access || !repository.access->connection) {
    result = co_await realize_target(target);
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto realizing = realize_target(target);
    auto caching = cache_target(run.target, repository.access);
    auto both = std::move(realizing) && std::move(caching);
    result = co_await std::move(both);
  }
  if (result && !run.layers.empty()) result = co_await sync_layers_after_sync(run.layers, run.request, repository);
  if (result && !call_is_dry_run()) result = co_await record_sync(run, operation, times);

  auto finished = co_await working_copy::finish_filesystem_operation(std::move(operation));
  if (!result) co_return result;
  if (!finished)
    co_return std::unexpected(SyncError(std::move(finished).error()).context(working_copy::kFinishOperationContext));
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> store_revision_as_branch_latest(const branch::RepositoryHandle& repository,
                                                                  const BranchId& branch, const Hash32& revision) {
  Hash32 previous{};
  if (auto head = co_await find::load_branch_head(repository, branch); head) previous = *head;
  // The revision came from the server, so the branch holds nothing unsent:
  // its status goes back to zero.
  auto set = co_await branch::store_branch_latest(repository, branch, previous, revision, /*zero_status=*/true);
  if (!set)
    co_return std::unexpected(
        SyncError(std::move(set).error()).context("Failed to store revision as current branch latest"));
  co_await branch::store_branch_last_sync(repository, branch, revision);
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<state::RevisionMetadata>> load_revision_metadata(const state::StoreAccess& access,
                                                                            const state::State& state) {
  const Hash32 digest = state::read_state_header_digest(state);
  if (sync_realize::is_zero(digest)) co_return state::RevisionMetadata{};
  auto blob = co_await state::read_metadata_blob(access, digest);
  if (!blob) co_return std::unexpected(SyncError(std::move(blob).error()).context(state::kDeserializeMetadata));
  co_return state::parse_revision_metadata(*blob);
}

asio::awaitable<SyncResult<BranchId>> read_revision_branch(const state::StoreAccess& access, const state::State& state) {
  auto branch = co_await state::read_revision_metadata_branch(state, access);
  if (branch) co_return *branch;
  // A revision that records no branch is one of no branch: the sync then
  // keeps to its own.
  if (state::is_missing_revision_branch(branch.error())) co_return BranchId{};
  const bool looked_up = state::is_revision_branch_lookup_failure(branch.error());
  SyncError error(std::move(branch).error());
  if (!looked_up) error = std::move(error).context(state::kReadingRevisionBranch);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<SyncResult<void>> write_view_file(const repository::Repository& repository, const std::string& text) {
  // Never a "view" file relative to wherever the process happens to run.
  if (repository.engine_folder.empty())
    co_return std::unexpected(SyncError::internal("repository context has no dot vossel path"));
  const std::filesystem::path path = repository.engine_folder / kViewFileName;
  io::WritePlacement placement;
  placement.temp_path = path.string() + std::string(kTemporarySuffix);
  io::FileOpenOptions options = io::FileOpenOptions::create_truncate();
  auto written = co_await io::io_driver_write_buffers(io::default_io_driver(), path, options,
                                                      io::Bytes(text.begin(), text.end()), true, placement);
  if (!written)
    co_return std::unexpected(SyncError(io::io_error_into_traced(
        written.error(), "Failed to write view filter " + error_set::decode_utf8_lossy(path.native()))));
  co_return SyncResult<void>{};
}

}  // namespace vossel::sync
