/*
 * Implements the store, transport and session interfaces in memory, so that a read runs without
 * disk or network. FakeSession hands out the FakeTransport it was given, whose gets pass an
 * optional hold and scripted slow answers before they reach its map. FakeStore plays back scripted
 * errors before its lookup, and a put with a payload lands in the same map, so the next get finds
 * it. Tests script the fakes first, run the reads and then look at the counts. Operations with no
 * behaviour behind them answer NotSupported or a fixed result.
 */
#pragma once
// In-process stand-ins for the local store and the peer, with scripted
// failures and call counts, for the fragment read tests.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vossel/read/fragment_checks.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::read::test {

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Equal content with different tail bytes gives two addresses that share a hash.
inline storage::Address address_for(std::span<const std::uint8_t> content, std::uint8_t tail_byte = 7) {
  storage::Address a;
  a.hash = storage::content_hash(content);
  a.tail.fill(tail_byte);
  return a;
}

// No flags and two equal sizes describe a payload stored as it is. One size is narrowed to 32
// bits, so the content must be small enough to fit.
inline storage::Fragment plain_header(std::size_t size) {
  return storage::Fragment{0, static_cast<std::uint32_t>(size), size};
}

struct RecordedPut {
  storage::Partition partition;
  storage::Address address;
  storage::Fragment header;
  // Empty both for a put without a payload and for one with an empty payload; the record does not
  // tell them apart.
  std::vector<std::uint8_t> payload;
  bool force = false;
};

// Lock: `lock_` guards every member.
class FakeStore final : public store::ImmutableStorage {
 public:
  template <class T>
  using F = store::StoreFuture<T>;

  void set(storage::Partition p, storage::Address a, store::StoredFragment f) {
    std::lock_guard lk(lock_);
    // Replaces what the address held and is not recorded as a put, so test setup does not show up
    // in puts().
    fragments_[{p, a}] = std::move(f);
  }
  // The next gets fail with these errors, one each, before normal service.
  void fail_next(std::vector<storage::StoreError> errors) {
    std::lock_guard lk(lock_);
    // Added behind errors still waiting, so several calls play back in the order they were made.
    for (auto& e : errors) failures_.push_back(std::move(e));
  }
  void set_hit_level(storage::MatchLevel level) {
    std::lock_guard lk(lock_);
    hit_level_ = level;
  }
  int gets() const {
    std::lock_guard lk(lock_);
    return gets_;
  }
  std::vector<RecordedPut> puts() const {
    std::lock_guard lk(lock_);
    // Returns a copy, so the caller can look through the records without the lock while later puts
    // are added.
    return puts_;
  }
  // Puts park until released.
  void hold_puts() { puts_held_ = true; }
  int parked_puts() const { return parked_puts_; }
  void release_puts() {
    // The flag is cleared before the wake-up, because a woken put looks at it again and would go
    // back to waiting if it were still set.
    puts_held_ = false;
    put_release_.notify_waiters();
  }

