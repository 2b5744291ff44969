/*
 * Moves a working copy to another revision, either named by the request or worked out from the
 * local and server latest of a branch. sync_to_revision runs the steps in a fixed order and shares
 * what they learn through SyncFacts. The target and its kind are settled in stages: a first
 * choice, layer matching, then a check whether a given revision counts as the server's. Only then
 * is the target event sent. Unless a step fails, the sync ends with nothing to move, with a merge
 * of diverged lines, or with the target's changes realized in the working copy.
 */
#include "vossel/sync/sync.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/history/history_line.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/sync/target_prefetch.hpp"

namespace vossel::sync {
namespace sync_steps {
namespace {

// Covers bits 2, 3 and 4 of the state header's flags; one of them set is enough to report a merge
// in progress.
constexpr std::uint32_t kMergeInProgressBits = 0x1C;
constexpr std::uint32_t kUnresolvedConflictsBit = 0x2;

// An all-zero id or hash stands for "none" throughout the sync. An empty span also counts as zero.
bool is_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}
std::string hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

void log_info(std::string_view message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kSyncLogTarget, message);
}
void log_warn(std::string_view message) {
  if (base::log_enabled(base::kLogWarn)) base::emit_vossel_log_message(base::kLogWarn, kSyncLogTarget, message);
}

std::string unable_on_whole_revision_provider(std::string_view what) {
  return "Unable to " + std::string(what) + " on a provider that holds whole revisions";
}

// The call's switches, read once.
struct CallSwitches {
  bool force = false;
  bool dry_run = false;
  bool local_only = false;
  bool remote_only = false;

