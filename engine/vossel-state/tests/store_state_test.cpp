/*
 * Checks what store_state writes, in which order, and what state it leaves behind when a write
 * fails, a block cannot be read, an edit arrives midway or the caller cancels. Thin storage
 * wrappers sit between a StoreAccess and a real store to record, refuse or hold individual
 * requests. A typical test opens the zero address to get an empty state, adds nodes, stores it,
 * reopens the returned address and compares listings or raw bytes. Others build an old-format
 * state by patching a stored header, or clear the dirty mark by hand, to reach conditions that
 * ordinary edits do not produce.
 */
#include "vossel/state/store_state.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <map>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
using test::add_node;

// Forwards to a real store and runs a hook before each put.
class HookedStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // May be empty. It runs inside the put call, so it must not wait for something that the storing
  // task itself holds.
  std::function<void()> before_put;
  std::atomic<long> puts{0};
  std::mutex order_lock;
  std::vector<Hash32> order;  // addresses in the order they were put; guarded by order_lock
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Counted on entry, before the inner store has answered, so the number is of puts asked for
    // and not of puts that succeeded.
    ++puts;
    {
      // The guard's scope ends before the hook runs, so a hook may look at order without blocking
      // on its own thread.
      std::lock_guard guard(order_lock);
      order.push_back(a.hash);
    }
    if (before_put) before_put();
    return inner_->put_fragment(p, a, h, std::move(payload), force);
  }
};

// Refuses the puts of two addresses: `early` at once, `late` only once the
// early one was refused, so the task that stores `late` finishes last (on one
// thread, where the refused task runs to its end before the waiter resumes).
class RefusingStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  Hash32 early{};
  Hash32 late{};
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    if (a.hash == early) return refuse_early();
    if (a.hash == late) return refuse_late();
    return inner_->put_fragment(p, a, h, std::move(payload), force);
  }

 private:
  F<void> refuse_early() {
    // The flag is set before the waiters are woken, so a woken or newly arriving late put finds it
    // true.
    refused_early_ = true;
    refused_.notify_waiters();
    co_return std::unexpected(storage::StoreError::internal("the early put was refused"));
  }
  F<void> refuse_late() {
    // Registering comes before testing the flag: if the early refusal falls between the two steps,
    // the registration still catches the wake-up. Testing first could leave this put waiting for a
    // signal that has already passed.
    auto registration = refused_.register_waiter();
    if (!refused_early_) co_await refused_.wait(registration);
    co_return std::unexpected(storage::StoreError::internal("the late put was refused"));
  }
  std::atomic<bool> refused_early_{false};
  storage::WakeAllNotification refused_;
};

// Holds every put until opened, so that a block write is still running when
// its store is cancelled.
class GatedStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // True while a put is parked at the gate. It is cleared when the put resumes, before the put is
  // forwarded, so it tells whether a write is still held back and not whether it has finished.
  std::atomic<bool> holding{false};
  storage::WakeAllNotification entered;
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Registered before open_ is tested, so an open() that falls in between is not missed.
    auto registration = released_.register_waiter();
    if (!open_) {
      // Set before the notification, so whoever wakes on entered sees a held put.
      holding = true;
      entered.notify_waiters();
      co_await released_.wait(registration);
      holding = false;
    }
    co_return co_await inner_->put_fragment(p, a, h, std::move(payload), force);
  }
  void open() {
    // The gate does not close again: puts that arrive later see open_ and pass straight through,
    // and a second open() does no harm.
    open_ = true;
    released_.notify_waiters();
  }

 private:
  std::atomic<bool> open_{false};
  storage::WakeAllNotification released_;
};

// Refuses every read of one address.
class ReadRefusingStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  Hash32 refused{};
  // Both ways of reading a payload are covered, so the block is unreadable whichever of them the
  // loader uses.
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    if (a.hash == refused) return refuse<store::StoredFragment>();
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    if (a.hash == refused) return refuse<store::ReadIntoResult>();
    return inner_->read_payload_into(p, a, b);
  }

 private:
  // A template because the two refused reads differ in their result type while the error is the
  // same.
  template <class T>
  F<T> refuse() {
    co_return std::unexpected(storage::StoreError::internal("the block read was refused"));
  }
};

