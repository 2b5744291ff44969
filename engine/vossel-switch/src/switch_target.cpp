/*
 * Decides which revision a branch switch goes to and whether it follows the server's line or the
 * local one. `switch_repository_branch` resolves a revision given by the caller, reads the local
 * head, asks the server for its latest unless told to stay local, and compares the two. The
 * outcome is announced as an event and returned; files are not moved here. A branch without a
 * local head is registered from the server's listing first, together with parents that are missing
 * locally. `SwitchSettings` takes its choices from the current execution context, and an all-zero
 * hash stands for "no revision" throughout.
 */
#include "vossel/switch/switch_target.hpp"

#include <algorithm>
#include <any>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch/cloned_branch.hpp"
#include "vossel/branch_create/create_state.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/state/state.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/sync/sync_realize.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_switch {
namespace {

std::string hex(const Hash32& value) { return error_set::to_lower_hex(value.data(), value.size()); }

void log_repository(std::string_view message) { log_info(kSwitchLogTarget, message); }

// Beyond the numbers apart, a line that never reaches the local latest's
// number is damaged; a few extra steps cover merged-in parents found late.
constexpr std::uint64_t kSearchSlack = 2;

// Whether the server's line from `remote` reaches `local` (as one of its
// revisions or as a merged-in parent of one), walking no further back than
// `local`'s number.
asio::awaitable<bool> remote_line_reaches(const branch::RepositoryHandle& handle, const BranchId& branch,
                                          const Hash32& remote, std::uint64_t remote_number, const Hash32& local,
                                          std::uint64_t local_number) {
  // The search itself reports what it found and after how many steps.
  find::HistorySearch search;
  search.branch = branch;
  search.start = remote;
  // With local number 12 and remote number 20 the limit is 20 - 12 + 2 = 10 steps. The subtraction
  // is unsigned, so the remote number must not be the smaller one; the caller asks only when it is
  // larger.
  search.limit = remote_number - local_number + kSearchSlack;
  // Captures copies, because the callback is moved into the search along with the rest of the
  // request.
  search.decide = [local, local_number](const state::State& candidate, std::span<const std::uint8_t>) {
    const Hash32 signature = state::read_state_reference_hash(candidate);
    const state::StateHeader header = candidate.header();
    // Tested before the number, so the local revision itself is recognised when the walk arrives
    // at it.
    if (signature == local || header.second_state == local) return find::HistoryVerdict::Match;
    // Strictly less: for local number 12, a different revision numbered 12 lets the walk go on,
    // and one numbered 11 ends it.
    if (header.revision_number < local_number) return find::HistoryVerdict::Abort;
    return find::HistoryVerdict::Continue;
  };
  auto found = co_await find::search_branch_history(handle, std::move(search));
  // A search without a result counts as "not reached", whatever the reason. The caller then treats
  // the branch as divergent and keeps the local line.
  co_return found.has_value();
}

// A given revision must lie on the branch or be its branch point.
asio::awaitable<SwitchResult<Hash32>> resolve_given_revision(const repository::Repository& repository,
                                                             const branch::RepositoryHandle& handle,
                                                             const sync::SyncServices& services,
                                                             const SwitchTargetRequest& request) {
  // The resolver is a replaceable service and may be unset. `request.revision` must hold a value
  // here, which the caller has checked.
  if (!services.resolve_revision)
    co_return std::unexpected(RepositoryError::internal("no revision resolution is wired for the switch"));
  auto resolved = co_await services.resolve_revision(repository, handle, *request.revision,
                                                     request.settings.lookup_source());
  if (!resolved) co_return std::unexpected(RepositoryError(std::move(resolved).error()).context("Invalid revision"));
  auto state = co_await state::open_state_header(*repository.access, resolved->revision);
  if (!state) co_return std::unexpected(RepositoryError(std::move(state).error()).context("Invalid revision"));
  auto recorded = co_await sync::read_revision_branch(*repository.access, **state);
  // A revision whose branch cannot be read is compared under the default id instead of failing at
  // once; it can still pass as the branch point.
  const BranchId on = recorded ? *recorded : BranchId{};
  // The branch point records the parent branch, hence the second test. For "dev" branched off
  // "main" at r7, r7 is accepted although it records "main", while r6 is refused.
  if (on != request.branch && resolved->revision != request.branch_point)
    co_return std::unexpected(RepositoryError::internal("Given revision is not on the target branch"));
  co_return resolved->revision;
}

// An empty `latest` also stands for a server that failed while a local line was there to use, so
// the caller handles all these cases in one way.
struct RemoteAnswer {
  std::optional<Hash32> latest;  // none: no remote, or not on it
};

// The server's latest. Errors are returned only when there is no local line to fall back on.
asio::awaitable<SwitchResult<RemoteAnswer>> load_remote_latest(const branch::RepositoryHandle& handle,
                                                               const BranchId& branch, bool has_local) {
  constexpr std::string_view kFrame = "Failed to load remote branch latest revision";
  auto connection = co_await handle.acquire_remote();
  if (!connection) {
    // Having no remote configured is not an error, even without a local line; the caller then
    // reports the branch as not found.
    if (connection.error().is<error_set::NoRemote>()) co_return RemoteAnswer{};
    if (!has_local) co_return std::unexpected(RepositoryError(std::move(connection).error()).context(kFrame));
    log_repository("Remote unavailable, switching using local branch state: " + connection.error().display());
    co_return RemoteAnswer{};
  }
  log_repository("Loading remote latest revision");
  auto remote = co_await find::query_remote_branch(**connection, handle.id, branch);
  // The server may know the branch and still have no revision on it; its all-zero latest is turned
  // into an empty answer.
  if (remote) co_return RemoteAnswer{is_none(*remote) ? std::nullopt : std::optional<Hash32>(*remote)};
  if (find::is_not_on_remote(remote.error())) co_return RemoteAnswer{};
  if (!has_local) co_return std::unexpected(RepositoryError(std::move(remote).error()).context(kFrame));
  log_repository("Failed to load remote branch latest revision, falling back to local: " + remote.error().display());
  co_return RemoteAnswer{};
}

// A chain of server-only parents longer than this is taken for a loop in
// the server's records.
constexpr std::uint32_t kMostMissingParents = 64;

// The server's listing of `branch`: name, metadata, latest and parent stack.
asio::awaitable<SwitchResult<service_client::RemoteBranchListing>> remote_branch_listing(
    const branch::RepositoryHandle& handle, const BranchId& branch) {
  // Each step needs the one before: connection, revision service for this repository, then the
  // full list, which is searched by id. Every failure carries the same frame.
  constexpr std::string_view kFrame = "Branch not found";
  auto connection = co_await handle.acquire_remote();
  if (!connection) co_return std::unexpected(RepositoryError(std::move(connection).error()).context(kFrame));
  auto service = co_await (*connection)->connect_revision_service(handle.id);
  if (!service) co_return std::unexpected(RepositoryError(std::move(service).error()).context(kFrame));
  auto listed = co_await (*service)->branch_list();
  if (!listed) co_return std::unexpected(RepositoryError(std::move(listed).error()).context(kFrame));
  // Deleted entries are passed over, so a branch deleted on the server ends as `BranchNotFound`.
  for (auto& listing : *listed)
    if (listing.id == branch && !listing.deleted) co_return std::move(listing);
  co_return std::unexpected(
      RepositoryError::make(error_set::BranchNotFound{branch::branch_hex(branch)}).context(kFrame));
}

// The metadata block the local records name for a branch only the server
// has. A server that keeps no block for the branch (its listing carries the
// fields) gets one made here from them: a zero "branch-metadata" record would
// leave the branch unknown to every later local lookup.
asio::awaitable<SwitchResult<Hash32>> local_branch_metadata(const branch::RepositoryHandle& handle,
                                                            const service_client::RemoteBranchListing& listing,
                                                            std::string_view name) {
  constexpr std::string_view kFrame = "Failed to create branch";
  // The server's own block is used by its hash; `register_listed_branch` has loaded it before
  // coming here.
  if (!is_none(listing.metadata)) co_return listing.metadata;
  std::vector<branch::BranchPoint> stack;
  // The order of the listing is kept, since the first entry is read as the direct parent.
  for (const auto& entry : listing.stack) stack.push_back(branch::BranchPoint{entry.revision, entry.branch});
  const auto context = storage::try_current_execution_context();
  // A block made here names the identity of the running call as creator, or an empty text when
  // there is no context or identity, and the present time as creation time.
  const std::string creator = context ? context->identity_slot->get().value_or(std::string()) : std::string();
  branch::MetadataBlock block;
  auto populated = branch::populate_new_branch_metadata(block, listing.id, name, listing.category, creator,
                                                        branch::current_time_unix_millis(), stack);
  if (!populated) co_return std::unexpected(RepositoryError(std::move(populated).error()).context(kFrame));
  // The write returns the hash under which the block is stored, and that hash goes into the
  // branch's local record.
  auto written = co_await branch::write_branch_metadata_blob(handle, block);
  if (!written) co_return std::unexpected(RepositoryError(std::move(written).error()).context(kFrame));
  co_return *written;
}

// Registers a branch only the server has, its missing parents first (the
// oldest first): its metadata and name records and its head at `head`.
asio::awaitable<SwitchResult<void>> register_listed_branch(const branch::RepositoryHandle& handle,
                                                           const service_client::RemoteBranchListing& listing,
                                                           std::string_view name, const Hash32& head, bool dry_run,
                                                           std::uint32_t depth) {
  // A listing may name a metadata block the server never stored: the block
  // must be at hand before any local record names it. A branch the server
  // made without a block lists none (its listing carries the fields).
  if (!is_none(listing.metadata)) {
    // Only success matters here; the block's content is not used. It runs in a dry run as well, so
    // a missing block is reported there too.
    auto metadata = co_await branch::load_branch_metadata_blob(handle, listing.metadata);
    if (!metadata)
      co_return std::unexpected(RepositoryError(std::move(metadata).error()).context("Failed to load branch metadata"));
  }
  // Only the direct parent is looked at, as deeper ones are reached through the parent's own
  // listing. If C and its parent B are missing and B's parent A is known, B is registered first
  // and then C.
  if (!listing.stack.empty() && listing.stack.front().branch != BranchId{}) {
    const BranchId parent = listing.stack.front().branch;
    const bool known = co_await branch::branch_metadata_exists(handle, parent);
    if (!known) {
      // The branch asked for has depth 0, so up to 64 missing parents are followed and a 65th is
      // refused. The whole chain is walked before the first record is written, so this refusal
      // leaves no records behind.
      if (depth >= kMostMissingParents)
        co_return std::unexpected(RepositoryError::internal("parent branches of " + std::string(name) +
                                                            " form a chain too long to register")
                                      .context("Branch not found"));
      auto parent_listing = co_await remote_branch_listing(handle, parent);
      if (!parent_listing) co_return std::unexpected(std::move(parent_listing).error());
      // Kept in this frame because the recursive call takes the listing and its name by reference
      // and is awaited here.
      const service_client::RemoteBranchListing found = std::move(*parent_listing);
      // A parent is registered under its listed name and at its own latest, not at the revision
      // where the child branched off.
      auto registered = co_await register_listed_branch(handle, found, found.name, found.latest, dry_run, depth + 1);
      // Stopping here keeps a child from being recorded without its parent.
      if (!registered) co_return registered;
    }
  }
  // A dry run still walks the parents and checks their metadata blocks; only the writing of blocks
  // and records is left out.
  if (!dry_run) {
    auto metadata = co_await local_branch_metadata(handle, listing, name);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
    // The metadata hash has to be known by now, since the records created next name it.
    const branch::ClonedBranch cloned{std::string(name), listing.id, *metadata, head};
    auto made = co_await branch::create_cloned_branch_records(handle, cloned);
    if (!made) co_return std::unexpected(RepositoryError(std::move(made).error()).context("Failed to create branch"));
  }
  log_repository("Created branch " + std::string(name) + " at revision " + hex(head));
  co_return SwitchResult<void>{};
}

}  // namespace