  // Takes a snapshot of the execution context, so the steps of one sync decide from the same
  // values. Outside a context all switches stay false.
  static CallSwitches current() {
    CallSwitches out;
    if (const auto context = storage::try_current_execution_context()) {
      out.force = context->filter_bypass;  // the call's force switch
      out.dry_run = context->dry_run;
      // Two context flags fold into one here, so the later steps need to test only local_only.
      out.local_only = context->local_only || context->stay_local;
      out.remote_only = context->remote_only;
    }
    return out;
  }
  RevisionLookupSource lookup_source() const {
    // Tested first, so a call with both switches set stays local.
    if (local_only) return RevisionLookupSource::LocalOnly;
    if (remote_only) return RevisionLookupSource::RemoteOnly;
    return RevisionLookupSource::LocalAndRemote;
  }
};

// What one sync has learnt so far.
struct SyncFacts {
  Hash32 current{};
  BranchId current_branch{};
  // The branch the working copy is on, or the repository's default branch when the anchor names
  // none. The target event and the history search use it.
  BranchId sync_branch{};
  // True once the request's revision has been resolved and its state opened; resolved and
  // resolved_branch mean something only then.
  bool given = false;
  ResolvedRevision resolved;
  BranchId resolved_branch{};  // the branch the resolved revision records
  // The branch whose latest revisions are compared and under which the result is recorded:
  // resolved_branch unless that is zero, else sync_branch. It must be set before
  // read_latest_revisions runs.
  BranchId record_branch{};
  // Zero when the branch has no local head or it could not be loaded; remote_latest is likewise
  // zero while the server's latest is unknown.
  Hash32 local_latest{};
  Hash32 remote_latest{};
  // Whether the local branch is taken to hold commits the server lacks. choose_latest clears it
  // when the history shows the local line to be purely ahead, and a merge needs it set.
  bool unsynchronised = false;
  // Set as soon as a remote is configured and was tried, even if the connection failed; connected
  // needs a success. A server that does not answer gives true here and false there.
  bool remote_contacted = false;
  // True when the server gave a clear answer about the branch, including the answer that it does
  // not have it. In that case remote_latest stays zero.
  bool remote_branch_known = false;
  bool connected = false;
  Hash32 target{};
  // Stays Local for an explicit revision unless mark_given_remote raises it to Remote. It decides
  // whether the target is treated as the server's, which affects the merge and the branch latest.
  TargetKind kind = TargetKind::Local;
};

// The repository's filter composed as the open composes it, with the given
// view file in place of the instance's own.
SyncResult<std::shared_ptr<const filter::RepositoryFilter>> filter_with_view(const repository::Repository& repository,
                                                                             const std::string& view_path) {
  auto composed = filter::compose_repository_filter(filter::read_working_copy_ignore_text(repository.working_tree),
                                                    view_path, repository.engine_folder / "ignore");
  if (!composed)
    return std::unexpected(SyncError(std::move(composed).error())
                               .context("Failed to parse view filter " + error_set::decode_utf8_lossy(view_path)));
  return std::make_shared<const filter::RepositoryFilter>(std::move(*composed));
}

// A view the request gives: its file's text and the filter with it.
struct ViewGiven {
  std::string text;
  std::shared_ptr<const filter::RepositoryFilter> filter;
};

// The refusals that need no store, then the view's text.
asio::awaitable<SyncResult<std::optional<ViewGiven>>> check_request(const SyncRequest& request,
                                                                      const repository::Repository& repository) {
  // These refusals come first because they depend on the request and the provider alone, before a
  // file is read.
  if (repository.provider().holds_whole_revisions()) {
    if (request.restricted_to_dependency_set())
      co_return std::unexpected(sync_refusal(unable_on_whole_revision_provider("restrict a sync to a dependency set")));
    if (request.reset)
      co_return std::unexpected(sync_refusal(unable_on_whole_revision_provider("reset local changes in a sync")));
  }
  // An empty optional is a success that says no view was given, as distinct from the error side of
  // the result.
  if (!request.view) co_return std::nullopt;
  if (request.reset)
    co_return std::unexpected(sync_refusal("Unable to change the view of a sync that resets the working tree"));
  if (request.restricted_to_dependency_set())
    co_return std::unexpected(sync_refusal("Unable to change the view of a sync restricted to a dependency set"));
  const std::string& path = *request.view;
  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(), path);
  if (!bytes)
    co_return std::unexpected(SyncError(
        io::io_error_into_traced(bytes.error(), "Failed to read view filter " + error_set::decode_utf8_lossy(path))));
  ViewGiven given;
  given.text.assign((*bytes)->begin(), (*bytes)->end());
  // The parse only checks the text, so that a malformed view fails here, before the working copy
  // is touched. The filter that is kept is the composed one below.
  auto parsed = filter::parse_path_filter(given.text, path);
  if (!parsed)
    co_return std::unexpected(
        SyncError(std::move(parsed).error()).context("Failed to parse view filter " + error_set::decode_utf8_lossy(path)));
  auto composed = filter_with_view(repository, path);
  if (!composed) co_return std::unexpected(std::move(composed).error());
  given.filter = std::move(*composed);
  co_return given;
}

// Staged changes would be overwritten by the target.
asio::awaitable<SyncResult<void>> refuse_over_staged_changes(const repository::Repository& repository) {
  auto staged = co_await repository::load_staged_anchor(repository);
  // An anchor that is absent, zero or could not be loaded counts as nothing staged.
  if (!staged || !*staged || is_zero(**staged)) co_return SyncResult<void>{};
  auto state = co_await state::open_state_header(*repository.access, **staged);
  if (!state) co_return std::unexpected(SyncError(std::move(state).error()).context("Failed to deserialize staged state"));
  // Staging marks every ancestor of a staged node, so the root's children tell.
  auto any = co_await state::any_child_matches(**state, *repository.access, state::ROOT_NODE, [](const state::Node& node) {
    // Compares with the whole mask and not just with non-zero, so the test still holds if Staged
    // consists of more than one bit.
    return (node.flags & state::node_flags::Staged) == state::node_flags::Staged;
  });
  if (!any) co_return std::unexpected(SyncError(std::move(any).error()).context("Failed to check staged nodes"));
  if (*any) co_return std::unexpected(sync_refusal("Unable to sync when there is a staged state"));
  co_return SyncResult<void>{};
}