// Changes slot 3 of file-metadata block `index` and queues the block.
asio::awaitable<StateResult<Hash32>> touch_file_metadata_block(State& state, const StoreAccess& access,
                                                               std::uint32_t index, std::uint8_t value) {
  // Loading comes first and without a lock; the block's lock is then held for the edit and for the
  // hash, so the address belongs to exactly these bytes.
  auto block = co_await get_file_metadata_block(state, access, index);
  if (!block) co_return std::unexpected(block.error());
  Hash32 address;
  {
    std::unique_lock guard((*block)->lock);
    NodeFileMetadata record;
    // The value makes the block's content distinct: the error test below passes 1 and 2 and so
    // gets two different addresses to refuse.
    record.metadata[0] = value;
    (*block)->image.set_record(3, record);
    (*block)->dirty = true;
    ++(*block)->change_counter;
    // Since addresses are content hashes, this is where the next store will put the block,
    // provided nothing edits it in between. Tests use it to choose a put in advance.
    address = storage::content_hash((*block)->image.bytes);
  }
  // Queued after the guard's scope has ended, so the block's lock is not held while the state's
  // queue is changed.
  queue_dirty_file_metadata_block(state, *block, index);
  co_return address;
}

// Every live node: id -> (name, parent, flags).
using Listing = std::map<NodeId, std::tuple<std::string, NodeId, std::uint16_t>>;

// Walks the blocks by index and not the tree by its links, so a node counts even if no folder
// leads to it. The result is keyed by id, which makes two listings comparable with ==. The
// high-water mark is read without taking the block's lock, so the state must not be edited
// meanwhile.
asio::awaitable<StateResult<Listing>> list_nodes(State& state, const StoreAccess& access) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(tree.error());
  Listing out;
  for (std::uint32_t b = 0; b < tree->block_count; ++b) {
    auto block = co_await get_state_node_block_with_names(state, access, b);
    if (!block) co_return std::unexpected(block.error());
    for (std::uint32_t s = 0; s < kSlotsPerBlock; ++s) {
      const NodeId id = make_node_id(b, s);
      const Node n = (*block)->read_node(s);
      // Id 0 is the root, which has no entry here, so a state with files a and b lists two nodes.
      // Slots at or above the high-water mark have not been handed out and hold no node.
      if (id == 0 || n.is_discarded() || s >= (*block)->content.image.high_water()) continue;
      auto name = lookup_node_name_in_block(**block, s);
      if (!name) co_return std::unexpected(name.error());
      out[id] = {*name, n.parent, n.flags};
    }
  }
  co_return out;
}

class StoreStateTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<HookedStorage> storage = std::make_shared<HookedStorage>(test::open_store(dir / "store"));
  std::shared_ptr<const StoreAccess> access = local_store_access(storage, kRepository);

  // The zero hash opens a new, empty state. A failed open returns null, and the tests dereference
  // the result directly.
  SharedState open(const Hash32& address) {
    auto opened = run_on_pool(open_state_header(*access, address));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened.value_or(nullptr);
  }
  Hash32 store(State& state) {
    auto stored = run_on_pool(store_state(state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }
  NodeId add(State& state, const std::string& name, NodeId parent = 0, bool file = true) {
    auto id = run_on_pool(add_node(state, *access, name, parent, file));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }
  // Files named prefix0..prefix<count-1> under `parent`, in one task.
  void add_many(State& state, const std::string& prefix, int count, NodeId parent = 0) {
    // The lambda captures nothing and takes what it needs as parameters, so the values live in the
    // coroutine frame. The references stay valid because run_on_pool returns after the coroutine
    // has ended.
    auto all = run_on_pool([](State& s, const StoreAccess& a, std::string p, int n, NodeId parent) -> asio::awaitable<bool> {
      for (int i = 0; i < n; ++i)
        if (!co_await add_node(s, a, p + std::to_string(i), parent, true)) co_return false;
      co_return true;
    }(state, *access, prefix, count, parent));
    EXPECT_TRUE(all);
  }
  Listing listing(State& state) {
    auto l = run_on_pool(list_nodes(state, *access));
    EXPECT_TRUE(l) << l.error().display();
    return l.value_or(Listing{});
  }
};

TEST_F(StoreStateTest, CleanStatesWriteNothing) {
  auto empty = open(Hash32{});
  // An untouched empty state keeps the zero address, so there is nothing to write for it.
  EXPECT_EQ(store(*empty), Hash32{});
  EXPECT_EQ(storage->puts.load(), 0);
  add(*empty, "a");
  const Hash32 address = store(*empty);
  EXPECT_FALSE(empty->dirty());
  // Taken after the real store. The two stores that follow, on the same state and on a reopened
  // one, must return the known address without another put.
  const long puts = storage->puts.load();
  EXPECT_EQ(store(*empty), address);
  auto reopened = open(address);
  EXPECT_EQ(store(*reopened), address);
  EXPECT_EQ(storage->puts.load(), puts);
}

// A record is put only after every record it names: blocks (after their
// name tables), then the block list, the tree header and last the state
// header. A kill at any point so leaves no reachable reference to a record
// that was never written.
TEST_F(StoreStateTest, RecordsArePutBeforeTheRecordsThatNameThem) {
  auto state = open(Hash32{});
  const NodeId docs = add(*state, "docs", 0, false);
  add_many(*state, "f", 700, docs);  // two blocks
  const Hash32 address = store(*state);
  std::map<Hash32, std::size_t> first_put;
  {
    std::lock_guard guard(storage->order_lock);
    // Equal contents share an address and may be put more than once. try_emplace keeps the first
    // position, because from then on the record exists and may be named.
    for (std::size_t i = 0; i < storage->order.size(); ++i) first_put.try_emplace(storage->order[i], i);
    // Stops the test on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(storage->order.empty());
    EXPECT_EQ(storage->order.back(), address);
  }
  // An address that was not put is reported, and 0 is returned so that the remaining comparisons
  // still run.
  auto position = [&](const Hash32& h) {
    auto it = first_put.find(h);
    EXPECT_NE(it, first_put.end()) << hex_lower(h) << " was never put";
    return it == first_put.end() ? std::size_t{0} : it->second;
  };
  const Hash32 tree_address = state->header().tree;
  auto tree = run_on_pool(load_state_tree_header(*state, *access));
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->block_count, 2u);
  EXPECT_LT(position(tree_address), position(address));
  EXPECT_LT(position(tree->node_block_list), position(tree_address));
  std::vector<Hash32> blocks;
  {
    // The list is copied under the lock and the lock released, so that it is not held while the
    // loop below loads blocks.
    std::shared_lock guard(state->table_lock);
    blocks = state->table.node_block_list;
  }
  ASSERT_EQ(blocks.size(), 2u);
  for (std::uint32_t b = 0; b < 2; ++b) {
    EXPECT_LT(position(blocks[b]), position(tree->node_block_list)) << b;
    auto block = run_on_pool(get_state_node_block(*state, *access, b)).value();
    std::shared_lock guard(block->lock);
    EXPECT_LT(position(block->content.image.name_table_address()), position(blocks[b])) << b;
  }
}

