// Reassembling fragment lists into caller memory: the depth limit, ranges
// that no entry covers, lists damaged outside the range, the caller's content
// limit and failing child reads.

#include "vossel/defrag/buffer_read.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "defrag_test_support.hpp"
#include "vossel/io/buffers.hpp"

namespace vossel::defrag {
namespace {

using test::append;
using test::list_entry;
using test::put_raw;

class BufferDefragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::open_store(dir_.path() / "store");
    ASSERT_TRUE(store_);
    leaf_a_ = test::noise(100, 1);
    leaf_b_ = test::noise(50, 2);
    hash_a_ = put_raw(store_, 0, leaf_a_, 100);
    hash_b_ = put_raw(store_, 0, leaf_b_, 50);
    append(list_, list_entry(hash_a_, 0));
    append(list_, list_entry(hash_b_, 100));
  }

  // Runs defragment_into_buffer over a fresh buffer of the range's length.
  std::pair<std::expected<void, StorageError>, io::Bytes> fill(const io::Bytes& list, std::uint64_t size_content,
                                                               std::uint64_t s, std::uint64_t e, std::size_t depth,
                                                               std::shared_ptr<store::ImmutableStorage> from = {}) {
    io::Bytes out(e > s ? e - s : 0, 0xEE);
    const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), size_content};
    auto result = test::run_on_pool(defragment_into_buffer(test::local_context(from ? from : store_), test::kTail,
                                                           header, std::make_shared<const io::Bytes>(list),
                                                           read::CallerBuffer::over(out), s, e, depth));
    if (!result) return {std::unexpected(StorageError::internal("timed out")), out};
    return {std::move(*result), out};
  }

  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
  io::Bytes leaf_a_, leaf_b_, list_;
  storage::Hash32 hash_a_{}, hash_b_{};
};

TEST_F(BufferDefragTest, RangesAndDepthsAcceptedOrRefused) {
  io::Bytes both = leaf_a_;
  append(both, leaf_b_);
  io::Bytes zero_outside = list_entry(hash_a_, 0);
  append(zero_outside, list_entry(storage::Hash32{}, 100));
  struct Case {
    const char* name;
    io::Bytes list;
    std::uint64_t size_content, s, e;
    std::size_t depth;
    const char* message;  // null: succeeds with `both`[s, e)
  };
  const Case cases[] = {
      {"both leaves at depth 16", list_, 150, 0, 150, 16, nullptr},
      {"across the entries", list_, 150, 90, 120, 0, nullptr},
      {"inside the second entry", list_, 150, 110, 111, 0, nullptr},
      {"empty range", list_, 150, 40, 40, 0, nullptr},
      {"depth 17", list_, 150, 0, 150, 17, kBufferDepthExceeded},
      {"behind the list", list_, 150, 200, 230, 0,
       "Defragmenting malformed fragment list, 30 bytes of the range are in no entry"},
      {"zero hash outside the range", zero_outside, 150, 0, 10, 0,
       "fragment list entry 1 at content offset 100 has a zero hash"},
      {"shorter than one entry", io::Bytes(39, 1), 150, 0, 10, 0,
       "Defragmenting malformed fragment list, size 39 is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, out] = fill(c.list, c.size_content, c.s, c.e, c.depth);
    if (c.message) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.message);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_TRUE(out == io::Bytes(both.begin() + c.s, both.begin() + c.e));
    }
  }
}

// More entries than the reads kept in flight: each piece still lands in its place.
TEST_F(BufferDefragTest, LongListFillsEveryPieceInPlace) {
  io::Bytes list, whole;
  for (std::uint64_t i = 0; i < 300; ++i) {
    const io::Bytes leaf = test::noise(40 + i % 7, 100 + i);
    append(list, list_entry(put_raw(store_, 0, leaf, leaf.size()), whole.size()));
    append(whole, leaf);
  }
  auto [result, out] = fill(list, whole.size(), 0, whole.size(), 0);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(out == whole);
}

