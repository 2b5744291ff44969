/*
 * Wraps a mutable store so that locks, reads and listings reach it while stores, swaps and flushes
 * leave it unchanged. A swap is answered by reading the wrapped store, and stores and flushes
 * report success at once, so callers can run their usual path. The dry-run check is separate: the
 * factory does not consult it and wraps whatever store it is given.
 */
#include "vossel/store_handles/write_discarding.hpp"

#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_handles {

using mutable_store::Key32;
using mutable_store::MutableFuture;
using mutable_store::Partition16;
using mutable_store::Value32;

// Yields false when no execution context is current. A dry run that keeps its mutable store also
// yields false, so both flags must be looked at, not dry_run alone.
bool context_skips_store_writes() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run && !context->keep_mutable_store_in_dry_run;
}

WriteDiscardingStore::WriteDiscardingStore(std::shared_ptr<mutable_store::MutableStorage> wrapped)
    : wrapped_(std::move(wrapped)) {}

// Each forwarding coroutine holds its own reference to the wrapped store, so
// the store outlives a call even when the wrapper is dropped meanwhile.

MutableFuture<std::optional<store_lock::StoreLockGuard>> WriteDiscardingStore::hold_lock() {
  auto wrapped = wrapped_;
  co_return co_await wrapped->hold_lock();
}

std::optional<store_lock::StoreLockGuard> WriteDiscardingStore::join_held_lock() { return wrapped_->join_held_lock(); }

MutableFuture<Value32> WriteDiscardingStore::get(Partition16 partition, Key32 key, std::uint32_t kind) {
  auto wrapped = wrapped_;
  co_return co_await wrapped->get(partition, key, kind);
}

MutableFuture<void> WriteDiscardingStore::store(Partition16, Key32, Value32, std::uint32_t) {
  co_return std::expected<void, storage::StoreError>();
}

// Neither the expected nor the new value is looked at, so the caller gets the value now stored
// whether or not a real swap would have matched.
MutableFuture<Value32> WriteDiscardingStore::compare_and_swap(Partition16 partition, Key32 key, Value32, Value32,
                                                              std::uint32_t kind) {
  auto wrapped = wrapped_;
  auto current = co_await wrapped->get(partition, key, kind);
  // A key that is not there counts as a zero value, not as a failure. Other read errors are passed
  // on unchanged.
  if (!current && current.error().is<error_set::AddressNotFound>()) co_return Value32{};
  co_return current;
}

MutableFuture<mutable_store::MutableListStream> WriteDiscardingStore::list(Partition16 partition,
                                                                          std::uint32_t kind) {
  auto wrapped = wrapped_;
  co_return co_await wrapped->list(partition, kind);
}

MutableFuture<void> WriteDiscardingStore::flush(bool, bool) { co_return std::expected<void, storage::StoreError>(); }

std::shared_ptr<mutable_store::MutableStorage> write_discarding_store(
    std::shared_ptr<mutable_store::MutableStorage> wrapped) {
  return std::make_shared<WriteDiscardingStore>(std::move(wrapped));
}

}  // namespace vossel::store_handles
