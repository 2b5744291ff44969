#pragma once
// The service of one opened Vossel project: its published state, the
// operation in progress, the two sign-in hooks, the server-connection state
// and the caches of the disk-move detection.
//
// Every member has its own short lock, held only for a copy or a swap and
// never across a wait; listeners are called with a copy taken under their
// own lock and after its release, so a listener may call back into the
// service. Only the connection listener's calls are ordered by a lock of
// their own, taken before any other. Shared by reference count; thread-safe.

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/engine_notification.hpp"
#include "tw2/vossel_service/head_split.hpp"
#include "tw2/vossel_service/sign_in_signal.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

class VosselLoadProviders;  // load_providers.hpp
class VosselProvider;       // provider_calls.hpp
class SignInQueries;        // sign_in_helpers.hpp

// The merge-like operation in progress on the working copy, as the back end
// records it: Merge (first: the branch merged in; second: the working copy's
// branch when it started), Revert, and Sync (a pull whose conflicts wait for
// the user; no texts).
using ActiveOp = vossel::ActiveOperation;

// Authentication: the server answers but will not take this user's sign-in.
enum class ConnectionState : std::uint8_t { Unknown = 0, Online = 1, Offline = 2, Authentication = 3 };

// "unknown", "online", "offline", "authentication".
std::string_view connection_state_text(ConnectionState state);

// Makes sure a fresh sign-in token is at hand (`force`: mint one even when a
// cached token would do). True when new credentials were obtained.
using AuthHook = std::function<asio::awaitable<std::expected<bool, vcs::VcsError>>(bool force)>;
// Lets the user sign in again (`after_failure`: an operation was refused for
// want of authorization). True when an interactive sign-in took place.
using LoginHook = std::function<asio::awaitable<std::expected<bool, vcs::VcsError>>(bool after_failure)>;

using ConnectionListener = std::function<void(ConnectionState)>;
// Hears each server notification of the project, on the notification task.
using NotificationListener = std::function<void(const EngineNotification&)>;

// Content hashes of working-copy files, by relative path. An entry is trusted
// only while size and modification time both match exactly.
class DiskMoveHashCache {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::string hash;  // 64 lowercase hex digits
  };
  // The cached hash of `path` when size and time match.
  std::optional<std::string> lookup(const std::string& path, std::uint64_t size, std::int64_t mtime_ms) const;
  void store(const std::string& path, Entry entry);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

