// The tree walk over hand-built fragment lists in a real store: which leaf
// loads it sends for a range, and the damaged lists it refuses, also where
// the damage lies outside the range.

#include "vossel/defrag/tree_walk.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <future>

#include "defrag_test_support.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/read/load_fragment.hpp"

namespace vossel::defrag {
namespace {

using test::append;
using test::list_entry;
using test::put_raw;

// One run as seen from the receiving end. A failed walk keeps the requests that arrived before the
// failure, so a test can check both.
struct WalkOutcome {
  std::expected<void, StorageError> result;
  std::vector<LeafLoadRequest> requests;
};

// Runs the root task and collects what it sends; `take` stops taking (and
// closes the channel) after that many requests.
asio::awaitable<WalkOutcome> walk(read::ReadContext context, storage::Fragment header, io::Bytes payload,
                                  std::uint64_t start, std::uint64_t end, std::size_t take,
                                  std::size_t capacity = kRequestChannelCapacity, GuardShare guard = nullptr) {
  // With a small capacity the walk has to wait for the loop below, which lets a test hold it at a
  // chosen place.
  auto [sender, receiver] = storage::make_bounded_channel<LeafLoadRequest>(capacity);
  TaskSet tasks;
  {
    // The sender moves into the task, so none is left here to keep the channel open once the walk
    // has ended.
    auto root = start_fragment_tree_defragment(header, std::make_shared<const io::Bytes>(std::move(payload)), start,
                                               end, test::kTail, context, std::move(guard), std::move(sender));
    tasks.spawn(co_await asio::this_coro::executor, std::move(root));
  }
  WalkOutcome out;
  while (out.requests.size() < take) {
    auto receiving = receiver.receive();
    auto request = co_await std::move(receiving);
    // Nothing received means that the sending side is done; with `take` at SIZE_MAX this is the
    // way out of the loop.
    if (!request) break;
    out.requests.push_back(*request);
  }
  // Closing comes before joining: a walk waiting for room in a full channel would otherwise never
  // end, and the join would wait with it.
  receiver.close_and_discard();
  auto joining = tasks.next();
  auto finished = co_await std::move(joining);
  // A task that threw has no result and becomes an error with a text of its own, so it cannot pass
  // for an error the walk returned.
  out.result = finished && finished->result ? std::move(*finished->result)
                                            : std::expected<void, StorageError>(std::unexpected(
                                                  StorageError::internal("the walk threw")));
  co_return out;
}

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = test::open_store(dir_.path() / "store"); }

  // A list of `sizes.size()` fresh leaves, the first at `base`.
  io::Bytes leaf_list(const std::vector<std::uint64_t>& sizes, std::uint64_t base, std::uint64_t seed) {
    // Offsets count from the start of the whole content, not of this list: sizes {70, 20, 40} at
    // base 180 give 180, 250 and 270. Seeds lie 100 apart per list, so lists of up to 100 leaves
    // do not share noise.
    io::Bytes list;
    std::uint64_t offset = base;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const io::Bytes leaf = test::noise(sizes[i], seed * 100 + i);
      append(list, list_entry(put_raw(store_, 0, leaf, leaf.size()), offset));
      offset += sizes[i];
    }
    return list;
  }

  std::optional<WalkOutcome> run_walk(std::uint64_t size_content, const io::Bytes& list, std::uint64_t s,
                                      std::uint64_t e, std::size_t take = SIZE_MAX) {
    // The root is described as a stored sublist would be: flag 1 as in `put_raw(store_, 1, ...)`,
    // the payload size, and the content size the list claims, which a test may set wrong on
    // purpose.
    const storage::Fragment header{1, static_cast<std::uint32_t>(list.size()), size_content};
    return test::run_on_pool(walk(test::local_context(store_), header, list, s, e, take));
  }

  // Declared before the store so that it is destroyed after it: the store lies inside this
  // directory.
  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
};

// The leaves cover 0-100, 100-150, 150-180 in the first sublist and 180-250, 250-270, 270-310 in
// the second. Each request holds a range within its leaf, the place of that piece in the output,
// and the leaf's size.
TEST_F(TreeWalkTest, RequestsCoverTheRangeInContentOrder) {
  // Root of two sublists of three leaves each; sizes differ per leaf.
  const io::Bytes sub_a = leaf_list({100, 50, 30}, 0, 1);
  const io::Bytes sub_b = leaf_list({70, 20, 40}, 180, 2);
  io::Bytes root;
  append(root, list_entry(put_raw(store_, 1, sub_a, 180), 0));
  append(root, list_entry(put_raw(store_, 1, sub_b, 130), 180));
  const ListEntries a{sub_a}, b{sub_b};
  struct Case {
    const char* name;
    std::uint64_t s, e;
    std::vector<LeafLoadRequest> want;  // tail filled in below
  };
  // For 170 to 260, the third leaf starts at 150 and gives its bytes 20 to 30 at output 0; the
  // next leaf gives all 70 at output 10; the one at 250 gives its first 10 at output 80. A range
  // that is empty or starts at the end succeeds without requests.
  const Case cases[] = {
      {"inside the first leaf", 10, 20, {{a.at(0).hash, 10, 20, {}, 0, 100}}},
      {"across the sublists", 170, 260,
       {{a.at(2).hash, 20, 30, {}, 0, 30}, {b.at(0).hash, 0, 70, {}, 10, 70}, {b.at(1).hash, 0, 10, {}, 80, 20}}},
      {"the last byte", 309, 310, {{b.at(2).hash, 39, 40, {}, 0, 40}}},
      {"past the end", 310, 330, {}},
      {"empty", 50, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_walk(310, root, c.s, c.e);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->result.has_value()) << out->result.error().display();
    auto want = c.want;
    for (auto& r : want) r.tail = test::kTail;
    EXPECT_EQ(out->requests, want);
  }
}