// Ranges long enough for several workers, into reused and into fresh memory:
// every piece lands in its place and no byte outside the range is written.
TEST_F(BufferDefragTest, SeveralWorkersPlaceEveryPieceInPlace) {
  struct Case {
    const char* name;
    std::size_t leaves, leaf_size;
  };
  const Case cases[] = {{"two workers", 24, 100'000}, {"four workers, uneven leaves", 70, 65'536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::Bytes list, whole;
    for (std::size_t i = 0; i < c.leaves; ++i) {
      const io::Bytes leaf = test::noise(c.leaf_size + i % 5, 1000 + i);
      append(list, list_entry(put_raw(store_, 0, leaf, leaf.size()), whole.size()));
      append(whole, leaf);
    }
    const std::uint64_t n = whole.size();
    for (const auto& [s, e] : {std::pair<std::uint64_t, std::uint64_t>{0, n}, {1, n - 1}, {c.leaf_size / 2, n - 3}}) {
      SCOPED_TRACE(std::to_string(s) + ".." + std::to_string(e));
      auto [result, out] = fill(list, n, s, e, 0);
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_TRUE(out == io::Bytes(whole.begin() + s, whole.begin() + e));
      // One guard byte on either side of the range stays as it was.
      io::UnfilledBytes fresh = io::bytes_to_fill(e - s + 2);
      fresh.front() = 0xA5;
      fresh.back() = 0x5A;
      read::CallerBuffer view = read::CallerBuffer::over_fresh(std::span(fresh).subspan(1, e - s));
      const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), n};
      auto filled = test::run_on_pool(defragment_into_buffer(test::local_context(store_), test::kTail, header,
                                                             std::make_shared<const io::Bytes>(list), std::move(view),
                                                             s, e, 0));
      ASSERT_TRUE(filled && *filled) << (filled ? filled->error().display() : "timed out");
      EXPECT_TRUE(std::equal(fresh.begin() + 1, fresh.end() - 1, whole.begin() + s));
      EXPECT_EQ(fresh.front(), 0xA5);
      EXPECT_EQ(fresh.back(), 0x5A);
    }
  }
}

// Counts the store reads under way; every read fails once `reads_allowed`
// have been let through.
class CountingStore final : public vossel::testing::ForwardingStorage {
 public:
  explicit CountingStore(std::shared_ptr<store::ImmutableStorage> inner) : ForwardingStorage(std::move(inner)) {}

  std::atomic<long> reads_allowed{1L << 40};
  std::atomic<long> reads{0};
  std::atomic<long> under_way{0};

  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    return counted(inner_->get_fragment(p, a));
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    return counted(inner_->read_payload_into(p, a, b));
  }

 private:
  template <class T>
  F<T> counted(F<T> read) {
    ++under_way;
    ++reads;
    const bool refused = reads_allowed.fetch_sub(1) <= 0;
    auto got = co_await std::move(read);
    // A pause after the read, so that a worker still reading is seen here.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --under_way;
    if (refused) co_return std::unexpected(storage::StoreError::internal("disk read failed"));
    co_return got;
  }
};

// A failing child starts no further child, and the call returns only once the
// children still reading have ended.
TEST_F(BufferDefragTest, AFailureStartsNoFurtherChildAndWaitsForTheRunningOnes) {
  constexpr std::size_t kLeaves = 64;
  io::Bytes list, whole;
  for (std::size_t i = 0; i < kLeaves; ++i) {
    const io::Bytes leaf = test::noise(65'536, 2000 + i);
    append(list, list_entry(put_raw(store_, 0, leaf, leaf.size()), whole.size()));
    append(whole, leaf);
  }
  auto counting = std::make_shared<CountingStore>(store_);
  counting->reads_allowed = 8;
  io::Bytes out(whole.size());
  const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), whole.size()};
  auto result = test::run_on_pool(
      [](std::shared_ptr<CountingStore> from, storage::Fragment h, io::Bytes l,
         std::span<std::uint8_t> into) -> asio::awaitable<std::pair<std::expected<void, StorageError>, long>> {
        auto filling = defragment_into_buffer(test::local_context(from), test::kTail, h,
                                              std::make_shared<const io::Bytes>(std::move(l)),
                                              read::CallerBuffer::over(into), 0, into.size(), 0);
        auto filled = co_await std::move(filling);
        co_return std::pair(std::move(filled), from->under_way.load());
      }(counting, header, list, out),
      4);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->first.has_value());
  EXPECT_NE(result->first.error().display().find("disk read failed"), std::string::npos)
      << result->first.error().display();
  EXPECT_EQ(result->second, 0) << "a child was still reading when the call returned";
  // The eight reads let through, then at most two refused ones (the direct
  // read and the fetch after it) for each worker: four, and one more for each
  // slow read, up to one per core. Far fewer than the 64 children.
  const long workers = std::max(4u, std::thread::hardware_concurrency());
  EXPECT_LE(counting->reads.load(), 8 + 2 * workers);
}

