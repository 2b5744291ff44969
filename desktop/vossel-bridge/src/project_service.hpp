#pragma once
// One open Vossel project as the desktop holds it: the Vossel service with
// its state and engine provider, the project commands' view of them and the
// back end's view (`VosselServiceHooks`, mostly the service's own).
//
// The service is built by the service library's opener, which reads the
// project's snapshot or loads the tree first; the open-time load is the
// library's background load and the server is followed by the library's
// notification loop.
//
// Locks: `work_mutex_` serialises the bridge's own entries into the engine
// for this working copy (operations, reads): the engine's scans and writes
// of one working copy must not overlap. It belongs to the folder, not to the
// service: two projects naming one folder differently (a link, a "./") share
// it (`working_copy_work_mutex`). It is recursive: every call of the
// project's loads takes it as well, so the background load's calls wait for
// an operation's flow, and a flow's own reloads pass.
// `hooks_mutex_` guards the state hook, held only for a copy or a swap
// (taken inside the lock-notice slot's mutex, never around it); the sign-in
// hooks are the service's own, called by its retry and notification loop.
// `refresh_mutex_` guards the background load's handle;
// `first_changes_mutex_` the background load's progress, held only to read
// or set it; `tasks_mutex_` the notification task's handle. None of these is
// held across an engine call or a hook; the order is `work_mutex_` before
// any of them.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <future>
#include <condition_variable>
#include <vector>

#include "tw2/commands/vossel_backend.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/engine_load_providers.hpp"
#include "tw2/vossel/store_retention.hpp"
#include "tw2/vossel_service/engine_notifications.hpp"
#include "tw2/vossel_service/file_history.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_bridge {

// The work lock of the working copy in `root`, one per folder in the process
// however the folder is spelled (links resolved, "." and doubled or trailing
// separators dropped); it lives as long as a service holds it.
std::shared_ptr<std::recursive_mutex> working_copy_work_mutex(const std::filesystem::path& root);

class BridgeProjectService final : public commands::VosselProjectService, public vossel::VosselServiceHooks {
 public:
  // Opens the project in `root` through the service opener (its snapshot
  // under `data_dir` when that is not empty), its environment holding
  // `identity` (the commit identity only when `linked`) before the first
  // engine call, with the hooks `factory` makes
  // (none: none): the opener registers the commit hook and starts the pending
  // promotions' replays once the project has opened. The opener's error text
  // when the project cannot be read; nothing of a failed opening stays, and
  // no replay starts.
  static std::expected<std::shared_ptr<BridgeProjectService>, std::string> open(std::string project_id,
                                                                                  std::filesystem::path root,
                                                                                  const std::filesystem::path& data_dir,
                                                                                  const vossel_service::EnvironmentIdentity& identity,
                                                                                  bool linked,
                                                                                  const CommitHookFactory& factory = {});
  ~BridgeProjectService() override;

  const std::string& project_id() const { return project_id_; }
  // Held by each entry of the bridge into the engine for this working copy:
  // its calls are one flow, whose engine calls keep the stores open for the
  // next (tw2/vossel/store_retention.hpp).
  struct ExclusiveWork {
    std::unique_lock<std::recursive_mutex> lock;
    vossel::StoreRetentionScope retention;
  };
  [[nodiscard]] ExclusiveWork exclusive() const {
    return ExclusiveWork{std::unique_lock(*work_mutex_), vossel::StoreRetentionScope(repository_root())};
  }
  const std::shared_ptr<std::recursive_mutex>& work_mutex() const { return work_mutex_; }
  // StateNotReady while the project still shows the state its snapshot
  // restored (until the first changes or tree load): actions refuse to run on it.
  std::optional<vcs::VcsError> refuse_while_snapshot_shown() const {
    if (!state_->loading_from_cache.load()) return std::nullopt;
    return vcs::VcsError(vcs::vcs_errors::StateNotReady{});
  }
  vossel_service::VosselService& service() { return *service_; }
  const vossel_service::SharedVosselState& state() const { return state_; }
  const vossel_service::EngineEnvironment& environment() const { return *environment_; }
  vossel_service::VosselProvider& provider() { return *provider_; }
  // The service's loads over the back end.
  vossel_service::VosselLoadProviders& loads() { return *loads_; }
  // The back end's read context of the project with `scope`.
  vossel::BackendReadContext read_context(const vossel::LogScope& scope) const;

