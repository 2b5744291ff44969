/*
 * Runs the engine's sync and unstage calls and turns sync events into a small outcome. Both sync
 * entry points share one helper and differ in how they build the globals and whether they pass a
 * view. Engine results go through finish_working_copy_op before they are read, so a failure there
 * hides the outcome even if the sync itself succeeded.
 */
#include "tw2/vossel/change_sync.hpp"

#include "change_support.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

// Reads the events in order and lets later ones overwrite earlier ones. Other kinds, and events
// whose payload is not of the expected type, are passed over, so without a matching event the
// outcome keeps its defaults.
SyncOutcome sync_outcome_from_events(std::span<const client::VosselEvent> events) {
  SyncOutcome outcome;
  for (const auto& event : events) {
    if (event.kind == kSyncSummaryEventKind) {
      if (const auto* summary = event.payload_as<client::SyncTargetEvent>()) {
        outcome.first_number = summary->current_number;
        outcome.second_number = summary->target_number;
      }
    } else if (event.kind == kFilesUpdateEventKind) {
      if (const auto* update = event.payload_as<client::RealizeProgressEvent>()) {
        // Assigned, not added up: events of 5 files with 1 deletion and then 12 files with 3
        // deletions leave 15, not 21.
        outcome.update_counter = update->files_realized + update->deletions_realized;
      }
    }
  }
  return outcome;
}

namespace {

std::expected<SyncOutcome, vcs::VcsError> run_sync_call(const ChangeOpContext& context, client::VosselGlobals globals,
                                                        const SyncInput& input, const std::string& view,
                                                        std::string_view hint_action) {
  client::revision::VosselRevisionSyncArgs args;
  args.revision = input.revision;
  args.forward_changes = input.forward_changes ? 1 : 0;
  args.reset = input.reset ? 1 : 0;
  args.view = view;
  // Sync uses the carried form, so one that ran to its end is answered as done even if a cancel
  // arrived meanwhile. Unstaging below uses the ordinary change call.
  auto events = run_carried_engine_call("sync", context.log_scope, [&](client::VosselEventCallback callback) {
    return client::revision::sync(globals, args, std::move(callback));
  });
  auto finished = finish_working_copy_op(context.repository_path, std::move(events));
  // hint_action names what the user was doing, such as "pulling", for the hint about uncommitted
  // changes; the outcome is read only from a finished call.
  if (!finished) return std::unexpected(hint_uncommitted_changes(std::move(finished.error()), hint_action));
  return sync_outcome_from_events(*finished);
}

}  // namespace

std::expected<SyncOutcome, vcs::VcsError> backend_sync(const ChangeOpContext& context, const SyncInput& input) {
  client::VosselGlobals globals;
  // With a revision given, the calling thread's local-only decision applies and the server is not
  // checked. Without one, the server must be reachable, and that is tested before the engine call
  // so an offline pull fails early with that error.
  if (input.revision) {
    globals = change_globals(context.repository_path, context.identity);
  } else {
    auto reachable = require_server_reachable(context.repository_path);
    if (!reachable) return std::unexpected(std::move(reachable.error()));
    globals = globals_for_path(context.repository_path, context.identity);
  }
  return run_sync_call(context, std::move(globals), input, {}, "pulling");
}

std::expected<SyncOutcome, vcs::VcsError> backend_sync_with_view(const ChangeOpContext& context,
                                                                 const SyncInput& input, const std::string& view,
                                                                 std::string_view hint_action) {
  // Makes no reachability check, with or without a revision; the globals follow the local-only
  // decision alone.
  return run_sync_call(context, change_globals(context.repository_path, context.identity), input, view, hint_action);
}

// Commit uses this both to clear the way for its own list and to clear up before the previous
// selection is staged again.
std::expected<void, vcs::VcsError> backend_unstage_all(const ChangeOpContext& context) {
  const client::VosselGlobals globals = change_globals(context.repository_path, context.identity);
  auto events = run_change_engine_call("unstage-all", context.log_scope, [&](client::VosselEventCallback callback) {
    return change_engine::start_file_unstage(globals, change_engine::VosselFileUnstageArgs{{std::string()}},
                                             std::move(callback));
  });
  auto finished = finish_working_copy_op(context.repository_path, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

}  // namespace tw2::vossel

namespace tw2::vossel {

std::expected<BackendStatus, vcs::VcsError> backend_status_scanned(const ChangeOpContext& context) {
  return backend_status(context, true);
}

}  // namespace tw2::vossel