// The read of `held` waits until another read has thrown; the first other
// read throws, every later one goes through.
class ThrowingStore final : public vossel::testing::ForwardingStorage {
 public:
  ThrowingStore(std::shared_ptr<store::ImmutableStorage> inner, storage::Hash32 held)
      : ForwardingStorage(std::move(inner)), held_(held) {}

  std::atomic<long> reads{0};

  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    return guarded(a, inner_->get_fragment(p, a));
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    return guarded(a, inner_->read_payload_into(p, a, b));
  }

 private:
  template <class T>
  F<T> guarded(storage::Address a, F<T> read) {
    ++reads;
    if (a.hash == held_) {
      auto registration = thrown_.register_waiter();
      if (!threw_.load()) co_await thrown_.wait(registration);
    } else if (!threw_.exchange(true)) {
      thrown_.notify_waiters();
      throw std::runtime_error("store read threw");
    }
    co_return co_await std::move(read);
  }

  const storage::Hash32 held_;
  std::atomic<bool> threw_{false};
  storage::WakeAllNotification thrown_;
};

// A child that throws stops further children like one that fails, also when
// it ran beside the calling task.
TEST_F(BufferDefragTest, AThrowingChildStartsNoFurtherChild) {
  constexpr std::size_t kLeaves = 64;
  io::Bytes list, whole;
  storage::Hash32 last{};
  for (std::size_t i = 0; i < kLeaves; ++i) {
    const io::Bytes leaf = test::noise(65'536, 3000 + i);
    last = put_raw(store_, 0, leaf, leaf.size());
    append(list, list_entry(last, whole.size()));
    append(whole, leaf);
  }
  // One thread: the calling task takes the last entry before any helper runs,
  // and waits in its read, so the throw comes from a helper.
  auto throwing = std::make_shared<ThrowingStore>(store_, last);
  io::Bytes into(whole.size());
  const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), whole.size()};
  auto filled = test::run_on_pool(defragment_into_buffer(test::local_context(throwing), test::kTail, header,
                                                         std::make_shared<const io::Bytes>(list),
                                                         read::CallerBuffer::over(into), 0, into.size(), 0),
                                  1);
  ASSERT_TRUE(filled) << "timed out";
  ASSERT_FALSE(filled->has_value());
  EXPECT_NE(filled->error().display().find("task failure"), std::string::npos) << filled->error().display();
  // The held read, the throwing one and at most the current child of each
  // other worker; far fewer than the 64 children.
  EXPECT_LE(throwing->reads.load(), 16);
}

// Every read fails: the read of `held` only once another read failed, with
// a later failure of its own.
class LateFailureStore final : public vossel::testing::ForwardingStorage {
 public:
  LateFailureStore(std::shared_ptr<store::ImmutableStorage> inner, storage::Hash32 held)
      : ForwardingStorage(std::move(inner)), held_(held) {}

  F<store::StoredFragment> get_fragment(storage::Partition, storage::Address a) override {
    // The last read of a child before it fails: the held read goes on after it.
    return refuse<store::StoredFragment>(a, true);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition, storage::Address a,
                                             std::span<std::uint8_t>) override {
    return refuse<store::ReadIntoResult>(a, false);
  }