// Hands out the guards the back end holds while it writes the working copy,
// and counts those alive (the file watcher's refresh skips while any lives).
class OperationGuardProvider {
 public:
  std::unique_ptr<vossel::OperationGuard> guard();
  std::size_t alive() const { return alive_->load(); }
  // The count itself, for the project watcher's suppression.
  std::shared_ptr<const std::atomic<std::size_t>> counter() const { return alive_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> alive_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Also the back end's view of the project (vossel::VosselServiceHooks). Its
// reloads and the after-commit work run the project's loads through the load
// providers; the remote-heads refresh, the checkout preparation and the merge
// lookups run through the project's provider and sign-in queries. Each fails
// with an internal error until the opener has set what it needs. These
// members block the calling thread (the back end is blocking): never call
// them from a task of the project's executor that other work waits on.
class VosselService final : public vossel::VosselServiceHooks {
 public:
  VosselService(SharedVosselState state, SharedEngineEnvironment environment);
  VosselService(const VosselService&) = delete;
  VosselService& operator=(const VosselService&) = delete;

  VosselState& state() const { return *state_; }
  const SharedVosselState& shared_state() const { return state_; }
  const std::filesystem::path& root() const { return state_->root(); }
  // The commit identity the project's engine calls read at their start.
  const SharedEngineEnvironment& environment() const { return environment_; }

  void set_active_op(ActiveOp op);
  void clear_active_op();
  std::optional<ActiveOp> read_service_active_op() const;

  void set_login_hook(LoginHook hook);
  void set_auth_hook(AuthHook hook);
  std::shared_ptr<const LoginHook> login_hook_handle() const;
  std::shared_ptr<const AuthHook> auth_hook_handle() const;

  ConnectionState connection_state() const;
  // Stores `state`; when it differs from the stored one, calls the listener
  // (after the state's lock is released) with the state stored at that
  // moment. Calls are one at a time, so the last one a listener sees is the
  // state that stays, whatever order two changers ran in; a state the
  // listener sets from its call is shown after the one it came from.
  void set_connection_state(ConnectionState state);
  void set_connection_listener(ConnectionListener listener);

  void set_notification_listener(NotificationListener listener);
  // Hands one notification event to the listener, when one is set.
  void notify(const EngineNotification& event) const;

  // Fired by the sign-in hooks when they obtained new credentials; the
  // notification loop's reconnect wait listens to it.
  const std::shared_ptr<SignInSignal>& sign_in_signal() const { return sign_in_signal_; }

  DiskMoveHashCache& disk_move_hash_cache() { return hash_cache_; }
  OperationGuardProvider& guard_provider() { return guards_; }
  // The last head split of the file history.
  HeadSplitCache& file_history_split() { return head_split_; }

  // The back end operations of the project's loads; set once by the opener.
  void set_load_providers(std::shared_ptr<VosselLoadProviders> providers);
  std::shared_ptr<VosselLoadProviders> load_providers() const;

  // The engine calls of the back end's view and the sign-in queries of its
  // remote-heads refresh; set once by the opener.
  void set_engine_calls(std::shared_ptr<VosselProvider> provider, std::shared_ptr<SignInQueries> queries);
  std::shared_ptr<VosselProvider> provider() const;
  std::shared_ptr<SignInQueries> sign_in_queries() const;

  // The project's commit hooks, called in the order added.
  void add_commit_hook(std::shared_ptr<vossel::CommitHook> hook);

  // vossel::VosselServiceHooks.
  std::filesystem::path repository_root() const override { return root(); }
  std::string engine_identity() const override { return environment_->identity(); }
  std::string user_name() const override { return environment_->user_name(); }
  std::optional<std::string> application_user() const override { return environment_->tw_user(); }
  std::unique_ptr<vossel::OperationGuard> operation_guard() override { return guards_.guard(); }
  std::optional<vossel::ActiveOperation> active_operation() const override { return read_service_active_op(); }
  void set_active_operation(vossel::ActiveOperation operation) override { set_active_op(std::move(operation)); }
  void clear_active_operation() override { clear_active_op(); }
  std::expected<void, vcs::VcsError> load_changes(bool scan) override;
  std::expected<void, vcs::VcsError> reload_service_state() override;
  std::expected<void, vcs::VcsError> reload_service_history() override;
  vossel::ChangesAndHistory load_changes_and_history(bool scan) override;
  std::uint64_t begin_branch_load() override { return state_->branches.begin_load(); }
  void update_branch_state(std::uint64_t ticket, const std::vector<vossel::BranchInfo>& branches) override;
  void publish_state_slices(const std::vector<vossel::StateSlice>& slices) override;
  std::map<std::filesystem::path, std::filesystem::path> recorded_disk_moves() const override;
  std::map<std::string, std::string> remote_heads() const override { return state_->read_remote_heads(); }
  std::expected<void, vcs::VcsError> refresh_remote_heads() override;
  bool has_pull_state() const override { return state_->pull_state.is_loaded(); }
  std::vector<std::shared_ptr<vossel::CommitHook>> commit_hooks() const override;
  std::expected<void, vcs::VcsError> run_after_commit_work(const vossel::CommitHookContext& context,
                                                           const std::string& revision,
                                                           const std::vector<std::string>& committed_paths,
                                                           const vossel::LogScope& progress) override;
  std::vector<std::expected<void, std::string>> run_after_push_hooks(
      const std::vector<vossel::PushedRevision>& pushed) override;
  std::expected<void, vcs::VcsError> checkout_action(const std::string& revision,
                                                     const vossel::LogScope& log_scope) override;
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string& source_branch) override;
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(
      const std::string& current, const std::string& source_head) override;
  std::expected<void, std::string> refresh_sign_in(const std::string& server_url) override;

 private:
  SharedVosselState state_;
  SharedEngineEnvironment environment_;
  mutable std::mutex active_op_mutex_;
  std::optional<ActiveOp> active_op_;  // guarded by active_op_mutex_
  mutable std::shared_mutex login_hook_mutex_;
  std::shared_ptr<const LoginHook> login_hook_;  // guarded by login_hook_mutex_
  mutable std::shared_mutex auth_hook_mutex_;
  std::shared_ptr<const AuthHook> auth_hook_;  // guarded by auth_hook_mutex_
  mutable std::mutex connection_mutex_;
  ConnectionState server_connection_ = ConnectionState::Unknown;  // guarded by connection_mutex_
  // Orders the listener's calls; recursive for a listener that reports a state.
  std::recursive_mutex connection_notify_mutex_;
  mutable std::shared_mutex connection_listener_mutex_;
  ConnectionListener connection_listener_;  // guarded by connection_listener_mutex_
  mutable std::shared_mutex notification_listener_mutex_;
  NotificationListener notification_listener_;  // guarded by notification_listener_mutex_
  std::shared_ptr<SignInSignal> sign_in_signal_ = std::make_shared<SignInSignal>();
  DiskMoveHashCache hash_cache_;
  OperationGuardProvider guards_;
  HeadSplitCache head_split_;
  mutable std::mutex hooks_mutex_;
  std::vector<std::shared_ptr<vossel::CommitHook>> commit_hooks_;  // guarded by hooks_mutex_
  mutable std::mutex providers_mutex_;
  std::shared_ptr<VosselLoadProviders> providers_;  // guarded by providers_mutex_
  std::shared_ptr<VosselProvider> provider_;        // guarded by providers_mutex_
  std::shared_ptr<SignInQueries> queries_;          // guarded by providers_mutex_
};

using SharedVosselService = std::shared_ptr<VosselService>;

// True when the status's merge flag is set and its current revision equals
// its merged revision (same bytes).
bool status_flag_and_revision_match(const VosselStatus& status);

// True when the error's display text contains "Invalid merge type": a resolve
// sent to another kind of operation than the engine's one in progress. The
// back end's own test, shared.
bool is_invalid_merge_type_error(const vcs::VcsError& error);

}  // namespace tw2::vossel_service