  // Refreshes that the operations run after they wrote, publishing the slices.
  std::expected<void, vcs::VcsError> refresh_after_write(bool scan, bool history);
  // Its second half, once the changes are loaded: the tree, the history when
  // asked, and the slices.
  void refresh_after_changes(bool history);
  std::expected<void, vcs::VcsError> load_tree();
  // The service library's watcher refresh for one batch of file events.
  void refresh_after_file_events(vossel_service::WatcherBatch batch, vossel_service::SlicePublisher publish);
  // The file histories read so far (a few, most recent first).
  vossel_service::FileHistoryCache& file_history_cache() { return file_history_cache_; }
  // The service's token hook with `force`; success when none is installed.
  std::expected<void, std::string> ensure_fresh_sign_in(bool force);
  bool has_sign_in_hook() const;

  // commands::VosselProjectService.
  bool snapshot_loaded() const override { return from_snapshot_; }
  std::expected<std::string, vcs::VcsError> serialize_snapshot() const override;
  std::expected<std::vector<nlohmann::ordered_json>, vcs::VcsError> list_folder_entries(
      const std::string& path) const override;
  std::expected<nlohmann::ordered_json, vcs::VcsError> browse_page(
      const command_helpers::BrowserQuery& query) const override;
  std::optional<std::string> current_branch() const override;
  void set_environment_identity(const commands::VosselUserIdentity& identity, bool linked) override;
  commands::VosselUserIdentity environment_identity() const override;
  // The service library's background load (tree, changes, history,
  // branches, then the tree's sizes), each slice published as it loads.
  void start_refresh() override;
  // Waits, without holding the work, until the background load (when one
  // was started) has loaded the changes or failed to: a reader of the changes
  // need not wait for the rest of the load, nor load them a second time.
  void wait_for_first_changes() const;
  // The service library's notification loop follows the server: it keeps
  // the subscription alive with the network and the server, reloads what
  // each notification touches (a lock change is only published) and keeps
  // the connection state. Stopping cancels a server listing that waits on
  // a server that stopped answering, then waits for the loop; a later start
  // begins anew.
  void start_notifications() override;
  void stop_notifications() override;
  std::shared_ptr<commands::PromptBroker> prompt_broker() const override { return prompts_; }
  std::shared_ptr<const std::atomic<std::size_t>> watch_suppression() const override {
    return service_->guard_provider().counter();
  }
  void set_state_hook(StateHook hook) override;
  void set_connection_listener(std::function<void(const std::string& state)> listener) override;
  // Installs both on the service, each waking a task that waits for a
  // sign-in when it brings new credentials: the service's sign-in retry asks
  // the token hook before a server operation and, after a refusal for the
  // sign-in, renews it or lets the user sign in (the login offered only when
  // no identity is held before the operation, after a refusal unless one was
  // already offered for the refused identity).
  void set_sign_in_hooks(TokenHook token, LoginHook login) override;
  void set_notice_listener(NoticeListener listener) override;