  store::TypeIdentity type_identity() const override { return {}; }
  F<std::optional<store_lock::StoreLockGuard>> hold_lock() override { co_return std::nullopt; }
  std::optional<store_lock::StoreLockGuard> join_held_lock() override { return std::nullopt; }
  store_lock::StoreLockHandleRef store_lock() const override { return nullptr; }
  F<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override { co_return std::nullopt; }
  bool full_match_required() const override { return false; }
  storage::MatchLevel hit_level() const override {
    std::lock_guard lk(lock_);
    return hit_level_;
  }
  storage::MatchLevel partition_level() const override { return storage::MatchLevel::MatchHash; }
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    std::lock_guard lk(lock_);
    // Counted before the outcome is known, so failed attempts count too: three scripted errors
    // followed by a hit make four gets.
    ++gets_;
    if (!failures_.empty()) {
      auto e = std::move(failures_.front());
      failures_.pop_front();
      co_return std::unexpected(std::move(e));
    }
    // Only the exact pair of partition and address matches. The hit level that a test sets does
    // not widen this lookup.
    auto it = fragments_.find({p, a});
    if (it == fragments_.end()) {
      error_set::ContentAddress c{a.hash, a.tail};
      co_return std::unexpected(storage::StoreError::make(error_set::AddressNotFound{c}));
    }
    co_return it->second;
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition, storage::Address, std::span<std::uint8_t>) override {
    co_return std::unexpected(no());
  }
  asio::awaitable<bool> wait_buckets_idle(std::uint64_t, std::uint32_t) override { co_return true; }
  F<std::vector<store::ResolvedAddress>> resolve_addresses(storage::Partition, std::vector<storage::Address>) override {
    co_return std::unexpected(no());
  }
  F<store::MetadataResult> read_metadata(storage::Partition, storage::Address) override {
    co_return std::unexpected(no());
  }
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Goes through the executor once, so a put never completes inside the handler that started it
    // and other ready work can run in between.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (puts_held_) {
      // Registers before looking at the flag a second time. A release that falls between the
      // loop's test and the registration would find no waiter to wake, and the second look catches
      // it.
      auto registration = put_release_.register_waiter();
      if (!puts_held_) break;
      // Raised only after the registration, so a test that sees a parked put can release it
      // without losing the wake-up.
      ++parked_puts_;
      co_await put_release_.wait(registration);
      --parked_puts_;
    }
    // Taken after the last suspension point. A mutex must be unlocked by the thread that locked
    // it, and holding it across a wait would block the getters the tests call meanwhile.
    std::lock_guard lk(lock_);
    // Copies the payload, which is why it comes before the line that moves it into the map; the
    // other way round, the record would hold moved-from bytes.
    puts_.push_back(RecordedPut{p, a, h, payload.value_or(std::vector<std::uint8_t>{}), force});
    // A put without a payload is recorded but leaves the map alone. With one, the old entry is
    // replaced whatever force says; force is only recorded.
    if (payload) fragments_[{p, a}] = store::StoredFragment{h, std::move(*payload)};
    co_return std::expected<void, storage::StoreError>{};
  }
  F<void> obliterate(storage::Partition, storage::Address, store::ObliterateOptions) override {
    co_return std::unexpected(no());
  }
  F<std::uint64_t> evict_oldest(std::uint64_t, bool, std::shared_ptr<store::EvictionProgress>) override {
    co_return std::unexpected(no());
  }
  F<std::optional<std::uint64_t>> compact_packfiles(std::uint64_t, std::optional<std::uint64_t>, bool,
                                                    std::shared_ptr<store::CompactionProgress>) override {
    co_return std::unexpected(no());
  }
  F<std::optional<std::uint64_t>> load_compaction_resume_point() override { co_return std::nullopt; }
  F<void> load_index() override { co_return std::expected<void, storage::StoreError>{}; }
  F<void> quiesce_compaction(bool) override { co_return std::expected<void, storage::StoreError>{}; }
  F<void> flush_store(std::uint8_t, std::uint8_t) override { co_return std::expected<void, storage::StoreError>{}; }
  asio::awaitable<std::optional<std::uint64_t>> count_entries() override { co_return std::nullopt; }
  F<void> verify_and_heal(bool) override { co_return std::unexpected(no()); }
  F<store::VerifyOutcome> verify_fragment(storage::Partition, storage::Address) override {
    co_return std::unexpected(no());
  }
  F<void> notify(storage::Partition, storage::Address) override {
    co_return std::expected<void, storage::StoreError>{};
  }
  F<void> copy_entry(storage::Partition, storage::Address, storage::Partition, storage::Id16, bool) override {
    co_return std::unexpected(no());
  }

 private:
  // The common answer of the operations that this fake does not carry out.
  static storage::StoreError no() { return storage::StoreError::make(error_set::NotSupported{"fake"}); }

  mutable std::mutex lock_;
  std::map<std::pair<storage::Partition, storage::Address>, store::StoredFragment> fragments_;
  std::deque<storage::StoreError> failures_;
  std::vector<RecordedPut> puts_;
  storage::MatchLevel hit_level_ = storage::MatchLevel::MatchFull;
  int gets_ = 0;
  // Atomic because the wait loop and parked_puts() read these without taking the lock.
  std::atomic<bool> puts_held_{false};
  std::atomic<int> parked_puts_{0};
  storage::WakeAllNotification put_release_;
};