TEST_F(StoreStateTest, StoredStatesReopenWithTheSameNodesAndBytes) {
  auto state = open(Hash32{});
  const NodeId docs = add(*state, "docs", 0, false);
  add(*state, "Readme.md", docs);
  add(*state, "ünïcode.txt", docs);
  add_many(*state, "f", 600, docs);  // spills into block 1
  // Taken before the store, so the comparison also shows that storing did not alter what the edits
  // produced.
  const Listing before = listing(*state);
  const Hash32 address = store(*state);

  auto reopened = open(address);
  EXPECT_EQ(listing(*reopened), before);
  auto tree = run_on_pool(load_state_tree_header(*reopened, *access));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->block_count, 2u);
  EXPECT_EQ(tree->flags & kTreeFlagDirty, kTreeFlagDirty);
  for (std::uint32_t b = 0; b < 2; ++b) {
    auto original = run_on_pool(get_state_node_block_with_names(*state, *access, b)).value();
    auto read_back = run_on_pool(get_state_node_block_with_names(*reopened, *access, b)).value();
    // Equal listings could hide differences in layout, so the images and name tables are also
    // compared byte for byte.
    EXPECT_TRUE(std::ranges::equal(original->content.image.bytes(), read_back->content.image.bytes())) << b;
    EXPECT_EQ(original->content.names, read_back->content.names);
  }
  // The stored header: version 2, only the kept flag bits.
  std::array<std::uint8_t, kStateHeaderSize> header{};
  ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, address, header)));
  EXPECT_EQ(base::load_le<std::uint32_t>(header, 4), 2u);
  // Dereferenced because the bit test needs the number itself, while the line above can compare
  // the optional directly with 2.
  EXPECT_EQ(*base::load_le<std::uint32_t>(header, 8) & ~kStateFlagsKept, 0u);

  // One more node, stored again: the same bytes for what did not change.
  add(*reopened, "late.txt", docs);
  const Hash32 second = store(*reopened);
  EXPECT_NE(second, address);
  auto third = open(second);
  EXPECT_EQ(listing(*third).size(), before.size() + 1);
}

