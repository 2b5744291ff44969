/*
 * Checks how a commit's list of changed nodes is encoded, gathered from several threads, written
 * to a store and named in a state's tree header. The first tests work on a DeltaBuffer in memory:
 * node flags become an action and change flags, appends add fixed-size entries, and decoding reads
 * them back. The later ones write the buffer to a temporary store, which drains it and puts the
 * block's hash and entry count into the tree header. The block has to be written before the state
 * is stored, as the stored header carries both.
 */
#include "vossel/commit/delta_block.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "state_test_support.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using state::test::kRepository;
using state::test::run_on_pool;

TEST(DeltaEntryTest, ActionAndFlagsComeFromTheNodeFlags) {
  using namespace node_flags;
  // Action and change flags are worked out separately from the same bits. Where several staged
  // bits meet, one action wins: delete over add, while add with modify stays an add that also
  // carries the Modify flag. A merge conflict counts as Merge, and a dirty bit without a staged
  // one yields Keep and None.
  struct Case {
    std::uint16_t node_flags;
    std::uint16_t action;
    std::uint16_t change_flags;
  } cases[] = {
      {StagedDelete | StagedMerge, change_action::Delete, change_flags::Merge},
      {StagedModify, change_action::Keep, change_flags::Modify},
      {StagedAdd, change_action::Add, change_flags::None},
      {StagedAdd | StagedModify, change_action::Add, change_flags::Modify},
      {StagedMove, change_action::Move, change_flags::None},
      {StagedCopy | StagedMergeConflict, change_action::Copy, change_flags::Merge},
      {StagedDelete | StagedAdd, change_action::Delete, change_flags::None},
      {Staged, change_action::Keep, change_flags::None},
      {DirtyModify | File, change_action::Keep, change_flags::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delta_action_of(c.node_flags), c.action) << node_flags_debug(c.node_flags);
    EXPECT_EQ(delta_change_flags_of(c.node_flags), c.change_flags) << node_flags_debug(c.node_flags);
  }
}

TEST(DeltaEntryTest, StoredFormIsExactAndDecodesBack) {
  DeltaBuffer buffer;
  append_delta_entry(buffer, 7, node_flags::StagedAdd);
  append_delta_entry(buffer, 0x01020304, node_flags::StagedDelete | node_flags::StagedMerge);
  {
    // This variant gets the bare byte vector and has no lock to take, so the caller must hold
    // buffer.lock around it.
    std::unique_lock guard(buffer.lock);
    append_delta_entry_locked(buffer.bytes, 512, node_flags::StagedModify);
  }
  // An entry is twelve bytes, little-endian: four of node id, four of value, two of action, two of
  // change flags. Node 0x01020304 is thus stored as 04 03 02 01, then a zero value, 02 00 for
  // Delete and 02 00 for Merge; node 512 begins 00 02.
  const std::vector<std::uint8_t> expected = {
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
      0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00,  //
      0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
  };
  EXPECT_EQ(buffer.bytes, expected);
  EXPECT_EQ(buffer.entry_count(), 3u);

  const auto decoded = decode_delta_block(buffer.bytes);
  ASSERT_EQ(decoded.entries.size(), 3u);
  EXPECT_EQ(decoded.trailing, 0u);
  EXPECT_EQ(decoded.entries[1].node, 0x01020304u);
  EXPECT_EQ(decoded.entries[1].value, 0u);
  EXPECT_EQ(decoded.entries[1].first, change_action::Delete);
  EXPECT_EQ(decoded.entries[1].second, change_flags::Merge);
  EXPECT_EQ(decoded.entries[2].node, 512u);
  EXPECT_EQ(decoded.entries[2].second, change_flags::Modify);

  // A partial entry at the end is counted, never read.
  for (std::size_t length : {0, 11, 12, 25, 35}) {
    // For 25 bytes this means two entries and one trailing byte, for 35 two and eleven, and for 11
    // no entry at all.
    const auto cut = decode_delta_block(std::span(expected).first(length));
    EXPECT_EQ(cut.entries.size(), length / kDeltaEntrySize) << length;
    EXPECT_EQ(cut.trailing, length % kDeltaEntrySize) << length;
  }
}

