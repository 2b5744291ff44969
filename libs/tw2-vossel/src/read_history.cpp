/*
 * Produces a revision history by merging a walk of the local repository with one made by the
 * server. The local walk comes first, since its newest entry names the branch whose known remote
 * head shows which local entries the server has. The server walk runs on its own thread under a
 * deadline, and its timeout or failure costs only its entries, while a cancel ends the whole call.
 * A branch missing locally is looked up in the server's listing and walked there by id. The offset
 * is taken off last, after the merge.
 */
#include "tw2/vossel/read_history.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_branch_archive.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_history_walks.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;
namespace lg = tw2::logging;

using HistoryResult = std::expected<std::vector<HistoryEntry>, vcs::VcsError>;

// Serves local and server walks alike: globals settle how the engine is called, while on_server is
// just the mark handed to the converter for the resulting entries.
HistoryResult run_history_walk(std::string_view name, const LogScope& log_scope, client::VosselGlobals globals,
                               const HistoryQuery& query, bool on_server) {
  client::revision::VosselRevisionHistoryArgs args = history_query_args(query);
  auto events = run_backend_engine_call(name, log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::revision::history(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  return history_entries_from_events(*events, on_server);
}

// The server walk on a thread of its own, given up at the deadline: its
// token is cancelled (the frame then stops waiting for the read-only call)
// and the thread joined, so nothing outlives the operation.
std::optional<HistoryResult> server_walk_within(const BackendReadContext& context, const HistoryQuery& query,
                                                const ServerHistoryWalk& walk, std::chrono::milliseconds deadline) {
  const vcs::CancellationToken walk_token = context.log_scope.cancel.child_token();
  BackendReadContext walk_context{context.repository_path, context.identity, LogScope{walk_token, std::nullopt}};
  std::promise<HistoryResult> promise;
  std::future<HistoryResult> answer = promise.get_future();
  // The thread uses this function's locals by reference, which holds only because it is joined
  // before either return.
  std::thread walker([&] { promise.set_value(walk ? walk(walk_context, query) : backend_history_remote(walk_context, query)); });
  const bool in_time = answer.wait_until(std::chrono::steady_clock::now() + deadline) == std::future_status::ready;
  if (!in_time) walk_token.cancel();
  walker.join();
  // An answer that lands between the deadline and the join is dropped. No value therefore means
  // that time ran out, while a failed walk is a value holding an error.
  if (!in_time) return std::nullopt;
  return answer.get();
}

}  // namespace

client::revision::VosselRevisionHistoryArgs history_query_args(const HistoryQuery& query) {
  client::revision::VosselRevisionHistoryArgs args;
  // The branch wins when the query has both; with neither, no starting point is set.
  if (query.branch) {
    args.branch = *query.branch;
  } else if (query.revision) {
    args.revision = *query.revision;
  }
  args.date = 0;
  args.length = query.length.value_or(0);
  args.only_branch = 0;
  return args;
}

// Uses the globals for remote queries and marks its entries as on the server. It sets no deadline
// itself; server_walk_within adds one.
HistoryResult backend_history_remote(const BackendReadContext& context, const HistoryQuery& query) {
  return run_history_walk("history-remote", context.log_scope,
                          globals_for_remote_query(context.repository_path, context.identity), query, true);
}

namespace {

HistoryResult merged_history(const HistoryRequest& request) {
  const BackendReadContext& context = request.context;
  // The request's own check, where given, replaces the default one, and the answer governs both
  // server walks below.
  const bool offline = request.works_offline ? request.works_offline(context.repository_path)
                                             : call_must_run_local_only(context.repository_path);
  auto local = run_history_walk("history", context.log_scope, read_globals(context), request.query, false);
  if (!local) {
    // A branch this copy has never fetched may be the server's alone (a
    // viewed branch can be one). The engine knows such a branch by its id
    // only, so the server's listing names it and the server walks it; a
    // server that cannot do either leaves the local walk's failure.
    const auto* failed = local.error().get_if<vcs::vcs_errors::CommandFailed>();
    // The server is asked only if a branch was named, the call isn't offline and the engine
    // reported exactly that the branch was not found. Any other local failure is returned at once.
    if (!request.query.branch || offline || failed == nullptr || failed->exit_code != kBranchNotFoundStatus)
      return std::unexpected(std::move(local).error());
    // Listing and walk both run inside server_walk_within, so they share one deadline. Holding
    // request by reference is fine because that call joins its thread before it returns.
    const ServerHistoryWalk by_id = [&request](const BackendReadContext& walk_context,
                                               const HistoryQuery& query) -> HistoryResult {
      auto listed = backend_branch_list_remote(walk_context);
      if (!listed) return std::unexpected(std::move(listed).error());
      auto named = std::find_if(listed->begin(), listed->end(),
                                [&](const BranchEntry& row) { return row.name == *query.branch; });
      if (named == listed->end())
        return std::unexpected(vcs::VcsError::internal("branch `" + *query.branch + "` not found"));
      HistoryQuery on_server = query;
      on_server.branch = named->id;
      return request.server_walk ? request.server_walk(walk_context, on_server)
                                 : backend_history_remote(walk_context, on_server);
    };
    auto walked = server_walk_within(context, request.query, by_id, request.remote_deadline);
    // A cancelled walk is the call's answer, not a branch the server lacks.
    if (walked && !*walked && walked->error().is<vcs::vcs_errors::Cancelled>())
      return std::unexpected(std::move(*walked).error());
    if (!walked || !*walked) return std::unexpected(std::move(local).error());
    // Merged with an empty local side, so that the request's limit is handled by the same code as
    // on the normal path.
    std::vector<HistoryEntry> merged = merge_revision_walks<HistoryEntry>({}, std::move(**walked), request.limit);
    for (HistoryEntry& entry : merged)
      if (entry.merge_parent) default_merge_message(entry);
    return merged;
  }

  std::set<std::string> on_server;
  if (!local->empty() && !request.remote_heads.empty()) {
    // The remote heads are keyed by branch, and the first local entry supplies the key. An unknown
    // branch or an empty head leaves on_server without entries from this step.
    auto known = request.remote_heads.find(local->front().branch);
    if (known != request.remote_heads.end() && !known->second.empty()) {
      // This walk is local too: it finds what is reachable from the server's last known head, so
      // entries can be marked even when offline. If that head can't be resolved here, the marks
      // are simply fewer.
      auto ancestors = backend_ancestors_from(context, known->second, request.limit);
      if (ancestors) {
        for (const HistoryEntry& entry : *ancestors) on_server.insert(entry.identifier);
      } else if (ancestors.error().is<vcs::vcs_errors::Cancelled>()) {
        // The caller stopped the call; it is not a head missing here.
        return std::unexpected(std::move(ancestors).error());
      } else {
        lg::log(lg::Level::Debug, "app", kKnownRemoteHeadUnresolvable, {{"error", ancestors.error().display()}});
      }
    }
  }

  std::vector<HistoryEntry> server;
  if (!offline) {
    auto walked = server_walk_within(context, request.query, request.server_walk, request.remote_deadline);
    if (!walked) {
      lg::log(lg::Level::Warn, "app", kHistoryRemoteTimedOut);
    } else if (!*walked) {
      if (walked->error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(*walked).error());
      lg::log(lg::Level::Warn, "app", kHistoryRemoteFailed, {{"error", walked->error().display()}});
    } else {
      server = std::move(**walked);
    }
  }
  // A revision merged into one the server has must be there as well, even if the server's walk
  // didn't list it.
  for (const HistoryEntry& entry : server)
    if (entry.merge_parent) on_server.insert(*entry.merge_parent);
  // Has to come before the merge, which moves the local entries away.
  mark_entries_in_set(*local, on_server);

  std::vector<HistoryEntry> merged = merge_revision_walks(std::move(*local), std::move(server), request.limit);
  for (HistoryEntry& entry : merged)
    if (entry.merge_parent) default_merge_message(entry);
  return merged;
}

}  // namespace

HistoryResult backend_history(const HistoryRequest& request) {
  auto merged = merged_history(request);
  // The limit is applied before the offset, so it has to cover the skipped entries too: 50 merged
  // entries with an offset of 20 leave 30. The min keeps an offset past the end from erasing
  // beyond it and yields an empty history.
  if (merged) merged->erase(merged->begin(), merged->begin() + std::min<std::size_t>(request.offset, merged->size()));
  return merged;
}

}  // namespace tw2::vossel