// Entry point for a branch that only the server has. The head is set at the `latest` passed in,
// not at the one in the fresh listing, so it agrees with the outcome the caller has already worked
// out.
asio::awaitable<SwitchResult<void>> register_remote_branch(const branch::RepositoryHandle& handle, const BranchId& branch,
                                                           std::string_view name, const Hash32& latest, bool dry_run) {
  auto listing = co_await remote_branch_listing(handle, branch);
  if (!listing) co_return std::unexpected(std::move(listing).error().context("Failed to load branch metadata"));
  const service_client::RemoteBranchListing found = std::move(*listing);
  // The server's name is preferred; the caller's name is used only when the listing has none.
  const std::string shown = found.name.empty() ? std::string(name) : found.name;
  co_return co_await register_listed_branch(handle, found, shown, latest, dry_run, 0);
}

// True only when all bytes are zero. Local heads, server latests and metadata hashes are tested
// with it before being treated as real references.
bool is_none(const Hash32& revision) {
  return std::all_of(revision.begin(), revision.end(), [](std::uint8_t b) { return b == 0; });
}

// The level is tested before emitting, but the message has been built by then, so callers pay for
// their string building even when the level is off.
void log_info(const char* target, std::string_view message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, target, message);
}

// Packs the outcome into the engine's generic event. The payload travels in a `std::any`, so a
// receiver must ask for exactly `SwitchEvent` to get it back.
void send_switch_event(std::uint32_t kind, const BranchId& branch, std::string_view name,
                       const SwitchOutcome& outcome) {
  SwitchEvent event;
  event.branch = branch;
  event.branch_name = storage::EventText::copy(name);
  event.new_local_latest = outcome.new_local_latest;
  event.remote_latest = outcome.remote_latest;
  event.target = outcome.target;
  // The outcome holds a number and the event a yes or no: 1 means the switch follows the server's
  // line.
  event.remote_sync = outcome.remote_sync == 1;
  storage::emit_engine_event(storage::EngineEvent{kind, std::any(std::move(event))});
}

