#pragma once
// Fakes shared by this library's tests: a store that forwards to a real
// memory-only immutable store while counting and failing on request, an
// in-process storage session, and deterministic bytes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/session/storage_transport.hpp"
#include "vossel/session/transport_errors.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::write::test {

inline std::shared_ptr<store::ImmutableStorage> open_memory_store() {
  auto opened = vossel::testing::run_await(store::open_local_immutable_store(store::StoreOptions{}));
  if (!opened) throw std::runtime_error("memory store: " + opened.error().display());
  return opened->store;
}

// Lock: `lock_` guards `put_headers_`.
class ForwardingStore final : public vossel::testing::ForwardingStorage {
 public:
  explicit ForwardingStore(std::shared_ptr<store::ImmutableStorage> inner) : ForwardingStorage(std::move(inner)) {}

  std::atomic<int> puts{0};
  std::atomic<int> gets{0};
  std::atomic<int> metadata_reads{0};
  std::atomic<int> forced_puts{0};  // puts asked to rewrite the stored bytes
  std::atomic<bool> fail_lock{false};
  // Non-empty: every put fails with this message followed by the put's number.
  std::string fail_puts;
  // The first this many puts fail with SlowDown; a store that says it may
  // slow down (set `throttles`) has its puts repeated.
  std::atomic<int> slow_down_puts{0};
  bool throttles = false;
  // The payload length of each put that reached the store, in order (0 without payload).
  std::vector<std::size_t> put_lengths() const {
    std::lock_guard lk(lock_);
    return put_lengths_;
  }
  // Set: answers every get_fragment in place of the store.
  std::function<std::optional<store::StoredFragment>(const storage::Address&)> serve;
  // Set: called with each put's payload before the put goes on.
  std::function<void(const std::vector<std::uint8_t>&)> on_put;

  std::vector<storage::Fragment> put_headers() const {
    std::lock_guard lk(lock_);
    return put_headers_;
  }

  std::optional<store_lock::StoreLockGuard> join_held_lock() override {
    if (fail_lock) return std::nullopt;
    return inner_->join_held_lock();
  }
  F<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override {
    if (fail_lock) co_return std::unexpected(storage::StoreError::internal("lock file is gone"));
    auto r = co_await inner_->lock_and_reload();
    co_return r;
  }
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    ++gets;
    if (serve) {
      if (auto f = serve(a)) co_return std::move(*f);
      co_return std::unexpected(storage::StoreError::make(error_set::AddressNotFound{}));
    }
    auto r = co_await inner_->get_fragment(p, a);
    co_return r;
  }
  F<store::MetadataResult> read_metadata(storage::Partition p, storage::Address a) override {
    ++metadata_reads;
    return inner_->read_metadata(p, a);
  }
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    const int number = ++puts;
    if (force) ++forced_puts;
    if (on_put && payload) on_put(*payload);
    {
      std::lock_guard lk(lock_);
      put_headers_.push_back(h);
      put_lengths_.push_back(payload ? payload->size() : 0);
    }
    if (slow_down_puts.load() > 0) {
      --slow_down_puts;
      co_return std::unexpected(storage::StoreError::make(error_set::SlowDown{}));
    }
    if (!fail_puts.empty()) {
      co_return std::unexpected(storage::StoreError::internal(fail_puts + std::to_string(number)));
    }
    auto r = co_await inner_->put_fragment(p, a, h, std::move(payload), force);
    co_return r;
  }
  bool puts_may_slow_down() const override { return throttles || inner_->puts_may_slow_down(); }

 private:
  mutable std::mutex lock_;
  std::vector<storage::Fragment> put_headers_;
  std::vector<std::size_t> put_lengths_;
};

// A gate coroutines wait at while the test holds it closed.
class Gate {
 public:
  void close() { open_ = false; }
  void open() {
    open_ = true;
    opened_.notify_waiters();
  }
  asio::awaitable<void> pass() {
    for (;;) {
      auto registration = opened_.register_waiter();
      if (open_) co_return;
      co_await opened_.wait(registration);
    }
  }

 private:
  std::atomic<bool> open_{true};
  storage::WakeAllNotification opened_;
};

class FakeTransport final : public session::StorageTransport {
 public:
  std::atomic<int> resolved_puts{0};
  std::atomic<int> gets{0};
  std::function<session::TransportResult<void>()> on_put;
  // Fragments the peer serves.
  std::function<std::optional<session::RemoteFragment>(const storage::Address&)> serve;

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    ++gets;
    if (serve) {
      if (auto f = serve(address)) co_return std::move(*f);
    }
    co_return std::unexpected(session::TransportError::make(error_set::AddressNotFound{}));
  }
  asio::awaitable<session::TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
  asio::awaitable<session::TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                               std::span<const std::uint8_t>,
                                                               storage::Hash32) override {
    ++resolved_puts;
    if (on_put) co_return on_put();
    co_return session::TransportResult<void>{};
  }
};

class FakeSession final : public session::StorageSession {
 public:
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::function<session::TransportResult<void>(const session::PutRequest&)> on_put;
  std::function<session::TransportResult<void>(const session::CopyRequest&)> on_copy;
  std::atomic<int> puts{0};
  std::atomic<int> copies{0};
  std::atomic<int> acquires{0};
  Gate put_gate;
  // Set: the session cannot be opened; every request fails with this before
  // it reaches the server, as a session opened on first use does.
  std::optional<session::TransportError> unopenable;
  // The first this many acquires are asked to slow down.
  std::atomic<int> slow_acquires{0};

  asio::awaitable<std::expected<session::SessionTransport, StorageError>> acquire_session_transport() override {
    ++acquires;
    if (unopenable) co_return std::unexpected(session::storage_error_from_transport(*unopenable, {}));
    if (slow_acquires.load() > 0) {
      --slow_acquires;
      co_return std::unexpected(StorageError::make(error_set::SlowDown{}));
    }
    co_return session::SessionTransport{transport, 7};
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest request) override {
    ++puts;
    if (unopenable) co_return std::unexpected(*unopenable);
    co_await put_gate.pass();
    if (on_put) co_return on_put(request);
    co_return session::TransportResult<void>{};
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest request) override {
    ++copies;
    if (unopenable) co_return std::unexpected(*unopenable);
    if (on_copy) co_return on_copy(request);
    co_return session::TransportResult<void>{};
  }
  std::atomic<session::ConnectionStatus> status{session::ConnectionStatus::Connected};
  session::ConnectionStatus current_connection_status() const override { return status.load(); }
};

inline session::TransportError slow_down() { return session::TransportError::make(error_set::SlowDown{}); }

using testing::noise;

// Bytes that compress well.
inline io::Bytes repetitive(std::size_t size) {
  io::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>("fragment list "[i % 14]);
  return out;
}

// A retry policy fast enough for tests, with the full number of attempts.
inline base::RetryState quick_retry() {
  return base::RetryState{.current_delay_ms = 1, .max_delay_ms = 1, .attempt = 0, .max_attempts = 60,
                          .jitter = 0.0f};
}

}  // namespace vossel::write::test