 private:
  template <class T>
  F<T> refuse(storage::Address a, bool wakes) {
    if (a.hash == held_) {
      auto registration = failed_.register_waiter();
      if (!woke_.load()) co_await failed_.wait(registration);
      co_return std::unexpected(storage::StoreError::internal("later failure"));
    }
    if (wakes && !woke_.exchange(true)) failed_.notify_waiters();
    co_return std::unexpected(storage::StoreError::internal("first failure"));
  }

  const storage::Hash32 held_;
  std::atomic<bool> woke_{false};
  storage::WakeAllNotification failed_;
};

// Of two failing children the one that failed first is reported, also when
// the later one ran in the calling task.
TEST_F(BufferDefragTest, TheFirstChildToFailIsReported) {
  // Enough content for a second worker beside the calling task.
  constexpr std::size_t kLeaves = 32;
  constexpr std::uint64_t kLeafSize = 65'536;
  io::Bytes list;
  storage::Hash32 last{};
  for (std::size_t i = 0; i < kLeaves; ++i) {
    last = storage::content_hash(test::noise(8, 4000 + i));
    append(list, list_entry(last, i * kLeafSize));
  }
  // One thread: the calling task takes the last entry and waits in its read
  // while the helper's child fails.
  auto store = std::make_shared<LateFailureStore>(store_, last);
  io::Bytes into(kLeaves * kLeafSize);
  const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), into.size()};
  auto filled = test::run_on_pool(defragment_into_buffer(test::local_context(store), test::kTail, header,
                                                         std::make_shared<const io::Bytes>(list),
                                                         read::CallerBuffer::over(into), 0, into.size(), 0),
                                  1);
  ASSERT_TRUE(filled) << "timed out";
  ASSERT_FALSE(filled->has_value());
  EXPECT_NE(filled->error().display().find("first failure"), std::string::npos) << filled->error().display();
}

TEST_F(BufferDefragTest, FailingChildFailsTheReadAfterEveryChildEnded) {
  auto faulty = std::make_shared<test::FaultyStore>(store_);
  faulty->gets_allowed = 0;
  auto [result, out] = fill(list_, 150, 0, 150, 0, faulty);
  ASSERT_FALSE(result.has_value());
  EXPECT_GE(faulty->gets.load(), 2) << "both children ran";
}

TEST_F(BufferDefragTest, EmptyRangesAsBytesFetchNothing) {
  auto faulty = std::make_shared<test::FaultyStore>(store_);
  faulty->gets_allowed = 0;
  const storage::Fragment header{1, static_cast<std::uint32_t>(list_.size()), 150};
  for (const ContentRange range : {ContentRange{30, 30}, ContentRange{90, 10}, ContentRange{150, 400}}) {
    auto bytes = test::run_on_pool(read_range_as_bytes(test::local_context(faulty), test::kTail, header,
                                                       std::make_shared<const io::Bytes>(list_), range));
    ASSERT_TRUE(bytes && *bytes);
    EXPECT_EQ((*bytes)->length, 0u);
  }
  EXPECT_EQ(faulty->gets.load(), 0);
}

TEST_F(BufferDefragTest, CallersContentLimitIsApplied) {
  // A compressed leaf: the store serves it as bytes, decompressed here.
  const io::Bytes content = test::wordy(100, 3);
  io::Bytes packed(ZSTD_compressBound(content.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 3));
  const auto hash = put_raw(store_, storage::kFragmentFlagZstd, packed, 100, storage::content_hash(content));
  for (const std::uint64_t limit : {100u, 99u}) {
    SCOPED_TRACE(limit);
    io::Bytes out(100);
    ContentReadRequest request;
    request.context = test::local_context(store_);
    request.context.settings.max_content_size = limit;
    request.address = {hash, test::kTail};
    request.end = 100;
    request.slice = read::CallerBuffer::over(out);
    auto written = test::run_on_pool(read_content_into_buffer(std::move(request)));
    ASSERT_TRUE(written);
    if (limit == 100) {
      ASSERT_TRUE(written->has_value()) << written->error().display();
      EXPECT_TRUE(out == content);
    } else {
      ASSERT_FALSE(written->has_value());
      EXPECT_EQ(written->error().display(), "fragment size_content 100 exceeds caller-supplied max 99");
    }
  }
}