  // vossel::VosselServiceHooks.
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
  // The reloads, the after-commit steps, the checkout plan, the merge
  // lookups and the sign-in refresh are the service's.
  std::expected<void, vcs::VcsError> load_changes(bool scan) override { return service_->load_changes(scan); }
  std::expected<void, vcs::VcsError> reload_service_state() override { return service_->reload_service_state(); }
  std::expected<void, vcs::VcsError> reload_service_history() override { return service_->reload_service_history(); }
  vossel::ChangesAndHistory load_changes_and_history(bool scan) override {
    return service_->load_changes_and_history(scan);
  }
  std::uint64_t begin_branch_load() override { return service_->begin_branch_load(); }
  void update_branch_state(std::uint64_t ticket, const std::vector<vossel::BranchInfo>& branches) override {
    service_->update_branch_state(ticket, branches);
  }
  void publish_state_slices(const std::vector<vossel::StateSlice>& slices) override {
    service_->publish_state_slices(slices);
  }
  std::map<std::filesystem::path, std::filesystem::path> recorded_disk_moves() const override {
    return service_->recorded_disk_moves();
  }
  std::map<std::string, std::string> remote_heads() const override { return service_->remote_heads(); }
  std::expected<void, vcs::VcsError> refresh_remote_heads() override { return service_->refresh_remote_heads(); }
  bool has_pull_state() const override { return service_->has_pull_state(); }
  std::vector<std::shared_ptr<vossel::CommitHook>> commit_hooks() const override { return service_->commit_hooks(); }
  std::expected<void, vcs::VcsError> run_after_commit_work(const vossel::CommitHookContext& context,
                                                           const std::string& revision,
                                                           const std::vector<std::string>& committed_paths,
                                                           const vossel::LogScope& progress) override {
    return service_->run_after_commit_work(context, revision, committed_paths, progress);
  }
  std::vector<std::expected<void, std::string>> run_after_push_hooks(
      const std::vector<vossel::PushedRevision>& pushed) override {
    return service_->run_after_push_hooks(pushed);
  }
  // The checkout plan: refuses a revision the branch cannot be reset to.
  std::expected<void, vcs::VcsError> checkout_action(const std::string& revision,
                                                     const vossel::LogScope& log_scope) override {
    return service_->checkout_action(revision, log_scope);
  }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string& source_branch) override {
    return service_->resolve_merge_source_head(source_branch);
  }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(
      const std::string& current, const std::string& source_head) override {
    return service_->merge_base_of_revisions(current, source_head);
  }
  // The service's token hook, forced.
  std::expected<void, std::string> refresh_sign_in(const std::string& server_url) override {
    return service_->refresh_sign_in(server_url);
  }

 private:
  class SerialLoads;
  BridgeProjectService(std::string project_id, vossel_service::OpenedVosselService opened,
                       std::shared_ptr<vossel_service::EngineProvider> provider,
                       std::shared_ptr<vossel_service::VosselLoadProviders> loads,
                       std::shared_ptr<std::recursive_mutex> work_mutex);

  std::string project_id_;
  // Shared with the project's loads (SerialLoads), which take it per call.
  std::shared_ptr<std::recursive_mutex> work_mutex_;
  vossel_service::SharedEngineEnvironment environment_;
  vossel_service::SharedVosselState state_;
  vossel_service::SharedVosselService service_;
  std::shared_ptr<vossel_service::EngineProvider> provider_;
  std::shared_ptr<vossel_service::VosselLoadProviders> loads_;
  bool from_snapshot_ = false;
  // The open's early listing and status: the first refresh takes them
  // (guarded by refresh_mutex_).
  std::shared_ptr<vossel_service::EarlyEngineReads> early_;
  // The provider's server listing: closed by a stop, reopened by the next
  // start.
  vossel_service::SharedProjectClosing closing_;
  std::shared_ptr<commands::PromptBroker> prompts_ = std::make_shared<commands::PromptBroker>();
  // Another copy locked or unlocked files: the state hook hears the slice
  // "locks" (the page's "vcs://state/locks"); nothing is reloaded. The
  // calls' subscriptions tell of it from the engine's events 186 and 187,
  // which the service's notifications leave out. A subscription may end
  // after this service: its callback reaches the service only through
  // `lock_notice_`, emptied first by the destructor.
  void publish_locks_changed();
  vossel_service::NotificationCalls with_lock_notices(vossel_service::NotificationCalls calls);

  vossel_service::FileHistoryCache file_history_cache_;
  std::shared_ptr<vossel_service::BranchLoadGate> branch_gate_ = std::make_shared<vossel_service::BranchLoadGate>();
  mutable std::mutex hooks_mutex_;
  std::shared_ptr<const StateHook> state_hook_;  // guarded by hooks_mutex_
  struct LockNoticeSlot {
    std::mutex mutex;              // held while `publish` runs; before hooks_mutex_
    std::function<void()> publish;  // guarded by mutex; empty once this service goes
  };
  std::shared_ptr<LockNoticeSlot> lock_notice_ = std::make_shared<LockNoticeSlot>();
  std::mutex refresh_mutex_;
  std::future<void> refresh_;  // guarded by refresh_mutex_; waited for on destruction
  // The background load's changes step: started, then done (loaded or failed).
  mutable std::mutex first_changes_mutex_;
  mutable std::condition_variable first_changes_done_cv_;
  bool first_changes_started_ = false;  // guarded by first_changes_mutex_
  bool first_changes_done_ = false;     // guarded by first_changes_mutex_
  void mark_first_changes_done();
  // The project's notification task (the service library's loop):
  // `tasks_mutex_` guards the handle, held for a look or a swap only.
  std::mutex tasks_mutex_;
  std::unique_ptr<vossel_service::VosselProjectTasks> tasks_;  // guarded by tasks_mutex_
};

// The project id of a UUID text; none for any other text.
std::optional<vcs::ProjectId> bridge_project_id(const std::string& text);

// The state slice names of the project commands' state hook, by slice number.
std::string_view bridge_slice_name(std::uint8_t slice);

// The engine calls the notification tasks subscribe with; none: the client
// interface's. For tests that stand in for the server's notifications.
void set_bridge_notification_calls(std::optional<vossel_service::NotificationCalls> calls);

}  // namespace tw2::vossel_bridge
