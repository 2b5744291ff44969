#include "tw2/vossel_service/working_copy_sync.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "tw2/vossel_service/changes_load.hpp"

namespace tw2::vossel_service {

std::string_view working_copy_sync_type_text(WorkingCopySyncOutcome::Type type) {
  switch (type) {
    case WorkingCopySyncOutcome::Type::AlreadyCurrent:
      return "alreadyCurrent";
    case WorkingCopySyncOutcome::Type::Conflicts:
      return "conflicts";
    case WorkingCopySyncOutcome::Type::Synced:
      return "synced";
    case WorkingCopySyncOutcome::Type::SyncedWithConflicts:
      return "syncedWithConflicts";
  }
  return "synced";
}

std::string working_copy_sync_outcome_json(const WorkingCopySyncOutcome& outcome) {
  nlohmann::json out = {{"type", working_copy_sync_type_text(outcome.type)}};
  if (outcome.type == WorkingCopySyncOutcome::Type::Conflicts) out["paths"] = outcome.paths;
  return out.dump();
}

UnstageStep default_unstage_step() {
  return [](const vossel::ChangeOpContext& context) { return vossel::backend_unstage_all(context); };
}

std::vector<std::string> paths_changed_on_both_sides(const std::vector<VosselStatusEntry>& entries,
                                                     const std::vector<vossel::ChangedPath>& diff) {
  std::unordered_set<std::string_view> on_server;
  for (const vossel::ChangedPath& c : diff) on_server.insert(c.path);
  std::vector<std::string> both;
  for (const VosselStatusEntry& e : entries)
    if (on_server.contains(e.path)) both.push_back(e.path);
  return both;
}

asio::awaitable<std::expected<WorkingCopySyncOutcome, vcs::VcsError>> service_sync_state_action(
    VosselService& service, WorkingCopySyncSteps steps, vossel::LogScope scope, bool skip_server_check) {
  using Type = WorkingCopySyncOutcome::Type;
  VosselProvider& provider = *steps.sync.provider;
  auto status = co_await provider.provider_status(true, scope);
  if (!status) co_return std::unexpected(status.error());
  if (!status->has_local_head_elsewhere && status->divergence == VosselDivergence::InSync)
    co_return WorkingCopySyncOutcome{Type::AlreadyCurrent, {}};
  if (status_has_conflicts(*status)) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));

  if (!skip_server_check) {
    auto listing = co_await provider.provider_branch_list_remote();
    if (!listing) co_return std::unexpected(listing.error());
    std::string server_head = status->revision_local;
    auto match = std::find_if(listing->begin(), listing->end(),
                              [&](const vossel::BranchEntry& b) { return b.id == status->branch_id; });
    if (match != listing->end() && !match->latest.empty()) server_head = match->latest;
    std::string from = status->revision;
    auto diff = co_await provider.provider_diff(std::move(from), std::move(server_head));
    if (!diff) co_return std::unexpected(diff.error());
    std::vector<std::string> both = paths_changed_on_both_sides(status->entries, *diff);
    if (!both.empty()) co_return WorkingCopySyncOutcome{Type::Conflicts, std::move(both)};
  }

  const vossel::ChangeOpContext context{service.root(), read_environment_identity(*service.environment()), scope};
  auto unstaged = steps.unstage_all(context);
  if (!unstaged) co_return std::unexpected(unstaged.error());

  auto pulled = co_await sync_with_sign_in_retry(service, steps.sync, scope);
  if (!pulled) co_return std::unexpected(pulled.error());
  // The pull records conflicts it left as the Sync active operation.
  const auto active = service.read_service_active_op();
  if (active && active->kind == ActiveOp::Kind::Sync) co_return WorkingCopySyncOutcome{Type::SyncedWithConflicts, {}};

  auto after = co_await provider.provider_status(true, scope);
  if (!after) co_return std::unexpected(after.error());
  const bool staged =
      std::any_of(after->entries.begin(), after->entries.end(), [](const VosselStatusEntry& e) { return e.staged; });
  if (after->merge_in_progress || !staged) co_return WorkingCopySyncOutcome{Type::Synced, {}};

  const vossel::ChangeOpContext again{service.root(), read_environment_identity(*service.environment()), scope};
  auto second = steps.unstage_all(again);
  if (!second) co_return std::unexpected(second.error());
  auto reloaded = co_await load_changes(service, provider, false, scope);
  if (!reloaded) co_return std::unexpected(reloaded.error());
  co_return WorkingCopySyncOutcome{Type::Synced, {}};
}

}  // namespace tw2::vossel_service