TEST_F(StoreStateTest, VersionOneStatesRewriteEveryBlock) {
  auto state = open(Hash32{});
  // 520 files and the root need two blocks, so the rewrite has more than the first block to cover.
  add_many(*state, "n", 520);
  const Hash32 address = store(*state);
  std::array<std::uint8_t, kStateHeaderSize> header{};
  ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, address, header)));
  // The version is the 32-bit word at offset 4 and the flags the one at offset 8. The patched
  // header is stored as a record of its own and opened by its new address, while the tree and
  // blocks it names are those of the original.
  base::store_le<std::uint32_t>(header, 4, 1);
  base::store_le<std::uint32_t>(header, 8, 0xFFFFFFE1);
  auto old_state = open(run_on_pool(store_state_record(*access, header)).value());
  ASSERT_TRUE(old_state->rewrite_all());
  // Needed because opening an old version does not by itself count as a change, and a store of a
  // clean state returns the address it already has.
  old_state->mark_dirty();
  const Hash32 rewritten = store(*old_state);
  {
    std::shared_lock guard(old_state->table_lock);
    EXPECT_TRUE(old_state->table.dirty.empty());
  }
  std::array<std::uint8_t, kStateHeaderSize> written{};
  ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, rewritten, written)));
  EXPECT_EQ(base::load_le<std::uint32_t>(written, 4), 2u);
  // None of the flag bits patched in above survives the rewrite.
  EXPECT_EQ(base::load_le<std::uint32_t>(written, 8), 0u);
  EXPECT_EQ(listing(*open(rewritten)), listing(*state));
}

// A version-1 state queues each block as it loads it, without marking the
// state changed: the first edit of such a block must still mark it, or the
// store finds a clean state and keeps the old address.
TEST_F(StoreStateTest, AnEditOfAVersionOneBlockIsStored) {
  auto state = open(Hash32{});
  add(*state, "a");
  std::array<std::uint8_t, kStateHeaderSize> header{};
  ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, store(*state), header)));
  // Just the version changes here, so the old state shares its tree with the new one.
  base::store_le<std::uint32_t>(header, 4, 1);
  const Hash32 old_address = run_on_pool(store_state_record(*access, header)).value();
  auto old_state = open(old_address);
  // Loading alone queues the block. The next line makes sure that this has not marked the state,
  // or the edit below would prove nothing.
  ASSERT_TRUE(run_on_pool(get_state_node_block(*old_state, *access, 0)));
  ASSERT_FALSE(old_state->dirty());
  add(*old_state, "b");
  EXPECT_TRUE(old_state->dirty());
  const Hash32 stored = store(*old_state);
  EXPECT_NE(stored, old_address);
  EXPECT_EQ(listing(*open(stored)).size(), 2u);
}

// Queueing a node block that is queued already adds it once but marks the
// state changed each time, whatever took the mark since.
TEST_F(StoreStateTest, QueueingAQueuedNodeBlockMarksTheStateAgain) {
  auto state = open(Hash32{});
  add(*state, "a");
  auto block = run_on_pool(get_state_node_block(*state, *access, 0)).value();
  ASSERT_TRUE(block->queued);
  // Takes the mark away while the block remains in the queue, the situation in which a check for
  // "already queued" could skip marking the state.
  state->update_header([](StateHeader& h) { h.flags &= ~kStateFlagDirty; });
  queue_dirty_node_block(*state, block, 0);
  EXPECT_TRUE(state->dirty());
  std::shared_lock table(state->table_lock);
  EXPECT_EQ(std::ranges::count(state->table.dirty, block, &DirtyNodeBlock::block), 1);
}

TEST_F(StoreStateTest, ABlockMarkedByTwoTasksIsQueuedOnceAndCountsBoth) {
  auto stored = open(Hash32{});
  add_many(*stored, "n", 520);
  // Reopened so that block 1 is not in memory: both tasks have to get it loaded first, and must
  // end up marking the same block object.
  auto state = open(store(*stored));
  ASSERT_FALSE(find_loaded_node_block(*state, 1));
  auto marked = run_on_pool([](State& s, const StoreAccess& a) -> asio::awaitable<bool> {
    defrag::TaskSet tasks;
    auto executor = co_await asio::this_coro::executor;
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i)
      tasks.spawn(executor, [](State& s, const StoreAccess& a, std::shared_ptr<std::atomic<int>> ok)
                                -> asio::awaitable<defrag::TaskResult> {
        if (co_await mark_node_block_dirty(s, a, 1)) ++*ok;
        co_return defrag::TaskResult{};
      }(s, a, ok));
    // The tasks hold references to the state and the access, so they must have ended before this
    // coroutine returns and before ok is compared.
    co_await tasks.all_finished();
    co_return *ok == 2;
  }(*state, *access));
  ASSERT_TRUE(marked);
  auto block = find_loaded_node_block(*state, 1);
  ASSERT_TRUE(block);
  {
    std::shared_lock guard(block->lock);
    EXPECT_TRUE(block->content.dirty);
    // Two marks give two counts although there is one queue entry. The counter tells a store
    // whether the block changed after it was written.
    EXPECT_EQ(block->content.change_counter, 2u);
  }
  EXPECT_TRUE(state->dirty());
  std::shared_lock table(state->table_lock);
  EXPECT_EQ(std::ranges::count(state->table.dirty, 1u, &DirtyNodeBlock::index), 1);
  EXPECT_EQ(state->table.dirty.size(), 1u);
}