// A layer whose staged state differs from its current one and marks a
// staged node would lose those changes.
asio::awaitable<SyncResult<void>> refuse_over_layer_staged_changes(
    const repository::Repository& repository, const std::vector<std::optional<LayerSyncEntry>>& layers) {
  for (const auto& entry : layers) {
    if (!entry) break;
    const config::Layer& layer = entry->layer;
    // With no staged state, or one identical to the current state, there is nothing to lose and
    // the layer's state need not be opened.
    if (is_zero(layer.staged) || layer.staged == layer.current) continue;
    std::shared_ptr<const state::StoreAccess> access = entry->access;
    // An entry without its own access borrows the repository's. The repository id is changed on a
    // copy, because the original goes on serving the main repository.
    if (!access) {
      auto own = std::make_shared<state::StoreAccess>(*repository.access);
      own->repository_id = layer.repository;
      access = std::move(own);
    }
    auto state = co_await state::open_state_header(*access, layer.staged);
    if (!state)
      co_return std::unexpected(SyncError(std::move(state).error()).context("Failed to deserialize layer staged state"));
    auto any = co_await state::any_child_matches(**state, *access, state::ROOT_NODE, [](const state::Node& node) {
      return (node.flags & state::node_flags::Staged) == state::node_flags::Staged;
    });
    if (!any) co_return std::unexpected(SyncError(std::move(any).error()).context("Failed to check staged nodes"));
    if (*any)
      co_return std::unexpected(sync_refusal("Unable to sync when layer " + layer.target_path + " has a staged state"));
  }
  co_return SyncResult<void>{};
}

// A revision the request names, resolved.
asio::awaitable<SyncResult<void>> resolve_given_revision(const SyncRequest& request, const CallSwitches& switches,
                                                         const repository::Repository& repository,
                                                         const branch::RepositoryHandle& handle,
                                                         const SyncServices& services, SyncFacts& facts) {
  constexpr std::string_view kContext = "Failed to find revision";
  // The resolver is an optional service. Calling an empty std::function would throw, so its
  // absence is turned into a NotSupported error.
  if (!services.resolve_revision)
    co_return std::unexpected(SyncError::make(error_set::NotSupported{"revision specifiers"}).context(kContext));
  auto resolved = co_await services.resolve_revision(repository, handle, *request.revision, switches.lookup_source());
  if (!resolved) co_return std::unexpected(std::move(resolved).error().context(kContext));
  // Resolving alone does not prove that the revision exists; opening its state does, and the state
  // is needed anyway to read its branch.
  auto state = co_await find::open_line_state(handle, resolved->revision);
  if (!state && state.error().is<error_set::NotFound>()) {
    // A well-formed signature that names nothing: say which, and for what.
    co_return std::unexpected(
        SyncError::make(error_set::RevisionNotFound{hex(resolved->revision) + " (no such revision to synchronise to)"})
            .context(kContext));
  }
  if (!state) co_return std::unexpected(SyncError(std::move(state).error()).context(kContext));
  auto branch = co_await read_revision_branch(*repository.access, **state);
  if (!branch) co_return std::unexpected(std::move(branch).error().context(kContext));
  // The facts are written only after the last check, so a failure leaves them as they were.
  facts.given = true;
  facts.resolved = *resolved;
  facts.resolved_branch = *branch;
  log_info("Sync resolved revision target is " + hex(resolved->revision));
  co_return SyncResult<void>{};
}

template <typename Error>
bool is_sign_in_refusal(const Error& error) {
  const auto kind = error.kind();
  return kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized;
}