// The peer: serves fragments by address; gets can be held until released.
// Lock: `lock_` guards every member but `released_`.
class FakeTransport final : public session::StorageTransport {
 public:
  void serve(storage::Address a, session::RemoteFragment f) {
    std::lock_guard lk(lock_);
    fragments_[a] = std::move(f);
  }
  // What a heal request installs (and answers healed) for `a`.
  void heal_with(storage::Address a, session::RemoteFragment f) {
    std::lock_guard lk(lock_);
    heals_[a] = std::move(f);
  }
  void slow_down_next(int count) {
    std::lock_guard lk(lock_);
    // Sets the number left rather than adding to it, so a second call replaces what remains of the
    // first.
    slow_downs_ = count;
  }
  void hold_gets() { held_ = true; }
  void release_gets() {
    // Same order as for the puts: clear the flag and then wake, or the woken gets would park
    // again.
    held_ = false;
    release_.notify_waiters();
  }
  int gets() const {
    std::lock_guard lk(lock_);
    return gets_;
  }
  int second_gets() const {
    std::lock_guard lk(lock_);
    return second_gets_;
  }
  int verifies() const {
    std::lock_guard lk(lock_);
    return verifies_;
  }

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                       storage::Address a) override {
    {
      // The inner scope drops the lock before serve_get, which locks the same non-recursive mutex
      // and may suspend. Counting first also lets a test see a get that is still held.
      std::lock_guard lk(lock_);
      ++gets_;
    }
    co_return co_await serve_get(a);
  }
  asio::awaitable<session::TransportResult<session::RemoteFragment>> get_second(std::uint32_t,
                                                                              storage::Address a) override {
    {
      std::lock_guard lk(lock_);
      ++second_gets_;
    }
    co_return co_await serve_get(a);
  }
  asio::awaitable<session::TransportResult<bool>> verify(storage::Address a, bool heal) override {
    std::lock_guard lk(lock_);
    ++verifies_;
    auto it = heals_.find(a);
    // Without a heal request, or with nothing registered for the address, the answer is false and
    // the served fragment stays as it was.
    if (!heal || it == heals_.end()) co_return false;
    // Copied, not moved, so the registered fragment stays available for a later heal of the same
    // address.
    fragments_[a] = it->second;
    co_return true;
  }
  asio::awaitable<session::TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                               std::span<const std::uint8_t>,
                                                               storage::Hash32) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"fake"}));
  }

 private:
  // Both kinds of get end here and so share the hold, the slow answers and the fragments; only
  // their counts differ.
  asio::awaitable<session::TransportResult<session::RemoteFragment>> serve_get(storage::Address a) {
    while (held_) {
      // Registered before the second look at the flag, so a release in between is not missed.
      auto registration = release_.register_waiter();
      if (!held_) break;
      co_await release_.wait(registration);
    }
    // Locked only once the waiting is over, so a fragment served while the get was held is still
    // found.
    std::lock_guard lk(lock_);
    // Comes before the lookup, so an address the peer doesn't have also answers SlowDown until the
    // scripted number is used up.
    if (slow_downs_ > 0) {
      --slow_downs_;
      co_return std::unexpected(error_set::TransportError::make(error_set::SlowDown{}));
    }
    auto it = fragments_.find(a);
    if (it == fragments_.end()) co_return std::unexpected(error_set::TransportError::make(error_set::NotFound{}));
    co_return it->second;
  }

  mutable std::mutex lock_;
  std::map<storage::Address, session::RemoteFragment> fragments_;
  std::map<storage::Address, session::RemoteFragment> heals_;
  int slow_downs_ = 0;
  int gets_ = 0;
  int second_gets_ = 0;
  int verifies_ = 0;
  std::atomic<bool> held_{false};
  storage::WakeAllNotification release_;
};

class FakeSession final : public session::StorageSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeTransport> transport) : transport_(std::move(transport)) {}
  asio::awaitable<std::expected<session::SessionTransport, error_set::StorageError>> acquire_session_transport()
      override {
    // Every acquisition returns the same transport, so the counts cover all sessions built on it.
    co_return session::SessionTransport{transport_, 42};
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"fake"}));
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"fake"}));
  }
  session::ConnectionStatus current_connection_status() const override {
    return session::ConnectionStatus::Connected;
  }

 private:
  std::shared_ptr<FakeTransport> transport_;
};

}  // namespace vossel::read::test
