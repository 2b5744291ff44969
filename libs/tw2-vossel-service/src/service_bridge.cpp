/*
 * Gives blocking callers the service's coroutine loads and lookups, running each to its end on the
 * calling thread. The loads take the service and the provider fixed at construction and report
 * back success or an error. The after-commit work and the branch load instead receive the bridge
 * itself and work through its methods. Apart from the branch load, which is serialized and
 * rate-limited under a mutex, the methods take no lock here.
 */
#include "tw2/vossel_service/service_bridge.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel_service/after_commit.hpp"
#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

namespace {

// Each call gets a private io_context, so run() returns once the task and its work are done and
// the future is ready. An exception thrown in the task is rethrown by get().
template <class T>
T run_blocking(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

VosselServiceBridge::VosselServiceBridge(std::shared_ptr<VosselService> service, SharedVosselProvider provider,
                                         RetryEnvironment retry)
    : service_(std::move(service)), provider_(std::move(provider)), retry_(std::move(retry)) {}

std::expected<void, vcs::VcsError> VosselServiceBridge::load_changes(bool scan) {
  return run_blocking(tw2::vossel_service::load_changes(*service_, *provider_, scan, vossel::LogScope{}));
}

std::expected<void, vcs::VcsError> VosselServiceBridge::reload_tree() {
  return run_blocking(load_tree(*service_, *provider_));
}

// The changes are scanned even when the tree load failed, unlike in
// VosselService::reload_service_state, which stops there. If both fail, the tree's error is the
// one returned.
std::expected<void, vcs::VcsError> VosselServiceBridge::reload_service_state() {
  auto tree = reload_tree();
  auto changes = load_changes(true);
  if (!tree) return tree;
  return changes;
}

std::expected<void, vcs::VcsError> VosselServiceBridge::reload_service_history() {
  return run_blocking(load_history(*service_, *provider_));
}

void VosselServiceBridge::update_branch_state(const std::vector<vossel::BranchInfo>& branches) {
  std::vector<git::BranchInfo> list(branches.begin(), branches.end());
  service_->state().branches.update_if_changed(std::move(list));
}

std::expected<void, vcs::VcsError> VosselServiceBridge::refresh_remote_heads() {
  return run_blocking(tw2::vossel_service::refresh_remote_heads(*service_, provider_, retry_));
}

std::expected<void, vcs::VcsError> VosselServiceBridge::run_after_commit_work(
    const vossel::CommitHookContext& context, const std::string& revision,
    const std::vector<std::string>& committed_paths, const vossel::LogScope& progress) {
  return run_after_commit_steps(*this, context, revision, committed_paths, progress);
}

std::expected<std::string, vcs::VcsError> VosselServiceBridge::resolve_merge_source_head(
    const std::string& source_branch) {
  return run_blocking(merge_source_head(*service_, *provider_, source_branch));
}

// A failed lookup and a missing merge base both come back as an empty optional here.
std::optional<std::string> VosselServiceBridge::merge_base_of_revisions(const std::string& current,
                                                                        const std::string& source_head) {
  auto base = run_blocking(merge_base_revision(*provider_, current, source_head));
  return base ? *base : std::nullopt;
}

std::expected<void, vcs::VcsError> VosselServiceBridge::load_branches_debounced() {
  // The lock is held through the load and the clock is read after taking it, so a caller that
  // waited out another's load sees the fresh stamp and skips its own.
  std::lock_guard lock(branch_load_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (last_branch_load_ && now - *last_branch_load_ < std::chrono::milliseconds(750)) return {};
  auto loaded = vossel::load_branches(*this, vossel::LogScope{});
  // Stamped after the load, so the window counts from its end: with a load ending at 1000 ms, a
  // call at 1700 is skipped and one at 1750 loads.
  last_branch_load_ = std::chrono::steady_clock::now();
  return loaded;
}

}  // namespace tw2::vossel_service