TEST_F(TreeWalkTest, DamagedListsFailEvenOutsideTheRange) {
  // One stored leaf serves all entries, since these lists are refused for their offsets, hashes or
  // sizes and not for what the leaf holds.
  const io::Bytes leaf = test::noise(100, 7);
  const auto h = put_raw(store_, 0, leaf, leaf.size());
  auto cat = [](std::initializer_list<io::Bytes> parts) {
    io::Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
  };
  struct Case {
    const char* name;
    io::Bytes list;
    std::uint64_t size_content;
    std::uint64_t s, e;
    std::string message;
  };
  // An entry's size is the distance to the next offset, so equal offsets make a chunk of size
  // zero. In the threshold case the range lies in the second chunk, while the first, 0 to 262145,
  // is one byte too large. In the last case the offset UINT64_MAX - 200 plus the range end 300
  // passes the largest value by 100.
  const Case cases[] = {
      {"shorter than one entry", io::Bytes(39, 1), 77, 0, 10, "fragment list is empty, claiming 77 bytes of content"},
      {"two entries at one offset", cat({list_entry(h, 0), list_entry(h, 100), list_entry(h, 100)}), 300, 0, 10,
       kZeroSizeChunk},
      {"a decreasing offset", cat({list_entry(h, 0), list_entry(h, 200), list_entry(h, 100)}), 300, 0, 10,
       kNotIncreasing},
      {"a zero hash outside the range", cat({list_entry(h, 0), list_entry(storage::Hash32{}, 100)}), 200, 0, 10,
       "fragment list entry 1 at content offset 100 has a zero hash"},
      {"a leaf window over the threshold", cat({list_entry(h, 0), list_entry(h, 262145)}), 262245, 262150, 262160,
       "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"a range past u64 once made absolute", list_entry(h, UINT64_MAX - 200), 100, 0, 300, kRangeOffsetOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_walk(c.size_content, c.list, c.s, c.e);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->result.has_value());
    EXPECT_EQ(out->result.error().display(), c.message);
  }
  // A window of exactly the threshold passes.
  auto ok = run_walk(262244, cat({list_entry(h, 0), list_entry(h, 262144)}), 262150, 262160);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->result.has_value());
  // The range falls into the second chunk, 262144 to 262244, so the first one sends nothing. That
  // first entry names a 100-byte leaf for a window of 262144 bytes, which goes unnoticed outside
  // the range.
  EXPECT_EQ(ok->requests.size(), 1u);
}

TEST_F(TreeWalkTest, SublistThatDisagreesWithItsParentFails) {
  const io::Bytes sub = leaf_list({60, 40}, 0, 3);
  io::Bytes root;
  // The sublist holds 100 bytes, one byte short of what the parent gives it.
  append(root, list_entry(put_raw(store_, 1, sub, 100), 0));
  // This leaf's offset sets the size the parent gives the sublist before it: 101 - 0 = 101. The
  // content size is 101 + 50 = 151, so the root itself is consistent.
  append(root, list_entry(put_raw(store_, 0, test::noise(50, 4), 50), 101));
  auto out = run_walk(151, root, 0, 151);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->result.has_value());
  EXPECT_EQ(out->result.error().display(),
            "fragment sublist at content offset 0 expands to 100 bytes but its parent's list gives it 101");
}

TEST_F(TreeWalkTest, DepthEightIsWalkedAndDepthNineFails) {
  // The count includes the root list. Ten lists are the root and nine sublists, the deepest at
  // depth 8 when the first sublist counts as 0; an eleventh list reaches depth 9.
  for (const std::size_t levels : {10u, 11u}) {
    SCOPED_TRACE(levels);
    const io::Bytes leaf = test::noise(100, 10 + levels);
    storage::Hash32 child = put_raw(store_, 0, leaf, leaf.size());
    io::Bytes list;
    for (std::size_t i = 0; i < levels; ++i) {
      list = list_entry(child, 0);
      // Builds from the leaf upwards. The outermost list is not stored, because `run_walk` takes
      // its payload directly.
      if (i + 1 < levels) child = put_raw(store_, 1, list, 100);
    }
    auto out = run_walk(100, list, 0, 100);
    ASSERT_TRUE(out);
    if (levels == 10) {
      ASSERT_TRUE(out->result.has_value()) << out->result.error().display();
      EXPECT_EQ(out->requests.size(), 1u);
    } else {
      ASSERT_FALSE(out->result.has_value());
      EXPECT_EQ(out->result.error().display(), "fragment tree recursion depth exceeded 8");
    }
  }
}

