/*
 * Sets up what the defragmentation tests read: a store is opened, contents go into it either as a
 * tree or fragment by fragment with a chosen header and hash, and a read context is then made over
 * that store. Both ways of writing and the context use one partition and one tail, so a returned
 * hash joined with that tail is an address the reads can find. The failing wrapper takes the
 * store's place in the context, which lets the same read run with and without failures. Setup
 * errors are recorded as test failures, but the helpers still return, so a caller has to check for
 * a null store.
 */
#pragma once
// Shared by this library's tests: a real local store in a temporary folder,
// contents stored through the fragment engine, hand-built fragment lists, a
// store wrapper that injects failures, and a runner on a thread pool.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/list_window.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::defrag::test {

inline constexpr storage::Partition kPartition{0xd1, 0xd2, 0xd3};
inline constexpr storage::Id16 kTail{0x7a, 0x11};

using vossel::testing::run_on_pool;


using testing::noise;

// Bytes that compress well, but not to nothing.
inline io::Bytes wordy(std::size_t size, std::uint64_t seed) {
  const auto pick = noise(size, seed);
  io::Bytes out(size);
  static const char letters[] = "fragment list leaf ";
  // Each run of 16 bytes shares one pick, which sets where in the 19 letters the run starts; the
  // terminating zero is not among them. With pick[1] = 20, byte 16 takes index (20 + 16) % 19 =
  // 17, the letter 'f'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(letters[(pick[i / 16] + i) % 19]);
  return out;
}

inline std::shared_ptr<store::ImmutableStorage> open_store(const std::filesystem::path& root) {
  // The path is a parameter and not a capture, so the coroutine's frame owns its copy.
  auto opened = vossel::testing::run_await([](std::filesystem::path r) -> asio::awaitable<std::shared_ptr<store::ImmutableStorage>> {
    store::StoreOptions options{r, store::kDefaultTuning, {}};
    auto o = co_await store::open_local_immutable_store(std::move(options));
    if (!o) {
      ADD_FAILURE() << o.error().display();
      co_return nullptr;
    }
    // The claim that came with opening is released here, so a test does not hold it while it uses
    // the store.
    o->claim.reset();
    co_return o->store;
  }(root));
  return opened;
}

// Stores `content` through the fragment engine in chunks of `chunk` bytes
// (0: content-defined). Returns the root address and header.
inline content::FragmentWriteResult store_content(const std::shared_ptr<store::ImmutableStorage>& storage,
                                                  const io::Bytes& content, std::uint64_t chunk) {
  content::FragmentStoreRequest request;
  request.content = std::make_shared<const io::Bytes>(content);
  request.length = content.size();
  request.fixed_chunk_size = chunk;
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(storage, kPartition);
  request.options.tail = kTail;
  request.options.flags.cache_marked = true;
  auto result = run_on_pool(content::store_fragment_tree(std::move(request)), 2);
  // Two layers can fail: the outer one is empty when the run timed out, the inner one holds the
  // store's error. A fatal assertion cannot be used in a function that returns a value, hence the
  // recorded failure and the empty result.
  if (!result || !*result) {
    ADD_FAILURE() << (result ? result->error().display() : std::string("timed out"));
    return {};
  }
  return **result;
}

// Puts one fragment as it is; returns its hash.
inline storage::Hash32 put_raw(const std::shared_ptr<store::ImmutableStorage>& storage, std::uint32_t flags,
                               const io::Bytes& payload, std::uint64_t size_content,
                               std::optional<storage::Hash32> hash = std::nullopt) {
  // A given hash puts the payload under an address that need not be its own, which is how a test
  // plants damaged bytes. The content size is separate as well: a list's payload is its entries,
  // while its header states the bytes they cover.
  const storage::Hash32 h = hash.value_or(storage::content_hash(payload));
  const storage::Fragment header{flags, static_cast<std::uint32_t>(payload.size()), size_content};
  auto put = vossel::testing::run_await(storage->put_fragment(kPartition, {h, kTail}, header, payload, false));
  EXPECT_TRUE(put.has_value()) << put.error().display();
  return h;
}

inline io::Bytes list_entry(const storage::Hash32& hash, std::uint64_t offset) {
  // The buffer gets its full size first, because the fixed-size span below requires exactly that
  // many bytes.
  io::Bytes e(kListEntrySize);
  content::encode_list_entry({hash, offset}, std::span<std::uint8_t, kListEntrySize>(e.data(), kListEntrySize));
  return e;
}

// The two must be different vectors: inserting a vector's own range into itself is undefined.
inline void append(io::Bytes& to, const io::Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline read::ReadContext local_context(std::shared_ptr<store::ImmutableStorage> storage) {
  read::ReadContext context;
  context.store = std::move(storage);
  context.partition = kPartition;
  context.settings.use_peer = false;
  context.settings.report_local_failures = true;
  context.retry.max_retries = 2;
  context.retry.first_delay_ms = 1;
  return context;
}

// Forwards to a real store; gets fail after `gets_allowed` successful ones,
// and lock_and_reload fails when asked to.
class FaultyStore final : public testing::ForwardingStorage {
 public:
  explicit FaultyStore(std::shared_ptr<store::ImmutableStorage> inner) : ForwardingStorage(std::move(inner)) {}

  std::atomic<long> gets_allowed{1L << 40};
  std::atomic<bool> fail_lock_and_reload{false};
  std::atomic<bool> hide_held_lock{false};
  std::atomic<bool> throw_on_join{false};
  std::atomic<long> gets{0};
  // A get past `gets_allowed` throws instead of failing.
  std::atomic<bool> throw_when_refused{false};

  std::optional<store_lock::StoreLockGuard> join_held_lock() override {
    if (throw_on_join) throw std::runtime_error("the lock state is unreadable");
    // The caller is told that no lock is held and has to turn to `lock_and_reload`.
    if (hide_held_lock) return std::nullopt;
    return inner_->join_held_lock();
  }
  F<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override {
    if (fail_lock_and_reload) return refuse<std::optional<store_lock::StoreLockGuard>>("the lock file is gone");
    return inner_->lock_and_reload();
  }
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    ++gets;
    // `fetch_sub` returns the value before the subtraction: with 60 allowed, calls 1 to 60 see 60
    // down to 1 and pass, and call 61 sees 0 and is refused, as are later ones. Being one atomic
    // step, it cannot give the last permit to two threads.
    if (gets_allowed.fetch_sub(1) <= 0) {
      // This is not a coroutine, so the exception leaves at the call itself and not when a result
      // is awaited.
      if (throw_when_refused) throw std::runtime_error("the index page is unreadable");
      return refuse<store::StoredFragment>("disk read failed");
    }
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    ++gets;
    // Draws on the same allowance as `get_fragment`, but a refusal here is an error value whatever
    // `throw_when_refused` says.
    if (gets_allowed.fetch_sub(1) <= 0) return refuse<store::ReadIntoResult>("disk read failed");
    return inner_->read_payload_into(p, a, b);
  }

 private:
  template <class T>
  static F<T> refuse(const char* what) {
    // The coroutine keeps only the pointer, so the text must live until the result is awaited; the
    // callers pass string literals.
    co_return std::unexpected(storage::StoreError::internal(what));
  }
};

}  // namespace vossel::defrag::test
