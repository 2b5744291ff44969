/*
 * Wraps a shared inner store behind the same virtual interface, so that a test can replace a
 * single call and leave the others working. OneKeyUnreadable does this for get and reaches the
 * wrapped store through inner().
 */
#pragma once
// A mutable store that hands every call to another one: tests derive from it
// and override the call they want to fail or observe.

#include <memory>
#include <optional>
#include <utility>

#include "vossel/mutable_store/mutable_storage.hpp"

namespace vossel::mutable_store::testing {

class ForwardingMutableStorage : public MutableStorage {
 public:
  // Shares ownership, so the inner store lives at least as long as the wrapper and a test can keep
  // its own pointer to it.
  explicit ForwardingMutableStorage(std::shared_ptr<MutableStorage> inner) : inner_(std::move(inner)) {}

  MutableFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override { return inner_->hold_lock(); }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return inner_->join_held_lock(); }
  MutableFuture<Value32> get(Partition16 partition, Key32 key, std::uint32_t kind) override {
    return inner_->get(partition, key, kind);
  }
  MutableFuture<void> store(Partition16 partition, Key32 key, Value32 value, std::uint32_t kind) override {
    return inner_->store(partition, key, value, kind);
  }
  MutableFuture<Value32> compare_and_swap(Partition16 partition, Key32 key, Value32 expected, Value32 desired,
                                          std::uint32_t kind) override {
    return inner_->compare_and_swap(partition, key, expected, desired, kind);
  }
  MutableFuture<MutableListStream> list(Partition16 partition, std::uint32_t kind) override {
    return inner_->list(partition, kind);
  }
  MutableFuture<void> flush(bool durable, bool in_place) override { return inner_->flush(durable, in_place); }

 protected:
  // Lets a derived class make the real call from its override without going through the wrapper's
  // virtual methods again.
  MutableStorage& inner() { return *inner_; }

 private:
  std::shared_ptr<MutableStorage> inner_;
};

// The inner store, except that every read of one key fails.
class OneKeyUnreadable final : public ForwardingMutableStorage {
 public:
  OneKeyUnreadable(std::shared_ptr<MutableStorage> inner, Key32 key)
      : ForwardingMutableStorage(std::move(inner)), key_(key) {}
  // Matches on the key alone, whatever the partition or kind. Only get is overridden:
  // compare_and_swap and list still reach the inner store for this key.
  MutableFuture<Value32> get(Partition16 partition, Key32 key, std::uint32_t kind) override {
    if (key == key_) co_return std::unexpected(storage::StoreError::internal("bucket file unreadable"));
    co_return co_await inner().get(partition, key, kind);
  }

 private:
  Key32 key_;
};

}  // namespace vossel::mutable_store::testing