// A state that rewrites every block, with block 1 unreadable: marking it
// fails and queues nothing, and the store fails with the read's error.
TEST_F(StoreStateTest, ABlockThatCannotBeLoadedIsNotQueuedAndFailsTheStore) {
  auto state = open(Hash32{});
  add_many(*state, "n", 520);
  const Hash32 address = store(*state);
  Hash32 block1{};
  {
    std::shared_lock table(state->table_lock);
    ASSERT_GE(state->table.node_block_list.size(), 2u);
    // The address is taken from the stored state's list, which the patched header below still
    // leads to.
    block1 = state->table.node_block_list[1];
  }
  std::array<std::uint8_t, kStateHeaderSize> header{};
  ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, address, header)));
  base::store_le<std::uint32_t>(header, 4, 1);
  const Hash32 old_address = run_on_pool(store_state_record(*access, header)).value();
  // A store object of its own: blocks read through the fixture's are not handed to it.
  auto refusing = std::make_shared<ReadRefusingStorage>(storage);
  // The refusal concerns block 1 alone, so the headers and block 0 still load and the failure
  // comes from the chosen block.
  refusing->refused = block1;
  auto refusing_access = local_store_access(refusing, kRepository);
  auto old_state = run_on_pool(open_state_header(*refusing_access, old_address)).value();
  ASSERT_TRUE(old_state->rewrite_all());

  auto marked = run_on_pool(mark_node_block_dirty(*old_state, *refusing_access, 1));
  ASSERT_FALSE(marked);
  // The error names the block's address, which ties the failure to the refused read.
  EXPECT_NE(marked.error().debug().find(hex_lower(block1)), std::string::npos) << marked.error().debug();
  EXPECT_FALSE(old_state->dirty());
  {
    std::shared_lock table(old_state->table_lock);
    EXPECT_TRUE(old_state->table.dirty.empty());
  }

  // The failed mark left the state clean, so it is marked by hand to make the store do its work.
  old_state->mark_dirty();
  auto rewritten = run_on_pool(store_state(*old_state, *refusing_access));
  ASSERT_FALSE(rewritten);
  EXPECT_NE(rewritten.error().debug().find(hex_lower(block1)), std::string::npos) << rewritten.error().debug();
  // A failed store keeps the state dirty and its table at the old address, so a later attempt
  // starts from the same place.
  EXPECT_TRUE(old_state->dirty());
  std::shared_lock table(old_state->table_lock);
  EXPECT_EQ(std::ranges::count(old_state->table.dirty, 1u, &DirtyNodeBlock::index), 0);
  EXPECT_EQ(old_state->table.address, old_address);
}

TEST_F(StoreStateTest, ABlockEditedDuringTheStoreStaysDirty) {
  auto state = open(Hash32{});
  add(*state, "a");
  auto block0 = run_on_pool(get_state_node_block(*state, *access, 0)).value();
  bool edited = false;
  // Runs before each put of the first store, but the flag lets it edit once. It takes the block's
  // lock exclusively inside the put, so this also requires that the store does not hold that lock
  // while it writes.
  storage->before_put = [&] {
    if (edited) return;
    edited = true;
    std::unique_lock guard(block0->lock);
    // Raises the change counter without altering a node, which is why both stored states list the
    // same at the end.
    block0->content.touch();
  };
  const Hash32 first = store(*state);
  // The hook refers to locals of this test, while the storage belongs to the fixture and lives
  // longer.
  storage->before_put = nullptr;
  EXPECT_TRUE(state->dirty());
  EXPECT_TRUE(block0->queued);
  const Hash32 second = store(*state);
  EXPECT_FALSE(state->dirty());
  EXPECT_FALSE(block0->queued);
  EXPECT_EQ(listing(*open(first)), listing(*open(second)));
}

