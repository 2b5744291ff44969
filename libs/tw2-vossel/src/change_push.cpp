#include "tw2/vossel/change_push.hpp"

#include <cstdio>

#include "change_support.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

PushOutcome push_outcome_from_events(std::span<const client::VosselEvent> events,
                                     const std::optional<std::array<std::uint8_t, 16>>& repository) {
  PushOutcome outcome;
  for (const auto& event : events) {
    if (event.kind != kBranchPushedEventKind) continue;
    const auto* pushed = event.payload_as<::vossel::client::PushedRevisionEvent>();
    if (pushed == nullptr) continue;
    if (repository && pushed->repository != *repository) continue;
    outcome.flag = outcome.flag || pushed->server_merged != 0;
    outcome.pushed.push_back(PushedRevision{pushed->revision_number, hex_of_bytes(pushed->revision)});
  }
  return outcome;
}

std::expected<PushOutcome, vcs::VcsError> push_and_refresh(VosselServiceHooks& service, const PushRequest& request) {
  const std::filesystem::path root = service.repository_root();
  if (!service.has_pull_state()) {
    if (auto loaded = service.load_changes(true); !loaded) return std::unexpected(std::move(loaded.error()));
    if (!service.has_pull_state()) return std::unexpected(vcs::VcsError::internal("pull_state not loaded after load_changes"));
  }

  PushOutcome outcome;
  std::expected<void, vcs::VcsError> flushed;
  {
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    const std::string identity = service.engine_identity();
    if (auto reachable = require_server_reachable(root); !reachable) {
      return std::unexpected(std::move(reachable.error()));
    }
    const client::VosselGlobals globals = globals_for_path(root, identity);
    client::branch::VosselBranchPushArgs args;
    args.branch = request.branch.value_or(std::string());
    args.fast_forward_merge = request.fast_forward_merge ? 1 : 0;
    auto events = run_carried_engine_call("push", request.log_scope, [&](client::VosselEventCallback callback) {
      return client::branch::push(globals, args, std::move(callback));
    });
    flushed = flush_repository_store(root);
    if (!events) return std::unexpected(classify_locked_working_file(std::move(events.error()), root));
    outcome = push_outcome_from_events(*events, read_repository_id(root));
  }
  // A store left undurable fails the push, but what it sent is on the server:
  // without the hooks and refreshes the project would keep the server's old
  // head and show the pushed revisions as not pushed.

  if (!outcome.pushed.empty()) {
    for (const auto& result : service.run_after_push_hooks(outcome.pushed)) {
      if (!result) {
        logging::log(logging::Level::Warn, "tw2_vossel_service::hooks", "vossel after_push hook failed",
                     {{"error", result.error()}});
      }
    }
  }
  vcs::try_send_progress(request.log_scope.progress, vcs::progress_updates::Cancelable{false});
  vcs::try_send_progress(request.log_scope.progress, vcs::progress_updates::Message{"Updating workspace…"});
  if (auto heads = service.refresh_remote_heads(); !heads) {
    logging::log(logging::Level::Warn, "app", "vossel: refresh_remote_heads after push failed",
                 {{"error", heads.error().display()}});
  }
  // With the store undurable every refresh runs and its failure is the one
  // answered; otherwise a failed reload ends the routine.
  if (auto changes = service.load_changes(true); !changes && flushed)
    return std::unexpected(std::move(changes.error()));
  if (auto history = service.reload_service_history(); !history && flushed)
    return std::unexpected(std::move(history.error()));
  // Past the push nothing cancels: a cancel the push carried through must
  // not keep the branch list from showing what it placed on the server.
  const LogScope refreshing{vcs::CancellationToken(), request.log_scope.progress};
  if (auto branches = load_branches(service, refreshing); !branches) {
    std::fprintf(stderr, "vossel: load_branches after push failed: %s\n", branches.error().display().c_str());
  }
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return outcome;
}

}  // namespace tw2::vossel
