#pragma once
// Writes are answered once a flush of the stores covers them. One flush runs
// at a time; the writes done while it runs wait for the next, which then
// covers them all, so busy streams get few, large flushes. One queue per
// store, shared by every front end of the host.

#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vossel::store {
class ImmutableStorage;
}
namespace vossel::mutable_store {
class MutableStorage;
}

namespace vossel_host {

class CommitQueue {
 public:
  // `done` gets the flush's failure text, or nullopt once the write is durable.
  using Done = std::function<void(std::optional<std::string>)>;

  // `mutable_store` may be null: then only the immutable store is flushed.
  CommitQueue(asio::thread_pool& pool, std::shared_ptr<vossel::store::ImmutableStorage> immutable,
              vossel::mutable_store::MutableStorage* mutable_store);

  // Calls `done` (on the store pool) once a flush started after this call
  // ended. `with_mutable`: the mutable store's changes are flushed too, after
  // the immutable store's, so no record names data not yet on disk.
  void after_commit(Done done, bool with_mutable = false);
  // The same, waited for on the calling thread: for a thread that serves one
  // request only.
  std::optional<std::string> wait_commit(bool with_mutable = false);

 private:
  struct Waiter {
    Done done;
    bool with_mutable = false;
  };
  void start(std::vector<Waiter> batch);

  asio::thread_pool& pool_;
  std::shared_ptr<vossel::store::ImmutableStorage> immutable_;
  vossel::mutable_store::MutableStorage* mutable_;
  std::mutex lock_;
  bool running_ = false;         // guarded by lock_
  std::vector<Waiter> waiting_;  // guarded by lock_
};

}  // namespace vossel_host
