#pragma once
// The mutable store of a dry run: reads go to the real store, writes are
// dropped, so a dry run sees the repository as it is and leaves its anchors,
// branch heads and other records exactly as they were.

#include <memory>

#include "vossel/mutable_store/mutable_storage.hpp"

namespace vossel::store_handles {

// True when the running engine call's execution context asks for a dry run
// and does not ask to keep the real mutable store; false without a context.
bool context_skips_store_writes();

// Holds one shared reference to the wrapped store and nothing else, so it is
// safe to use from any number of tasks at once.
//   hold_lock, join_held_lock, get, list: forwarded, results unchanged
//   store, flush: nothing is done; success at once
//   compare_and_swap: nothing is written; answers what the wrapped store's
//     get answers for the key, which is the value a real swap would report
//     as the one before it. An absent key (AddressNotFound) answers the
//     all-zero value, as a real swap does; every other error is returned.
class WriteDiscardingStore final : public mutable_store::MutableStorage {
 public:
  explicit WriteDiscardingStore(std::shared_ptr<mutable_store::MutableStorage> wrapped);

  mutable_store::MutableFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override;
  std::optional<store_lock::StoreLockGuard> join_held_lock() override;
  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16 partition,
                                                           mutable_store::Key32 key, std::uint32_t kind) override;
  mutable_store::MutableFuture<void> store(mutable_store::Partition16 partition, mutable_store::Key32 key,
                                           mutable_store::Value32 value, std::uint32_t kind) override;
  mutable_store::MutableFuture<mutable_store::Value32> compare_and_swap(mutable_store::Partition16 partition,
                                                                        mutable_store::Key32 key,
                                                                        mutable_store::Value32 expected,
                                                                        mutable_store::Value32 desired,
                                                                        std::uint32_t kind) override;
  mutable_store::MutableFuture<mutable_store::MutableListStream> list(mutable_store::Partition16 partition,
                                                                      std::uint32_t kind) override;
  mutable_store::MutableFuture<void> flush(bool durable, bool in_place) override;

  const std::shared_ptr<mutable_store::MutableStorage>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<mutable_store::MutableStorage> wrapped_;
};

std::shared_ptr<mutable_store::MutableStorage> write_discarding_store(
    std::shared_ptr<mutable_store::MutableStorage> wrapped);

}  // namespace vossel::store_handles
