/*
 * Checks how node slots are handed out and given back in blocks of 512, and how block locks and
 * child change logs behave. A grab takes a slot from a block's free list or from its high-water
 * count, follows the chain of blocks with free slots, and appends a block when the chain has none
 * left. Several tests write the header or block image directly under its lock, to reach full,
 * damaged or limit states without thousands of grabs. Coroutines run to completion through
 * run_on_pool, and captured log lines show when a free was left undone.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <mutex>
#include <set>

#include "state_test_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

class SlotsTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  // Loads the tree header before a test grabs slots or reads table.tree; tests that replace state
  // have to repeat this call.
  void SetUp() override { ASSERT_TRUE(run_on_pool(load_state_tree_header(*state, *access))); }

  NodeId grab() {
    auto id = run_on_pool(grab_node_slot(*state, *access));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }
  // `count` grabs in one task.
  std::vector<NodeId> grab_many(int count) {
    // The state is passed as parameters and not captured: a coroutine frame keeps its parameters,
    // while captures live in the closure object, here a temporary.
    return run_on_pool([](State& s, const StoreAccess& a, int n) -> asio::awaitable<std::vector<NodeId>> {
      std::vector<NodeId> ids;
      for (int i = 0; i < n; ++i) {
        auto id = co_await grab_node_slot(s, a);
        ids.push_back(id ? *id : INVALID_NODE);
      }
      co_return ids;
    }(*state, *access, count));
  }
  SharedNodeBlock block(std::uint32_t index) { return run_on_pool(get_state_node_block(*state, *access, index)).value(); }
  // Returns a copy made under the table lock, so the caller can compare fields without holding it.
  TreeHeader tree() {
    std::shared_lock guard(state->table_lock);
    return *state->table.tree;
  }
  void free(NodeId id) { run_on_pool(free_node_slot(*state, *access, id)); }
};

TEST_F(SlotsTest, FirstNodesOfANewTree) {
  EXPECT_EQ(grab(), 1u);
  EXPECT_EQ(grab(), 2u);
  const Node reserved = block(0)->read_node(1);
  // The grab itself reserves the slot, yet the node reads as Discarded, and the block's
  // holds_discarded records that it contains such a node.
  EXPECT_EQ(reserved.flags, node_flags::Discarded);
  EXPECT_TRUE(block(0)->content.holds_discarded);
  EXPECT_TRUE(state->dirty());
  std::shared_lock guard(state->table_lock);
  // Both grabs changed block 0, which is queued as dirty once and not once per change.
  ASSERT_EQ(state->table.dirty.size(), 1u);
  EXPECT_EQ(state->table.dirty[0].index, 0u);
}

TEST_F(SlotsTest, AFullBlockLeavesTheChainAndANewBlockIsAppended) {
  const auto ids = grab_many(512);
  // The root holds slot 0, so ids 1 to 511 fill block 0 and the 512th grab gets id 512, slot 0 of
  // the appended block 1.
  for (NodeId i = 0; i < 512; ++i) ASSERT_EQ(ids[i], i + 1);
  EXPECT_EQ(tree().block_count, 2u);
  EXPECT_EQ(tree().first_free_block, 1u);
  EXPECT_EQ(block(0)->content.image.next_free_block(), kNoNextFreeBlock);
  EXPECT_EQ(block(1)->content.image.next_free_block(), kNoNextFreeBlock);
  EXPECT_EQ(grab(), 513u);
}

TEST_F(SlotsTest, FreedSlotsAreReusedLatestFirstAndEmptyBlocksReset) {
  for (int i = 0; i < 8; ++i) grab();
  free(5);
  free(7);
  EXPECT_EQ(block(0)->content.image.free_count(), 2);
  // The free list is last in, first out, and is used before the high-water count, which would have
  // offered 9.
  EXPECT_EQ(grab(), 7u);
  EXPECT_EQ(grab(), 5u);
  for (NodeId id = 1; id <= 8; ++id) free(id);
  // With its last node freed, block 0 starts over instead of keeping an eight-entry list. High
  // water returns to 1 because the root still holds slot 0. The next grab therefore gives 1; a
  // kept list would have given 8, the latest one freed.
  EXPECT_EQ(block(0)->content.image.high_water(), 1u);
  EXPECT_EQ(block(0)->content.image.free_count(), 0);
  EXPECT_EQ(grab(), 1u);

  auto appended = append_node_block(*state);
  ASSERT_TRUE(appended);
  const NodeId in_new = grab_node_unused(*state, appended->second, appended->first);
  ASSERT_EQ(in_new, 512u);
  free(in_new);
  // Blocks after the first hold no root, so slot 0 is an ordinary slot there and an emptied block
  // goes back to 0.
  EXPECT_EQ(appended->second->content.image.high_water(), 0u);
}

TEST_F(SlotsTest, ADamagedBlockZeroThatOffersTheRootsSlotKeepsTheRoot) {
  struct Case {
    const char* name;
    std::uint32_t high_water;
    std::int32_t free_count;
  };
  // The root's slot reached through the high-water count, then through the free list.
  for (const Case& c : {Case{"high water", 0, 0}, Case{"free list", 2, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new state, so the damage done in one cannot influence the other.
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    ASSERT_TRUE(run_on_pool(load_state_tree_header(*state, *access)));
    ASSERT_EQ(grab(), 1u);
    auto zero = block(0);
    // Nonzero fields tell this root apart from a default node, so the comparison at the end
    // notices if the slot was taken and overwritten.
    Node root;
    root.child = 1;
    root.name_hash = 7;
    {
      std::unique_lock guard(zero->lock);
      auto& image = zero->content.image;
      image.set_node(0, root);
      image.set_high_water(c.high_water);
      image.set_free_count(c.free_count);
      image.set_free_head(0);
    }
    EXPECT_NE(grab_node_unused(*state, zero, 0), ROOT_NODE);
    EXPECT_EQ(zero->read_node(0), root);
  }
}

TEST_F(SlotsTest, AFreeListLeadingToALiveNodeIsDropped) {
  struct Case {
    const char* name;
    std::uint32_t head;
    std::int32_t free_count;
  };
  // The root's slot with a huge count (each grab took it again), and a live node.
  for (const Case& c : {Case{"root", 0, 0x7FFFFFFF}, Case{"live node", 1, 3}}) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    ASSERT_TRUE(run_on_pool(load_state_tree_header(*state, *access)));
    ASSERT_EQ(grab(), 1u);
    ASSERT_EQ(grab(), 2u);
    auto zero = block(0);
    Node live;
    live.name_hash = 9;
    {
      std::unique_lock guard(zero->lock);
      auto& image = zero->content.image;
      image.set_node(1, live);
      image.set_free_count(c.free_count);
      image.set_free_head(c.head);
    }
    // Slots 0 to 2 are in use, so 3 comes from the high-water count. The free count drops to 0 at
    // once instead of going down by one, so later grabs do not follow the bad list again.
    EXPECT_EQ(grab_node_unused(*state, zero, 0), 3u);
    EXPECT_EQ(zero->read_node(1), live);
    EXPECT_EQ(zero->content.image.free_count(), 0);
  }
}

TEST_F(SlotsTest, AFullHintedBlockIsUnhookedForTheNextInTheChain) {
  ASSERT_TRUE(append_node_block(*state));  // 1
  ASSERT_TRUE(append_node_block(*state));  // 2
  {
    std::unique_lock table(state->table_lock);
    // Together with the next links set below, the chain runs from block 2, which is full, to block
    // 1, which has room from slot 3 on.
    state->table.tree->first_free_block = 2;
  }
  {
    auto two = block(2);
    std::unique_lock guard(two->lock);
    two->content.image.set_high_water(512);
    two->content.image.set_next_free_block(1);
  }
  {
    auto one = block(1);
    std::unique_lock guard(one->lock);
    one->content.image.set_high_water(3);
  }
  EXPECT_EQ(grab(), 512u + 3);
  // Passing the full block also repairs the chain: the header now starts at block 1, and block 2
  // keeps no link into it.
  EXPECT_EQ(tree().first_free_block, 1u);
  EXPECT_EQ(block(2)->content.image.next_free_block(), kNoNextFreeBlock);
}

TEST_F(SlotsTest, BlockCountLimit) {
  {
    std::unique_lock table(state->table_lock);
    state->table.tree->block_count = 999'999;
  }
  auto last = append_node_block(*state);
  ASSERT_TRUE(last) << last.error().display();
  // An appended block's index is the old block count. This one brings the count to 1,000,000, and
  // the next append is refused. Setting the count directly avoids creating the blocks before it.
  EXPECT_EQ(last->first, 999'999u);
  auto over = append_node_block(*state);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is<error_set::Oversized>());
  EXPECT_NE(over.error().display().find("tree block count limit reached: 1000000"), std::string::npos);
}

TEST_F(SlotsTest, FreeingInvalidatesTheSlotsChangeLog) {
  const NodeId id = grab();
  auto b = block(0);
  {
    std::unique_lock guard(b->lock);
    ChildChangeLog log;
    log.slot = static_cast<std::uint16_t>(id);
    log.ring.resize(4);
    log.logged = 3;
    b->content.change_logs.push_back(log);
  }
  free(id);
  std::shared_lock guard(b->lock);
  // oldest_valid now equals logged, so none of the three entries counts any more. Otherwise
  // changes recorded for the freed node could be taken for those of the slot's next user.
  EXPECT_EQ(b->content.change_logs[0].oldest_valid, 3u);
  EXPECT_EQ(b->content.image.node(slot_of(id)).flags, node_flags::Discarded);
}

TEST_F(SlotsTest, WriteNewNodeStoresTheNameAndKeepsTheNodeDetached) {
  const NodeId id = grab();
  Node record;
  record.flags = node_flags::File;
  record.child = 99;
  record.size = 12;
  record.name_hash = hash_node_name("Report.pdf");
  ASSERT_TRUE(run_on_pool(write_new_node(*state, *access, id, record, "Report.pdf", 0)));
  auto b = block(0);
  const Node written = b->read_node(slot_of(id));
  // The record asked for File with child 99. The write adds Discarded and drops the child, so the
  // node has its content and name but is not live yet.
  EXPECT_EQ(written.flags, node_flags::File | node_flags::Discarded);
  EXPECT_EQ(written.child, 0u);
  EXPECT_EQ(written.size, 12u);
  EXPECT_EQ(lookup_node_name_in_block(*b, slot_of(id)).value(), "Report.pdf");

  for (const std::string& bad : std::vector<std::string>{"a/b", std::string(1001, 'x')}) {
    auto refused = run_on_pool(write_new_node(*state, *access, id, record, bad, 0));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find("Storing new node name"), std::string::npos);
  }
  {
    std::unique_lock guard(b->lock);
    // Leaves room for three bytes: 4194301 plus the four of "four" is 4194305, one past the limit.
    b->content.names.resize(NODE_NAME_MAX_SIZE - 3);
  }
  auto full = run_on_pool(write_new_node(*state, *access, id, record, "four", 0));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().display().find("node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304"),
            std::string::npos);
}

TEST_F(SlotsTest, ConcurrentGrabsNeverShareASlot) {
  auto many = [this]() -> asio::awaitable<std::vector<NodeId>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<std::vector<NodeId>>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(asio::co_spawn(
          executor,
          [this]() -> asio::awaitable<std::vector<NodeId>> {
            std::vector<NodeId> ids;
            for (int i = 0; i < 300; ++i) {
              auto id = co_await grab_node_slot(*state, *access);
              ids.push_back(id ? *id : INVALID_NODE);
            }
            co_return ids;
          },
          asio::use_future));
    }
    std::vector<NodeId> all;
    for (auto& f : tasks) {
      // Waiting by posting gives the thread back to the executor between checks. A blocking get on
      // an unfinished future would hold a pool thread that the grabbing tasks need.
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        co_await asio::post(executor, asio::use_awaitable);
      auto ids = f.get();
      all.insert(all.end(), ids.begin(), ids.end());
    }
    co_return all;
  };
  const auto all = run_on_pool(many(), 4);
  const std::set<NodeId> unique(all.begin(), all.end());
  // A slot handed out twice would make the set smaller than the list. Failed grabs are stored as
  // INVALID_NODE, which the next check rules out.
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_FALSE(unique.contains(INVALID_NODE));
  EXPECT_FALSE(unique.contains(ROOT_NODE));
  EXPECT_EQ(tree().block_count, 5u);  // 2,400 nodes and the root in blocks of 512
}

std::mutex g_log_mutex;

struct LoggedLine {
  std::uint32_t level;
  std::string target;
  std::string message;
};
// Where capture_line puts its lines. It is null while no LineCapture is alive, and lines arriving
// then are dropped.
std::vector<LoggedLine>* g_lines = nullptr;
// Target and message come with their lengths, so the strings are built from both and need no
// terminator.
void capture_line(std::uint32_t level, const char* target, std::size_t target_length, const char* message,
                  std::size_t length) {
  std::lock_guard lock(g_log_mutex);
  if (g_lines) g_lines->push_back({level, std::string(target, target_length), std::string(message, length)});
}

// Captures the lines logged while alive, with the maximum level set to `max_level`.
class LineCapture {
 public:
  explicit LineCapture(std::uint32_t max_level)
      : level_(base::max_log_level()), sink_(base::install_vossel_log_sink(capture_line)) {
    base::set_max_log_level(max_level);
    g_lines = &lines;
  }
  // Puts back the sink and level found at construction. g_lines goes to null and not to an earlier
  // value, so captures must not be nested.
  ~LineCapture() {
    base::install_vossel_log_sink(sink_);
    base::set_max_log_level(level_);
    g_lines = nullptr;
  }
  std::vector<LoggedLine> lines;

 private:
  std::uint32_t level_;
  base::VosselLogSink sink_;
};

TEST_F(SlotsTest, AFreeInAnUnreadableBlockIsLeftToTheSweepAndWarnedAboveTheLevel) {
  // The id is 7 * 512 + 3 = 3587, the number expected in the message below.
  const NodeId beyond = make_node_id(7, 3);  // the tree has one block
  for (const std::uint32_t max_level : {base::kLogWarn, base::kLogError}) {
    LineCapture capture(max_level);
    free(beyond);
    // With the maximum at error level the warning is filtered out; the free itself behaves the
    // same in both rounds.
    if (max_level == base::kLogError) {
      EXPECT_TRUE(capture.lines.empty());
      continue;
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, base::kLogWarn);
    EXPECT_EQ(capture.lines[0].target, kSlotsLogTarget);
    EXPECT_EQ(capture.lines[0].message, "Node 3587 is left to the next sweep: its block could not be read back");
  }
}

TEST_F(SlotsTest, AFreeWhosePermitWaitIsCancelledLeavesTheSlotToTheSweep) {
  const NodeId id = grab();
  // Holding the permit here forces the free below to wait for it.
  auto held = state->allocation_permit.try_lock();
  ASSERT_TRUE(held);
  LineCapture capture(base::kLogWarn);
  asio::io_context context;
  asio::cancellation_signal cancel;
  bool done = false;
  // The slot is bound to the completion handler, which is how the emit below reaches the waiting
  // coroutine. Terminal is the cancellation type that a spawned coroutine accepts by default.
  asio::co_spawn(context, free_node_slot(*state, *access, id),
                 asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr) { done = true; }));
  // Runs just the handlers that are ready, leaving the free suspended at the permit so that the
  // cancellation arrives during the wait.
  context.poll();
  ASSERT_FALSE(done);  // waiting for the permit held above
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  ASSERT_TRUE(done);
  auto b = block(0);
  {
    // Freed without the permit, the slot would be on the free list now.
    std::shared_lock guard(b->lock);
    EXPECT_EQ(b->content.image.free_count(), 0);
    // The free count alone would not be enough: freeing the last node resets block 0 to a free
    // count of 0 and a high water of 1. The 2 shows that the slot is still taken.
    EXPECT_EQ(b->content.image.high_water(), 2u);
  }
  EXPECT_TRUE(b->content.holds_discarded);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].target, kSlotsLogTarget);
  EXPECT_EQ(capture.lines[0].message,
            "Node 1 is left to the next sweep: node allocation semaphore is closed: the wait was cancelled");
}

TEST_F(SlotsTest, LocksAreTakenInAscendingOrderOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_node_block(*state));
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  wanted[0] = {3, block(3)};
  wanted[1] = {1, block(1)};
  // Position 2 stays empty and block 1 is named twice. Empty positions are skipped and a repeated
  // block is locked once, leaving three entries. Ascending order keeps two callers with
  // overlapping sets from each waiting for a block the other holds.
  wanted[3] = {2, block(2)};
  wanted[4] = {1, block(1)};
  auto locks = lock_node_blocks(wanted);
  const auto& e = locks.entries();
  EXPECT_EQ(e[0].index, 1u);
  EXPECT_EQ(e[1].index, 2u);
  EXPECT_EQ(e[2].index, 3u);
  EXPECT_EQ(e[3].state, NodeBlockLocks::EntryState::Empty);
  EXPECT_FALSE(block(2)->lock.try_lock_shared());
  // Block 7 is not in the set, so its content is not reachable through these locks.
  EXPECT_EQ(locks.content_of(512 * 7), nullptr);
  unlock_node_blocks_unchanged(std::move(locks));
  ASSERT_TRUE(block(2)->lock.try_lock_shared());
  // The successful try above took a shared lock, which has to be given back.
  block(2)->lock.unlock_shared();
}

TEST_F(SlotsTest, ChildChangesAreLoggedOrResetTheLog) {
  ASSERT_TRUE(append_node_block(*state));
  auto b0 = block(0);
  auto b1 = block(1);
  {
    std::unique_lock guard(b0->lock);
    ChildChangeLog log;
    log.slot = 0;
    log.ring.resize(2);
    b0->content.change_logs.push_back(log);
  }
  std::array<BlockToLock, kMaxLockedBlocks> both{};
  both[0] = {0, b0};
  both[1] = {1, b1};
  auto locks = lock_node_blocks(both);
  for (NodeId child : {512u, 513u, 514u}) record_child_change(locks, 0, kChildAddedGeneration, ChildChange::Added, child, child);
  record_child_change(locks, 0, kChildRemovedGeneration, ChildChange::Removed, 1, 512);
  const auto& log = b0->content.change_logs[0];
  // The generation counts additions in the low part and removals in steps of 0x10000: three added
  // and one removed.
  EXPECT_EQ(b0->generation(0), 3u + 0x10000u);
  EXPECT_EQ(log.logged, 4u);
  EXPECT_EQ(log.oldest_valid, 2u);  // a ring of two keeps the last two
  EXPECT_EQ(log.removals, 1);
  // Change number 3, counting from 0, lands at 3 % 2 = 1 and overwrites the second addition.
  EXPECT_EQ(log.ring[1].child, 512u);
  // The entry refers to the child's block weakly, so it has to be locked to compare and does not
  // keep the block alive.
  EXPECT_EQ(log.ring[1].block.lock(), b1);
  // Marking has to come before the release, which sets dirty and queues the blocks marked as
  // modified.
  locks.mark_modified(512);
  release_node_blocks(std::move(locks), *state);
  EXPECT_TRUE(b1->content.dirty);
  EXPECT_TRUE(b1->queued);

  std::array<BlockToLock, kMaxLockedBlocks> only_dir{};
  only_dir[0] = {0, b0};
  std::vector<LoggedLine> logged;
  {
    LineCapture capture(base::kLogError);
    for (int round = 0; round < 2; ++round) {
      auto dir_only = lock_node_blocks(only_dir);
      // Child 1024 is in block 2, but the set holds block 0 alone, so the entry cannot name the
      // child's block and the log is reset instead.
      record_child_change(dir_only, 0, kChildAddedGeneration, ChildChange::Added, 7, 1024);
      unlock_node_blocks_unchanged(std::move(dir_only));
    }
    // Copied out because the capture ends with this scope.
    logged = capture.lines;
  }
  EXPECT_EQ(b0->content.change_logs[0].oldest_valid, b0->content.change_logs[0].logged);
  // Both rounds reset the log, but only one line is written, so a log that is already reset does
  // not repeat the message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::kLogError);
  EXPECT_EQ(logged[0].message,
            "Directory 0: a chain change was logged without the block of child 1024; its listings rebuild");
}

}  // namespace
}  // namespace vossel::state