// The two latest revisions and what is known of the server.
// They are the latest of the branch the sync goes to: the resolved
// revision's when it names one, else the current branch's. Trouble with the
// server only leaves its latest unknown, except a refused sign-in: going on
// from the local latest would hide an expired sign-in behind a sync that
// never brings anything in, so it fails and the caller can offer a login.
asio::awaitable<SyncResult<void>> read_latest_revisions(const branch::RepositoryHandle& handle, SyncFacts& facts) {
  const BranchId& branch = facts.record_branch;
  // A head that cannot be loaded leaves local_latest zero, which choose_latest reads as having no
  // local side.
  if (auto head = co_await find::load_branch_head(handle, branch); head) facts.local_latest = *head;
  if (!is_zero(branch)) {
    auto status = co_await branch::load_branch_record(handle, branch::kBranchHeadStatusRecord, branch);
    // A readable record decides by being non-zero. A missing one means synchronised, while another
    // read failure is taken as unsynchronised, the cautious answer: it keeps the server's latest
    // from being picked without comparing histories.
    facts.unsynchronised = status ? !is_zero(*status) : !status.error().is<error_set::BranchNotFound>();
  }
  auto connection = co_await handle.acquire_remote();
  if (!connection) {
    // A repository without a remote is an ordinary local case: it returns with the remote flags
    // false and is not logged as a failure.
    if (connection.error().is<error_set::NoRemote>()) co_return SyncResult<void>{};
    // The server is left out and the sync goes on from the local latest;
    // event 178 then reports a remote that did not answer.
    log_info("Remote connection failed: " + connection.error().display());
    facts.remote_contacted = true;
    if (is_sign_in_refusal(connection.error()))
      co_return std::unexpected(SyncError(std::move(connection).error()).context("Remote connection failed"));
    co_return SyncResult<void>{};
  }
  facts.remote_contacted = true;
  facts.connected = true;
  auto remote = co_await find::query_remote_branch(**connection, handle.id, branch);
  if (remote) {
    facts.remote_latest = *remote;
    facts.remote_branch_known = true;
  } else if (find::is_not_on_remote(remote.error())) {
    // The server answered that it lacks the branch. That is knowledge and not trouble, so the flag
    // is set while remote_latest stays zero.
    facts.remote_branch_known = true;
  } else {
    log_info("Remote branch query failed: " + remote.error().display());
    if (is_sign_in_refusal(remote.error()))
      co_return std::unexpected(SyncError(std::move(remote).error()).context("Remote branch query failed"));
  }
  log_info("Remote latest revision is " + hex(facts.remote_latest));
  co_return SyncResult<void>{};
}

// An empty kind leaves facts.kind as it is, and an empty message logs nothing.
void pick(SyncFacts& facts, const Hash32& target, std::optional<TargetKind> kind, std::string_view message) {
  if (!message.empty()) log_info(message);
  facts.target = target;
  if (kind) facts.kind = *kind;
}

// The target when no revision is given.
asio::awaitable<SyncResult<void>> choose_latest(const branch::RepositoryHandle& handle, bool force, SyncFacts& facts) {
  log_info("Local latest revision is " + hex(facts.local_latest));
  const bool has_remote = !is_zero(facts.remote_latest);
  const bool has_local = !is_zero(facts.local_latest);
  // With nothing unsynchronised locally the server's latest can be taken as it is, which saves the
  // history walk below.
  if (!facts.unsynchronised && has_remote) {
    pick(facts, facts.remote_latest, TargetKind::Remote,
         "Local latest is synchronized with remote, pick remote latest as target");
    co_return SyncResult<void>{};
  }
  // With neither side known there is nothing to sync to. Past the next two checks both hashes are
  // non-zero, as the branch point search needs two lines.
  if (!has_remote && !has_local) co_return std::unexpected(SyncError::make(error_set::NoRemote{}));
  if (!has_remote) {
    pick(facts, facts.local_latest, TargetKind::Local, {});
    co_return SyncResult<void>{};
  }
  if (!has_local) {
    pick(facts, facts.remote_latest, TargetKind::Remote, {});
    co_return SyncResult<void>{};
  }
  // The argument order fixes the sides of the result: the remote line is left and the local line
  // is right. Swapping them would invert the two flags below.
  auto point = co_await history::find_history_branch_point(handle, facts.remote_latest, facts.local_latest);
  if (!point)
    co_return std::unexpected(
        SyncError(std::move(point).error()).context("Unable to resolve history between local and remote branch"));
  // If both lines share revision 5 and only the local one has a 6, right_beyond holds it and
  // left_beyond is empty: local is ahead. If each side has its own 6, both are non-empty and the
  // lines have diverged.
  const bool local_beyond = !point->right_beyond.empty();
  const bool remote_beyond = !point->left_beyond.empty();
  if (local_beyond && !remote_beyond) {
    // The local line contains the remote one, so there is nothing to merge; clearing the flag also
    // keeps sync_to_revision from starting a merge.
    facts.unsynchronised = false;
    if (force)
      pick(facts, facts.remote_latest, TargetKind::Remote,
           "Local branch ahead of remote and convergent, but pick remote latest as force flag is set");
    else
      pick(facts, facts.local_latest, TargetKind::Local,
           "Local branch ahead of remote and convergent, pick local latest as target");
  } else if (local_beyond) {
    // Force takes the server's line and also rules out the merge later. Without it, a working copy
    // behind its own local latest is first brought there. Only when it already stands on the local
    // latest is the remote picked, and with unsynchronised still set that can lead to the merge.
    if (force)
      pick(facts, facts.remote_latest, TargetKind::Remote,
           "Local and remote branch has diverged, pick remote latest as force flag is set");
    else if (facts.current != facts.local_latest)
      pick(facts, facts.local_latest, TargetKind::Local,
           "Local and remote branch has diverged, pick local latest as target as it is ahead of current revision");
    else
      pick(facts, facts.remote_latest, TargetKind::Remote,
           "Local and remote branch has diverged, pick remote latest as target as current revision is local latest");
  } else if (!remote_beyond) {
    // Neither side goes beyond the other, so both latest revisions are the same. The kind keeps
    // its default of Local.
    pick(facts, facts.local_latest, std::nullopt, "Current revision is at local latest, nothing to sync");
  } else {
    pick(facts, facts.remote_latest, TargetKind::Remote,
         "Remote branch is ahead of local and convergent, pick remote latest as target");
  }
  co_return SyncResult<void>{};
}

