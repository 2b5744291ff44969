/*
 * Holds the service's shared pieces: the running operation, hooks, listeners, connection state and
 * a cache of file hashes. Each piece has its own mutex, held just long enough to copy or swap the
 * value, so that hooks and listeners run on copies and may call back into the service. The
 * exception is the connection listener, which runs under an order lock that keeps reported states
 * in sequence. The remaining methods forward engine results to the shared state.
 */
#include "tw2/vossel_service/vossel_service.hpp"

#include <utility>

#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/resolve_flows.hpp"

namespace tw2::vossel_service {

std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Online: return "online";
    case ConnectionState::Offline: return "offline";
    case ConnectionState::Authentication: return "authentication";
    case ConnectionState::Unknown: break;
  }
  return "unknown";
}

// A hash is returned only if size and modification time both equal the stored ones; a changed file
// is a miss, and its old entry stays until store replaces it.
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
  // A null environment is replaced here, so later code can use environment_ without a test.
  if (!environment_) environment_ = new_engine_globals_with_product();
}

void VosselService::set_active_op(ActiveOp op) {
  // A kind without texts never keeps stale ones.
  if (op.kind == ActiveOp::Kind::Sync) op = ActiveOp{ActiveOp::Kind::Sync, {}, {}};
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
  // swap moves the old hook into `shared`, which was declared before the lock and so is destroyed
  // after it is released. The old hook's destructor therefore never runs under the mutex.
  login_hook_.swap(shared);
}

void VosselService::set_auth_hook(AuthHook hook) {
  auto shared = hook ? std::make_shared<const AuthHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(auth_hook_mutex_);
  auth_hook_.swap(shared);
}

// The returned handle keeps the hook alive even if another thread replaces it during a call. It is
// null when no hook is set.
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
    // Setting the same state again notifies nobody.
    if (server_connection_ == state) return;
    server_connection_ = state;
  }
  // A change that lost the race to a later one must not be shown after it.
  // A listener that reports a state from its call takes the order lock again
  // on its own thread: the state it saw was read before, so the order holds.
  std::lock_guard order(connection_notify_mutex_);
  // The state is read again under the order lock instead of using the argument. If one thread sets
  // Offline and another sets Online before the first gets here, both report Online, and the
  // outdated Offline is never shown last.
  const ConnectionState now = connection_state();
  ConnectionListener listener;
  {
    std::shared_lock lock(connection_listener_mutex_);
    listener = connection_listener_;
  }
  // Called with the copy: a listener may replace or clear itself.
  if (listener) listener(now);
}

// Only later changes reach the new listener; it is not called with the current state.
void VosselService::set_connection_listener(ConnectionListener listener) {
  std::unique_lock lock(connection_listener_mutex_);
  connection_listener_ = std::move(listener);
}

void VosselService::set_notification_listener(NotificationListener listener) {
  std::unique_lock lock(notification_listener_mutex_);
  notification_listener_ = std::move(listener);
}

// The listener runs on the calling thread with no lock held, so calls from several threads may
// overlap.
void VosselService::notify(const EngineNotification& event) const {
  NotificationListener listener;
  {
    std::shared_lock lock(notification_listener_mutex_);
    listener = notification_listener_;
  }
  if (listener) listener(event);
}

namespace {

// Counts itself for as long as it exists. Sharing ownership of the counter lets a guard outlive
// the provider that made it.
class CountedOperationGuard final : public vossel::OperationGuard {
 public:
  explicit CountedOperationGuard(std::shared_ptr<std::atomic<std::size_t>> alive) : alive_(std::move(alive)) {
    alive_->fetch_add(1);
  }
  ~CountedOperationGuard() override { alive_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> alive_;
};

}  // namespace

std::unique_ptr<vossel::OperationGuard> OperationGuardProvider::guard() {
  return std::make_unique<CountedOperationGuard>(alive_);
}

void VosselService::add_commit_hook(std::shared_ptr<vossel::CommitHook> hook) {
  // Null hooks are refused here because run_after_push_hooks dereferences each entry without a
  // test.
  if (!hook) return;
  std::lock_guard lock(hooks_mutex_);
  commit_hooks_.push_back(std::move(hook));
}

std::vector<std::shared_ptr<vossel::CommitHook>> VosselService::commit_hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return commit_hooks_;
}


void VosselService::update_branch_state(std::uint64_t ticket, const std::vector<vossel::BranchInfo>& branches) {
  std::vector<git::BranchInfo> slot(branches.begin(), branches.end());
  state_->branches.update_from_load(ticket, std::move(slot));
}

void VosselService::publish_state_slices(const std::vector<vossel::StateSlice>& slices) {
  std::vector<std::uint8_t> numbers;
  numbers.reserve(slices.size());
  // The enum's numeric values are what gets published, so renumbering StateSlice changes what
  // receivers see, and values must fit in 8 bits.
  for (vossel::StateSlice slice : slices) numbers.push_back(static_cast<std::uint8_t>(slice));
  state_->publish_changes(numbers);
}

// Maps each new path to the old one. emplace keeps the first entry if two keys convert to the same
// path.
std::map<std::filesystem::path, std::filesystem::path> VosselService::recorded_disk_moves() const {
  std::map<std::filesystem::path, std::filesystem::path> moves;
  state_->changes.with_value([&](const ChangesState& changes) {
    for (const auto& [to, from] : changes.renames) moves.emplace(to, from);
  });
  return moves;
}

// Hooks run in the order they were added, and result i belongs to hook i. An error result does not
// stop the hooks after it.
std::vector<std::expected<void, std::string>> VosselService::run_after_push_hooks(
    const std::vector<vossel::PushedRevision>& pushed) {
  const vossel::PushHookContext context{root(), pushed};
  std::vector<std::expected<void, std::string>> results;
  // A copy of the list: no lock of the service is held while a hook runs.
  for (const auto& hook : commit_hooks()) results.push_back(hook->after_push(context));
  return results;
}

// The flag alone is not enough: the current revision must also equal the merged one.
bool status_flag_and_revision_match(const VosselStatus& status) {
  return status.merge_in_progress && status.revision == status.revision_merged;
}

bool is_invalid_merge_type_error(const vcs::VcsError& error) { return vossel::is_invalid_merge_type_error(error); }

}  // namespace tw2::vossel_service
