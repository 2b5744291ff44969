// How many leaf loads the loaders run at once: as many as requests wait,
// one more as soon as a request finds every loader busy, never more than
// max_leaf_loads_in_flight(). Each leaf fetch of the store below is held until
// the test lets it go, so what runs at once is seen, not inferred from timing.
// Also what a writer that stops leaves behind: nothing held, nothing failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "defrag_test_support.hpp"
#include "vossel/defrag/leaf_loader.hpp"
#include "vossel/read/load_fragment.hpp"

namespace vossel::defrag {
namespace {

// Forwards to a real store; every fetch waits, on the thread that asked, until
// the test opens the gate.
class HeldGets final : public testing::ForwardingStorage {
 public:
  explicit HeldGets(std::shared_ptr<store::ImmutableStorage> inner) : ForwardingStorage(std::move(inner)) {}

  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    std::unique_lock hold(lock_);
    ++waiting_;
    peak_ = std::max(peak_, waiting_);
    // A stuck gate must not hang the binary: the test fails on its own count.
    opened_.wait_for(hold, std::chrono::seconds(30), [this] { return open_; });
    --waiting_;
    hold.unlock();
    return inner_->get_fragment(p, a);
  }

  void open() {
    {
      std::lock_guard hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard hold(lock_);
    return waiting_;
  }
  std::size_t peak() const {
    std::lock_guard hold(lock_);
    return peak_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;          // guarded by lock_
  std::size_t waiting_ = 0;    // guarded by lock_
  std::size_t peak_ = 0;       // guarded by lock_
};

class LeafLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::open_store(dir_.path() / "store");
    ASSERT_TRUE(store_);
    content_ = test::noise(kLeaves * kLeaf, 9);
    root_ = test::store_content(store_, content_, kLeaf);
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), root_.address));
    ASSERT_TRUE(root.has_value());
    ASSERT_NE(root->header.flags & storage::kFragmentFlagFragmented, 0u);
    root_payload_ = std::move(root->payload);
    ASSERT_EQ(ListEntries{root_payload_}.count(), kLeaves);
    held_ = std::make_shared<HeldGets>(store_);
  }

  LeafLoadRequest request(std::size_t leaf) const {
    const ListEntries entries{root_payload_};
    return LeafLoadRequest{entries.at(leaf).hash, 0, kLeaf, test::kTail, leaf * kLeaf, kLeaf};
  }

  // Runs the loaders over `requests` on a pool with a thread for every held
  // fetch and some to spare.
  std::future<std::optional<std::expected<void, StorageError>>> start(RequestReceiver requests, PieceSender pieces) {
    auto context = test::local_context(held_);
    const std::size_t threads = max_leaf_loads_in_flight() + 8;
    return std::async(std::launch::async, [requests = std::move(requests), pieces = std::move(pieces),
                                           context = std::move(context), threads]() mutable {
      return test::run_on_pool(dispatch_leaf_loads(std::move(requests), std::move(pieces), std::move(context), nullptr),
                               threads, std::chrono::seconds(120));
    });
  }

  // Every piece is the leaf's bytes at its place in the content.
  void expect_pieces(storage::ChannelReceiver<Piece>& pieces, std::size_t count) {
    std::vector<bool> seen(kLeaves, false);
    for (std::size_t i = 0; i < count; ++i) {
      auto piece = pieces.try_receive();
      ASSERT_TRUE(piece.has_value()) << "piece " << i << " of " << count;
      ASSERT_EQ(piece->length, kLeaf);
      const std::size_t leaf = piece->file_offset / kLeaf;
      ASSERT_LT(leaf, kLeaves);
      EXPECT_FALSE(seen[leaf]);
      seen[leaf] = true;
      const auto bytes = piece->bytes();
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content_.begin() + piece->file_offset));
    }
    EXPECT_FALSE(pieces.try_receive().has_value());
  }

  static constexpr std::size_t kLeaf = 1024;
  // Long enough for a loaded machine to start a loader, short enough that a
  // loader that never comes fails the test soon.
  static constexpr std::chrono::seconds kPatience{15};
  // More than one fragment holds, so the content is stored as a list of leaves.
  static constexpr std::size_t kLeaves = 320;

  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
  std::shared_ptr<HeldGets> held_;
  io::Bytes content_;
  content::FragmentWriteResult root_;
  io::Bytes root_payload_;
};