// An explicit revision that is the named branch's server latest
// counts as taken from the server. Only a branch the specifier named
// qualifies: the anchor's branch carries no latest to compare with, so an
// older revision on it would pass for the server's and pull the branch's
// latest back. Nor does a branch holding commits the server has not got:
// taken as the server's, the revision would replace the branch latest and
// drop those commits from the branch. Nor, without a server latest, is
// there a server line to take it from: a newer revision left here by a
// branch reset would pass for the server's and undo the reset.
asio::awaitable<void> mark_given_remote(const branch::RepositoryHandle& handle, const SyncServices& services,
                                        const CallSwitches& switches, std::uint64_t target_number, SyncFacts& facts) {
  const ResolvedRevision& resolved = facts.resolved;
  // The conditions in the comment above, tested before any store or server access. Leaving here
  // keeps the kind at Local, and the sync still goes ahead.
  if (!facts.given || is_zero(resolved.revision) || !resolved.branch || !resolved.branch->named ||
      is_zero(resolved.branch->id) || facts.resolved_branch != resolved.branch->id || switches.local_only ||
      facts.unsynchronised || is_zero(facts.remote_latest))
    co_return;
  // Only a revision numbered above the branch's known value goes on. If that value is number 40,
  // targets 40 and below stay Local and 41 is examined further.
  if (!is_zero(resolved.branch->value)) {
    auto latest = co_await find::open_line_state(handle, resolved.branch->value);
    if (!latest || target_number <= (*latest)->header().revision_number) co_return;
  }
  // The server's latest needs no lookup by number.
  if (facts.target == facts.remote_latest) {
    facts.kind = TargetKind::Remote;
    co_return;
  }
  if (!services.find_remote_revision_by_number) co_return;
  auto found = co_await services.find_remote_revision_by_number(handle, resolved.branch->id, target_number);
  // The number alone does not prove a match, since diverged lines can both have a revision 41; the
  // ids must agree as well. A failed or empty lookup leaves the kind at Local.
  if (found && *found && **found == facts.target) facts.kind = TargetKind::Remote;
}

