/*
 * Lists branches from the engine, locally or from the server, and turns its events into plain
 * rows. A listing goes through one replaceable entry point, held under a mutex, with the engine's
 * own function as the default. Server listings first pass a gate that needs a network and, if the
 * remote is marked unreachable, a successful probe, which clears the mark. Local listings skip
 * that gate.
 */
#include "tw2/vossel/read_branches.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tw2/git/text.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_server_probe.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;

std::mutex& branch_list_entry_mutex() {
  static std::mutex mutex;
  return mutex;
}

BranchListEntry& installed_branch_list_entry() {
  static BranchListEntry entry;
  return entry;
}

std::expected<std::vector<BranchEntry>, vcs::VcsError> run_branch_listing(std::string_view name,
                                                                         const LogScope& log_scope,
                                                                         client::VosselGlobals globals,
                                                                         bool archived = false) {
  VosselBranchListArgs args;
  args.archived = archived ? 1 : 0;
  // The globals and arguments are captured by value, so the callable does not depend on this
  // function's locals, and each call gets its own copy.
  auto events = run_backend_engine_call(name, log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return call_branch_list(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  return branch_entries_from_events(*events);
}

// The environment probe, given up after `cap` when that is shorter than the
// gate's limit. An answer in time counts, whichever value it has; a failure
// does not.
ServerProbe environment_probe(std::chrono::milliseconds cap) {
  // The cap can only shorten the limit the gate passes in. The answer has two layers, and both
  // must hold a value for the server to count as reached.
  return [cap](const std::string& location, std::chrono::milliseconds limit) {
    auto answer = probe_server_environment_within(build_interface_remote_url(location), std::min(limit, cap));
    return answer.has_value() && answer->has_value();
  };
}

}  // namespace

// Events of another kind or with a null payload are skipped, so a stream without branch entries
// gives an empty list, not an error.
std::vector<BranchEntry> branch_entries_from_events(std::span<const VosselEvent> events) {
  std::vector<BranchEntry> out;
  for (const VosselEvent& event : events) {
    if (event.kind != kBranchEntryKind) continue;
    const auto* listed = event.payload_as<::vossel::client::BranchListEntry>();
    if (listed == nullptr) continue;
    BranchEntry entry;
    entry.id = hex_of_bytes(listed->id);
    // Names and creators come from metadata other clients or the server
    // wrote; one that is not UTF-8 must not cost the whole list.
    entry.name = git::utf8_lossy(listed->name);
    entry.latest = hex_of_bytes(listed->head);
    entry.detail = git::utf8_lossy(listed->creator);
    entry.timestamp = floor_seconds_from_millis(static_cast<std::int64_t>(listed->created));
    entry.flag = listed->is_current;
    // branch_info_of reads any nonzero kind as a remote branch.
    entry.kind = listed->remote ? 1 : 0;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> branch_name_from_info_events(std::span<const VosselEvent> events) {
  // Searches from the end, so the latest branch info event wins when there are several.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != client::branch::kBranchInfoEventKind) continue;
    // The name comes from branch metadata that another client or the server
    // may have written.
    if (const auto* info = it->payload_as<client::branch::VosselBranchInfoEvent>()) return git::utf8_lossy(info->name);
  }
  return std::nullopt;
}

void install_branch_list_entry(BranchListEntry entry) {
  std::lock_guard lock(branch_list_entry_mutex());
  installed_branch_list_entry() = std::move(entry);
}

client::VosselCall call_branch_list(client::VosselGlobals globals, VosselBranchListArgs args,
                                    client::VosselEventCallback callback) {
  BranchListEntry entry;
  {
    // The entry is copied under the lock and called after it is released, so a long listing does
    // not block an install, and replacing the entry does not disturb a call under way.
    std::lock_guard lock(branch_list_entry_mutex());
    entry = installed_branch_list_entry();
  }
  // An empty entry selects the engine's own listing, so installing an empty one restores the
  // default.
  if (entry) return entry(std::move(globals), args, std::move(callback));
  return client::branch::list(std::move(globals), args, std::move(callback));
}

std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list(const BackendReadContext& context,
                                                                         bool archived) {
  client::VosselGlobals globals = read_globals(context);
  // Marks the query as local; no reachability gate runs on this path, so a marked server does not
  // stop it.
  globals.local = 1;
  return run_branch_listing("branch-list", context.log_scope, std::move(globals), archived);
}

// None covers both a failed call and a call without an info event; the error itself is dropped.
// The token is new and stays here, so the caller has no means to cancel this query.
std::optional<std::string> backend_branch_info(const std::filesystem::path& repository_path,
                                               const std::string& identity, const std::string& branch) {
  const BackendReadContext context{repository_path, identity, LogScope{vcs::CancellationToken(), std::nullopt}};
  const client::VosselGlobals globals = read_globals(context);
  client::branch::VosselBranchInfoArgs args;
  args.branch = branch;
  auto events = run_backend_engine_call("branch-info", context.log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::branch::info(globals, args, std::move(callback));
                                        });
  if (!events) return std::nullopt;
  return branch_name_from_info_events(*events);
}

std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list_remote(
    const BackendReadContext& context) {
  return backend_branch_list_remote(context, kReachabilityProbeLimit);
}

std::expected<std::vector<BranchEntry>, vcs::VcsError> backend_branch_list_remote(const BackendReadContext& context,
                                                                                 std::chrono::milliseconds probe_limit) {
  // The gate runs before the engine call, so an unreachable server is reported without starting a
  // listing. A caller can shorten the probe but not stretch it past kReachabilityProbeLimit.
  if (auto gate = require_server_reachable_with(context.repository_path,
                                                environment_probe(std::min(probe_limit, kReachabilityProbeLimit)));
      !gate)
    return std::unexpected(std::move(gate).error());
  return run_branch_listing("branch-list-remote", context.log_scope,
                            globals_for_remote_query(context.repository_path, context.identity));
}

// Reads local branches only, so it can answer without a network.
std::expected<std::vector<BranchEntry>, vcs::VcsError> provider_list_branches(const VosselServiceHooks& service,
                                                                              const LogScope& log_scope) {
  return backend_branch_list(BackendReadContext{service.repository_root(), service.engine_identity(), log_scope});
}

// Success means that nothing known speaks against trying, not that the server has answered: a
// remote that is not marked passes without a probe. This keeps the usual path free of the probe's
// delay.
std::expected<void, vcs::VcsError> require_server_reachable_with(const std::filesystem::path& repository_path,
                                                                 const ServerProbe& probe) {
  if (auto online = check_network_available(); !online) return online;
  const std::optional<std::string> location = configured_remote_url(repository_path);
  // Without a usable remote there is nothing to probe, so the gate lets the call through.
  if (!location) return {};
  if (!is_remote_marked_unreachable(*location)) return {};
  // The mark stays in place after a failed probe, so the next call through the gate probes again.
  if (!probe(*location, kReachabilityProbeLimit)) return std::unexpected(server_unreachable_error(*location));
  // Clearing the mark spares later calls the probe and also lets call_must_run_local_only allow
  // online work for this remote again.
  mark_remote_reachable(*location);
  return {};
}

std::expected<void, vcs::VcsError> require_server_reachable(const std::filesystem::path& repository_path) {
  return require_server_reachable_with(repository_path, environment_probe(kReachabilityProbeLimit));
}

}  // namespace tw2::vossel
