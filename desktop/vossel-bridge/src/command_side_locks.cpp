// The server's file locks of an open project: the engine's lock calls with
// the project's identity. They are not operations of the sign-in retry (the
// listing runs with every folder shown and must not open a login page): a
// refusal for the sign-in renews the token through the service's token hook
// once, and the call is made again.

#include "command_side.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/lock.hpp"

namespace tw2::vossel_bridge {

namespace {

namespace lock_calls = ::vossel::client::lock;
using FileLock = commands::vcs::VosselCommandSide::FileLock;
using LockEvents = std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError>;

// `identity`, when given, is set to the identity the answered attempt acted as.
LockEvents run_lock_call(BridgeProjectService& project, std::string_view name,
                         const std::function<::vossel::client::VosselCall(::vossel::client::VosselGlobals,
                                                                          ::vossel::client::VosselEventCallback)>& call,
                         std::string* identity = nullptr) {
  // One complete try. Identity and globals are built inside it, so a second try uses what the
  // project answers after the token was renewed. The exclusive work ends with each try and is not
  // held during the renewal.
  auto attempt = [&]() -> LockEvents {
    auto work = project.exclusive();
    const std::string self = project.engine_identity();
    // Written on each try, so after a retry the caller sees the identity of the second one, which
    // is the one that got the answer.
    if (identity) *identity = self;
    auto globals = vossel::build_interface_string_args(project.repository_root(), self, false);
    return vossel::run_backend_engine_call(name, vossel::LogScope{}, vossel::EngineCallEffect::ReadOnly,
                                           [&](::vossel::client::VosselEventCallback callback) {
                                             return call(globals, std::move(callback));
                                           });
  };
  auto first = attempt();
  // Success and every error that is not about the sign-in return at once, without a renewal.
  if (first || !vossel_service::is_auth_error(first.error())) return first;
  // When the renewal fails, the caller gets the call's own refusal, not the renewal's error. The
  // second try's answer is final, so a call runs at most twice.
  if (auto fresh = project.ensure_fresh_sign_in(true); !fresh) return first;
  return attempt();
}

// Turns the call's events into locks. With self "u1", a lock owned by "u1" is marked as mine; with
// an empty self none is, not even one whose owner is empty too.
std::vector<FileLock> entries_of(const std::vector<::vossel::client::VosselEvent>& events, const std::string& self) {
  std::vector<FileLock> out;
  for (const auto& event : events) {
    // Other kinds of event are passed over, as is a lock event whose payload is not of the
    // expected type.
    if (event.kind != lock_calls::kLockEntryEventKind) continue;
    const auto* lock = event.payload_as<lock_calls::VosselLockEvent>();
    if (!lock) continue;
    out.push_back(FileLock{lock->path, lock->owner, lock->locked_at_ms, !self.empty() && lock->owner == self});
  }
  return out;
}

}  // namespace

BridgeCommandSide::Result<std::vector<FileLock>> BridgeCommandSide::lock_files(const Handle& handle,
                                                                               const std::vector<std::string>& paths) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<FileLock>>();
  std::string self;
  auto events = run_lock_call(
      *project, "lock_files",
      [&](auto globals, auto callback) {
        return lock_calls::lock(std::move(globals), lock_calls::VosselLockArgs{paths}, std::move(callback));
      },
      &self);
  if (!events) return std::unexpected(std::move(events.error()));
  // Every entry the lock answers is the caller's own.
  auto out = entries_of(*events, {});
  // Taken after the engine has answered, so a slow server call never holds up another project's
  // access to the names.
  std::lock_guard lock(own_lock_names_mutex_);
  for (auto& entry : out) {
    entry.mine = true;
    // If identity "u1" locks a file and the server names the holder "Ann", "Ann" is kept under
    // this project and "u1". A later list_locks as "u1" then marks Ann's locks as mine.
    own_lock_names_[{handle.project_id, self}].insert(entry.owner);
  }
  return out;
}

BridgeCommandSide::Result<void> BridgeCommandSide::unlock_files(const Handle& handle,
                                                                const std::vector<std::string>& paths) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<void>();
  auto events = run_lock_call(*project, "unlock_files", [&](auto globals, auto callback) {
    // The remembered holder names stay after an unlock: they tell who the caller is, not which
    // files are held.
    return lock_calls::unlock(std::move(globals), lock_calls::VosselUnlockArgs{paths}, std::move(callback));
  });
  if (!events) return std::unexpected(std::move(events.error()));
  return {};
}

BridgeCommandSide::Result<std::vector<FileLock>> BridgeCommandSide::list_locks(const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<FileLock>>();
  std::string self;
  auto events = run_lock_call(
      *project, "list_locks",
      [&](auto globals, auto callback) {
        return lock_calls::list(std::move(globals), lock_calls::VosselLockListArgs{}, std::move(callback));
      },
      &self);
  if (!events) return std::unexpected(std::move(events.error()));
  auto out = entries_of(*events, self);
  std::lock_guard lock(own_lock_names_mutex_);
  // A look-up with find, so that listing a project which has taken no locks leaves no empty entry
  // in the map.
  const auto own = own_lock_names_.find({handle.project_id, self});
  // Adds to the marks and never clears one: a lock whose owner equals the identity stays mine even
  // if that name was not remembered.
  if (own != own_lock_names_.end())
    for (auto& entry : out) entry.mine = entry.mine || own->second.contains(entry.owner);
  return out;
}

}  // namespace tw2::vossel_bridge
