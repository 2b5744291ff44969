/*
 * Stores a parent state and a changed revision of it, asks the collection which fragments the
 * revision adds, and compares the answer with a second, simpler computation. IndependentWalk
 * decodes the stored records of each side into a set of reached addresses, and the expected answer
 * is the difference of the two sets, adjusted for sources that are listed whole and for entries
 * marked as present on the remote. The smaller tests call single steps of the collection and pin
 * their failures, the number of blob reads and the handling of zero addresses.
 */
#include "vossel/state/fragment_collection.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fragment_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/typed_block_reads.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
using Mode = FragmentCollectionMode;
using AddressSet = std::set<FragmentAddress>;

// A metadata blob of (type, key, value) entries.
struct Entry {
  std::uint32_t type;
  std::string key;
  std::vector<std::uint8_t> value;
};
// Both sizes stand before the type, and key and value follow without padding, so a reader finds
// the next entry only through the sizes. An entry with the key "a" and a 48-byte value takes 12 +
// 1 + 48 = 61 bytes after the 8-byte header.
std::vector<std::uint8_t> metadata_blob(const std::vector<Entry>& entries) {
  base::ByteWriter w;
  w.u32(kMetadataMagic);
  w.u32(kMetadataVersion);
  for (const auto& e : entries) {
    w.u32(static_cast<std::uint32_t>(e.key.size()));
    w.u32(static_cast<std::uint32_t>(e.value.size()));
    w.u32(e.type);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(e.key.data()), e.key.size()));
    w.bytes(e.value);
  }
  return w.take();
}
// Gives 48 bytes, the 32 of the hash followed by the 16 of the tail; an address entry of another
// length is refused by the scan.
std::vector<std::uint8_t> address_value(const FragmentAddress& a) {
  const auto n = test::node_address_of(a);
  return {n.begin(), n.end()};
}

asio::awaitable<void> set_node_address(State& state, const StoreAccess& access, NodeId id, NodeAddress address) {
  auto block = co_await get_state_node_block(state, access, block_index_of(id));
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  // Only the first place is filled; the others stay value-initialised, as one block is all this
  // edit needs.
  wanted[0] = {block_index_of(id), *block};
  auto locks = lock_node_blocks(wanted);
  auto& content = *locks.content_of(id);
  Node n = content.image.node(slot_of(id));
  n.address = address;
  content.image.set_node(slot_of(id), n);
  // The mark is set while the block is still locked. The release takes the lock set by move, so
  // neither locks nor content may be used after it.
  locks.mark_modified(id);
  release_node_blocks(std::move(locks), state);
  state.mark_dirty();
}

asio::awaitable<void> set_file_metadata(State& state, const StoreAccess& access, NodeId id, const Hash32& blob) {
  const auto index = block_index_of(id);
  auto block = (co_await get_file_metadata_block(state, access, index)).value();
  {
    // The inner scope gives up the block's lock before the table lock is taken below, so this
    // function never holds both at once.
    std::unique_lock guard(block->lock);
    auto record = block->image.record(slot_of(id));
    record.metadata = blob;
    block->image.set_record(slot_of(id), record);
    block->dirty = true;
    ++block->change_counter;
  }
  // exchange returns the former value, so only the caller that turns the flag on appends the
  // block. A block that is already queued is not listed a second time.
  if (!block->queued.exchange(true)) {
    std::unique_lock table(state.table_lock);
    state.table.dirty_metadata.push_back({block, index});
  }
  state.mark_dirty();
}

// Everything a stored state reaches, found by decoding its records directly
// and reading content trees from the local store (and from the remote store
// when `ask_remote`).
class IndependentWalk {
 public:
  IndependentWalk(std::shared_ptr<store::ImmutableStorage> local, std::shared_ptr<store::ImmutableStorage> remote,
                  bool ask_remote)
      : local_(std::move(local)), remote_(std::move(remote)), ask_remote_(ask_remote),
        access_(local_store_access(local_, kRepository)) {}

