#pragma once
// The service of one opened Vossel project: its published state, the
// operation in progress, the two sign-in hooks, the server-connection state
// and the caches of the disk-move detection.
//
// Every member has its own short lock, held only for a copy or a swap and
// never across a wait; listeners are called under their own read lock only,
// never under the lock of the value they report. No code path holds two of
// these locks at once. Shared by reference count; thread-safe.

#include <cstdint>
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
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

// The merge-like operation in progress on the working copy.
struct ActiveOp {
  enum class Kind : std::uint8_t {
    Merge = 0,          // a merge that runs
    Revert = 1,         // a revert waiting for its conflicts
    PullConflicts = 2,  // a pull whose conflicts wait for the user
  };
  Kind kind = Kind::Merge;
  // Merge and Revert only: the branch merged in, and the working copy's
  // branch when the operation started. PullConflicts carries none.
  std::string incoming;
  std::string current;

  static ActiveOp merge(std::string incoming, std::string current);
  static ActiveOp revert(std::string incoming, std::string current);
  static ActiveOp pull_conflicts();
  bool operator==(const ActiveOp&) const = default;
};

enum class ConnectionState : std::uint8_t { Unknown = 0, Online = 1, Offline = 2 };

// "unknown", "online", "offline".
std::string_view connection_state_text(ConnectionState state);

// Makes sure a fresh sign-in token is at hand (`force`: mint one even when a
// cached token would do). True when new credentials were obtained.
using AuthHook = std::function<asio::awaitable<std::expected<bool, vcs::VcsError>>(bool force)>;
// Lets the user sign in again. True when an interactive sign-in succeeded.
using LoginHook = std::function<asio::awaitable<std::expected<bool, vcs::VcsError>>()>;

using ConnectionListener = std::function<void(ConnectionState)>;
// A server notification event of the project, as the engine subscription
// delivers it (kind and payload are the engine's).
using NotificationListener = std::function<void(std::uint32_t kind, std::span<const std::uint8_t> payload)>;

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

class VosselService {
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
  // once with it (after the state's lock is released).
  void set_connection_state(ConnectionState state);
  void set_connection_listener(ConnectionListener listener);

  void set_notification_listener(NotificationListener listener);
  // Hands one notification event to the listener, when one is set.
  void notify(std::uint32_t kind, std::span<const std::uint8_t> payload) const;

  DiskMoveHashCache& disk_move_hash_cache() { return hash_cache_; }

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
  mutable std::shared_mutex connection_listener_mutex_;
  ConnectionListener connection_listener_;  // guarded by connection_listener_mutex_
  mutable std::shared_mutex notification_listener_mutex_;
  NotificationListener notification_listener_;  // guarded by notification_listener_mutex_
  DiskMoveHashCache hash_cache_;
};

using SharedVosselService = std::shared_ptr<VosselService>;

// True when the status's merge flag is set and its current revision equals
// its merged revision (same bytes).
bool status_flag_and_revision_match(const VosselStatus& status);

// True when the error's display text contains "Invalid merge type": a resolve
// sent to another kind of operation than the engine's one in progress.
bool is_invalid_merge_type_error(const vcs::VcsError& error);

}  // namespace tw2::vossel_service
