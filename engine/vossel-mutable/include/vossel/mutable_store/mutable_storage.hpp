#pragma once
// MutableStorage: the engine's small key/value store of records that change
// in place (anchors, branch heads, metadata). Keys are 32 bytes within a
// 16-byte partition; values are 32 bytes, all zero meaning absent. A key kind
// (the low byte of a 32-bit number) replaces byte 2 of the caller's key, so
// one key under two kinds is two entries. Operations keep the order of the
// store's slot table, whose numbers the comments give (slot 2 answered a
// constant nobody reads and is left out); every one is safe to call
// concurrently. Arguments are copied into the operation when it is created.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vossel/mutable_store/bucket_format.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::mutable_store {

template <class T>
using MutableFuture = asio::awaitable<std::expected<T, storage::StoreError>>;

// One listed entry: the stored key (byte 2 = the kind) and its value.
struct MutableListItem {
  Key32 key{};
  Value32 value{};
  bool operator==(const MutableListItem&) const = default;
};
// A listed entry, or the failure that ends the listing: a stream that ends
// without an error has listed every entry.
using MutableListEntry = std::expected<MutableListItem, storage::StoreError>;
using MutableListStream = storage::ChannelReceiver<MutableListEntry>;

class MutableStorage {
 public:
  virtual ~MutableStorage() = default;

  // 0: a claim of the store lock counted as a holder, after reloading a store
  // another process changed; none when the store has no lock.
  virtual MutableFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() = 0;
  // 1: at once, a claim joined to the lock this process holds, else none.
  virtual std::optional<store_lock::StoreLockGuard> join_held_lock() = 0;
  // 3: the value, or AddressNotFound (the caller's key, zero tail) when absent.
  virtual MutableFuture<Value32> get(Partition16 partition, Key32 key, std::uint32_t kind) = 0;
  // 4: stores `value`; all zero deletes.
  virtual MutableFuture<void> store(Partition16 partition, Key32 key, Value32 value, std::uint32_t kind) = 0;
  // 5: replaces the value with `desired` only when it equals `expected`
  // (absent equals all zero); returns the value it had before the call.
  virtual MutableFuture<Value32> compare_and_swap(Partition16 partition, Key32 key, Value32 expected,
                                                  Value32 desired, std::uint32_t kind) = 0;
  // 6: every entry of `kind` (of `partition`, or of all with a zero
  // partition); fails before any item when a bucket cannot be read. A
  // failure after the stream began is its last value. The stream is
  // bounded: its producer waits while the consumer lags, and ends when the
  // consumer drops the stream.
  virtual MutableFuture<MutableListStream> list(Partition16 partition, std::uint32_t kind) = 0;
  // 7: writes every change to disk with these bucket-file write options.
  virtual MutableFuture<void> flush(bool durable, bool in_place) = 0;
  // Not in the table: the first "level" of each group a flush would give
  // one, written now and durably. No record goes to disk, so a caller may
  // run it while other stores flush the data its records name; the next
  // flush then has those files written. A store without such files does
  // nothing.
  virtual MutableFuture<void> write_first_levels() { co_return std::expected<void, storage::StoreError>(); }

  // Not in the table: makes the store ready for changes now (where another
  // process must learn of them, it is told so here), so that a caller that
  // will change records can have that done beside its reads instead of at
  // its first change. Changes nothing; a store without such a step does
  // nothing.
  virtual MutableFuture<void> prepare_for_changes() { co_return std::expected<void, storage::StoreError>(); }

  // Not in the table: the durable flush (flush(true, false)) of records that
  // name data in `immutable`, which is flushed here too. No record takes its
  // name on disk before the immutable flush succeeded; a store that can,
  // writes and syncs its files meanwhile and only names them afterwards. A
  // failed immutable flush is returned and leaves every change unwritten.
  // This form runs the two one after the other.
  virtual MutableFuture<void> flush_behind(std::shared_ptr<store::ImmutableStorage> immutable) {
    auto done = co_await immutable->flush_store(1, 0);
    if (!done) co_return done;
    co_return co_await flush(true, false);
  }
};

}  // namespace vossel::mutable_store
