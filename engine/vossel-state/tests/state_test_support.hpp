#pragma once
// Shared by the state tree's tests: a real local store in a temporary folder,
// a store wrapper that counts gets, an in-process fake of the remote storage
// transport, and a runner on a small thread pool.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/store_access.hpp"
// By path: benchmarks and other libraries' tests include this header too.
#include "../testing/vossel/state/testing/read_only_remote.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/thread_stacks.hpp"

namespace vossel::state::test {

inline constexpr RepositoryId kRepository{0x52, 0x45, 0x50, 0x4f};

// The pool runner's work without the awaited type: one spawn per file rather
// than one per awaited type (each cost as much compile time as a test).
inline void run_void_on_pool(asio::awaitable<void> body, std::size_t threads) {
  asio::thread_pool pool(threads);
  auto future = asio::co_spawn(pool, std::move(body), asio::use_future);
  if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    vossel::testing::print_thread_stacks();
    std::abort();
  }
  future.get();
  pool.join();
}

// Runs `aw` on a pool of `threads` threads; fails the test when it does not
// finish within a generous limit instead of hanging the run.
template <class T>
T run_on_pool(asio::awaitable<T> aw, std::size_t threads = 3) {
  auto out = std::make_shared<vossel::testing::await_detail::Slot<T>>();
  run_void_on_pool(vossel::testing::await_detail::fill_slot(std::move(aw), out), threads);
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

inline std::shared_ptr<store::ImmutableStorage> open_store(const std::filesystem::path& root) {
  return vossel::testing::run_await([](std::filesystem::path r) -> asio::awaitable<std::shared_ptr<store::ImmutableStorage>> {
    store::StoreOptions options{r, store::kDefaultTuning, {}};
    auto o = co_await store::open_local_immutable_store(std::move(options));
    if (!o) {
      ADD_FAILURE() << o.error().display();
      co_return nullptr;
    }
    o->claim.reset();
    co_return o->store;
  }(root));
}

// Counts the gets that reach the store.
class CountingStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  std::atomic<long> gets{0};
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    ++gets;
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    ++gets;
    return inner_->read_payload_into(p, a, b);
  }
};

// The remote store as the transport shows it: serves the fragments of a real
// store (its "remote" copy) by 48-byte address, with their 16-byte metadata;
// withholds chosen addresses, fails the next calls with a chosen error, and
// counts calls.
class FakeRemote final : public state::testing::ReadOnlyRemote {
 public:
  explicit FakeRemote(std::shared_ptr<store::ImmutableStorage> remote_store) : store_(std::move(remote_store)) {}

  std::atomic<long> gets{0};
  std::atomic<long> metadata_calls{0};

  void withhold(const storage::Hash32& hash) {
    std::lock_guard lock(mutex_);
    withheld_.insert(hash);
  }
  // The next `count` calls fail with `error`.
  void fail_next(error_set::TransportError error, int count) {
    std::lock_guard lock(mutex_);
    failure_.emplace(std::move(error));
    failures_left_ = count;
  }

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    ++gets;
    if (auto failure = take_failure()) co_return std::unexpected(std::move(*failure));
    if (is_withheld(address.hash))
      co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    auto got = co_await store_->get_fragment(kRepository, address);
    if (!got) co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return session::RemoteFragment{got->header, std::move(got->payload)};
  }

  // The remote's 16-byte fragment metadata (flags word first).
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    ++metadata_calls;
    if (auto failure = take_failure()) co_return std::unexpected(std::move(*failure));
    if (is_withheld(address.hash))
      co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    auto got = co_await store_->read_metadata(kRepository, address);
    if (!got || got->level == storage::MatchLevel::MatchNone)
      co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return storage::encode_fragment_header(got->header);
  }


 private:
  bool is_withheld(const storage::Hash32& hash) {
    std::lock_guard lock(mutex_);
    return withheld_.contains(hash);
  }
  std::optional<error_set::TransportError> take_failure() {
    std::lock_guard lock(mutex_);
    if (failures_left_ <= 0 || !failure_) return std::nullopt;
    --failures_left_;
    return *failure_;
  }

  std::shared_ptr<store::ImmutableStorage> store_;
  std::mutex mutex_;
  std::set<storage::Hash32> withheld_;
  std::optional<error_set::TransportError> failure_;
  int failures_left_ = 0;
};

}  // namespace vossel::state::test