// Without an execution context the settings keep their default values.
SwitchSettings SwitchSettings::current() {
  SwitchSettings out;
  if (const auto context = storage::try_current_execution_context()) {
    out.force = context->filter_bypass;  // the call's force switch
    out.dry_run = context->dry_run;
    // Two separate flags of the context have the same effect here: either one keeps the switch
    // from asking the server.
    out.local_only = context->local_only || context->stay_local;
    out.remote_only = context->remote_only;
  }
  return out;
}

// Local-only is tested first and therefore wins if both flags are set.
history::RevisionLookupSource SwitchSettings::lookup_source() const {
  if (local_only) return history::RevisionLookupSource::LocalOnly;
  if (remote_only) return history::RevisionLookupSource::RemoteOnly;
  return history::RevisionLookupSource::LocalAndRemote;
}

// Works out the outcome in a fixed order: given revision, local head, server latest, comparison.
// Errors in the first three return before any event is sent.
asio::awaitable<SwitchResult<SwitchOutcome>> switch_repository_branch(const repository::Repository& repository,
                                                                      const sync::SyncServices& services,
                                                                      const SwitchTargetRequest& request) {
  const branch::RepositoryHandle handle = sync::branch_handle_of(repository, services.connect);
  std::optional<Hash32> given;
  if (request.revision) {
    // Resolved ahead of everything else, so a revision that does not belong to the branch is
    // refused before the heads are read.
    auto resolved = co_await resolve_given_revision(repository, handle, services, request);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    given = *resolved;
  }
  // The caller's text is quoted with escapes, so it cannot break the line.
  log_repository("Resolved signature " +
                 (request.revision ? "Some(" + error_set::quote_debug_text(*request.revision) + ")" : std::string("None")) +
                 " to " + hex(given.value_or(Hash32{})));

  // The head record alone: asking whether the server knows the branch is
  // the next step's, whose failure frames say so.
  std::optional<Hash32> local;
  if (auto head = co_await branch::load_branch_record(handle, branch::kBranchHeadRecord, request.branch); head) {
    // A head record of zeros is treated like a missing one: `local` stays empty and the branch
    // counts as not present here.
    if (!is_none(*head)) local = *head;
  } else if (!repository::is_real_not_found(head.error())) {
    co_return std::unexpected(RepositoryError(std::move(head).error()).context("Failed to load local latest revision"));
  }

  std::optional<Hash32> remote;
  if (request.settings.local_only) {
    log_repository("Using local latest revision");
  } else {
    // Passing whether a local line exists decides if a server failure is returned or only logged.
    auto answer = co_await load_remote_latest(handle, request.branch, local.has_value());
    if (!answer) co_return std::unexpected(std::move(answer).error());
    remote = answer->latest;
  }

  if (!local) {
    // Also reached in local-only mode, where the server was not asked and `remote` is always
    // empty.
    if (!remote) co_return std::unexpected(RepositoryError::make(error_set::BranchNotFound{request.name}));
    // The values are, in order, the remote-sync flag, the new local latest, the remote latest and
    // the target.
    const SwitchOutcome outcome{1, *remote, *remote, given.value_or(*remote)};
    send_switch_event(kSwitchTargetEvent, request.branch, request.name, outcome);
    // Follows the event, so a listener may hear of the target although registering the branch then
    // fails and the call returns an error.
    auto registered = co_await register_remote_branch(handle, request.branch, request.name, *remote,
                                                      request.settings.dry_run);
    if (!registered) co_return std::unexpected(std::move(registered).error());
    co_return outcome;
  }

  const Hash32 L = *local;
  // A given revision replaces only the target, never the latest. With the server ahead at r9 on a
  // coherent line and r5 given, the new local latest is r9 and the target is r5.
  const Hash32 local_target = given.value_or(L);
  SwitchOutcome outcome;
  if (!remote) {
    log_repository("No remote branch available, sync to local latest");
    // The remote latest is left all-zero, which tells a reader of the outcome that no server
    // answer was used.
    outcome = {0, L, Hash32{}, local_target};
  } else {
    const Hash32 R = *remote;
    const Hash32 remote_target = given.value_or(R);
    log_repository("Check if remote revision " + hex(R) + " is ahead of local revision " + hex(L));
    // The two opens are judged differently: an unreadable server state falls back to the local
    // line, while an unreadable local state is an error.
    auto remote_state = co_await find::open_line_state(handle, R);
    auto local_state = co_await state::open_state_header(*repository.access, L);
    if (!local_state)
      co_return std::unexpected(RepositoryError(std::move(local_state).error()).context("Failed to load local latest revision"));
    if (!remote_state) {
      log_repository("Failed to load remote latest revision state, sync to local latest");
      outcome = {0, L, R, local_target};
    } else {
      const std::uint64_t local_number = (*local_state)->header().revision_number;
      const std::uint64_t remote_number = (*remote_state)->header().revision_number;
      if (local_number < remote_number) {
        log_repository("Remote revision " + std::to_string(remote_number) + " is ahead of local revision " +
                 std::to_string(local_number) + ", check for divergence");
        // A higher number alone does not prove that the server's line contains the local work.
        // With local 12 and remote 15, the switch follows the server only if the walk back from 15
        // meets the local revision.
        if (co_await remote_line_reaches(handle, request.branch, R, remote_number, L, local_number)) {
          log_repository("Branch is coherent, sync to remote LATEST");
          outcome = {1, R, R, remote_target};
        } else {
          log_repository("Branch is divergent, sync to local LATEST");
          // The local line is kept so that its revisions stay on the branch; the server's latest
          // is still reported beside it.
          outcome = {0, L, R, local_target};
        }
      } else if (L != R) {
        // Reached for a higher local number and also for equal numbers with different hashes, such
        // as two separate revisions numbered 12. Neither case walks the history.
        log_repository("Local revision is ahead, sync to local latest");
        outcome = {0, L, R, local_target};
      } else {
        log_repository("Remote and local revision are equal, treat as remote sync");
        outcome = {1, R, R, remote_target};
      }
    }
  }
  // Sent once for every path with a local head; the path without one has sent its own event and
  // returned above.
  send_switch_event(kSwitchTargetEvent, request.branch, request.name, outcome);
  co_return outcome;
}

}  // namespace vossel::branch_switch
