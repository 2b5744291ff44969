#include "tw2/vossel/local_only.hpp"

#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {

namespace {

thread_local std::optional<bool> t_local_only_override;

}  // namespace

std::optional<bool> current_local_only_override() { return t_local_only_override; }

LocalOnlyOverrideScope::LocalOnlyOverrideScope(bool value) : previous_(t_local_only_override) {
  t_local_only_override = value;
}

LocalOnlyOverrideScope::~LocalOnlyOverrideScope() { t_local_only_override = previous_; }

bool should_retry_online(const std::filesystem::path& root, const vcs::VcsError& failure) {
  const auto* failed = failure.get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || failed->exit_code != kAddressNotFoundStatus) return false;
  LocalOnlyOverrideScope server_allowed(false);
  return !call_must_run_local_only(root);
}

PostCommitRefresh run_post_commit_refresh(VosselServiceHooks& service) {
  PostCommitRefresh refresh{service.load_changes(true), service.reload_service_history()};
  if (!refresh.history) {
    const auto* failed = refresh.history.error().get_if<vcs::vcs_errors::CommandFailed>();
    if (failed != nullptr && failed->exit_code == kNotFoundStatus) {
      refresh.history = run_with_server_allowed([&] { return service.reload_service_history(); });
    }
  }
  return refresh;
}

}  // namespace tw2::vossel