  AddressSet reached;
  AddressSet revision_metadata;       // what the revision metadata's entries reach
  std::map<Hash32, Hash32> name_tables;  // node block -> its name table

  void walk_state(const Hash32& address) {
    add(address_of_hash(address));
    const auto header = decode_state_header(read(address)).value();
    add(address_of_hash(header.tree));
    add(address_of_hash(header.link_list));
    if (!is_zero_hash(header.revision_metadata)) {
      // The copy is taken before any node block is walked. What add_blob adds on top of it is thus
      // the metadata blob and whatever its entries lead to, and nothing from the tree.
      AddressSet before = reached;
      add_blob(header.revision_metadata);
      for (const auto& a : reached)
        if (!before.contains(a)) revision_metadata.insert(a);
    }
    const auto tree = decode_tree_header(read(header.tree)).value();
    add(address_of_hash(tree.node_block_list));
    add(address_of_hash(tree.file_metadata_block_list));
    add(address_of_hash(tree.delta_block));
    add(address_of_hash(tree.old_name_table));
    const auto blocks = decode_block_list(read(tree.node_block_list), 0);
    const auto metadata_blocks = decode_block_list(read(tree.file_metadata_block_list), 0);
    std::vector<BlockImage> images;
    for (const auto& block : blocks) {
      // The images are kept because the second loop needs them to tell which slots are in use.
      images.push_back(BlockImage::from_bytes(read(block)).value());
      add(address_of_hash(block));
      name_tables[block] = images.back().name_table_address();
      add(address_of_hash(images.back().name_table_address()));
      for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
        const Node node = images.back().node(slot);
        // Only files have an address that names content. Folder addresses in these tests are
        // made-up values that no store holds, and a free slot may still carry an old record.
        if (is_slot_in_use(images.back(), slot) && node.is_file() && !node.is_discarded()) {
          FragmentAddress content;
          std::copy_n(node.address.begin(), 32, content.hash.begin());
          std::copy_n(node.address.begin() + 32, 16, content.tail.begin());
          add_content(content);
        }
      }
    }
    // The two lists run in parallel: entry k holds the file metadata for the slots of node block
    // k. A zero entry means that block has no metadata. A hash left in a slot that is no longer in
    // use is passed over.
    for (std::size_t k = 0; k < metadata_blocks.size(); ++k) {
      if (is_zero_hash(metadata_blocks[k])) continue;
      add(address_of_hash(metadata_blocks[k]));
      FileMetadataImage image;
      image.bytes = read(metadata_blocks[k]);
      for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
        const auto hash = image.record(slot).metadata;
        if (!is_zero_hash(hash) && is_slot_in_use(images.at(k), slot)) add_blob(hash);
      }
    }
  }

 private:
  std::vector<std::uint8_t> read(const Hash32& address) {
    return run_on_pool(poll_read_immutable_data(*access_, address, std::nullopt)).value();
  }
  void add(const FragmentAddress& address) {
    if (!storage::is_zero_hash(address.hash)) reached.insert(address);
  }
  void add_blob(const Hash32& hash) {
    add(address_of_hash(hash));
    std::vector<FragmentAddress> entries;
    // A failed ASSERT leaves only this function. The walk goes on with the next address, and the
    // test is marked as failed.
    ASSERT_TRUE(collect_metadata_entry_addresses(read(hash), entries));
    for (const auto& e : entries) add_content(e);
  }
  // The address itself is recorded before anything is fetched, so content that cannot be found
  // still counts as reached; only its chunks stay unknown. Without ask_remote_ that is the case
  // for content held by the remote alone. A fragment without the fragmented flag ends the
  // recursion.
  void add_content(const FragmentAddress& address) {
    add(address);
    auto got = vossel::testing::run_await(local_->get_fragment(kRepository, address));
    if (!got && ask_remote_) got = vossel::testing::run_await(remote_->get_fragment(kRepository, address));
    if (!got || (got->header.flags & storage::kFragmentFlagFragmented) == 0) return;
    // The payload of a fragmented entry is a row of 40-byte items that each begin with a 32-byte
    // chunk hash. Three chunks make 120 bytes, read at 0, 40 and 80; a remainder shorter than 40
    // bytes would be left alone. The item holds no tail, so a chunk takes over the tail of its
    // parent.
    for (std::size_t at = 0; at + 40 <= got->payload.size(); at += 40) {
      FragmentAddress child{{}, address.tail};
      std::copy_n(got->payload.begin() + static_cast<std::ptrdiff_t>(at), 32, child.hash.begin());
      add_content(child);
    }
  }

  std::shared_ptr<store::ImmutableStorage> local_;
  std::shared_ptr<store::ImmutableStorage> remote_;
  bool ask_remote_;
  // Built from local_ in the constructor, so local_ has to stay declared before it. State records
  // are read through it from the local store even when ask_remote_ is set.
  std::shared_ptr<const StoreAccess> access_;
};

class FragmentCollectionTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "store");
  // The remote is a second real store behind FakeRemote. Content written only here is missing
  // locally and has to be fetched through the fake.
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> access = test::remote_store_access(local, remote);
  // Raised before each use, so content starts with seed 101 and every call gets a new one. The
  // small seeds that tests pass to pattern_bytes directly stay apart from these.
  std::uint32_t next_seed = 100;

  NodeAddress content(std::size_t size, std::uint8_t id, const std::shared_ptr<store::ImmutableStorage>& where) {
    return test::node_address_of(test::store_content(where, test::pattern_bytes(size, ++next_seed), test::identity(id)));
  }
  // Makes a distinct folder address from a number without storing anything. The number is spread
  // over two bytes, low byte first, so 11 gives 0xF0, 0x0B, 0x00.
  static NodeAddress folder_address(std::uint32_t version) {
    NodeAddress a{};
    a[0] = 0xF0;
    a[1] = static_cast<std::uint8_t>(version);
    a[2] = static_cast<std::uint8_t>(version >> 8);
    return a;
  }
  Hash32 blob(const std::vector<Entry>& entries) {
    return run_on_pool(store_state_record(*access, metadata_blob(entries))).value();
  }
  StateResult<std::vector<FragmentAddress>> collect(const Hash32& base_address, const Hash32& new_address, Mode mode,
                                                    BranchMetadataLookup branch = {}) {
    return run_on_pool([](const StoreAccess& a, Hash32 b, Hash32 n, Mode m,
                          BranchMetadataLookup branch) -> asio::awaitable<StateResult<std::vector<FragmentAddress>>> {
      // Both states are opened afresh from their stored addresses, so the collection sees what was
      // written and not the objects a test edited. If either cannot be opened, the cause is
      // replaced by a plain internal error.
      auto base = co_await open_state_header(a, b);
      auto fresh = co_await open_state_header(a, n);
      if (!base || !fresh) co_return std::unexpected(internal_error("open"));
      FragmentCollectionCounters counters;
      co_return co_await collect_state_fragments(a, **base, **fresh, m, counters, branch);
    }(*access, base_address, new_address, mode, std::move(branch)));
  }
};

