#pragma once
// Fakes shared by this library's tests: a store target that records what was
// put, an in-memory chunk source, and deterministic test bytes.

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vossel/testing/test_support.hpp"
#include "vossel/content/chunker.hpp"
#include "vossel/content/fragment_store.hpp"

namespace vossel::content::test {

struct RecordedPut {
  storage::Address address;
  storage::Fragment header;
  io::Bytes payload;
  bool keep_local = false;
  bool held = false;  // made while a write hold was taken
};

// Records every put. `fail_when` (optional) makes a put fail with
// "disk full"; `throw_when` makes it throw; `fail_hold` makes the write hold
// fail with "lock refused".
class RecordingTarget final : public FragmentStoreTarget {
 public:
  std::function<bool(const storage::Fragment&, std::span<const std::uint8_t>)> fail_when;
  std::function<bool(const storage::Fragment&, std::span<const std::uint8_t>)> throw_when;
  bool fail_hold = false;
  // Each put waits this long (on a timer) before it is recorded; when set,
  // put_delay_for chooses the wait per payload instead.
  std::chrono::microseconds put_delay{0};
  std::function<std::chrono::microseconds(std::span<const std::uint8_t>)> put_delay_for;
  std::atomic<int> puts_waiting{0};
  std::atomic<int> most_puts_waiting{0};
  std::atomic<int> holds_taken{0};
  std::atomic<int> holds_active{0};

  asio::awaitable<std::expected<std::shared_ptr<void>, StoreError>> hold_for_write() override {
    if (fail_hold) co_return std::unexpected(StoreError::internal("lock refused"));
    ++holds_taken;
    ++holds_active;
    co_return std::shared_ptr<void>(nullptr, [this](void*) { --holds_active; });
  }

  asio::awaitable<std::expected<void, StoreError>> put_payload(const storage::Address& address,
                                                               const storage::Fragment& header,
                                                               std::span<const std::uint8_t> payload,
                                                               bool keep_local) override {
    if (throw_when && throw_when(header, payload)) throw std::runtime_error("store crashed");
    if (fail_when && fail_when(header, payload)) co_return std::unexpected(StoreError::internal("disk full"));
    const auto delay = put_delay_for ? put_delay_for(payload) : put_delay;
    if (delay.count() > 0) {
      const int now = ++puts_waiting;
      int most = most_puts_waiting.load();
      while (now > most && !most_puts_waiting.compare_exchange_weak(most, now)) {
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      --puts_waiting;
    }
    std::lock_guard lk(lock_);
    puts_.push_back(
        RecordedPut{address, header, io::Bytes(payload.begin(), payload.end()), keep_local, holds_active.load() > 0});
    co_return std::expected<void, StoreError>{};
  }

  std::vector<RecordedPut> puts() const {
    std::lock_guard lk(lock_);
    return puts_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<RecordedPut> puts_;
};

// One read of a chunk source: `length` file bytes from `offset` placed at
// `at` in the window buffer.
struct SourceRead {
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint64_t offset = 0;
};

// A chunk source over bytes in memory; read number `fail_read` (1-based)
// fails. Every read yields once before it copies, so a second read started
// meanwhile would show in most_in_flight.
class MemorySource final : public ChunkSource {
 public:
  explicit MemorySource(io::Bytes bytes, int fail_read = 0) : bytes_(std::move(bytes)), fail_read_(fail_read) {}
  std::uint64_t size() const override { return bytes_.size(); }
  asio::awaitable<io::IoResult<void>> read_into(std::shared_ptr<io::Bytes> buffer, std::size_t at,
                                                std::size_t length, std::uint64_t offset) override {
    const int number = ++reads;
    const int now = ++in_flight_;
    for (int most = most_in_flight.load(); now > most && !most_in_flight.compare_exchange_weak(most, now);) {
    }
    {
      std::lock_guard lk(lock_);
      log_.push_back(SourceRead{at, length, offset});
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --in_flight_;
    if (number == fail_read_) co_return std::unexpected(io::IoError::from_errno(EIO));
    if (at + length > buffer->size() || offset + length > bytes_.size()) {
      co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::UnexpectedEof, "short"));
    }
    if (length > 0) std::memcpy(buffer->data() + at, bytes_.data() + offset, length);
    co_return io::IoResult<void>{};
  }
  std::vector<SourceRead> read_log() const {
    std::lock_guard lk(lock_);
    return log_;
  }
  std::atomic<int> reads{0};
  std::atomic<int> most_in_flight{0};

 private:
  io::Bytes bytes_;
  int fail_read_;
  std::atomic<int> in_flight_{0};
  mutable std::mutex lock_;
  std::vector<SourceRead> log_;  // guarded by lock_
};

using testing::noise;

inline io::SharedBytes share(io::Bytes bytes) { return std::make_shared<const io::Bytes>(std::move(bytes)); }

using vossel::testing::run_on_pool;


}  // namespace vossel::content::test
