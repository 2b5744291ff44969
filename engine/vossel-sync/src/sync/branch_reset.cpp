/*
 * Moves a branch's local latest to a chosen revision and, when the working copy stands on that
 * branch, takes the files and the current anchor there first. The call refuses while nodes are
 * staged, then resolves the branch, the revision and whether the two belong together before it
 * changes anything. Files, anchor, branch head and last sync follow in that order, so a failed
 * sync ends the call before the head is stored here. Success is announced by an event, also when
 * nothing had to be written.
 */
#include "vossel/sync/branch_reset.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/error_set/context_messages_branch.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/sync/sync.hpp"
#include "vossel/sync/sync_realize.hpp"

namespace vossel::sync {

namespace {

using ResetResult = std::expected<void, BranchResetError>;

std::string reset_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// Turns the error of any step into the reset's own error type and adds the name of the step that
// failed.
template <class E>
BranchResetError reset_failure(E error, std::string_view context) {
  return BranchResetError(std::move(error)).context(context);
}

// Without an execution context both sides are searched. The local flags are tested first, so they
// win when `remote_only` is set as well.
RevisionLookupSource reset_lookup_source() {
  auto context = storage::try_current_execution_context();
  if (!context) return RevisionLookupSource::LocalAndRemote;
  if (context->local_only || context->stay_local) return RevisionLookupSource::LocalOnly;
  if (context->remote_only) return RevisionLookupSource::RemoteOnly;
  return RevisionLookupSource::LocalAndRemote;
}

// Sent on each of the three successful ends of a reset: the head already at the target, a dry run,
// and a completed move.
void emit_reset_done(const BranchId& branch, const std::string& name, const Hash32& revision) {
  storage::emit_engine_event(storage::EngineEvent{kBranchResetEvent, std::any(BranchResetEvent{branch, name, revision})});
}

// Diagnostic only: does the name still lead to the branch?
asio::awaitable<void> check_branch_name_mapping(const branch::RepositoryHandle& handle, const BranchId& branch,
                                                const std::string& name) {
  auto resolved = co_await branch::resolve_branch_reference(handle, name);
  if (!resolved) {
    VOSSEL_LOG(base::kLogInfo, branch::kBranchLogTarget,
               "Failed to look up the name " + name + " of branch " + branch::branch_hex(branch) + ": " +
                   resolved.error().display());
  } else if (*resolved != branch) {
    VOSSEL_LOG(base::kLogInfo, branch::kBranchLogTarget,
               "Branch name " + name + " maps to " + branch::branch_hex(*resolved) + ", not " + branch::branch_hex(branch));
  }
}

// A head that cannot be read counts as zero, so the reset goes on instead of failing here.
asio::awaitable<Hash32> head_or_zero_for_reset(const branch::RepositoryHandle& handle, const BranchId& branch) {
  auto head = co_await branch::load_branch_record(handle, branch::kBranchHeadRecord, branch);
  co_return head.value_or(Hash32{});
}

}  // namespace

std::string debug_form(const VosselBranchResetArgs& args) {
  const auto quoted = [](const std::string& text) {
    return error_set::quote_debug_bytes(text);
  };
  return "VosselBranchResetArgs { revision: " + quoted(args.revision) + ", branch: " + quoted(args.branch) + " }";
}

// Nothing is rolled back: when storing the head fails, a working copy on this branch and its
// anchor already stand at the target.
asio::awaitable<ResetResult> reset_branch(const repository::Repository& repository, const SyncServices& services,
                                          const VosselBranchResetArgs& args) {
  auto anchor = co_await repository::poll_load_current_anchor(repository);
  if (!anchor) co_return std::unexpected(reset_failure(std::move(anchor).error(), "loading current anchor"));

  auto staged = co_await repository::poll_load_staged_anchor(repository);
  // An absent staged anchor and an all-zero one both mean that nothing is staged. A staged state
  // by itself does not block the reset either; only a node in it flagged as staged does.
  if (staged && *staged && !state::is_zero_hash(**staged)) {
    auto state = co_await state::open_state_header(*repository.access, **staged);
    if (!state) co_return std::unexpected(reset_failure(std::move(state).error(), "deserializing staged state"));
    // Staging marks every ancestor of a staged node, so the root's children tell.
    auto any = co_await state::any_child_matches(**state, *repository.access, state::ROOT_NODE, [](const state::Node& node) {
      return (node.flags & state::node_flags::Staged) == state::node_flags::Staged;
    });
    if (!any) co_return std::unexpected(reset_failure(std::move(any).error(), "checking staged nodes"));
    // This comes before the dry-run flag is read, so a dry run is refused too.
    if (*any) co_return std::unexpected(BranchResetError::internal("Unable to reset branch when there is a staged state"));
  }

  const branch::RepositoryHandle handle = branch_handle_of(repository, services.connect);
  // An empty branch argument means the branch of the current anchor, passed on as its hex id.
  const std::string reference = args.branch.empty() ? branch::branch_hex(anchor->branch) : args.branch;
  const bool by_name = !branch::parse_branch_id_text(reference).has_value();
  auto head_and_metadata = co_await branch::load_branch_head_and_metadata(handle, reference);
  if (!head_and_metadata) {
    // Access failures pass through unchanged, so the caller is not told that a branch is missing
    // when it was access that failed.
    if (branch::is_access_failure(branch::branch_error_kind_code(head_and_metadata.error())))
      co_return std::unexpected(BranchResetError(std::move(head_and_metadata).error()));
    // Whatever stopped the lookup, the caller learns which reference could
    // not be resolved; the lookup's own frames stay in the trace.
    auto replaced = error_set::with_replacing_context<BranchResetError>(
        std::move(head_and_metadata), error_set::context::revision_branch_reset::resolving_branch,
        [&reference] { return error_set::BranchNotFound{reference}; });
    co_return std::unexpected(std::move(replaced).error());
  }
  const BranchId branch_id = head_and_metadata->id;

  auto metadata = co_await branch::load_branch_metadata(handle, branch_id);
  if (!metadata) co_return std::unexpected(reset_failure(std::move(metadata).error(), "loading branch metadata"));
  // The name only goes into the event, so a branch without a readable one is reset under an empty
  // name.
  const std::string name(branch::read_branch_name(*metadata).value_or(std::string_view()));

  // The default resolver reads a specifier without a branch part on the current anchor's branch,
  // even when `args.branch` names another one. The membership check below then decides whether the
  // revision may be used.
  auto resolved = co_await services.resolve_revision(repository, handle, args.revision, reset_lookup_source());
  if (!resolved) co_return std::unexpected(reset_failure(std::move(resolved).error(), "resolving revision"));
  const Hash32 target = resolved->revision;

  auto target_state = co_await state::open_state_header(*repository.access, target);
  if (!target_state)
    co_return std::unexpected(reset_failure(std::move(target_state).error(), "deserializing revision state"));
  auto recorded = co_await read_revision_branch(*repository.access, **target_state);
  // A revision whose branch cannot be read is treated like one that records none: the zero id,
  // which leaves only the comparison with the branch's latest.
  const BranchId recorded_branch = recorded.value_or(BranchId{});
  // Either proof is enough. If branch B has latest R7 and R7 records branch A, R7 is accepted
  // because it is B's latest, while R6, also recorded on A, is refused.
  if (recorded_branch != branch_id && target != head_and_metadata->latest)
    co_return std::unexpected(BranchResetError::internal("Given revision is not on the same branch"));

  auto context = storage::try_current_execution_context();
  const bool dry_run = context && context->dry_run;
  if (by_name && !dry_run) co_await check_branch_name_mapping(handle, branch_id, reference);

  const Hash32 current_head = co_await head_or_zero_for_reset(handle, branch_id);
  // Returning here also skips the sync, so files and anchor stay as they are.
  if (current_head == target) {
    emit_reset_done(branch_id, name, target);
    co_return ResetResult{};
  }

  // Resetting any other branch touches only that branch's records. The request keeps `reset` and
  // `forward_changes` off, so the sync fails with `LocalModifications` rather than lose local
  // edits.
  if (anchor->branch == branch_id) {
    SyncRequest request;
    request.revision = reset_hex(target);
    auto synced = co_await sync_to_revision(std::move(request), repository, services);
    if (!synced) co_return std::unexpected(reset_failure(std::move(synced).error(), "syncing to given revision"));
  }
  // A dry-run sync leaves the working copy where it is, so recording the
  // target would make the anchor and the branch disagree with the files.
  if (dry_run) {
    // The event still names the target, although neither the anchor nor the branch records are
    // written.
    emit_reset_done(branch_id, name, target);
    co_return ResetResult{};
  }
  // `anchor` was loaded before the sync, so this tests the branch the working copy stood on when
  // the call began.
  if (anchor->branch == branch_id) {
    auto stored = co_await repository::store_current_anchor(repository, target);
    if (!stored) co_return std::unexpected(reset_failure(std::move(stored).error(), "storing current anchor"));
  }

  // The sync may have stored a new local latest itself, so the head read before it is not reused
  // as the old value for the store.
  const Hash32 head = co_await head_or_zero_for_reset(handle, branch_id);
  auto moved = co_await branch::store_branch_latest(handle, branch_id, head, target);
  if (!moved) co_return std::unexpected(reset_failure(std::move(moved).error(), "storing new latest revision for branch"));
  co_await branch::store_branch_last_sync(handle, branch_id, target);
  emit_reset_done(branch_id, name, target);
  co_return ResetResult{};
}

}  // namespace vossel::sync
