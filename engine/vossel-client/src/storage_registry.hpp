#pragma once
// The process-wide registry behind storage handle numbers (private).
//
// Locks: each shard's `lock` guards its map; `OpenStore::lock` guards its
// in-use count and closing mark. A shard lock is never held while an
// OpenStore lock is taken, nor across an await.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/session/storage_transport.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::client::detail {

struct BoundFlags {
  bool offline = false;
  bool local = false;
  bool remote = false;
};

// A handle's remote: its address and the identity it acts as, and the
// storage sessions of the partitions read so far, made on first use.
// Lock: `lock` guards `sessions`, never held across an await.
struct HandleRemote {
  std::string url;
  std::string identity;
  std::mutex lock;
  std::map<::vossel::storage::Id16, std::shared_ptr<session::StorageSession>> sessions;
};

struct OpenStore {
  store_handles::RepositoryStores stores;
  std::shared_ptr<HandleRemote> remote;  // none without a remote
  std::vector<store_lock::StoreLockGuard> claims;  // none in memory
  BoundFlags bound;
  bool skip_verify = false;

  std::mutex lock;
  std::condition_variable quiet;  // signalled when in_use drops to 0 and when closing is set
  // Wakes a closer when in_use drops to 0; it waits without a thread of its own.
  ::vossel::storage::WakeAllNotification idle;
  std::uint64_t in_use = 0;
  bool closing = false;
};

// Holds a record for one operation; releasing lowers the in-use count.
class StoreUse {
 public:
  StoreUse() = default;
  explicit StoreUse(std::shared_ptr<OpenStore> store) : store_(std::move(store)) {}
  StoreUse(StoreUse&& other) noexcept = default;
  StoreUse& operator=(StoreUse&& other) noexcept;
  ~StoreUse() { release(); }
  OpenStore* operator->() const { return store_.get(); }
  explicit operator bool() const { return store_ != nullptr; }
  const std::shared_ptr<OpenStore>& shared() const { return store_; }
  void release();

 private:
  std::shared_ptr<OpenStore> store_;
};

std::uint64_t register_store(std::shared_ptr<OpenStore> store);
StoreUse acquire_store(std::uint64_t handle);
std::shared_ptr<OpenStore> take_store(std::uint64_t handle);
std::vector<std::shared_ptr<OpenStore>> take_all_stores();
std::size_t registered_store_count();

struct FlushOptions {
  std::uint8_t durable = 0;
  std::uint8_t in_place = 0;
};

// Marks the record closing, waits until no operation holds it and drops its
// remote's sessions.
asio::awaitable<void> quiet_open_store(std::shared_ptr<OpenStore> store);

// Starts the final close of a quiet record (drain, flush both stores,
// release) as a background task.
void start_final_close(std::shared_ptr<OpenStore> store, FlushOptions options);

// quiet_open_store, then start_final_close.
asio::awaitable<void> close_open_store(std::shared_ptr<OpenStore> store, FlushOptions options);

}  // namespace vossel::client::detail