TEST_F(StoreStateTest, NameTablesAreCompactedWhenMarked) {
  auto state = open(Hash32{});
  add(*state, "keep");
  auto block0 = run_on_pool(get_state_node_block(*state, *access, 0)).value();
  {
    std::unique_lock guard(block0->lock);
    auto& c = block0->content;
    const std::string garbage = "garbage-";
    // The prefix is 8 bytes long, so the name's offset grows by 8 to keep the lookup working. The
    // table then begins with bytes that no node refers to.
    c.names.insert(c.names.begin(), garbage.begin(), garbage.end());
    Node n = c.image.node(1);
    n.name_offset += static_cast<std::uint32_t>(garbage.size());
    c.image.set_node(1, n);
    // Compaction depends on this flag, so the block has to announce its unused bytes. The block
    // needs no queueing here, as adding the file has done that.
    c.image.set_flags_word(c.image.flags_word() | kBlockFlagNameGarbage);
  }
  auto reopened = open(store(*state));
  auto block = run_on_pool(get_state_node_block_with_names(*reopened, *access, 0)).value();
  EXPECT_EQ(std::string(block->content.names.begin(), block->content.names.end()), "keep");
  // The lookup must work after the compaction too, so the node's offset has been moved back along
  // with the bytes.
  EXPECT_EQ(lookup_node_name_in_block(*block, 1).value(), "keep");
  EXPECT_EQ(block->content.image.flags_word() & kBlockFlagNameGarbage, 0u);
}

// Files that come and go in one folder reuse their slots; the names of the
// freed ones must not pile up in the table until it refuses new names.
TEST_F(StoreStateTest, NamesOfFreedNodesLeaveTheTableWhenStored) {
  auto state = open(Hash32{});
  const NodeId keep = add(*state, "keep");
  for (int round = 0; round < 3; ++round) {
    const NodeId gone = add(*state, "temporary-" + std::to_string(round));
    ASSERT_TRUE(run_on_pool(discard_state_node(*state, *access, gone, DiscardOptions{})));
    // Continuing from the reopened state makes the following round start from what was written, so
    // leftovers in the stored table would add up over the three rounds.
    state = open(store(*state));
  }
  auto block = run_on_pool(get_state_node_block_with_names(*state, *access, 0)).value();
  EXPECT_EQ(std::string(block->content.names.begin(), block->content.names.end()), "keep");
  EXPECT_EQ(lookup_node_name_in_block(*block, slot_of(keep)).value(), "keep");
}

// A block without names writes its image alone and names no table, even one
// it named before.
TEST_F(StoreStateTest, ABlockWithoutNamesIsStoredWithoutANameTable) {
  auto state = open(Hash32{});
  // This block belongs to no table and is passed directly to serialize_node_block, so the puts
  // counted below come from one block and from no header or list.
  auto block = NodeBlock::created_empty(0);
  Hash32 stale{};
  stale[0] = 1;
  block->content.image.set_name_table_address(stale);
  const long before = storage->puts.load();
  auto stored = run_on_pool(serialize_node_block(*state, *access, block));
  ASSERT_TRUE(stored) << stored.error().display();
  // One put is the image. A second would be a name table.
  EXPECT_EQ(storage->puts.load() - before, 1);
  EXPECT_TRUE(is_zero_hash(block->content.image.name_table_address()));
  EXPECT_EQ(*stored, storage::content_hash(block->content.image.bytes()));
  // Equal counters mean that the block has no change left to write.
  EXPECT_EQ(block->content.stored_counter, block->content.change_counter);
}

TEST_F(StoreStateTest, BlocksThatRegainFreeSlotsRejoinTheChainAfterTheHead) {
  auto state = open(Hash32{});
  // With 512 slots to a block, 513 files and the root take 514: block 0 is full, and block 1 holds
  // 2 and has 510 free.
  add_many(*state, "n", 513);  // block 0 full, block 1 head
  {
    std::shared_lock guard(state->table_lock);
    ASSERT_EQ(state->table.tree->first_free_block, 1u);
  }
  store(*state);
  auto block0 = run_on_pool(get_state_node_block(*state, *access, 0)).value();
  {
    std::unique_lock guard(block0->lock);
    // Works on the block's content alone, so the change is counted by touch() and the block queued
    // separately below. Freeing a slot in a full block sets regained_free_space, which tells the
    // store to link the block in again.
    free_node_slot_in_block(block0->content, 0, 100);
    block0->content.touch();
    EXPECT_TRUE(block0->content.regained_free_space);
  }
  queue_dirty_node_block(*state, block0, 0);
  auto reopened = open(store(*state));
  auto b1 = run_on_pool(get_state_node_block(*reopened, *access, 1)).value();
  // Block 1 stays the head and now points to block 0, so the regained block goes behind the head
  // and does not replace it.
  EXPECT_EQ(b1->content.image.next_free_block(), 0u);
  auto tree = run_on_pool(load_state_tree_header(*reopened, *access)).value();
  EXPECT_EQ(tree.first_free_block, 1u);
  // Checked on the block of the state that was stored: a flag left set would have the next store
  // link the block a second time.
  EXPECT_FALSE(block0->content.regained_free_space);
  // The chain now hands out block 1's slots, then slot 100 of block 0.
  auto handed = run_on_pool([](State& s, const StoreAccess& a) -> asio::awaitable<std::set<NodeId>> {
    std::set<NodeId> ids;
    // 511 grabs use up the 510 free slots of block 1 and then need one more, which has to be slot
    // 100 of block 0. In block 0 the id equals the slot number.
    for (int i = 0; i < 511; ++i) ids.insert((co_await grab_node_slot(s, a)).value_or(INVALID_NODE));
    co_return ids;
  }(*reopened, *access));
  EXPECT_TRUE(handed.contains(100u));
}

