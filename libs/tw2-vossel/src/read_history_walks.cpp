/*
 * Walks revision history with the local globals, either to turn "HEAD" into a revision identifier
 * or to list what is reachable from a given start. Both uses share one engine call and differ only
 * in their arguments; their entries are not marked as on the server.
 */
#include "tw2/vossel/read_history_walks.hpp"

#include <utility>

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;

std::expected<std::vector<HistoryEntry>, vcs::VcsError> run_local_history_walk(
    std::string_view name, const BackendReadContext& context, client::revision::VosselRevisionHistoryArgs args) {
  client::VosselGlobals globals = read_globals(context);
  auto events = run_backend_engine_call(name, context.log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::revision::history(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  return history_entries_from_events(*events, /*on_server=*/false);
}

}  // namespace

// Sets neither branch nor revision and asks for a single entry, which backend_local_head takes as
// the head.
client::revision::VosselRevisionHistoryArgs local_head_history_args() {
  client::revision::VosselRevisionHistoryArgs args;
  args.date = 0;
  args.length = 1;
  args.only_branch = 0;
  return args;
}

// An empty start leaves the revision unset, just as in the head query, and a missing limit is
// passed as length 0.
client::revision::VosselRevisionHistoryArgs ancestors_history_args(std::string_view start,
                                                                 std::optional<std::uint32_t> limit) {
  client::revision::VosselRevisionHistoryArgs args;
  if (!start.empty()) args.revision = std::string(start);
  args.date = 0;
  args.length = limit.value_or(0);
  args.only_branch = 0;
  return args;
}

// Only the exact text "HEAD" is resolved. Anything else comes back unchanged and unchecked,
// without an engine call, so a wrong revision shows up only in the call that uses it. A walk that
// succeeds with no entries is an error, as there is no head to give.
std::expected<std::string, vcs::VcsError> backend_local_head(const BackendReadContext& context,
                                                             std::string_view revision) {
  if (revision != "HEAD") return std::string(revision);
  auto entries = run_local_history_walk("local-head", context, local_head_history_args());
  if (!entries) return std::unexpected(std::move(entries).error());
  if (entries->empty()) return std::unexpected(vcs::VcsError::internal(std::string(kNoRevisionsToResolveHead)));
  return std::move(entries->front().identifier);
}

std::expected<std::vector<HistoryEntry>, vcs::VcsError> backend_ancestors_from(
    const BackendReadContext& context, std::string_view start, std::optional<std::uint32_t> limit) {
  return run_local_history_walk("ancestors-from", context, ancestors_history_args(start, limit));
}

}  // namespace tw2::vossel