void send_target_event(const repository::Repository& repository, const SyncServices& services, const SyncFacts& facts,
                       std::uint64_t current_number, std::uint64_t target_number, const std::string& branch_name,
                       bool name_read) {
  SyncTargetEvent event;
  // The server's name is given only after a successful connection; otherwise the text is empty,
  // even if contact was tried.
  event.remote = storage::EventText::copy(facts.connected ? services.remote_display : std::string());
  event.repository = repository.ids.repository;
  event.branch = facts.sync_branch;
  event.branch_name = storage::EventText::copy(branch_name);
  event.current = facts.current;
  event.current_number = current_number;
  event.target = facts.target;
  event.target_number = target_number;
  // The flag tells whether the target is a latest of the branch: the local
  // one or the server's; a branch whose name cannot be read is not vouched for.
  event.target_is_remote_latest = name_read && !is_zero(facts.target) &&
                                  (facts.target == facts.local_latest || facts.target == facts.remote_latest);
  event.target_not_from_remote = facts.kind != TargetKind::Remote;
  event.remote_contacted = facts.remote_contacted;
  event.remote_branch_known = facts.remote_branch_known;
  storage::emit_engine_event(storage::EngineEvent{kSyncTargetEvent, std::any(std::move(event))});
}

// Whether the current revision lies on the target's line
// (as a revision of it, or merged into one of them). A revision is named by
// the id it was read from: the reference hash of a state numbered 0 is its
// parent, which would pass that state off as the current revision.
asio::awaitable<bool> current_on_target_line(const branch::RepositoryHandle& handle, const SyncFacts& facts,
                                             std::uint64_t current_number) {
  find::HistorySearch search;
  search.branch = facts.sync_branch;
  search.start = facts.target;
  // The current id and number are captured by value, because the closure is moved into the search
  // and runs from there.
  search.decide = [current = facts.current, current_number](const state::State& candidate,
                                                            std::span<const std::uint8_t>) {
    const state::StateHeader header = candidate.header();
    // Compared before the number test below, so that a match is not lost to the abort.
    // second_state covers a current revision that was merged into the line.
    if (state_data::current_state_id(candidate) == current || header.second_state == current)
      return find::HistoryVerdict::Match;
    // Below the current number the search cannot meet the current revision any more. With current
    // at 10, candidates 14 and 12 continue and a 9 stops it.
    if (header.revision_number < current_number) return find::HistoryVerdict::Abort;
    return find::HistoryVerdict::Continue;
  };
  auto found = co_await find::search_branch_history(handle, std::move(search));
  // A search that ends without a value gives false, which lets the caller go on to a merge.
  co_return found.has_value();
}

// A diverged sync: the merge writes the working copy and its records.
asio::awaitable<SyncResult<void>> merge_diverged(const repository::Repository& repository, const SyncServices& services,
                                                 const state::SharedState& current, const SyncFacts& facts) {
  log_warn("Remote and local branch have diverged, performing merge");
  merge::SyncMergeRequest request{current, facts.current, facts.target, facts.record_branch};
  if (!services.merge) co_return std::unexpected(SyncError::internal("no merge is wired for synchronisations"));
  auto merged = co_await services.merge(repository, request);
  if (!merged)
    co_return std::unexpected(SyncError(std::move(merged).error())
                                  .context("Synchronizing with local changes failed to merge with remote revision"));
  const Hash32 result = *merged;
  // The merge returns only an id, so the resulting state is opened for the number and flags the
  // event carries.
  auto state = co_await state::open_state_header(*repository.access, result);
  if (!state)
    co_return std::unexpected(SyncError(std::move(state).error()).context("Failed to deserialize state " + hex(result)));
  const state::StateHeader header = (*state)->header();
  WorkingCopyMovedEvent event;
  event.branch = facts.record_branch;
  event.state = result;
  event.number = header.revision_number;
  // The two flags are independent: header flags 0x06 give 0x04 under the first mask and 0x02 under
  // the second, so both are reported as true.
  event.merge_in_progress = (header.flags & kMergeInProgressBits) != 0;
  event.unresolved_conflicts = (header.flags & kUnresolvedConflictsBit) != 0;
  storage::emit_engine_event(storage::EngineEvent{kWorkingCopyMovedEvent, std::any(std::move(event))});
  co_return SyncResult<void>{};
}

}  // namespace
}  // namespace sync_steps

using namespace sync_steps;

