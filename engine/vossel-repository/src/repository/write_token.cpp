#include "vossel/repository/write_token.hpp"

#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "vossel/storage/async_mutex.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

struct TokenRegistry {
  std::mutex lock;
  // Entries are never removed: a path seen once keeps its mutex, so a waiter
  // never races with the removal of the entry it waits on.
  std::map<std::string, std::shared_ptr<storage::AsyncMutex>> entries;  // guarded by lock

  std::shared_ptr<storage::AsyncMutex> entry(const fs::path& path) {
    const std::string key = write_token_key(path).string();
    std::lock_guard guard(lock);
    auto& slot = entries[key];
    if (!slot) slot = std::make_shared<storage::AsyncMutex>();
    return slot;
  }
};

TokenRegistry& registry() {
  static TokenRegistry instance;
  return instance;
}

}  // namespace

fs::path write_token_key(const fs::path& repository_path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(repository_path, ec);
  if (ec) absolute = repository_path;
  // weakly_canonical resolves the part that exists and normalises the rest,
  // so a repository about to be created gets the key it will keep.
  fs::path key = fs::weakly_canonical(absolute, ec);
  if (ec) key = absolute.lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

class RepositoryWriteToken {
 public:
  RepositoryWriteToken(std::shared_ptr<storage::AsyncMutex> mutex, storage::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  // Declared first so it outlives the guard that unlocks it.
  std::shared_ptr<storage::AsyncMutex> mutex_;
  storage::AsyncMutex::Guard guard_;
};

asio::awaitable<SharedWriteToken> acquire_repository_write_token(fs::path repository_path) {
  auto mutex = registry().entry(repository_path);
  for (;;) {
    auto guard = co_await mutex->lock();
    if (guard) co_return std::make_shared<RepositoryWriteToken>(mutex, std::move(*guard));
  }
}

SharedWriteToken try_acquire_repository_write_token(const fs::path& repository_path) {
  auto mutex = registry().entry(repository_path);
  auto guard = mutex->try_lock();
  if (!guard) return nullptr;
  return std::make_shared<RepositoryWriteToken>(mutex, std::move(*guard));
}

bool repository_write_token_held(const fs::path& repository_path) {
  return registry().entry(repository_path)->is_locked();
}

}  // namespace vossel::repository