TEST_F(LeafLoaderTest, RequestsWaitingTogetherAreFetchedAtOnceUpToTheLimit) {
  const std::size_t most = max_leaf_loads_in_flight();
  ASSERT_LE(most + 5, kLeaves);
  for (const std::size_t count : {std::size_t{6}, most + 5}) {
    SCOPED_TRACE(count);
    held_ = std::make_shared<HeldGets>(store_);
    auto [request_sender, request_receiver] = storage::make_bounded_channel<LeafLoadRequest>(kLeaves);
    auto [piece_sender, piece_receiver] = storage::make_bounded_channel<Piece>(kLeaves);
    for (std::size_t i = 0; i < count; ++i) ASSERT_FALSE(request_sender.try_send(request(i)).has_value());
    request_sender.reset();
    auto running = start(std::move(request_receiver), std::move(piece_sender));
    const std::size_t expected = std::min(count, most);
    EXPECT_TRUE(vossel::testing::poll_until([&] { return held_->waiting() >= expected; }, kPatience));
    held_->open();
    auto result = running.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().display();
    EXPECT_EQ(held_->peak(), expected);
    expect_pieces(piece_receiver, count);
  }
}

TEST_F(LeafLoaderTest, ARequestArrivingWhileEveryLoaderIsBusyIsFetchedBesideThem) {
  auto [request_sender, request_receiver] = storage::make_bounded_channel<LeafLoadRequest>(kLeaves);
  auto [piece_sender, piece_receiver] = storage::make_bounded_channel<Piece>(kLeaves);
  auto running = start(std::move(request_receiver), std::move(piece_sender));
  constexpr std::size_t kTrickle = 4;
  for (std::size_t i = 0; i < kTrickle; ++i) {
    ASSERT_FALSE(request_sender.try_send(request(i)).has_value());
    // Every earlier fetch is still held: only a loader standing ready takes it.
    EXPECT_TRUE(vossel::testing::poll_until([&] { return held_->waiting() == i + 1; }, kPatience)) << "request " << i;
  }
  request_sender.reset();
  held_->open();
  auto result = running.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().display();
  expect_pieces(piece_receiver, kTrickle);
}

// The writer stopping while loads are held: the loaders already started
// end, their pieces are dropped with their permits, the walk's requests are
// refused, and the dispatch itself succeeds (the writer reports its own
// failure).
TEST_F(LeafLoaderTest, AStoppedWriterEndsTheLoadsQuietlyAndReturnsEveryPermit) {
  auto budget = read::ContentByteBudget::create(64);
  auto [request_sender, request_receiver] = storage::make_bounded_channel<LeafLoadRequest>(kLeaves);
  auto [piece_sender, piece_receiver] = storage::make_bounded_channel<Piece>(kLeaves);
  constexpr std::size_t kHeld = 4;
  for (std::size_t i = 0; i < kHeld; ++i) ASSERT_FALSE(request_sender.try_send(request(i)).has_value());
  auto context = test::local_context(held_);
  auto running = std::async(std::launch::async, [requests = std::move(request_receiver),
                                                 pieces = std::move(piece_sender), context = std::move(context),
                                                 budget]() mutable {
    return test::run_on_pool(dispatch_leaf_loads(std::move(requests), std::move(pieces), std::move(context), nullptr,
                                                 budget),
                             max_leaf_loads_in_flight() + 8, std::chrono::seconds(120));
  });
  EXPECT_TRUE(vossel::testing::poll_until([&] { return held_->waiting() == kHeld; }, kPatience));
  piece_receiver.close_and_discard();
  held_->open();
  auto result = running.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().display();
  EXPECT_EQ(budget->available(), budget->total());
  EXPECT_TRUE(request_sender.is_closed()) << "the walk sees its channel closed and stops";
  EXPECT_TRUE(request_sender.try_send(request(kHeld)).has_value());
}

}  // namespace
}  // namespace vossel::defrag