// The request is taken by value because it is moved into the realization near the end. The
// repository and services are borrowed and must live until the awaited call finishes.
asio::awaitable<SyncResult<void>> sync_to_revision(SyncRequest request, const repository::Repository& repository,
                                                   const SyncServices& services) {
  const CallSwitches switches = CallSwitches::current();
  // Done before the anchor is read, so a request that cannot be met, or a view that cannot be
  // parsed, fails without further work.
  auto view_text = co_await check_request(request, repository);
  if (!view_text) co_return std::unexpected(std::move(view_text).error());

  SyncFacts facts;
  auto anchor = co_await repository::load_recorded_current_anchor(repository);
  if (!anchor)
    co_return std::unexpected(SyncError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));
  facts.current = anchor->revision;
  facts.current_branch = anchor->branch;
  facts.sync_branch = anchor->branch;
  // An anchor without a branch falls back to the repository's default branch; the metadata service
  // is needed only in this case.
  if (is_zero(facts.sync_branch)) {
    if (!services.repository_metadata)
      co_return std::unexpected(
          SyncError::make(error_set::NotSupported{"repository metadata"}).context("Failed to load repository metadata"));
    auto metadata = co_await services.repository_metadata(repository);
    if (!metadata) co_return std::unexpected(std::move(metadata).error().context("Failed to load repository metadata"));
    facts.sync_branch = metadata->default_branch;
    log_info("Currently not on a branch, default to " + metadata->default_branch_name + " " + hex(facts.sync_branch));
  }
  log_info("Current revision is " + hex(facts.current) + " on branch " + hex(facts.sync_branch));

  // Force and reset both accept the loss of staged changes, so the check is skipped for them.
  if (!switches.force && !request.reset) {
    auto staged = co_await refuse_over_staged_changes(repository);
    if (!staged) co_return staged;
  }

  const branch::RepositoryHandle handle = branch_handle_of(repository, services.connect);
  if (request.revision) {
    auto resolved = co_await resolve_given_revision(request, switches, repository, handle, services, facts);
    if (!resolved) co_return resolved;
  }
  facts.record_branch = is_zero(facts.resolved_branch) ? facts.sync_branch : facts.resolved_branch;

  auto latest = co_await read_latest_revisions(handle, facts);
  if (!latest) co_return latest;
  // A given revision is the target as it stands and its kind remains Local for now. The latest
  // revisions were read anyway, as the event and mark_given_remote use them.
  if (facts.given) {
    facts.target = facts.resolved.revision;
  } else {
    auto chosen = co_await choose_latest(handle, switches.force, facts);
    if (!chosen) co_return chosen;
  }

  auto current = co_await state::open_state_header(*repository.access, facts.current);
  if (!current)
    co_return std::unexpected(SyncError(std::move(current).error()).context("Failed to deserialize state " + hex(facts.current)));
  const std::uint64_t current_number = (*current)->header().revision_number;

  LayerMatch layers;
  if (services.layer_revisions) {
    auto matched = co_await services.layer_revisions(repository, handle, **current, facts.record_branch, facts.target,
                                                     request.view.has_value() || request.reset);
    if (!matched) co_return std::unexpected(std::move(matched).error());
    layers = std::move(*matched);
    // Layer matching may replace the target. It therefore runs before the target state is opened,
    // so that the number, the event and the realization all describe the final one.
    if (layers.target && *layers.target != facts.target) {
      log_info("Sync revision target is " + hex(*layers.target) + " after layer matching");
      facts.target = *layers.target;
    }
  }
  // Read once the layers agree: a sync they stop has no use for it.
  std::string branch_name;
  // Starts true, so a branch without a name lookup does not suppress the event's latest flag. Only
  // a name failure inside readable metadata clears it.
  bool name_read = true;
  if (!is_zero(facts.sync_branch) && services.branch_metadata) {
    auto metadata = co_await services.branch_metadata(handle, facts.sync_branch);
    if (metadata && metadata->name_failure) {
      log_info("Failed to load branch name from metadata: " + metadata->name_failure->display());
      name_read = false;
    } else if (metadata) {
      branch_name = metadata->name;
    } else {
      log_info("Failed to load branch metadata: " + metadata.error().display());
      // The event still names the branch, by its id.
      branch_name = hex(facts.sync_branch);
    }
  }
  auto target = co_await find::open_line_state(handle, facts.target);
  if (!target)
    co_return std::unexpected(SyncError(std::move(target).error()).context("Failed to deserialize state " + hex(facts.target)));
  const std::uint64_t target_number = (*target)->header().revision_number;

  // Has to follow the last change of the target and precede the event, which reports the kind.
  co_await mark_given_remote(handle, services, switches, target_number, facts);
  log_info("Target revision is " + std::to_string(target_number) + " -> " + hex(facts.target) + " (from " +
           std::string(describe_target_side(facts.kind)) + ")");
  send_target_event(repository, services, facts, current_number, target_number, branch_name, name_read);

  // The target can equal the current revision and still belong to another branch; the sync must
  // then go on so that the branch is recorded.
  const bool branch_changes = !is_zero(facts.resolved_branch) && facts.resolved_branch != facts.sync_branch;
  const bool changes = facts.target != facts.current || switches.force || request.reset || branch_changes ||
                       request.view.has_value();
  if (!changes) {
    // Nothing moves in the working copy, but a given revision that counts as the server's still
    // becomes the branch latest. A dry run must not write that record.
    if (facts.given && facts.kind == TargetKind::Remote && !switches.dry_run)
      co_return co_await store_revision_as_branch_latest(handle, facts.record_branch, facts.target);
    co_return SyncResult<void>{};
  }

  // The layers are checked before a merge too: a merge moves the working
  // copy as well, and would leave a layer's staged work behind.
  if (!layers.layers.empty()) {
    if (repository.provider().holds_whole_revisions())
      co_return std::unexpected(sync_refusal(unable_on_whole_revision_provider("sync layers")));
    if (!switches.force && !request.reset) {
      auto clean = co_await refuse_over_layer_staged_changes(repository, layers.layers);
      if (!clean) co_return clean;
    }
  }

  // A merge needs a current revision, a Remote target chosen by the sync itself, local commits the
  // server lacks, and no force. The history search stands last because it is the costly test and
  // runs only when the others hold. If the current revision is already on the target's line, the
  // ordinary path is enough.
  if (!is_zero(facts.current) && !switches.force && !facts.given && facts.kind == TargetKind::Remote &&
      facts.unsynchronised && !co_await current_on_target_line(handle, facts, current_number)) {
    // The merge request has no place for a view, so the sync is refused here instead of dropping
    // the view silently.
    if (request.view) co_return std::unexpected(sync_refusal("Unable to change the view of a sync that merges a diverged branch"));
    co_return co_await merge_diverged(repository, services, *current, facts);
  }

  if (tree_prefetch_wanted(repository)) co_await prefetch_target_state(**target, *repository.access);

  SyncRealization run;
  // The realization keeps plain pointers to the repository, the handle and the services. They stay
  // valid because it is awaited within this function.
  run.repository = &repository;
  run.branch_handle = &handle;
  run.services = &services;
  run.request = std::move(request);
  // The outer result was checked at the top; this tests the optional inside it, which is empty
  // when no view was given.
  if (*view_text) {
    run.view_text = std::move((*view_text)->text);
    run.view_filter = std::move((*view_text)->filter);
  }
  run.current = std::move(*current);
  run.current_revision = facts.current;
  // Moves the target state away, so code below has to use target_number, which was read earlier,
  // and not the state itself.
  run.target = std::move(*target);
  run.target_revision = facts.target;
  run.record_branch = facts.record_branch;
  run.sync_branch = facts.sync_branch;
  // Set only for a given revision, so the realization can tell "not given" from a given revision
  // that records no branch.
  if (facts.given) run.resolved_branch = facts.resolved_branch;
  run.force = switches.force;
  run.kind = facts.kind;
  run.layers = std::move(layers.layers);
  auto realized = co_await realize_sync_changes(run);
  // A failed realization returns before the moved event, so a receiver is not told of a move that
  // did not complete.
  if (!realized) co_return realized;
  WorkingCopyMovedEvent moved;
  moved.branch = facts.record_branch;
  moved.state = facts.target;
  moved.number = target_number;
  storage::emit_engine_event(storage::EngineEvent{kWorkingCopyMovedEvent, std::any(std::move(moved))});
  co_return SyncResult<void>{};
}

}  // namespace vossel::sync
