/*
 * Tests how the fixed records of a state, and on request its file-metadata blocks, are copied from
 * a remote into the local store. The fixture builds a state directly in the store behind the fake
 * remote, so the local store starts without it. Tests then work through three views: access reads
 * locally with the remote behind it, remote_side reads the remote's store past the fake, and
 * local_only shows what has really arrived. Withheld addresses stand for records the remote fails
 * to deliver.
 */
#include "vossel/state/state_record_cache.hpp"

#include <gtest/gtest.h>

#include "fragment_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// A state of two node blocks and one file-metadata block, stored only on the remote.
class StateRecordCacheTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "store");
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> access = test::remote_store_access(local, remote);
  std::shared_ptr<const StoreAccess> remote_side = local_store_access(remote_store, kRepository);
  std::shared_ptr<const StoreAccess> local_only = local_store_access(local, kRepository);
  Hash32 address{};

  void SetUp() override {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    address = run_on_pool([](State& s, const StoreAccess& a) -> asio::awaitable<Hash32> {
      NodeId last = 0;
      // 600 files overflow one node block and fit in two, which the test of name-table addresses
      // relies on.
      for (int i = 0; i < 600; ++i)
        last = (co_await test::add_node(s, a, "f" + std::to_string(i), ROOT_NODE, true)).value();
      auto block = (co_await get_file_metadata_block(s, a, 0)).value();
      {
        // The guard's scope closes before the next co_await, since a coroutine may resume on
        // another thread and the lock belongs to the one that took it.
        std::unique_lock guard(block->lock);
        NodeFileMetadata record;
        record.metadata[0] = 9;
        block->image.set_record(3, record);
        // The record is written straight into the block's image, so the bookkeeping is done by
        // hand as well: the dirty flag, the change counter, the queue entry in the table and the
        // mark on the state.
        block->dirty = true;
        ++block->change_counter;
      }
      block->queued = true;
      {
        std::unique_lock table(s.table_lock);
        s.table.dirty_metadata.push_back({block, 0});
      }
      s.mark_dirty();
      (void)last;
      co_return (co_await store_state(s, a)).value();
    }(*state, *remote_side));
  }

  // Opens a new state on each call, so the header comes through the given access and not from what
  // another state object has in memory.
  TreeHeader tree_of(const StoreAccess& through) {
    auto state = run_on_pool(open_state_header(through, address)).value();
    return run_on_pool(load_state_tree_header(*state, through)).value();
  }
};

TEST_F(StateRecordCacheTest, FixedRecordsAndMetadataBlocksArriveLocally) {
  auto state = run_on_pool(open_state_header(*access, address)).value();
  ASSERT_TRUE(run_on_pool(cache_state_records(*state, *access, true)));
  // Everything cached is now readable without the remote.
  const TreeHeader tree = tree_of(*local_only);
  for (const Hash32& record : {tree.node_block_list, tree.file_metadata_block_list})
    EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*local_only, record, std::nullopt))) << hex_lower(record);
  const auto list = run_on_pool(poll_read_immutable_data(*local_only, tree.file_metadata_block_list, std::nullopt)).value();
  const auto blocks = decode_block_list(list, 0);
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*local_only, blocks[0], std::nullopt)));
  // Node blocks themselves are not among the fixed records.
  const auto node_blocks = decode_block_list(run_on_pool(poll_read_immutable_data(*local_only, tree.node_block_list, std::nullopt)).value(), 0);
  // Bounds what caching fetches: the list of node blocks is local now, but the blocks it names are
  // not.
  EXPECT_FALSE(run_on_pool(poll_read_immutable_data(*local_only, node_blocks[0], std::nullopt)));
}

TEST_F(StateRecordCacheTest, FailuresAreIgnoredOnlyWithoutTheMetadataFlag) {
  // Read past the fake remote, so looking up the address to withhold does not bring any record
  // into the local store.
  const TreeHeader tree = tree_of(*remote_side);
  const auto blocks = decode_block_list(
      run_on_pool(poll_read_immutable_data(*remote_side, tree.file_metadata_block_list, std::nullopt)).value(), 0);
  // A file-metadata block the remote does not hand out.
  remote->withhold(blocks[0]);
  auto state = run_on_pool(open_state_header(*access, address)).value();
  auto failed = run_on_pool(cache_state_records(*state, *access, true));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find("Failed to cache the state records and file metadata blocks"),
            std::string::npos) << failed.error().debug();

  // A fixed record the remote does not hand out: best effort without the flag.
  remote->withhold(state->header().tree);
  // The call above may already have brought the tree record into the first local store, where
  // withholding it would have no effect. An empty store makes sure that the record has to come
  // from the remote.
  vossel::testing::TempDir fresh_dir;
  auto fresh_access = test::remote_store_access(test::open_store(fresh_dir / "store"), remote);
  auto fresh_state = run_on_pool(open_state_header(*fresh_access, address)).value();
  {
    // The tree header is known in memory; only its stored record is missing.
    std::unique_lock table(fresh_state->table_lock);
    fresh_state->table.tree = tree;
  }
  EXPECT_TRUE(run_on_pool(cache_state_records(*fresh_state, *fresh_access, false)));
}

TEST_F(StateRecordCacheTest, AnAccessThatReadsFromTheRemoteAloneIsRefused) {
  auto remote_alone = std::make_shared<StoreAccess>(*access);
  // Changes a copy, so the fixture's access, which shares the same stores, keeps its own read
  // options.
  remote_alone->read_options = make_store_read_options(RepositoryAccessSettings{1});
  auto state = run_on_pool(open_state_header(*remote_alone, address)).value();
  auto refused = run_on_pool(cache_state_records(*state, *remote_alone, true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("caching on a context that reads from the remote alone"), std::string::npos)
      << refused.error().debug();
  EXPECT_NE(refused.error().debug().find("Failed to cache the state records and file metadata blocks"),
            std::string::npos) << refused.error().debug();
  // The address is looked up through remote_side and the record through local_only, so the check
  // itself cannot fetch what it expects to be absent.
  EXPECT_FALSE(run_on_pool(poll_read_immutable_data(*local_only, tree_of(*remote_side).node_block_list, std::nullopt)))
      << "nothing was fetched";
}

TEST_F(StateRecordCacheTest, NameTableAddressesOfLoadableBlocks) {
  auto state = run_on_pool(open_state_header(*access, address)).value();
  const TreeHeader tree = run_on_pool(load_state_tree_header(*state, *access)).value();
  ASSERT_EQ(tree.block_count, 2u);
  // With two blocks the range covers indices 0, 1 and 2.
  auto names = run_on_pool(collect_block_name_table_addresses(*state, *access, 0, tree.block_count + 1, 256));
  ASSERT_EQ(names.size(), 2u);  // the index past the end fails to load and is left out
  for (const auto& entry : names) {
    EXPECT_FALSE(is_zero_hash(entry.address));
    EXPECT_EQ(entry.extra, (std::array<std::uint8_t, 16>{}));
  }
  // Each block must report its own table; the same address twice would mean that one block was
  // read for both indices.
  EXPECT_NE(names[0].address, names[1].address);
  EXPECT_TRUE(run_on_pool(collect_block_name_table_addresses(*state, *access, 0, 0, 256)).empty());
}

}  // namespace
}  // namespace vossel::state