// Queueing a file-metadata block that is queued already still marks the
// state changed, whatever took the mark since.
TEST_F(StoreStateTest, QueueingAQueuedFileMetadataBlockMarksTheStateAgain) {
  auto state = open(Hash32{});
  add(*state, "a");
  // Changes and queues metadata block 0, so the call further down meets a block that is already in
  // the queue.
  ASSERT_TRUE(run_on_pool(touch_file_metadata_block(*state, *access, 0, 9)));
  auto block = run_on_pool(get_file_metadata_block(*state, *access, 0)).value();
  ASSERT_TRUE(block->queued);
  state->update_header([](StateHeader& h) { h.flags &= ~kStateFlagDirty; });
  ASSERT_FALSE(state->dirty());
  queue_dirty_file_metadata_block(*state, block, 0);
  EXPECT_TRUE(state->dirty());
  std::shared_lock table(state->table_lock);
  EXPECT_EQ(state->table.dirty_metadata.size(), 1u);
}

TEST_F(StoreStateTest, FileMetadataBlocksAreMarkedForTheLocalCache) {
  auto state = open(Hash32{});
  add(*state, "a");
  ASSERT_TRUE(run_on_pool(touch_file_metadata_block(*state, *access, 0, 9)));
  store(*state);
  Hash32 block{};
  {
    std::shared_lock table(state->table_lock);
    ASSERT_FALSE(state->table.file_metadata_block_list.empty());
    block = state->table.file_metadata_block_list[0];
  }
  // Reads a record's stored flags without its payload. A record that is not found is reported by
  // the check inside, and 0 is returned.
  const auto flags_at = [&](const Hash32& address) {
    auto metadata = run_on_pool(storage->read_metadata(kRepository, storage::Address{address, {}}));
    EXPECT_TRUE(metadata && metadata->level != storage::MatchLevel::MatchNone) << hex_lower(address);
    return metadata ? metadata->header.flags : 0u;
  };
  // The tree header is the counterpart to the metadata block: it shows that the mark is set for
  // this kind of record and not for whatever the store writes.
  EXPECT_NE(flags_at(block) & storage::kFlagCacheMarked, 0u);
  EXPECT_EQ(flags_at(state->header().tree) & storage::kFlagCacheMarked, 0u) << "other records are not marked";
}

TEST(StoreStateErrors, TheBlockErrorThatFinishedLastIsReturned) {
  vossel::testing::TempDir dir;
  auto storage = std::make_shared<RefusingStorage>(test::open_store(dir / "store"));
  auto access = local_store_access(storage, kRepository);
  auto state = run_on_pool(open_state_header(*access, Hash32{})).value();
  auto blocks = run_on_pool([](State& s, const StoreAccess& a) -> asio::awaitable<StateResult<std::pair<Hash32, Hash32>>> {
    // 600 files spill into a second block, so file-metadata blocks 0 and 1 can both be changed.
    for (int i = 0; i < 600; ++i)
      if (auto added = co_await add_node(s, a, "f" + std::to_string(i), ROOT_NODE, true); !added)
        co_return std::unexpected(added.error());
    auto first = co_await touch_file_metadata_block(s, a, 0, 1);
    if (!first) co_return std::unexpected(first.error());
    auto second = co_await touch_file_metadata_block(s, a, 1, 2);
    if (!second) co_return std::unexpected(second.error());
    co_return std::pair{*first, *second};
  }(*state, *access));
  ASSERT_TRUE(blocks) << blocks.error().display();
  // Block 1 (queued second) fails first; block 0 fails after it.
  storage->early = blocks->second;
  // The addresses to refuse are set after the edits, so the preparation is not disturbed. They
  // were computed from the edited bytes and match the puts the store will make.
  storage->late = blocks->first;
  // One thread, because the finishing order that RefusingStorage arranges holds only there.
  auto failed = run_on_pool(store_state(*state, *access), 1);
  ASSERT_FALSE(failed);
  const std::string debug = failed.error().debug();
  EXPECT_NE(debug.find("the late put was refused"), std::string::npos) << debug;
  // One error is returned, not a joined list: the later failure replaces the earlier one.
  EXPECT_EQ(debug.find("the early put was refused"), std::string::npos) << debug;
  EXPECT_NE(debug.find("Failed to serialize file metadata block"), std::string::npos) << debug;
  // The edits are not lost: the state still counts as changed and can be stored again.
  EXPECT_TRUE(state->dirty());
}