TEST_F(TreeWalkTest, ClosedChannelEndsTheWalkQuietly) {
  // 40 sublists of 20 leaves: far more requests than the walk gets to send.
  io::Bytes root;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const io::Bytes sub = leaf_list(std::vector<std::uint64_t>(20, 50), i * 1000, 20 + i);
    append(root, list_entry(put_raw(store_, 1, sub, 1000), i * 1000));
  }
  auto out = run_walk(40000, root, 0, 40000, 3);
  ASSERT_TRUE(out);
  // A receiver that has gone away is a normal end for the walk, not an error.
  EXPECT_TRUE(out->result.has_value()) << out->result.error().display();
  EXPECT_EQ(out->requests.size(), 3u);
  // Two leaves of 50 bytes come before the third request, so it writes at 100.
  EXPECT_EQ(out->requests[2].output_offset, 100u);
}

TEST_F(TreeWalkTest, ChannelClosedInTheFirstSublistStartsNoSiblingFetch) {
  // Three sublists of four leaves; a one-request channel keeps the walk inside
  // the first sublist until the loaders have stopped.
  io::Bytes root;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const io::Bytes sub = leaf_list(std::vector<std::uint64_t>(4, 50), i * 200, 70 + i);
    append(root, list_entry(put_raw(store_, 1, sub, 200), i * 200));
  }
  auto counting = std::make_shared<test::FaultyStore>(store_);
  // Every task of the walk holds a share; the last one gone means none runs.
  auto released = std::make_shared<std::promise<void>>();
  auto all_ended = released->get_future();
  // A shared pointer made from null and a deleter still runs the deleter when its last owner lets
  // go, so no real lock is needed to see the walk's tasks end.
  GuardShare guard(nullptr, [released](store_lock::StoreLockGuard*) { released->set_value(); });
  const storage::Fragment header{1, static_cast<std::uint32_t>(root.size()), 600};
  // The share is moved in: a copy kept here would hold the deleter back and the wait below would
  // time out.
  auto out = test::run_on_pool(walk(test::local_context(counting), header, root, 0, 600, 1, 1, std::move(guard)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->result.has_value()) << out->result.error().display();
  EXPECT_EQ(out->requests.size(), 1u);
  // `walk` joins only the root task, so the gets are counted after the last share is gone; a fetch
  // by a task still running could otherwise be missed.
  ASSERT_EQ(all_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The first sublist and the probe of its first leaf, nothing after.
  EXPECT_EQ(counting->gets.load(), 2);
}

TEST_F(TreeWalkTest, SiblingSublistFailuresAreKept) {
  // Five sublists of three 50-byte leaves; the fourth claims one byte less
  // than its parent gives it.
  io::Bytes root;
  // Sublist i covers i * 150 to i * 150 + 150, so the fourth starts at 450 and the whole content
  // is 750 bytes.
  for (std::uint64_t i = 0; i < 5; ++i) {
    const io::Bytes sub = leaf_list(std::vector<std::uint64_t>(3, 50), i * 150, 90 + i);
    append(root, list_entry(put_raw(store_, 1, sub, i == 3 ? 149 : 150), i * 150));
  }
  const storage::Fragment header{1, static_cast<std::uint32_t>(root.size()), 750};
  struct Case {
    const char* name;
    long gets_allowed;  // the first sublist and its probe take two
    bool throws;
    std::uint64_t end;
    std::string message;
    std::size_t requests;
  };
  // With two gets allowed, the first sublist still sends its three requests and a sibling's fetch
  // then fails; the end 440 lies in the third sublist, before the damaged one. A throw in a
  // sibling must come back as a join error, not as the "the walk threw" of `walk`. The last case
  // has gets to spare: three good sublists send 3 * 3 = 9 requests before the fourth is refused.
  const Case cases[] = {
      {"a failed sibling fetch", 2, false, 440, "store get failed: disk read failed", 3},
      {"a sibling fetch that throws", 2, true, 440, "load task join: the task panicked or was cancelled", 3},
      {"a damaged sibling", 1L << 40, false, 750,
       "fragment sublist at content offset 450 expands to 149 bytes but its parent's list gives it 150", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulty = std::make_shared<test::FaultyStore>(store_);
    faulty->gets_allowed = c.gets_allowed;
    faulty->throw_when_refused = c.throws;
    auto out = test::run_on_pool(walk(test::local_context(faulty), header, root, 0, c.end, SIZE_MAX));
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->result.has_value());
    EXPECT_EQ(out->result.error().display(), c.message);
    EXPECT_EQ(out->requests.size(), c.requests);
  }
}

}  // namespace
}  // namespace vossel::defrag
