/*
 * Keeps a per-thread override that can force calls to stay local, and decides when a failed call
 * deserves an online rerun. Override scopes nest: each restores the value it found, so they must
 * end in reverse order on the thread that opened them.
 */
#include "tw2/vossel/local_only.hpp"

#include <utility>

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
  // Masks an outer override of true, so the answer rests on the network state, the configured
  // remote and the unreachable marks.
  LocalOnlyOverrideScope server_allowed(false);
  return !call_must_run_local_only(root);
}

PostCommitRefresh run_post_commit_refresh(VosselServiceHooks& service) {
  auto [changes, history] = service.load_changes_and_history(true);
  // The joined walk was the first try; only its rerun walks alone.
  bool first = true;
  auto walked = run_with_not_found_rerun([&]() -> std::expected<void, vcs::VcsError> {
    if (!std::exchange(first, false)) return service.reload_service_history();
    return std::move(history);
  });
  return PostCommitRefresh{std::move(changes), std::move(walked)};
}

}  // namespace tw2::vossel
