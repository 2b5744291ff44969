#include "tw2/vossel_service/sync_action.hpp"

#include <algorithm>

#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

bool status_has_conflicts(const VosselStatus& status) {
  return status.merge_in_progress ||
         std::any_of(status.entries.begin(), status.entries.end(),
                     [](const VosselStatusEntry& e) { return e.status == VosselFileStatus::Conflicted; });
}

PullStep default_pull_step() {
  return [](const vossel::ChangeOpContext& context) { return vossel::backend_sync(context, vossel::SyncInput{}); };
}

void offer_updating_workspace(const vossel::LogScope& scope) {
  if (!scope.progress) return;
  scope.progress->try_send(vcs::progress_updates::Cancelable{false});
  scope.progress->try_send(vcs::progress_updates::Message{std::string(kUpdatingWorkspace)});
}

asio::awaitable<std::expected<SyncResult, vcs::VcsError>> service_sync_action(VosselService& service,
                                                                              const SyncSteps& steps,
                                                                              vossel::LogScope scope) {
  VosselProvider& provider = *steps.provider;
  const std::string identity = read_environment_identity(*service.environment());
  auto status = co_await provider.provider_status(true, scope);
  if (!status) co_return std::unexpected(status.error());
  if (status_has_conflicts(*status)) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));

  std::expected<SyncResult, vcs::VcsError> pulled;
  {
    auto guard = service.guard_provider().guard();
    pulled = steps.pull(vossel::ChangeOpContext{service.root(), identity, scope});
  }
  if (!pulled) co_return std::unexpected(pulled.error());

  offer_updating_workspace(scope);
  // The back end's third number counts realized paths, not conflicts; the
  // working copy's status after the pull says whether it left any.
  auto after = co_await provider.provider_status(false, scope);
  const bool left_conflicts = after ? status_has_conflicts(*after) : pulled->update_counter != 0;
  if (left_conflicts) {
    service.set_active_op(ActiveOp{ActiveOp::Kind::Sync, {}, {}});
  } else {
    service.clear_active_op();
  }

  auto refreshed = co_await refresh_remote_heads(service, steps.provider, steps.retry);
  if (!refreshed)
    logging::log(logging::Level::Warn, "app", "vossel: refresh_remote_heads after pull failed",
                 {{"error", refreshed.error().display()}});

  auto tree = co_await load_tree(service, provider);
  auto changes = co_await load_changes(service, provider, true, scope);
  if (!tree) co_return std::unexpected(tree.error());
  if (!changes) co_return std::unexpected(changes.error());
  auto history = co_await load_history(service, provider);
  if (!history) co_return std::unexpected(history.error());
  co_return std::move(*pulled);
}

asio::awaitable<std::expected<SyncResult, vcs::VcsError>> sync_with_sign_in_retry(VosselService& service,
                                                                                  SyncSteps steps,
                                                                                  vossel::LogScope scope) {
  std::function<asio::awaitable<std::expected<SyncResult, vcs::VcsError>>()> operation = [&service, &steps, &scope]() {
    return service_sync_action(service, steps, scope);
  };
  RetryEnvironment environment = steps.retry;
  auto result = co_await retry_after_auth_refresh<SyncResult>(service, RetryInstance::Sync, std::move(operation),
                                                              std::move(environment));
  co_return result;
}

}  // namespace tw2::vossel_service
