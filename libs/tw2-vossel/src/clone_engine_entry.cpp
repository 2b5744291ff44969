#include "tw2/vossel/clone_engine_entry.hpp"

#include <future>
#include <mutex>
#include <utility>

namespace tw2::vossel {

namespace {

std::mutex& clone_entry_mutex() {
  static std::mutex mutex;
  return mutex;
}

RepositoryCloneEntry& installed_clone_entry() {
  static RepositoryCloneEntry entry;
  return entry;
}

}  // namespace

::vossel::client::VosselCall resolved_engine_call(std::int32_t status, std::string message,
                                                  const ::vossel::client::VosselEventCallback& callback) {
  ::vossel::client::VosselCallResult result;
  result.status = status;
  if (status != 0) result.message = std::move(message);
  if (callback) callback(::vossel::client::VosselEvent{::vossel::client::kCompletionEventKind, result});
  std::promise<std::int32_t> done;
  done.set_value(status);
  return ::vossel::client::VosselCall(done.get_future().share());
}

void install_repository_clone_entry(RepositoryCloneEntry entry) {
  std::lock_guard lock(clone_entry_mutex());
  installed_clone_entry() = std::move(entry);
}

::vossel::client::VosselCall call_repository_clone(::vossel::client::VosselGlobals globals,
                                                   VosselRepositoryCloneArgs args,
                                                   ::vossel::client::VosselEventCallback callback) {
  RepositoryCloneEntry entry;
  {
    std::lock_guard lock(clone_entry_mutex());
    entry = installed_clone_entry();
  }
  if (entry) return entry(std::move(globals), std::move(args), std::move(callback));
  return resolved_engine_call(::vossel::client::kStatusNotSupported,
                              "Operation not supported: vossel::repository::clone is not in this build", callback);
}

}  // namespace tw2::vossel
