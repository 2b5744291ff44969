#pragma once
// The local-only scope of a commit and its online retry. Inside the scope
// every `globals` record of the calling thread is built local-only; an
// operation that then fails with engine status 80 ("Address not found":
// content missing from the local store) runs once more with the server
// allowed when the repository's server is usable.
//
// The override is per thread: the back end is blocking, so an operation and
// every `globals` record it builds stay on the thread that runs it. Work
// started on other threads does not see it.

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

inline constexpr std::int32_t kAddressNotFoundStatus = 80;
inline constexpr std::int32_t kNotFoundStatus = 79;

// The calling thread's override: none outside every scope.
std::optional<bool> current_local_only_override();

// Sets the override for its lifetime and restores the value found before on
// destruction (also when unwinding). Scopes nest; not movable.
class LocalOnlyOverrideScope {
 public:
  explicit LocalOnlyOverrideScope(bool value);
  ~LocalOnlyOverrideScope();
  LocalOnlyOverrideScope(const LocalOnlyOverrideScope&) = delete;
  LocalOnlyOverrideScope& operator=(const LocalOnlyOverrideScope&) = delete;

 private:
  std::optional<bool> previous_;
};

// Runs `op()` with the override true and yields its result unchanged.
template <class Op>
auto run_vossel_backend_op(Op&& op) {
  LocalOnlyOverrideScope scope(true);
  return std::forward<Op>(op)();
}

// Runs `op()` with the override false (the server allowed).
template <class Op>
auto run_with_server_allowed(Op&& op) {
  LocalOnlyOverrideScope scope(false);
  return std::forward<Op>(op)();
}

// True only for a `CommandFailed` with exit code 80 when, evaluated with the
// override false, the call would not have to run local-only (online, a
// remote other than "vossel://localhost", not marked unreachable).
bool should_retry_online(const std::filesystem::path& root, const vcs::VcsError& failure);

// The rerun rule of the stage operations: `op()` once; when it failed while
// the override is true and `should_retry_online` agrees, `op()` once more
// with the server allowed, whose result stands. `op` must rebuild its call
// from its own inputs each time.
template <class Op>
auto run_with_online_retry(const std::filesystem::path& root, Op&& op) {
  auto result = op();
  if (result || current_local_only_override() != true) return result;
  if (!should_retry_online(root, result.error())) return result;
  return run_with_server_allowed(op);
}

// The rerun rule of a history reload after a commit: `op()` once; when it
// failed with exit code 79 ("Not found": what only the server has), `op()`
// once more with the server allowed, whatever the network says.
template <class Op>
auto run_with_not_found_rerun(Op&& op) {
  auto result = op();
  if (result) return result;
  const auto* failed = result.error().template get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || failed->exit_code != kNotFoundStatus) return result;
  return run_with_server_allowed(op);
}

struct PostCommitRefresh {
  std::expected<void, vcs::VcsError> changes;
  std::expected<void, vcs::VcsError> history;
};

// `load_changes` (scan set) and the history reload; a history failure with
// exit code 79 is rerun once with the server allowed, whatever the network.
PostCommitRefresh run_post_commit_refresh(VosselServiceHooks& service);

}  // namespace tw2::vossel
