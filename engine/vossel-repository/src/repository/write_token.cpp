#include "vossel/repository/write_token.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vossel/storage/async_mutex.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace {

struct TokenRegistry {
  std::mutex lock;
  // Entries are never removed: a path seen once keeps its mutex, so a waiter
  // never races with the removal of the entry it waits on.
  std::map<std::string, std::shared_ptr<storage::AsyncMutex>> entries;  // guarded by lock

  std::shared_ptr<storage::AsyncMutex> entry(const std::filesystem::path& path) {
    std::lock_guard guard(lock);
    std::filesystem::path key = path.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    auto& slot = entries[key.string()];
    if (!slot) slot = std::make_shared<storage::AsyncMutex>();
    return slot;
  }
};

TokenRegistry& registry() {
  static TokenRegistry instance;
  return instance;
}

}  // namespace

class RepositoryWriteToken {
 public:
  RepositoryWriteToken(std::shared_ptr<storage::AsyncMutex> mutex, storage::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  // Declared first so it outlives the guard that unlocks it.
  std::shared_ptr<storage::AsyncMutex> mutex_;
  storage::AsyncMutex::Guard guard_;
};

asio::awaitable<SharedWriteToken> acquire_repository_write_token(std::filesystem::path repository_path) {
  auto mutex = registry().entry(repository_path);
  for (;;) {
    auto guard = co_await mutex->lock();
    if (guard) co_return std::make_shared<RepositoryWriteToken>(mutex, std::move(*guard));
  }
}

bool repository_write_token_held(const std::filesystem::path& repository_path) {
  return registry().entry(repository_path)->is_locked();
}

}  // namespace vossel::repository