// A refused name table ends the block's write before its image, with the
// block's context, and leaves the block as it was.
TEST(StoreStateErrors, ARefusedNameTableFailsTheBlockAndLeavesItUnstored) {
  vossel::testing::TempDir dir;
  auto storage = std::make_shared<RefusingStorage>(test::open_store(dir / "store"));
  auto access = local_store_access(storage, kRepository);
  auto state = run_on_pool(open_state_header(*access, Hash32{})).value();
  auto block = NodeBlock::created_empty(0);
  const std::string name = "name";
  block->content.names.assign(name.begin(), name.end());
  // The name table is put under the hash of its bytes, so this picks out its put and leaves the
  // image's alone.
  storage->early = storage::content_hash(block->content.names);
  auto failed = run_on_pool(serialize_node_block(*state, *access, block));
  ASSERT_FALSE(failed);
  const std::string debug = failed.error().debug();
  EXPECT_NE(debug.find("the early put was refused"), std::string::npos) << debug;
  EXPECT_NE(debug.find("Failed to serialize node block"), std::string::npos) << debug;
  EXPECT_EQ(block->content.change_counter, 0u);
  // The image takes the table's address after the table has been written, so after a refusal it
  // does not name a record that is absent.
  EXPECT_TRUE(is_zero_hash(block->content.image.name_table_address()));
}

// The block tasks borrow the state and the store's snapshot: a cancelled
// store still ends only after the writes it started.
TEST(StoreStateCancel, ACancelledStoreEndsAfterItsBlockWrites) {
  vossel::testing::TempDir dir;
  auto storage = std::make_shared<GatedStorage>(test::open_store(dir / "store"));
  auto access = local_store_access(storage, kRepository);
  auto state = run_on_pool(open_state_header(*access, Hash32{})).value();
  ASSERT_TRUE(run_on_pool(add_node(*state, *access, "a", ROOT_NODE, true)));
  struct Outcome {
    bool stored = false;
    bool put_held_when_stored = false;
    bool settled = false;
    storage::WakeAllNotification done;
  };
  // Shared, because the completion handler may still run while the context is drained at the end.
  auto outcome = std::make_shared<Outcome>();
  // One thread, driven here: a store that ends early is seen before its
  // held write would go on, and that write is then left held.
  asio::io_context context;
  asio::co_spawn(context, [](State& s, const StoreAccess& a, std::shared_ptr<GatedStorage> g,
                             std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    // Registered before the store starts, so a put that reaches the gate early is not missed.
    auto entered = g->entered.register_waiter();
    asio::co_spawn(executor, store_state(s, a),
                   asio::bind_cancellation_slot(cancel.slot(), [g, out](std::exception_ptr, StateResult<Hash32>) {
                     // Records whether the put was still parked at the moment the store reported
                     // its end, which is what the last check looks at.
                     out->put_held_when_stored = g->holding;
                     out->stored = true;
                     out->done.notify_waiters();
                   }));
    // Cancelling earlier could stop the store before it has begun a write, and the case under test
    // would not arise.
    if (!g->holding) co_await g->entered.wait(entered);
    cancel.emit(asio::cancellation_type::terminal);
    // Room for a store that does not wait to end before its write goes on.
    for (int i = 0; i < 100 && !out->stored; ++i) co_await asio::post(executor, asio::use_awaitable);
    // The expected path: the store is still waiting for its write. The registration comes before
    // the gate opens, so the end of the store cannot slip past the wait.
    if (!out->stored) {
      auto done = out->done.register_waiter();
      g->open();
      if (!out->stored) co_await out->done.wait(done);
    }
    out->settled = true;
  }(*state, *access, storage, outcome), asio::detached);
  // run_one returns 0 when no work is left, which ends the loop even if the outcome was not
  // settled.
  while (!outcome->settled && context.run_one() != 0) {
  }
  // Nothing of the store may outlive the test: a write still held goes on
  // and ends here, before the context and the store it runs on are gone.
  storage->open();
  // A context that has run out of work is stopped, and run() would return at once without
  // restart().
  context.restart();
  context.run();
  // Comes first because the flag below starts as false and would also pass if the store had not
  // ended at all.
  ASSERT_TRUE(outcome->stored);
  EXPECT_FALSE(outcome->put_held_when_stored);
}

}  // namespace
}  // namespace vossel::state