TEST(DeltaEntryTest, ConcurrentAppendsKeepWholeEntries) {
  DeltaBuffer buffer;
  constexpr int kThreads = 8, kEach = 1'000;
  {
    // The vector's destruction joins the threads, so the bytes can be read without the lock after
    // this scope.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Thread t appends ids t * 1000 to t * 1000 + 999, so the eight ranges cover 0 to 7999
        // without overlap.
        for (int i = 0; i < kEach; ++i) append_delta_entry(buffer, static_cast<NodeId>(t * kEach + i), node_flags::StagedAdd);
      });
  }
  const auto decoded = decode_delta_block(buffer.bytes);
  ASSERT_EQ(decoded.entries.size(), std::size_t{kThreads * kEach});
  // With exactly 8000 entries decoded, finding all 8000 ids marked rules out a lost, doubled or
  // torn entry.
  std::vector<bool> seen(kThreads * kEach);
  for (const auto& e : decoded.entries) {
    ASSERT_LT(e.node, seen.size());
    EXPECT_EQ(e.first, change_action::Add);
    seen[e.node] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

class DeltaBlockWriteTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the directory outlives the store handle opened in it.
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
};

TEST_F(DeltaBlockWriteTest, StoresTheBlockAndRecordsItInTheTreeHeader) {
  vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
  DeltaBuffer buffer;
  append_delta_entry(buffer, 3, node_flags::StagedAdd);
  append_delta_entry(buffer, 4, node_flags::StagedModify);
  append_delta_entry(buffer, 5, node_flags::StagedDelete);
  // Copied now because the write below empties the buffer.
  const std::vector<std::uint8_t> appended = buffer.bytes;

  state->mark_dirty();
  auto written = run_on_pool(write_commit_delta_block(*access, *state, buffer));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_TRUE(log.contains("Generated delta block with 3 nodes"));

  const TreeHeader tree = copy_loaded_tree_header(*state).value();
  EXPECT_FALSE(is_zero_hash(tree.delta_block));
  EXPECT_EQ(delta_entry_count(tree), 3u);
  EXPECT_EQ(tree.flags & kTreeFlagDirty, kTreeFlagDirty);
  EXPECT_EQ(run_on_pool(read_delta_block(*state, *access)).value(), appended);

  // Survives storing and reopening the state.
  const Hash32 address = run_on_pool(store_state(*state, *access)).value();
  auto reopened = run_on_pool(open_state_header(*access, address)).value();
  const TreeHeader stored = run_on_pool(load_state_tree_header(*reopened, *access)).value();
  EXPECT_EQ(stored.delta_block, tree.delta_block);
  EXPECT_EQ(delta_entry_count(stored), 3u);
  EXPECT_EQ(run_on_pool(read_delta_block(*reopened, *access)).value(), appended);

  // The same hash again changes nothing, whatever count comes with it.
  ASSERT_TRUE(run_on_pool(set_state_delta_block(*reopened, *access, stored.delta_block, 99)));
  // Comparing whole headers shows that the count stayed 3 and did not become 99.
  EXPECT_EQ(copy_loaded_tree_header(*reopened).value(), stored);
}

TEST_F(DeltaBlockWriteTest, AnEmptyBufferStoresNothingAndLogsNothing) {
  vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
  // A tree header that names an earlier block is pointed at none.
  ASSERT_TRUE(run_on_pool(set_state_delta_block(*state, *access, Hash32{1}, 2)));
  DeltaBuffer buffer;
  auto written = run_on_pool(write_commit_delta_block(*access, *state, buffer));
  ASSERT_TRUE(written) << written.error().display();
  // Hash and count are reset together; a count of 2 left beside a zero hash would describe a block
  // that is not there.
  const TreeHeader tree = copy_loaded_tree_header(*state).value();
  EXPECT_TRUE(is_zero_hash(tree.delta_block));
  EXPECT_EQ(delta_entry_count(tree), 0u);
  EXPECT_TRUE(run_on_pool(read_delta_block(*state, *access)).value().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A store that refuses every put.
class RefusingStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  F<void> put_fragment(storage::Partition, storage::Address, storage::Fragment, std::optional<std::vector<std::uint8_t>>,
                       bool) override {
    co_return std::unexpected(storage::StoreError::internal("no space left"));
  }
};

TEST_F(DeltaBlockWriteTest, AStoreFailureFailsTheCommitAndLeavesTheHeader) {
  auto refusing = local_store_access(std::make_shared<RefusingStorage>(access->store), kRepository);
  DeltaBuffer buffer;
  append_delta_entry(buffer, 3, node_flags::StagedAdd);
  auto written = run_on_pool(write_commit_delta_block(*refusing, *state, buffer));
  ASSERT_FALSE(written);
  EXPECT_TRUE(vossel::testing::has_context(written.error(), "Failed writing delta block to immutable store"));
  // The buffer is drained on failure too, so a second call with it would have no entries left to
  // write.
  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_TRUE(is_zero_hash(run_on_pool(load_state_tree_header(*state, *access)).value().delta_block));
}

}  // namespace
}  // namespace vossel::commit
