#include "tw2/vossel_service/vossel_service.hpp"

#include <utility>

namespace tw2::vossel_service {

ActiveOp ActiveOp::merge(std::string incoming, std::string current) {
  return ActiveOp{Kind::Merge, std::move(incoming), std::move(current)};
}

ActiveOp ActiveOp::revert(std::string incoming, std::string current) {
  return ActiveOp{Kind::Revert, std::move(incoming), std::move(current)};
}

ActiveOp ActiveOp::pull_conflicts() { return ActiveOp{Kind::PullConflicts, {}, {}}; }

std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Online: return "online";
    case ConnectionState::Offline: return "offline";
    case ConnectionState::Unknown: break;
  }
  return "unknown";
}

std::optional<std::string> DiskMoveHashCache::lookup(const std::string& path, std::uint64_t size,
                                                     std::int64_t mtime_ms) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.size != size || it->second.mtime_ms != mtime_ms) return std::nullopt;
  return it->second.hash;
}

void DiskMoveHashCache::store(const std::string& path, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(path, std::move(entry));
}

std::size_t DiskMoveHashCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

VosselService::VosselService(SharedVosselState state, SharedEngineEnvironment environment)
    : state_(std::move(state)), environment_(std::move(environment)) {
  if (!environment_) environment_ = new_engine_globals_with_product();
}

void VosselService::set_active_op(ActiveOp op) {
  // A kind without texts never keeps stale ones.
  if (op.kind == ActiveOp::Kind::PullConflicts) op = ActiveOp::pull_conflicts();
  std::lock_guard lock(active_op_mutex_);
  active_op_ = std::move(op);
}

void VosselService::clear_active_op() {
  std::lock_guard lock(active_op_mutex_);
  active_op_.reset();
}

std::optional<ActiveOp> VosselService::read_service_active_op() const {
  std::lock_guard lock(active_op_mutex_);
  return active_op_;
}

void VosselService::set_login_hook(LoginHook hook) {
  auto shared = hook ? std::make_shared<const LoginHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(login_hook_mutex_);
  login_hook_.swap(shared);
}

void VosselService::set_auth_hook(AuthHook hook) {
  auto shared = hook ? std::make_shared<const AuthHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(auth_hook_mutex_);
  auth_hook_.swap(shared);
}

std::shared_ptr<const LoginHook> VosselService::login_hook_handle() const {
  std::shared_lock lock(login_hook_mutex_);
  return login_hook_;
}

std::shared_ptr<const AuthHook> VosselService::auth_hook_handle() const {
  std::shared_lock lock(auth_hook_mutex_);
  return auth_hook_;
}

ConnectionState VosselService::connection_state() const {
  std::lock_guard lock(connection_mutex_);
  return server_connection_;
}

void VosselService::set_connection_state(ConnectionState state) {
  {
    std::lock_guard lock(connection_mutex_);
    if (server_connection_ == state) return;
    server_connection_ = state;
  }
  std::shared_lock lock(connection_listener_mutex_);
  if (connection_listener_) connection_listener_(state);
}

void VosselService::set_connection_listener(ConnectionListener listener) {
  std::unique_lock lock(connection_listener_mutex_);
  connection_listener_ = std::move(listener);
}

void VosselService::set_notification_listener(NotificationListener listener) {
  std::unique_lock lock(notification_listener_mutex_);
  notification_listener_ = std::move(listener);
}

void VosselService::notify(std::uint32_t kind, std::span<const std::uint8_t> payload) const {
  std::shared_lock lock(notification_listener_mutex_);
  if (notification_listener_) notification_listener_(kind, payload);
}

bool status_flag_and_revision_match(const VosselStatus& status) {
  return status.merge_in_progress && status.revision == status.revision_merged;
}

bool is_invalid_merge_type_error(const vcs::VcsError& error) {
  return error.display().find("Invalid merge type") != std::string::npos;
}

}  // namespace tw2::vossel_service
