/*
 * Keeps fragments in a map keyed by partition and address, and beside it a log of every
 * put_fragment call. Reads go to the map, while set and erase change the map without touching the
 * log, so a test can damage or lose a fragment and still see the original puts. One mutex covers
 * both, and no coroutine suspends while holding it. Housekeeping calls such as load_index and
 * flush_store succeed without doing anything.
 */
#pragma once
// An ImmutableStorage held in a map, for tests of code written against the
// interface: puts and gets work, every other operation is NotSupported.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "vossel/store/immutable_storage.hpp"

namespace vossel::content::test {

// One logged put. The payload bytes are not kept here, only whether there were any; the bytes
// themselves are in the map until replaced or erased.
struct MemoryPut {
  storage::Partition partition;
  storage::Address address;
  storage::Fragment header;
  bool had_payload = false;
  // Recorded for tests to check; put_fragment replaces an existing entry whether or not it is set.
  bool force = false;
};

// Lock: `lock_` guards `fragments_` and `puts_`.
class MemoryStorage final : public store::ImmutableStorage {
 public:
  template <class T>
  using F = store::StoreFuture<T>;

  // Returns a copy made under the lock, so a caller can walk it while further puts arrive.
  std::vector<MemoryPut> puts() const {
    std::lock_guard lk(lock_);
    return puts_;
  }
  // Replaces a stored fragment as it is (for damage tests).
  void set(storage::Partition p, storage::Address a, store::StoredFragment f) {
    // Nothing checks the fragment against its address, which is what allows damaged data to be
    // planted. A key that is not there yet is added.
    std::lock_guard lk(lock_);
    fragments_[{p, a}] = std::move(f);
  }

  void erase(storage::Partition p, storage::Address a) {
    std::lock_guard lk(lock_);
    // Erasing an absent key does nothing. After an erase, read_payload_into answers NotFound for
    // that key.
    fragments_.erase({p, a});
  }

  store::TypeIdentity type_identity() const override { return {}; }
  bool fail_hold = false;  // hold_lock fails with "lock refused"
  F<std::optional<store_lock::StoreLockGuard>> hold_lock() override {
    if (fail_hold) co_return std::unexpected(storage::StoreError::internal("lock refused"));
    // Success without a guard: the call worked, but there is no lock to hold or release.
    co_return std::nullopt;
  }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return std::nullopt; }
  store_lock::StoreLockHandleRef store_lock() const override { return nullptr; }
  F<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override { co_return std::nullopt; }
  bool full_match_required() const override { return false; }
  storage::MatchLevel hit_level() const override { return storage::MatchLevel::MatchFull; }
  storage::MatchLevel partition_level() const override { return storage::MatchLevel::MatchHash; }
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    std::lock_guard lk(lock_);
    auto it = fragments_.find({p, a});
    if (it == fragments_.end()) co_return std::unexpected(no("get_fragment"));
    // The result is built while the lock is held, because a set or erase on another thread could
    // replace or free the entry behind the iterator.
    co_return it->second;
  }
  // Hands every payload back instead of copying it; the reader places it.
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t>) override {
    std::lock_guard lk(lock_);
    auto it = fragments_.find({p, a});
    if (it == fragments_.end()) co_return std::unexpected(storage::StoreError::make(error_set::NotFound{}));
    co_return store::ReadIntoResult{it->second.header, 0, it->second.payload};
  }
  asio::awaitable<bool> wait_buckets_idle(std::uint64_t, std::uint32_t) override { co_return true; }
  F<std::vector<store::ResolvedAddress>> resolve_addresses(storage::Partition, std::vector<storage::Address>) override {
    co_return std::unexpected(no("resolve_addresses"));
  }
  F<store::MetadataResult> read_metadata(storage::Partition, storage::Address) override {
    co_return std::unexpected(no("read_metadata"));
  }
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Suspend as a real store does, so callers meet a put that completes later.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Taken only after the suspension above. A mutex held across it would block every other caller
    // in the meantime, and the coroutine could resume on a thread that does not own it.
    std::lock_guard lk(lock_);
    puts_.push_back(MemoryPut{p, a, h, payload.has_value(), force});
    // A put without a payload is logged but stores nothing. Two puts of one key with payloads and
    // a third without leave three log records and one map entry, the one from the second put.
    if (payload) fragments_[{p, a}] = store::StoredFragment{h, std::move(*payload)};
    co_return std::expected<void, storage::StoreError>{};
  }
  F<void> obliterate(storage::Partition, storage::Address, store::ObliterateOptions) override {
    co_return std::unexpected(no("obliterate"));
  }
  F<std::uint64_t> evict_oldest(std::uint64_t, bool, std::shared_ptr<store::EvictionProgress>) override {
    co_return std::unexpected(no("evict_oldest"));
  }
  F<std::optional<std::uint64_t>> compact_packfiles(std::uint64_t, std::optional<std::uint64_t>, bool,
                                                    std::shared_ptr<store::CompactionProgress>) override {
    co_return std::unexpected(no("compact_packfiles"));
  }
  // Success with no value: there is never a compaction to resume.
  F<std::optional<std::uint64_t>> load_compaction_resume_point() override { co_return std::nullopt; }
  F<void> load_index() override { co_return std::expected<void, storage::StoreError>{}; }
  F<void> quiesce_compaction(bool) override { co_return std::expected<void, storage::StoreError>{}; }
  F<void> flush_store(std::uint8_t, std::uint8_t) override { co_return std::expected<void, storage::StoreError>{}; }
  asio::awaitable<std::optional<std::uint64_t>> count_entries() override {
    std::lock_guard lk(lock_);
    // Counts distinct keys, not puts, so storing the same key again does not raise it.
    co_return fragments_.size();
  }
  F<void> verify_and_heal(bool) override { co_return std::unexpected(no("verify_and_heal")); }
  F<store::VerifyOutcome> verify_fragment(storage::Partition, storage::Address) override {
    co_return std::unexpected(no("verify_fragment"));
  }
  F<void> notify(storage::Partition, storage::Address) override {
    co_return std::expected<void, storage::StoreError>{};
  }
  F<void> copy_entry(storage::Partition, storage::Address, storage::Partition, storage::Id16, bool) override {
    co_return std::unexpected(no("copy_entry"));
  }

 private:
  // The operation's name goes into the error, so a failing test shows which unsupported call the
  // code under test made.
  static storage::StoreError no(const char* what) {
    return storage::StoreError::make(error_set::NotSupported{what});
  }

  // Mutable so that the const puts() can lock it.
  mutable std::mutex lock_;
  // The partition is part of the key, so the same address in two partitions is two separate
  // entries.
  std::map<std::pair<storage::Partition, storage::Address>, store::StoredFragment> fragments_;
  std::vector<MemoryPut> puts_;
};

}  // namespace vossel::content::test
