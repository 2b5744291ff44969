#pragma once
// The back end's view of one project (vossel::VosselServiceHooks) with the
// service's loads behind it: the back end's operations call the changes,
// tree and history loads, the remote-heads refresh and the branch store
// through it. Each such call blocks its caller until the load is done (the
// back end's operations block too); it runs the load on a private runtime.
// Everything else is the project service's own answer.
//
// Shared by reference count; thread-safe. The branch reload's finish time has
// its own short lock.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

class VosselServiceBridge final : public vossel::VosselServiceHooks {
 public:
  VosselServiceBridge(std::shared_ptr<VosselService> service, SharedVosselProvider provider,
                      RetryEnvironment retry = default_retry_environment());

  VosselService& service() const { return *service_; }
  const SharedVosselProvider& provider() const { return provider_; }

  // The branch reload, skipped (success) when the previous one finished less
  // than 750 ms ago on the monotonic clock.
  std::expected<void, vcs::VcsError> load_branches_debounced();

  std::filesystem::path repository_root() const override { return service_->repository_root(); }
  std::string engine_identity() const override { return service_->engine_identity(); }
  std::string user_name() const override { return service_->user_name(); }
  std::optional<std::string> application_user() const override { return service_->application_user(); }
  std::unique_ptr<vossel::OperationGuard> operation_guard() override { return service_->operation_guard(); }
  std::optional<vossel::ActiveOperation> active_operation() const override { return service_->active_operation(); }
  void set_active_operation(vossel::ActiveOperation operation) override {
    service_->set_active_operation(std::move(operation));
  }
  void clear_active_operation() override { service_->clear_active_operation(); }
  std::expected<void, vcs::VcsError> load_changes(bool scan) override;
  std::expected<void, vcs::VcsError> reload_tree();
  // The tree and the changes.
  std::expected<void, vcs::VcsError> reload_service_state() override;
  std::expected<void, vcs::VcsError> reload_service_history() override;
  // Stores the list in the branches slot (only when it differs).
  void update_branch_state(const std::vector<vossel::BranchInfo>& branches) override;
  void publish_state_slices(const std::vector<vossel::StateSlice>& slices) override {
    service_->publish_state_slices(slices);
  }
  std::map<std::filesystem::path, std::filesystem::path> recorded_disk_moves() const override {
    return service_->recorded_disk_moves();
  }
  std::map<std::string, std::string> remote_heads() const override { return service_->remote_heads(); }
  std::expected<void, vcs::VcsError> refresh_remote_heads() override;
  bool has_pull_state() const override { return service_->has_pull_state(); }
  std::vector<std::shared_ptr<vossel::CommitHook>> commit_hooks() const override { return service_->commit_hooks(); }
  std::expected<void, vcs::VcsError> run_after_commit_work(const vossel::CommitHookContext& context,
                                                           const std::string& revision,
                                                           const std::vector<std::string>& committed_paths,
                                                           const vossel::LogScope& progress) override;
  std::vector<std::expected<void, std::string>> run_after_push_hooks(
      const std::vector<vossel::PushedRevision>& pushed) override {
    return service_->run_after_push_hooks(pushed);
  }
  std::expected<void, vcs::VcsError> checkout_action(const std::string& revision,
                                                     const vossel::LogScope& log_scope) override {
    return service_->checkout_action(revision, log_scope);
  }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string& source_branch) override;
  // None also when a walk fails.
  std::optional<std::string> merge_base_of_revisions(const std::string& current,
                                                     const std::string& source_head) override;
  std::expected<void, std::string> refresh_sign_in(const std::string& server_url) override {
    return service_->refresh_sign_in(server_url);
  }

 private:
  std::shared_ptr<VosselService> service_;
  SharedVosselProvider provider_;
  RetryEnvironment retry_;
  std::mutex branch_load_mutex_;  // serialises branch reloads; guards last_branch_load_
  std::optional<std::chrono::steady_clock::time_point> last_branch_load_;
};

using SharedVosselServiceBridge = std::shared_ptr<VosselServiceBridge>;

}  // namespace tw2::vossel_service