TEST_F(FragmentCollectionTest, GivesExactlyWhatTheNewRevisionAddsInEveryMode) {
  // The parent: 550 files over two node blocks, one file with a metadata
  // blob, and revision metadata naming a content of its own.
  auto base = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::vector<NodeId> docs_files;
  NodeId docs = 0, art = 0, code = 0, big = 0;
  {
    auto& s = *base;
    auto add = [&](const std::string& name, NodeId parent, bool file, NodeAddress address) {
      return run_on_pool(test::add_node(s, *access, name, parent, file, 0, address)).value();
    };
    docs = add("docs", ROOT_NODE, false, folder_address(1));
    // The identity is a single byte, so it wraps: file 256 gets identity 0 again, like file 0.
    // Size and seed still differ from file to file.
    for (int i = 0; i < 300; ++i)
      docs_files.push_back(add("d" + std::to_string(i) + ".txt", docs, true, content(100 + i, static_cast<std::uint8_t>(i), local)));
    art = add("art", ROOT_NODE, false, folder_address(2));
    // This size is large enough to be stored as a list of chunks rather than one fragment, which
    // the collection has to follow.
    big = add("big.psd", art, true, content(600'000, 1, local));
    for (int i = 0; i < 250; ++i) add("a" + std::to_string(i) + ".png", art, true, content(50 + i, 2, local));
    code = add("code", ROOT_NODE, false, folder_address(3));
    add("main.c", code, true, content(77, 3, local));
    const Hash32 kept_blob = blob({{kMetadataTypeAddress, "preview", address_value(test::store_content(local, test::pattern_bytes(500, 1)))}});
    run_on_pool(set_file_metadata(s, *access, docs_files[0], kept_blob));
    // The message entry does not hold an address, so only the asset leads to a further fragment.
    s.update_header([&](StateHeader& h) {
      h.revision_metadata = blob({{6, "message", {'b'}}, {kMetadataTypeAddress, "asset", address_value(test::store_content(local, test::pattern_bytes(900, 2)))}});
    });
  }
  const Hash32 base_address = run_on_pool(store_state(*base, *access)).value();

  // The revision: a changed large file, a changed small file, a new file
  // whose content only the remote holds, a new folder, a new metadata blob.
  auto fresh = run_on_pool(open_state_header(*access, base_address)).value();
  FragmentAddress marked_list{}, marked_entry{};
  {
    // The state was opened from the stored parent, so the node ids taken while building base still
    // name the same nodes here.
    auto& s = *fresh;
    const NodeAddress new_big = content(600'000, 1, local);
    std::copy_n(new_big.begin(), 32, marked_list.hash.begin());
    std::copy_n(new_big.begin() + 32, 16, marked_list.tail.begin());
    run_on_pool(set_node_address(s, *access, big, new_big));
    run_on_pool(set_node_address(s, *access, docs_files[299], content(4'000, 9, local)));
    // Each of these folders has something changed below it. set_node_address touches a single
    // record, so the folders above a changed file need their new addresses set by hand.
    for (auto [id, version] : {std::pair{docs, 11u}, {art, 12u}, {code, 13u}})
      run_on_pool(set_node_address(s, *access, id, folder_address(version)));
    // Only the remote store receives this content. Unless the remote is asked, the file's own
    // address is all that can be listed, since its chunks are named in a list the local store does
    // not have.
    run_on_pool(test::add_node(s, *access, "remote.bin", code, true, 0, content(600'000, 4, remote_store))).value();
    const NodeId added = run_on_pool(test::add_node(s, *access, "new", ROOT_NODE, false, 0, folder_address(14))).value();
    run_on_pool(test::add_node(s, *access, "x.txt", added, true, 0, content(10, 5, local))).value();
    run_on_pool(test::add_node(s, *access, "y.txt", added, true, 0, content(20, 6, local))).value();
    run_on_pool(set_file_metadata(s, *access, docs_files[1],
                                  blob({{kMetadataTypeAddress, "preview", address_value(test::store_content(local, test::pattern_bytes(700, 3)))}})));
    marked_entry = test::store_content(local, test::pattern_bytes(800, 4));
    s.update_header([&](StateHeader& h) {
      h.revision_metadata = blob({{6, "message", {'n'}}, {kMetadataTypeAddress, "asset", address_value(marked_entry)}});
    });
    s.mark_dirty();
  }
  const Hash32 new_address = run_on_pool(store_state(*fresh, *access)).value();
  ASSERT_NE(new_address, base_address);

  // Entries the local store knows the remote holds already.
  test::mark_remote_present(local, marked_list);
  test::mark_remote_present(local, marked_entry);

  // KeepAll and SkipRemoteMarked first: an AskRemote run caches what it fetches.
  std::map<Mode, std::size_t> sizes;
  for (Mode mode : {Mode::KeepAll, Mode::SkipRemoteMarked, Mode::AskRemote}) {
    IndependentWalk old_side(local, remote_store, false);
    old_side.walk_state(base_address);
    IndependentWalk new_side(local, remote_store, mode == Mode::AskRemote);
    new_side.walk_state(new_address);
    AddressSet expected;
    for (const auto& a : new_side.reached)
      if (!old_side.reached.contains(a)) expected.insert(a);
    // Two sources are listed whole without looking at the parent: the
    // revision metadata, and the name tables of node blocks that changed.
    expected.insert(new_side.revision_metadata.begin(), new_side.revision_metadata.end());
    // A node block that changed contributes its name table even if the parent already reached that
    // same table, so the plain difference of the two sets would miss it.
    for (const auto& [block, names] : new_side.name_tables)
      if (!old_side.name_tables.contains(block) && !is_zero_hash(names)) expected.insert(address_of_hash(names));
    // Just these two addresses go. The mark on marked_list does not extend to the chunks it lists,
    // which remain expected.
    if (mode != Mode::KeepAll) {
      expected.erase(marked_list);
      expected.erase(marked_entry);
    }

    auto collected = collect(base_address, new_address, mode);
    ASSERT_TRUE(collected) << collected.error().debug();
    EXPECT_TRUE(std::is_sorted(collected->begin(), collected->end()));
    const AddressSet got(collected->begin(), collected->end());
    // The set drops duplicates, so equal sizes mean that the collected list had none.
    EXPECT_EQ(got.size(), collected->size()) << "repeats";
    for (const auto& a : expected) EXPECT_TRUE(got.contains(a)) << "missing " << storage::address_text(a) << " mode " << int(mode);
    for (const auto& a : got) EXPECT_TRUE(expected.contains(a)) << "extra " << storage::address_text(a) << " mode " << int(mode);
    sizes[mode] = got.size();
  }
  // The two marked entries are left out, and the three chunks of the
  // content only the remote holds are found by asking it.
  EXPECT_EQ(sizes[Mode::KeepAll], sizes[Mode::SkipRemoteMarked] + 2);
  EXPECT_EQ(sizes[Mode::AskRemote], sizes[Mode::SkipRemoteMarked] + 3);
}

TEST_F(FragmentCollectionTest, AnUnchangedStateGivesOnlyRevisionAndBranchMetadata) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  run_on_pool(test::add_node(*state, *access, "a", ROOT_NODE, true, 0, content(10, 1, local))).value();
  const auto asset = test::store_content(local, test::pattern_bytes(900, 7));
  const Hash32 revision = blob({{kMetadataTypeAddress, "asset", address_value(asset)}});
  state->update_header([&](StateHeader& h) { h.revision_metadata = revision; });
  // This one address serves as both sides below, so the tree has no difference and the content of
  // file a must not appear.
  const Hash32 address = run_on_pool(store_state(*state, *access)).value();
  const Hash32 branch = blob({{6, "description", {'x'}}});

  // The captured hash lives in the lookup object. collect holds that object as a coroutine
  // parameter until the collection is done, so the capture outlasts the awaited call.
  auto with_branch = collect(address, address, Mode::KeepAll,
                             [branch]() -> asio::awaitable<StateResult<std::optional<Hash32>>> { co_return branch; });
  ASSERT_TRUE(with_branch) << with_branch.error().debug();
  // The revision metadata blob itself is a root, the same on both sides.
  std::vector<FragmentAddress> expected{asset, address_of_hash(branch)};
  sort_unique_addresses(expected);
  EXPECT_EQ(*with_branch, expected);

  // A branch lookup that fails only drops its source.
  auto failed_lookup = collect(address, address, Mode::SkipRemoteMarked, []() -> asio::awaitable<StateResult<std::optional<Hash32>>> {
    co_return std::unexpected(StateErrorSet::make(error_set::BranchNotFound{}));
  });
  ASSERT_TRUE(failed_lookup) << failed_lookup.error().debug();
  EXPECT_EQ(*failed_lookup, std::vector<FragmentAddress>{asset});
}

TEST_F(FragmentCollectionTest, AStepThatFailsFailsTheCollection) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const auto file = content(600'000, 1, local);
  run_on_pool(test::add_node(*state, *access, "a", ROOT_NODE, true, 0, file)).value();
  // The same state is stored twice, before and after b is added, which yields a parent and its
  // successor.
  const Hash32 base_address = run_on_pool(store_state(*state, *access)).value();
  const NodeId b = run_on_pool(test::add_node(*state, *access, "b", ROOT_NODE, true, 0, content(600'000, 2, remote_store))).value();
  (void)b;
  const Hash32 new_address = run_on_pool(store_state(*state, *access)).value();
  // Armed only after both states are stored, so that no call made during the setup can use up the
  // single failure. The content of b exists only on the remote, which forces the AskRemote run to
  // go there.
  remote->fail_next(error_set::TransportError::make(error_set::Disconnected{}), 1);
  auto failed = collect(base_address, new_address, Mode::AskRemote);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::Disconnected>()) << failed.error().debug();
}

TEST_F(FragmentCollectionTest, AnEmptyBlockEntryHasNoNameTable) {
  // A block list holds the zero address for a block that was never stored.
  EXPECT_EQ(run_on_pool(read_node_block_name_address(*access, Hash32{})).value(), Hash32{});
  FragmentCollectionCounters counters;
  // The list has one entry, the zero address. It is skipped rather than read, and no zero address
  // is handed back.
  auto names = run_on_pool(collect_name_block_addresses(*access, {FragmentAddress{}}, Mode::KeepAll, counters));
  ASSERT_TRUE(names) << names.error().debug();
  EXPECT_TRUE(names->empty());

  Hash32 missing{};
  missing[0] = 0x5A;
  auto failed = run_on_pool(read_node_block_name_address(*access, missing));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed to deserialize node block")) << failed.error().display();
}

TEST_F(FragmentCollectionTest, FileMetadataBlobsOfLiveSlotsAreReadAndListedOnce) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::vector<NodeId> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(run_on_pool(test::add_node(*state, *access, "f" + std::to_string(i), ROOT_NODE, true, 0, content(10, 1, local))).value());
  // Two handed-back slots whose stale hashes name nothing the stores hold.
  for (int i = 0; i < 2; ++i) ids.push_back(run_on_pool(grab_node_slot(*state, *access)).value());
  // The slots are freed only after both were taken; giving one back before the next is taken could
  // hand out the same slot twice.
  for (int i = 3; i < 5; ++i) run_on_pool(free_node_slot(*state, *access, ids[i]));
  const FragmentAddress x = test::store_content(local, test::pattern_bytes(300, 1));
  const FragmentAddress y = test::store_content(local, test::pattern_bytes(400, 2));
  const Hash32 shared = blob({{kMetadataTypeAddress, "preview", address_value(x)}});
  const Hash32 own = blob({{kMetadataTypeAddress, "preview", address_value(y)}});
  Hash32 stale{};
  stale[0] = 0x5A;
  // `stored_size` below the current one stores the earlier, shorter layout.
  auto block_of = [&](const std::vector<Hash32>& hashes, std::size_t stored_size = kFileMetadataBlockSize) {
    FileMetadataImage image;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      NodeFileMetadata record;
      record.metadata = hashes[i];
      image.set_record(slot_of(ids[i]), record);
    }
    // Cuts bytes off the end for the shorter layout. The records of the live slots still read the
    // same, which is why the earlier-layout cases expect the same lists as the full-size ones.
    image.bytes.resize(stored_size);
    return run_on_pool(store_state_record(*access, image.bytes)).value();
  };
  const Hash32 fresh = block_of({shared, shared, own, stale, stale});
  // Against this base, the first two slots go from no blob to shared and the third keeps own. Only
  // shared and the content x it names are new.
  const Hash32 base = block_of({Hash32{}, Hash32{}, own});
  const Hash32 earlier_fresh = block_of({shared, shared, own, stale, stale}, kEarlierFileMetadataBlockSize);
  const Hash32 earlier_base = block_of({Hash32{}, Hash32{}, own}, kEarlierFileMetadataBlockSize);
  Hash32 missing{};
  missing[0] = 0x6B;
  const Hash32 broken = block_of({blob({{kMetadataTypeAddress, "preview", std::vector<std::uint8_t>(47, 1)}})});
  const Hash32 unreadable = block_of({stale});

  auto sorted = [](std::vector<FragmentAddress> list) {
    sort_unique_addresses(list);
    return list;
  };
  struct Case {
    const char* what;
    Hash32 fresh;
    std::optional<Hash32> base;
    std::vector<FragmentAddress> expected;
    // Counts the blob reads that were started, one per live slot that matters and not one per
    // distinct blob. With no base that is shared twice and own once, 3 reads; with base the slot
    // of own is skipped and 2 remain. The reads of the metadata blocks are not counted, so a
    // missing block gives 0.
    std::uint64_t reads;
    const char* failure;  // context or message the failure carries
  } cases[] = {
      {"no base", fresh, std::nullopt, sorted({address_of_hash(shared), address_of_hash(own), x, y}), 3, nullptr},
      {"unchanged slots skipped", fresh, base, sorted({address_of_hash(shared), x}), 2, nullptr},
      // A base whose list holds no block at this index.
      {"zero base address", fresh, Hash32{}, sorted({address_of_hash(shared), address_of_hash(own), x, y}), 3, nullptr},
      {"earlier-layout block", earlier_fresh, std::nullopt, sorted({address_of_hash(shared), address_of_hash(own), x, y}), 3,
       nullptr},
      {"earlier-layout base", fresh, earlier_base, sorted({address_of_hash(shared), x}), 2, nullptr},
      {"new block missing", missing, std::nullopt, {}, 0, "Failed to deserialize metadata"},
      {"base block missing", fresh, missing, {}, 0, "Failed to deserialize metadata"},
      {"blob missing", unreadable, std::nullopt, {}, 1, "Failed to deserialize metadata"},
      {"short address value", broken, std::nullopt, {}, 1, "Invalid metadata address"},
  };
  for (const auto& c : cases) {
    FragmentCollectionCounters counters;
    auto got = run_on_pool(collect_file_metadata_blob_addresses(*state, *access, 0, c.fresh, c.base, Mode::KeepAll, counters));
    // Compared before the failure branch, so the cases that fail also pin how far they got.
    EXPECT_EQ(counters.metadata.started.load(), c.reads) << c.what;
    if (c.failure) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(vossel::testing::has_context(got.error(), c.failure) || got.error().display() == c.failure)
          << c.what << ": " << got.error().debug();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().debug();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST_F(FragmentCollectionTest, RevisionMetadataAddressesAndTheirFailures) {
  const FragmentAddress x = test::store_content(local, test::pattern_bytes(300, 3));
  // The address x appears under two keys but is expected once. The blob's own address is not part
  // of this result, unlike in the collection of file metadata blobs.
  const Hash32 revision = blob({{6, "message", {'m'}}, {kMetadataTypeAddress, "asset", address_value(x)},
                                {kMetadataTypeAddress, "again", address_value(x)}});
  Hash32 missing{};
  missing[0] = 0x7C;
  const Hash32 broken = blob({{kMetadataTypeAddress, "asset", std::vector<std::uint8_t>(49, 1)}});
  struct Case {
    const char* what;
    Hash32 address;
    std::vector<FragmentAddress> expected;
    const char* failure;
  } cases[] = {
      {"none", Hash32{}, {}, nullptr},
      {"one address named twice", revision, {x}, nullptr},
      {"missing blob", missing, {}, "Failed to deserialize revision metadata"},
      {"long address value", broken, {}, "Invalid metadata address"},
  };
  for (const auto& c : cases) {
    FragmentCollectionCounters counters;
    auto got = run_on_pool(collect_revision_metadata_addresses(*access, c.address, Mode::KeepAll, counters));
    if (c.failure) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(vossel::testing::has_context(got.error(), c.failure) || got.error().display() == c.failure)
          << c.what << ": " << got.error().debug();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().debug();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST(FragmentCollectionParts, SortedDifferenceKeepsTheNewOrder) {
  auto at = [](std::uint8_t n) {
    FragmentAddress a{};
    a.hash[0] = n;
    return a;
  };
  struct Case {
    std::vector<FragmentAddress> base, fresh, expected;
  } cases[] = {
      {{}, {at(1), at(2)}, {at(1), at(2)}},
      {{at(1), at(2)}, {}, {}},
      {{at(1), at(3), at(5)}, {at(2), at(3), at(4), at(6)}, {at(2), at(4), at(6)}},
      {{at(9)}, {at(1), at(9)}, {at(1)}},
  };
  // Both inputs have to be sorted. With base 1, 3, 5 and fresh 2, 3, 4, 6 only the shared 3 drops
  // out, leaving 2, 4, 6; entries found only in base, here 1 and 5, have no effect.
  for (const auto& c : cases) EXPECT_EQ(diff_sorted_addresses(c.base, c.fresh), c.expected);
}

TEST(MetadataEntries, ScanTable) {
  FragmentAddress a{};
  a.hash[0] = 0x42;
  a.tail[3] = 7;
  const auto valid = address_value(a);
  // This value has the right length, so it is no error: an address with a zero hash names nothing
  // and is skipped.
  const std::vector<std::uint8_t> zero(48, 0);
  const std::vector<std::uint8_t> short_value(47, 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
    // Checked for failing blobs too. With a valid entry before the short one, the scan fails but
    // the first address stays in the output, so a caller must look at the result before using the
    // list.
    std::size_t addresses;
    bool ok;
  } cases[] = {
      {"header only", metadata_blob({}), 0, true},
      {"one address among others", metadata_blob({{6, "m", {'x'}}, {1, "a", valid}, {99, "u", {1, 2}}}), 1, true},
      {"zero hash skipped", metadata_blob({{1, "a", zero}}), 0, true},
      {"47-byte value", metadata_blob({{1, "a", valid}, {1, "b", short_value}}), 1, false},
  };
  for (const auto& c : cases) {
    std::vector<FragmentAddress> out;
    EXPECT_EQ(collect_metadata_entry_addresses(c.blob, out).has_value(), c.ok) << c.what;
    EXPECT_EQ(out.size(), c.addresses) << c.what;
  }
  // A last entry announcing more bytes than remain ends the scan quietly.
  auto truncated = metadata_blob({{1, "a", valid}, {1, "b", valid}});
  // One byte is cut from the value of b: its entry announces 48 bytes and 47 remain. The scan
  // keeps a and reports success, whereas a complete entry whose announced size is 47 fails.
  truncated.resize(truncated.size() - 1);
  std::vector<FragmentAddress> out;
  EXPECT_TRUE(collect_metadata_entry_addresses(truncated, out));
  EXPECT_EQ(out, std::vector<FragmentAddress>{a});
  // Validation is stricter than the scan and refuses the same bytes.
  EXPECT_FALSE(validate_metadata_blob(truncated));
  auto bad = metadata_blob({});
  // Flips one bit in the first byte, which belongs to the magic number.
  bad[0] ^= 1;
  EXPECT_EQ(validate_metadata_blob(bad).error().display(), "bad metadata header");
}

}  // namespace
}  // namespace vossel::state