// A stored list read whole into a caller's buffer: the root is fetched once,
// each leaf once, and a buffer longer than the list's content is refused
// rather than filled from its middle.
TEST_F(BufferDefragTest, AStoredListIsReadIntoTheCallersBufferOnce) {
  const auto root = put_raw(store_, storage::kFragmentFlagFragmented, list_, 150);
  io::Bytes both = leaf_a_;
  append(both, leaf_b_);
  struct Case {
    const char* name;
    std::size_t slice;
    bool succeeds;
  };
  const Case cases[] = {{"exactly the content", 150, true}, {"twice the content", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<test::FaultyStore>(store_);
    io::Bytes out(c.slice, 0xEE);
    ContentReadRequest request;
    request.context = test::local_context(counting);
    request.address = {root, test::kTail};
    request.end = c.slice;
    request.slice = read::CallerBuffer::over(out);
    auto written = test::run_on_pool(read_content_into_buffer(std::move(request)));
    ASSERT_TRUE(written);
    if (!c.succeeds) {
      EXPECT_FALSE(written->has_value()) << "read " << **written << " bytes";
      continue;
    }
    ASSERT_TRUE(written->has_value()) << written->error().display();
    EXPECT_EQ(**written, 150u);
    EXPECT_TRUE(out == both);
    EXPECT_EQ(counting->gets.load(), 3) << "the root and each leaf once";
  }
}

// Refuses one fragment as the store refuses an entry whose sizes pass the
// fragment size threshold; optionally fails the direct read of another one,
// which is then loaded instead.
class OversizedStore final : public vossel::testing::ForwardingStorage {
 public:
  OversizedStore(std::shared_ptr<store::ImmutableStorage> inner, storage::Hash32 refused,
                 std::optional<storage::Hash32> not_read_directly)
      : ForwardingStorage(std::move(inner)), refused_(refused), not_read_directly_(not_read_directly) {}

  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    if (a.hash == refused_) return oversized<store::StoredFragment>();
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    if (a.hash == refused_) return oversized<store::ReadIntoResult>();
    if (a.hash == not_read_directly_) return failed();
    return inner_->read_payload_into(p, a, b);
  }

 private:
  template <class T>
  static F<T> oversized() {
    co_return std::unexpected(storage::StoreError::make(
        error_set::Oversized{"fragment size_payload 300000 exceeds FRAGMENT_SIZE_THRESHOLD 262144"}));
  }
  static F<store::ReadIntoResult> failed() { co_return std::unexpected(storage::StoreError::internal("disk read failed")); }

  const storage::Hash32 refused_;
  const std::optional<storage::Hash32> not_read_directly_;
};

// A leaf of a stored list that the store refuses as oversized fails the read
// of the whole list, whether the list was served as bytes or loaded; the
// list never reads as filled.
TEST_F(BufferDefragTest, AnOversizedLeafOfAListFailsTheRead) {
  const auto root = put_raw(store_, storage::kFragmentFlagFragmented, list_, 150);
  struct Case {
    const char* name;
    bool root_read_directly;
  };
  for (const Case c : {Case{"list served as bytes", true}, Case{"list loaded", false}}) {
    SCOPED_TRACE(c.name);
    io::Bytes out(150, 0xEE);
    ContentReadRequest request;
    request.context = test::local_context(std::make_shared<OversizedStore>(
        store_, hash_b_, c.root_read_directly ? std::nullopt : std::optional(root)));
    request.address = {root, test::kTail};
    request.end = 150;
    request.slice = read::CallerBuffer::over(out);
    auto written = test::run_on_pool(read_content_into_buffer(std::move(request)));
    ASSERT_TRUE(written) << "timed out";
    ASSERT_FALSE(written->has_value()) << "read " << **written << " bytes";
    EXPECT_TRUE(written->error().is<error_set::Oversized>()) << written->error().display();
  }
}

}  // namespace
}  // namespace vossel::defrag
