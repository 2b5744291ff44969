/*
 * Builds saved repository states record by record in a temporary store and checks how they are
 * read back lazily: headers, node blocks, names, delta blocks and file metadata. The fixture
 * writes from the leaves up, since a record's address must be known before its parent can hold it:
 * name table, block, block list, tree header, state header. Tests then open the topmost address
 * and run the loading coroutines to completion on a pool. A counting wrapper around the store
 * shows whether an answer came from memory or from a read. Several tests also look into the
 * state's table, where weak block pointers, a ring of recent blocks and queues of changed blocks
 * are kept.
 */
#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/state/block_prefetch.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// Writes stored records by hand, the way a stored state lays them out.
class StoredStateTest : public ::testing::Test {
 protected:
  // The three members build on one another, so their order matters: the store sits inside the
  // directory, the counter wraps the store, and the access goes through the counter. googletest
  // makes a new fixture for each test, so no records or counts carry over through them.
  vossel::testing::TempDir dir;
  std::shared_ptr<test::CountingStorage> counting =
      std::make_shared<test::CountingStorage>(test::open_store(dir / "store"));
  std::shared_ptr<const StoreAccess> access = local_store_access(counting, kRepository);

  // Stores one record and returns its address. A failed store is reported as a test failure and
  // yields the zero address, which other records use for "nothing stored", so later failures in
  // the same test may merely follow from this one.
  Hash32 put(std::span<const std::uint8_t> bytes) {
    auto stored = run_on_pool(store_state_record(*access, bytes));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }

  // A block holding `names` as files in slots 1.., children of the root.
  BlockImage block_with(std::uint32_t index, const std::vector<std::string>& names, std::vector<std::uint8_t>& table) {
    // Slot 0 of block 0 belongs to the root node, so names start at slot 1 there and at slot 0 in
    // other blocks. A block spans 512 nodes, so the first name of block 1 is node 512, while the
    // first name of block 0 is node 1.
    auto image = BlockImage::empty(index);
    std::uint32_t slot = index == 0 ? 1 : 0;
    for (const auto& name : names) {
      Node n;
      n.flags = node_flags::File;
      // The offset is the table's length before this name is appended. For "a.txt" then "B.bin"
      // the offsets are 0 and 5. The caller must store this same table with the block, or the
      // offsets point at the wrong bytes.
      n.name_offset = static_cast<std::uint32_t>(table.size());
      n.name_length = static_cast<std::uint32_t>(name.size());
      n.name_hash = hash_node_name(name);
      // The size is set to the name's length so that a test can recognise a record by its size
      // alone, for example 6 for "second".
      n.size = name.size();
      table.insert(table.end(), name.begin(), name.end());
      image.set_node(slot++, n);
    }
    // The high-water mark is one past the last slot used: two names in block 0 give 3, one name in
    // block 1 gives 1.
    image.set_high_water(slot);
    return image;
  }

  // The image is taken by value, so the caller's copy doesn't receive the table address and can be
  // changed and stored again. The table goes first because its address is part of the block's
  // bytes.
  Hash32 put_block(BlockImage image, const std::vector<std::uint8_t>& table) {
    image.set_name_table_address(put(table));
    return put(image.bytes());
  }

  // The address of a state whose tree has `blocks` (zero entries: never stored).
  Hash32 put_state(const std::vector<Hash32>& blocks, std::uint32_t block_count, std::uint32_t version = 2,
                   Hash32 metadata_list = {}) {
    // `block_count` may exceed the number of listed blocks; tests use this to get valid block
    // indices with no stored block behind them.
    TreeHeader tree = TreeHeader::new_tree();
    tree.block_count = block_count;
    tree.node_block_list = put(encode_block_list(blocks));
    tree.file_metadata_block_list = metadata_list;
    StateHeader header;
    header.tree = put(encode_tree_header(tree));
    auto bytes = encode_state_header(header);
    // The version is written over the encoded header at byte 4, which lets a test produce an older
    // header than the encoder would. Version 1 makes the opened state ask for a full rewrite.
    base::store_le<std::uint32_t>(bytes, 4, version);
    return put(bytes);
  }

  // Returns null after reporting the error when the state can't be opened. Opening reads the state
  // header; the tree header and blocks are loaded later, on demand, so a state with a damaged tree
  // still opens here.
  SharedState open(const Hash32& address) {
    auto opened = run_on_pool(open_state_header(*access, address));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened.value_or(nullptr);
  }
};

// The zero address stands for a state with nothing stored: it opens with a new tree of one block,
// whose high-water mark is 1 because the root takes slot 0.
TEST_F(StoredStateTest, EmptyStateHasOneEmptyBlock) {
  auto state = open(Hash32{});
  auto tree = run_on_pool(load_state_tree_header(*state, *access));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, TreeHeader::new_tree());
  auto block = run_on_pool(get_state_node_block(*state, *access, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)->content.image.high_water(), 1u);
  EXPECT_TRUE((*block)->names_loaded);
  EXPECT_FALSE((*block)->content.holds_discarded);
  auto invalid = run_on_pool(read_state_node(*state, *access, INVALID_NODE));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "Invalid node");
  // Node 512 is the first slot of block 1, and a new tree has just block 0, so the index check
  // refuses it.
  auto past = run_on_pool(read_state_node(*state, *access, 512));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Invalid block index: 1");
  // Covers the whole test: opening, loading the tree, making the block and refusing both nodes
  // took no store read.
  EXPECT_EQ(counting->gets.load(), 0);
}

TEST_F(StoredStateTest, NodesAndNamesLoadOnFirstUse) {
  std::vector<std::uint8_t> t0, t1;
  const Hash32 b0 = put_block(block_with(0, {"a.txt", "B.bin"}, t0), t0);
  const Hash32 b1 = put_block(block_with(1, {"second"}, t1), t1);
  // Two blocks are listed but the tree counts three, so index 2 is valid without having a stored
  // block.
  const Hash32 address = put_state({b0, b1}, 3);
  auto state = open(address);
  EXPECT_FALSE(state->dirty());
  EXPECT_FALSE(state->rewrite_all());

  auto node = run_on_pool(read_state_node(*state, *access, 2));
  ASSERT_TRUE(node) << node.error().display();
  // The name was stored as "B.bin" and its hash equals that of "b.bin", so name hashes ignore
  // letter case.
  EXPECT_EQ(node->name_hash, hash_node_name("b.bin"));
  // Node 512 is block 1, slot 0, which holds "second"; its size is 6 because the fixture uses the
  // name's length.
  auto second = run_on_pool(read_state_node(*state, *access, 512));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 6u);

  auto block = run_on_pool(get_state_node_block_with_names(*state, *access, 1));
  ASSERT_TRUE(block);
  EXPECT_EQ(lookup_node_name_in_block(**block, 0).value(), "second");
  // Block 2 lies beyond the stored list: it loads empty, without a read.
  const long gets = counting->gets.load();
  auto empty = run_on_pool(get_state_node_block(*state, *access, 2));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->content.image.high_water(), 0u);
  EXPECT_EQ(counting->gets.load(), gets);
  {
    // The table is shared with loading coroutines, so it is inspected under its lock. Loading from
    // a current-version state queues nothing for writing, and the ring holds blocks 0 and 1 but
    // not the empty block 2. Block 1 was asked for twice and still takes one place.
    std::shared_lock guard(state->table_lock);
    EXPECT_TRUE(state->table.dirty.empty());
    EXPECT_EQ(state->table.recent.size(), 2u);
  }
}

// A block can load while its name table can't, so the failure appears when a name is needed.
// Building a path, reading a name and comparing a name must each report it under the same "Node
// name" context.
TEST_F(StoredStateTest, APathWhoseNameTableIsMissingFailsAsANodeName) {
  std::vector<std::uint8_t> table;
  BlockImage image = block_with(0, {"a.txt"}, table);
  Hash32 never_stored;
  never_stored.fill(0x5a);
  // The address is set by hand and the image stored directly, because `put_block` would store the
  // table and replace this address with a valid one.
  image.set_name_table_address(never_stored);
  auto state = open(put_state({put(image.bytes())}, 1));
  auto path = run_on_pool(get_state_node_path(*state, *access, 1));
  ASSERT_FALSE(path);
  EXPECT_TRUE(vossel::testing::has_context(path.error(), "Node name")) << path.error().display();
  auto name = run_on_pool(read_node_name(*state, *access, 1));
  ASSERT_FALSE(name);
  EXPECT_TRUE(vossel::testing::has_context(name.error(), "Node name")) << name.error().display();
  auto equal = run_on_pool(node_name_equals(*state, *access, 1, "a.txt"));
  ASSERT_FALSE(equal);
  EXPECT_TRUE(vossel::testing::has_context(equal.error(), "Node name")) << equal.error().display();
}

TEST_F(StoredStateTest, StoredNamesThatCannotBePathsAreRefusedOnLookup) {
  std::vector<std::uint8_t> table;
  // The explicit length 3 keeps the zero byte inside the last name; without it the string would
  // end after "n".
  const Hash32 b0 = put_block(block_with(0, {"ok", "a/b", "..", ".vossel", std::string("n\0l", 3)}, table), table);
  auto state = open(put_state({b0}, 1));
  auto block = run_on_pool(get_state_node_block_with_names(*state, *access, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(lookup_node_name_in_block(**block, 1).value(), "ok");
  // Slots 2 to 5 hold a separator, a parent reference, the reserved directory name and an embedded
  // zero byte, in that order. The checked lookup refuses them with `InvalidPath`, while the stored
  // lookup still returns the raw name.
  for (std::uint32_t slot = 2; slot <= 5; ++slot) {
    auto name = lookup_node_name_in_block(**block, slot);
    ASSERT_FALSE(name) << slot;
    EXPECT_TRUE(name.error().is<error_set::InvalidPath>());
    // The block itself stays readable.
    EXPECT_TRUE(lookup_stored_node_name_in_block(**block, slot));
  }
  // The record and name read together give what the two reads give apart.
  std::string name = "a name longer than any of the block's names";
  // `name` is reused across slots and starts out longer than the stored names, so text left over
  // from an earlier value would show up in the comparison.
  for (std::uint32_t slot = 1; slot <= 5; ++slot) {
    Node record;
    const auto read = read_node_and_name(**block, slot, record, name);
    // The record is compared before the name's result is looked at: it must be filled in even for
    // a slot whose name is refused.
    EXPECT_EQ(record, (*block)->read_node(slot)) << slot;
    const auto alone = lookup_node_name_in_block(**block, slot);
    ASSERT_EQ(read.has_value(), alone.has_value()) << slot;
    if (read) EXPECT_EQ(name, *alone);
    else EXPECT_TRUE(read.error().is<error_set::InvalidPath>()) << slot;
  }
}

// Reading a name has three outcomes. "ok" comes back as a value, the reserved name succeeds with
// an empty optional and one error line in the log, and bytes that aren't valid UTF-8 are treated
// as damage: an error is returned and nothing is logged.
TEST_F(StoredStateTest, ReadingANodeNameSkipsAnUnusableNameAndFailsOnDamage) {
  std::vector<std::uint8_t> table;
  const Hash32 b0 = put_block(block_with(0, {"ok", ".vossel", std::string("\xff\xfe", 2)}, table), table);
  auto state = open(put_state({b0}, 1));
  EXPECT_EQ(run_on_pool(read_node_name(*state, *access, 1)).value(), std::optional<std::string>("ok"));
  vossel::testing::LogCapture log(base::kLogError, kBlockLogTarget);
  // The second round shows that the skip is logged on every read of the node, not once per node.
  // `take` empties the capture, so each round counts its own lines.
  for (int round = 0; round < 2; ++round) {
    auto reserved = run_on_pool(read_node_name(*state, *access, 2));
    ASSERT_TRUE(reserved) << reserved.error().display();
    EXPECT_FALSE(reserved->has_value());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << "one line per read";
    // `rfind` with position 0 tests for a prefix: it returns 0 when the message starts with this
    // text and `npos` otherwise. The reason that follows is left open here.
    EXPECT_EQ(lines[0].message.rfind("Skipping node 2 with invalid name: ", 0), 0u) << lines[0].message;
  }
  auto damaged = run_on_pool(read_node_name(*state, *access, 3));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().display().find("Node name"), std::string::npos) << damaged.error().display();
  EXPECT_TRUE(log.take().empty());
}

// The skip is the read's one line, at any level, and it names the name
// check's own finding.
TEST_F(StoredStateTest, ReadingAnUnusableNodeNameLogsOneLineWithTheCheckText) {
  std::vector<std::uint8_t> table;
  const Hash32 b0 = put_block(block_with(0, {"ok", ".vossel", "bad/name"}, table), table);
  auto state = open(put_state({b0}, 1));
  // Capturing from trace level upward means that an extra line at a lower level would also break
  // the count of one.
  vossel::testing::LogCapture log(base::kLogTrace, kBlockLogTarget);
  const struct {
    NodeId node;
    const char* name;
    const char* finding;
  } cases[] = {
      {2, ".vossel", "reserved node name: .vossel"},
      {3, "bad/name", "invalid node name: bad/name"},
  };
  for (const auto& c : cases) {
    auto name = run_on_pool(read_node_name(*state, *access, c.node));
    ASSERT_TRUE(name) << name.error().display();
    EXPECT_FALSE(name->has_value());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.node;
    // The expected log line is built from the validator's own error text, so the two can't drift
    // apart. The fixed `finding` text makes sure that this error is about the right problem.
    const auto check = validate_node_name(c.name);
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().display().find(c.finding), std::string::npos) << check.error().display();
    EXPECT_EQ(lines[0].message,
              "Skipping node " + std::to_string(c.node) + " with invalid name: " + check.error().display());
    EXPECT_EQ(lines[0].level, base::kLogError);
  }
}

TEST_F(StoredStateTest, VersionOneStatesQueueEveryLoadedBlock) {
  std::vector<std::uint8_t> t0;
  const Hash32 b0 = put_block(block_with(0, {"x"}, t0), t0);
  // Two blocks counted, one listed, header version 1. Block 0 therefore has a stored form to
  // rewrite, while block 1 is made empty and has none.
  auto state = open(put_state({b0}, 2, 1));
  ASSERT_TRUE(state->rewrite_all());
  ASSERT_TRUE(run_on_pool(get_state_node_block(*state, *access, 0)));
  ASSERT_TRUE(run_on_pool(get_state_node_block(*state, *access, 1)));  // empty: not queued
  std::shared_lock guard(state->table_lock);
  // With `rewrite_all` set, merely loading a stored block puts it in the dirty queue, although
  // nothing has edited it. Block 1 stays out because it has no stored form.
  ASSERT_EQ(state->table.dirty.size(), 1u);
  EXPECT_EQ(state->table.dirty[0].index, 0u);
}

TEST_F(StoredStateTest, HeaderFailures) {
  Hash32 missing{};
  // One nonzero byte is enough to make this a real lookup; the plain zero address would open an
  // empty state instead of failing.
  missing[1] = 1;
  auto absent = run_on_pool(open_state_header(*access, missing));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::NotFound>());
  EXPECT_NE(absent.error().debug().find("state data address not found"), std::string::npos);

  auto wrong_size = run_on_pool(open_state_header(*access, put(std::vector<std::uint8_t>(321, 1))));
  ASSERT_FALSE(wrong_size);
  EXPECT_NE(wrong_size.error().display().find("Failed to read state data"), std::string::npos);

  // Flipping one bit keeps the record at its full length, so it gets past the read that stopped
  // the previous case and fails the header's own check.
  auto bytes = encode_state_header(StateHeader{});
  bytes[0] ^= 1;
  auto corrupt = run_on_pool(open_state_header(*access, put(bytes)));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "Corrupt header");

  // A tree header that fails its checks leaves no tree behind.
  StateHeader header;
  auto tree = encode_tree_header(TreeHeader::new_tree());
  // The tree header is damaged after encoding, at byte 12, with a value that its checks refuse as
  // oversized. The state header pointing to it is intact, so opening succeeds and the failure
  // comes when the tree is loaded.
  base::store_le<std::uint32_t>(tree, 12, 1'000'001);
  header.tree = put(tree);
  auto state = open(put(encode_state_header(header)));
  auto loaded = run_on_pool(load_state_tree_header(*state, *access));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<error_set::Oversized>());
  std::shared_lock guard(state->table_lock);
  // A failed load must not leave a half-checked tree in the table, where later calls would take it
  // as loaded.
  EXPECT_FALSE(state->table.tree);
}

TEST_F(StoredStateTest, DeltaBlockReadsAndLookups) {
  // Entries {node, value, first, second}; the third is cut to one byte.
  std::vector<std::uint8_t> delta(36, 0);
  const std::uint32_t nodes[] = {5, 5, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    base::store_le<std::uint32_t>(delta, i * 12, nodes[i]);
    base::store_le<std::uint32_t>(delta, i * 12 + 4, static_cast<std::uint32_t>(100 + i));
    base::store_le<std::uint16_t>(delta, i * 12 + 8, static_cast<std::uint16_t>(i));
    base::store_le<std::uint16_t>(delta, i * 12 + 10, static_cast<std::uint16_t>(i + 1));
  }
  // Each entry takes 12 bytes, so 25 bytes hold two whole entries and the first byte of the third.
  // The cut comes before `put(delta)` below, so the stored record has this length too.
  delta.resize(25);
  Hash32 unknown{};
  unknown[2] = 7;
  // Three forms of the delta address: a stored record, the zero address, which reads as an empty
  // delta, and an address that isn't in the store, which is an error.
  struct Case {
    Hash32 delta_address;
    std::size_t bytes;  // ignored when `error` is set
    const char* error;
  } cases[] = {{put(delta), 25, nullptr}, {Hash32{}, 0, nullptr}, {unknown, 0, "Failed to deserialize delta block"}};
  for (const auto& c : cases) {
    TreeHeader tree = TreeHeader::new_tree();
    tree.delta_block = c.delta_address;
    StateHeader header;
    header.tree = put(encode_tree_header(tree));
    auto state = open(put(encode_state_header(header)));
    auto read = run_on_pool(read_delta_block(*state, *access));
    if (c.error != nullptr) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().debug().find(c.error), std::string::npos) << read.error().debug();
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    // The bytes come back as stored, with the incomplete entry still attached: 25, not 24. Leaving
    // out the partial entry is up to the lookup.
    EXPECT_EQ(read->size(), c.bytes);
  }
  // Two entries are for node 5, with values 100 and 101, and the lookup returns the first. Node 9
  // was in the entry that got cut, so it isn't found, and an empty delta has no match for
  // anything.
  const auto first = find_delta_entry(delta, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 100u);
  EXPECT_EQ(first->second, 1u);
  EXPECT_FALSE(find_delta_entry(delta, 9));
  EXPECT_FALSE(find_delta_entry({}, 5));
}

TEST_F(StoredStateTest, NewerBlockFormatIsRefused) {
  std::vector<std::uint8_t> t0;
  auto image = block_with(0, {"x"}, t0);
  // Format version 2 is refused with a message asking for an update, while version 0 further down
  // is accepted. `put_block` works on a copy, so `image` can be given another version and stored
  // again.
  image.set_format_version(2);
  auto state = open(put_state({put_block(image, t0)}, 1));
  auto block = run_on_pool(get_state_node_block(*state, *access, 0));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().display(),
            "New revision state node block format encountered, please update your kvt client: version 2");
  image.set_format_version(0);
  auto older = open(put_state({put_block(image, t0)}, 1));
  EXPECT_TRUE(run_on_pool(get_state_node_block(*older, *access, 0)));
}

TEST_F(StoredStateTest, OlderLayoutsConvertOnLoad) {
  // Intermediate layout with a stored name table.
  std::vector<std::uint8_t> mid(kIntermediateBlockSize, 0);
  base::store_le<std::uint32_t>(mid, 4, 2);
  const std::string name = "mid.txt";
  const Hash32 table = put(std::vector<std::uint8_t>(name.begin(), name.end()));
  std::copy(table.begin(), table.end(), mid.begin() + 32);
  base::store_le<std::uint32_t>(mid, 128 + 88 + 0, 0x1);
  base::store_le<std::uint32_t>(mid, 128 + 88 + 20, static_cast<std::uint32_t>(name.size()));

  // Oldest layout whose name sits in the old name table.
  std::vector<std::uint8_t> old(kOldestBlockSize, 0);
  base::store_le<std::uint32_t>(old, 4, 2);
  base::store_le<std::uint16_t>(old, 32 + 128, node_flags::File | node_flags::ExternalNameDeprecated);
  base::store_le<std::uint64_t>(old, 32 + 128 + 20, 42);
  // Entries take 16 bytes and start with their key. 42 modulo 3,943 is 42, so the buffer needs 43
  // entries to reach the probed one, at byte 672. The rest of that entry stays zero, and the name
  // is found at the start of the data.
  std::vector<std::uint8_t> entries(43 * 16, 0);  // probed modulo 3,943: entry 42
  base::store_le<std::uint64_t>(entries, 42 * 16, 42);
  // A name in the old data buffer is a four-byte little-endian length, here 7, followed by its
  // characters.
  std::vector<std::uint8_t> data{7, 0, 0, 0, 'o', 'l', 'd', '.', 't', 'x', 't'};
  // The descriptor ties the old name table together: the address of the entries at byte 16, that
  // of the data at byte 64.
  std::vector<std::uint8_t> descriptor(kOldNameTableDescriptorSize, 0);
  const Hash32 entries_at = put(entries), data_at = put(data);
  std::copy(entries_at.begin(), entries_at.end(), descriptor.begin() + 16);
  std::copy(data_at.begin(), data_at.end(), descriptor.begin() + 64);

  TreeHeader tree = TreeHeader::new_tree();
  tree.block_count = 2;
  tree.node_block_list = put(encode_block_list(std::vector<Hash32>{put(old), put(mid)}));
  tree.old_name_table = put(descriptor);
  StateHeader header;
  header.tree = put(encode_tree_header(tree));
  auto state = open(put(encode_state_header(header)));

  auto oldest = run_on_pool(get_state_node_block_with_names(*state, *access, 0));
  ASSERT_TRUE(oldest) << oldest.error().display();
  EXPECT_EQ(lookup_node_name_in_block(**oldest, 1).value(), "old.txt");
  // No hash was written into the old record, so this one was worked out from the name during
  // conversion.
  EXPECT_EQ((*oldest)->read_node(1).name_hash, hash_node_name("old.txt"));
  auto intermediate = run_on_pool(get_state_node_block_with_names(*state, *access, 1));
  ASSERT_TRUE(intermediate) << intermediate.error().display();
  EXPECT_EQ(lookup_node_name_in_block(**intermediate, 1).value(), "mid.txt");
  EXPECT_TRUE((*intermediate)->content.holds_discarded);

  // A block of none of the three lengths.
  tree.node_block_list = put(encode_block_list(std::vector<Hash32>{put(std::vector<std::uint8_t>(1'000, 3))}));
  // The tree header has changed, so it must be stored again to get a new address, and a second
  // state opened on that. The first state keeps its already loaded blocks.
  header.tree = put(encode_tree_header(tree));
  auto damaged = open(put(encode_state_header(header)));
  auto failed = run_on_pool(get_state_node_block(*damaged, *access, 0));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("Deserialize node block failed"), std::string::npos);
  std::shared_lock guard(damaged->table_lock);
  // The table refers to blocks weakly, so `lock` gives null when no block is alive there. A failed
  // load must leave the entry that way.
  EXPECT_FALSE(damaged->table.blocks[0].lock());
}

// Each unreadable record of the old name table fails the block with the step
// that read it; the block stays out of the table, so the next access reads
// it again.
TEST_F(StoredStateTest, AnUnreadableOldNameTableNamesTheRecordThatFailed) {
  // An oldest-layout block whose slot 1 keeps its name in the old name table under key 42, so
  // converting it can't finish without that table.
  std::vector<std::uint8_t> old(kOldestBlockSize, 0);
  base::store_le<std::uint32_t>(old, 4, 2);
  base::store_le<std::uint16_t>(old, 32 + 128, node_flags::File | node_flags::ExternalNameDeprecated);
  base::store_le<std::uint64_t>(old, 32 + 128 + 20, 42);
  const Hash32 block = put(old);
  const Hash32 entries = put(std::vector<std::uint8_t>(16, 0));
  const Hash32 data = put(std::vector<std::uint8_t>{1, 0, 0, 0, 'x'});
  Hash32 missing{};
  missing[0] = 9;
  // Builds a descriptor from an entries address and a data address. Passing `missing` for one of
  // them makes that read fail while the descriptor itself stays readable, so each case below stops
  // at a different step.
  auto descriptor_of = [&](const Hash32& e, const Hash32& d) {
    std::vector<std::uint8_t> bytes(kOldNameTableDescriptorSize, 0);
    std::copy(e.begin(), e.end(), bytes.begin() + 16);
    std::copy(d.begin(), d.end(), bytes.begin() + 64);
    return put(bytes);
  };
  struct Case {
    Hash32 descriptor;
    const char* step;
  } cases[] = {
      {missing, "deserializing name table"},
      {descriptor_of(missing, data), "reading name table entry buffer"},
      {descriptor_of(entries, missing), "reading name table data buffer"},
  };
  for (const auto& c : cases) {
    TreeHeader tree = TreeHeader::new_tree();
    tree.block_count = 1;
    tree.node_block_list = put(encode_block_list(std::vector<Hash32>{block}));
    tree.old_name_table = c.descriptor;
    StateHeader header;
    header.tree = put(encode_tree_header(tree));
    auto state = open(put(encode_state_header(header)));
    // The block is asked for without its names and still fails, because the conversion itself
    // looks up external names.
    auto failed = run_on_pool(get_state_node_block(*state, *access, 0));
    ASSERT_FALSE(failed) << c.step;
    const std::string debug = failed.error().debug();
    // The search for the outer message starts where the step was found, which checks the order in
    // the error text as well: the failed step first, then the general context.
    const auto step = debug.find(c.step);
    ASSERT_NE(step, std::string::npos) << debug;
    EXPECT_NE(debug.find("Failed to deserialize name table", step), std::string::npos) << debug;
    std::shared_lock guard(state->table_lock);
    EXPECT_FALSE(state->table.blocks[0].lock()) << c.step;
    // The old name table isn't kept either, so a later access starts again from the descriptor
    // rather than from a partly read table.
    EXPECT_FALSE(state->table.old_names) << c.step;
  }
}

TEST_F(StoredStateTest, AnIntermediateBlockIsLoggedAsItConverts) {
  std::vector<std::uint8_t> mid(kIntermediateBlockSize, 0);
  base::store_le<std::uint32_t>(mid, 4, 1);
  auto state = open(put_state({put(mid)}, 1));
  // The capture starts before the load because the line is written while the block is converted.
  // It must reach down to debug level, or the line would not be recorded.
  vossel::testing::LogCapture log(base::kLogDebug, kBlockLogTarget);
  ASSERT_TRUE(run_on_pool(get_state_node_block(*state, *access, 0)));
  EXPECT_TRUE(log.contains(base::kLogDebug, "Converting v2 block data format when deserializing block"))
      << ::testing::PrintToString(log.texts());
}

TEST_F(StoredStateTest, ConcurrentLoadsReadABlockOnce) {
  std::vector<std::uint8_t> t0;
  const Hash32 b0 = put_block(block_with(0, {"x"}, t0), t0);
  auto state = open(put_state({b0}, 1));
  // The tree header is loaded before the count is taken, so its read doesn't mix with those of the
  // block.
  ASSERT_TRUE(run_on_pool(load_state_tree_header(*state, *access)));
  const long before = counting->gets.load();
  // The lambda is a coroutine that captures by reference, and its captures live in the closure
  // object, not in the coroutine frame. It therefore has a name that outlives the run; calling a
  // temporary lambda would leave the coroutine with dangling captures if it outlived that
  // expression.
  auto both = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<StateResult<SharedNodeBlock>>> loads;
    // All eight loads are started before any result is awaited, so they can overlap on the same
    // block.
    for (int i = 0; i < 8; ++i)
      loads.push_back(asio::co_spawn(executor, get_state_node_block(*state, *access, 0), asio::use_future));
    std::set<NodeBlock*> seen;
    for (auto& f : loads) {
      // Blocking in `get` would hold a pool thread that the loads may need. The coroutine polls
      // instead, and posts itself back to the executor between polls so that pending loads can
      // run.
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        co_await asio::post(executor, asio::use_awaitable);
      auto block = f.get();
      if (!block) co_return false;
      seen.insert(block->get());
    }
    // One distinct pointer means that the eight callers share a single block object; a block
    // loaded twice side by side would show up as a second address.
    co_return seen.size() == 1;
  };
  EXPECT_TRUE(run_on_pool(both(), 4));
  // The block list and the block image, each once.
  EXPECT_EQ(counting->gets.load() - before, 2);
}

TEST_F(StoredStateTest, PrefetchLoadsEveryBlockWithItsNames) {
  std::vector<Hash32> blocks;
  for (std::uint32_t i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> t;
    blocks.push_back(put_block(block_with(i, {"f" + std::to_string(i)}, t), t));
  }
  // Block 6 was never stored: it is made empty whenever asked for, without a read.
  auto state = open(put_state(blocks, 7));
  // Widths of one, fewer than the blocks and more than the blocks must give the same result.
  for (std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    // A new state is made from the header alone, so each round starts with no block loaded and
    // can't pass on blocks that an earlier round left in its state.
    auto fresh = std::make_shared<State>(state->header(), Hash32{}, false);
    // The result is 7, not 6: the block with no stored form counts as loaded as well.
    EXPECT_EQ(run_on_pool(prefetch_node_blocks(fresh, access, width), 4), 7u) << width;
    const long gets = counting->gets.load();
    for (std::uint32_t i = 0; i < 6; ++i) {
      auto block = find_loaded_node_block(*fresh, i);
      ASSERT_TRUE(block) << width << " " << i;
      EXPECT_TRUE(block->names_loaded.load()) << width << " " << i;
    }
    auto named = run_on_pool(get_state_node_block_with_names(*fresh, *access, 5));
    ASSERT_TRUE(named);
    EXPECT_EQ(lookup_node_name_in_block(**named, 0).value(), "f5");
    ASSERT_TRUE(run_on_pool(get_state_node_block(*fresh, *access, 6)));
    // Neither the named read of block 5 nor the request for block 6 touched the store: the first
    // was prefetched with its name table, the second is made empty on the spot.
    EXPECT_EQ(counting->gets.load(), gets) << width;  // everything was in memory
  }
}

TEST_F(StoredStateTest, PrefetchLeavesFailingBlocksToTheirReaders) {
  std::vector<std::uint8_t> t0, t2;
  const Hash32 b0 = put_block(block_with(0, {"a"}, t0), t0);
  const Hash32 b2 = put_block(block_with(2, {"c"}, t2), t2);
  Hash32 missing{};
  missing[3] = 7;
  auto state = open(put_state({b0, missing, b2}, 3));
  // Block 1 can't be read, so two of three blocks are counted. The prefetch returns no error for
  // it and goes on to block 2.
  EXPECT_EQ(run_on_pool(prefetch_node_blocks(state, access, 4)), 2u);
  EXPECT_FALSE(find_loaded_node_block(*state, 1));
  // The reader who really needs block 1 gets the error, from its own attempt to load it.
  auto failed = run_on_pool(get_state_node_block(*state, *access, 1));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(find_loaded_node_block(*state, 2));
}

TEST_F(StoredStateTest, PrefetchLeavesAStateLargerThanItsRecentRing) {
  std::vector<Hash32> blocks;
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> t;
    blocks.push_back(put_block(block_with(i, {"g" + std::to_string(i)}, t), t));
  }
  auto opened = open(put_state(blocks, 3));
  // The last argument limits the ring of recent blocks to two. Three blocks wouldn't fit: the last
  // would push out the first before anyone used it, so the prefetch loads nothing and returns 0.
  auto state = std::make_shared<State>(opened->header(), Hash32{}, false, 2);
  EXPECT_EQ(run_on_pool(prefetch_node_blocks(state, access, 4)), 0u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(find_loaded_node_block(*state, i)) << i;
}

TEST_F(StoredStateTest, UnusedBlocksLeaveWithTheRecentRing) {
  std::vector<Hash32> blocks;
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> t;
    blocks.push_back(put_block(block_with(i, {"f" + std::to_string(i)}, t), t));
  }
  auto opened = run_on_pool(open_state_header(*access, put_state(blocks, 4)));
  ASSERT_TRUE(opened);
  // A ring of two keeps the eviction short: the third block loaded replaces the first.
  auto state = std::make_shared<State>((*opened)->header(), Hash32{}, false, 2);
  state->update_header([](StateHeader&) {});
  // A raw pointer, so that the test itself doesn't keep block 0 alive. Once the handle in the
  // inner scope is gone, the ring is what holds the block.
  NodeBlock* first = nullptr;
  {
    auto block = run_on_pool(get_state_node_block(*state, *access, 0));
    ASSERT_TRUE(block);
    first = block->get();
  }
  auto kept = run_on_pool(get_state_node_block(*state, *access, 0));
  EXPECT_EQ(kept->get(), first);  // still in the ring
  // The handle must be dropped before the other loads. While it is held, block 0 stays alive and
  // can still be found, even after it has left the ring.
  kept.value().reset();
  ASSERT_TRUE(run_on_pool(get_state_node_block(*state, *access, 1)));
  ASSERT_TRUE(run_on_pool(get_state_node_block(*state, *access, 2)));
  EXPECT_EQ(find_loaded_node_block(*state, 0), nullptr);  // gone with the ring
  auto again = run_on_pool(get_state_node_block(*state, *access, 0));
  ASSERT_TRUE(again);
  // The reloaded block is checked by its content, since a new block may be placed at the same
  // address as the old one.
  EXPECT_EQ((*again)->read_node(1).name_hash, hash_node_name("f0"));  // loaded anew
}

// A merge opens the same revision as several state objects; each takes a
// block and its name table that the first one read without another store
// read, as its own copy.
TEST_F(StoredStateTest, AnotherStateObjectTakesAReadBlockAndItsNamesWithoutAStoreRead) {
  std::vector<std::uint8_t> t0, t1;
  const Hash32 b0 = put_block(block_with(0, {"a.txt"}, t0), t0);
  const Hash32 b1 = put_block(block_with(1, {"b.txt"}, t1), t1);
  const Hash32 address = put_state({b0, b1}, 2);
  auto first = open(address);
  auto read = run_on_pool(get_state_node_block_with_names(*first, *access, 1));
  ASSERT_TRUE(read) << read.error().display();

  auto second = open(address);
  auto tree = run_on_pool(load_state_tree_header(*second, *access));
  ASSERT_TRUE(tree);
  // Loads the block list ahead of the count, so that what is counted from here on is the reading
  // of blocks and name tables alone.
  ASSERT_TRUE(run_on_pool(get_node_block_list(*second, *access, tree->node_block_list, tree->block_count)));
  const long gets = counting->gets.load();
  auto again = run_on_pool(get_state_node_block(*second, *access, 1));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(counting->gets.load(), gets);
  // Different objects with equal bytes: the second state took over the content, not the block
  // object itself.
  EXPECT_NE(again->get(), read->get());
  EXPECT_TRUE(std::ranges::equal((*again)->content.image.bytes(), (*read)->content.image.bytes()));
  // Its name table too.
  ASSERT_TRUE(run_on_pool(get_state_node_block_with_names(*second, *access, 1)));
  EXPECT_EQ(counting->gets.load(), gets);
  EXPECT_EQ(lookup_node_name_in_block(**again, 0).value(), "b.txt");
  // Block 0 was never read: it still comes from the store.
  ASSERT_TRUE(run_on_pool(get_state_node_block(*second, *access, 0)));
  EXPECT_EQ(counting->gets.load(), gets + 1);

  // An edit of one object's block is that object's alone.
  Node edited = (*again)->read_node(0);
  // A size that no name length here would give, so it is clear at once if the edit reaches another
  // state.
  edited.size = 4242;
  {
    // Changing a block's image takes the block's own lock exclusively, since readers may share the
    // block.
    std::unique_lock guard((*again)->lock);
    (*again)->content.image.set_node(0, edited);
  }
  // Node 512 is "b.txt", so its size is 5. A state opened after the edit still sees 5, which shows
  // that the shared content wasn't changed, and the first state's copy still has 5 as well.
  auto third = open(address);
  auto fresh = run_on_pool(read_state_node(*third, *access, 512));
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->size, 5u);
  EXPECT_EQ(run_on_pool(read_state_node(*first, *access, 512))->size, 5u);
}

// Another store is asked itself, even for a block this one already read:
// one that lacks the record fails as it always did.
TEST_F(StoredStateTest, ABlockReadThroughOneStoreIsNoAnswerForAnother) {
  std::vector<std::uint8_t> t0;
  BlockImage image = block_with(0, {"a.txt"}, t0);
  // The table address is set on `image` itself rather than through `put_block`, which would change
  // a copy. The exact bytes are needed again below, when the block is stored in the second store.
  image.set_name_table_address(put(t0));
  const Hash32 b0 = put(image.bytes());
  const Hash32 address = put_state({b0}, 1);
  // Reads the block through the first store, so that its content is already known when the second
  // store is asked. The temporary state lives until the end of the full expression, which is after
  // the coroutine has finished.
  ASSERT_TRUE(run_on_pool(read_state_node(*open(address), *access, 1)));

  // The other store holds every record of the state but the block.
  auto other_store = std::make_shared<test::CountingStorage>(test::open_store(dir / "other"));
  auto other = local_store_access(other_store, kRepository);
  ASSERT_TRUE(run_on_pool(store_state_record(*other, t0)));
  TreeHeader tree = TreeHeader::new_tree();
  tree.block_count = 1;
  const std::vector<Hash32> listed{b0};
  tree.node_block_list = run_on_pool(store_state_record(*other, encode_block_list(listed))).value();
  StateHeader header;
  header.tree = run_on_pool(store_state_record(*other, encode_tree_header(tree))).value();
  auto bytes = encode_state_header(header);
  base::store_le<std::uint32_t>(bytes, 4, 2);
  const Hash32 other_address = run_on_pool(store_state_record(*other, bytes)).value();
  // An address depends on a record's content, so rebuilding the same records gives the same
  // address. This confirms that the two stores describe one state and differ in the missing block
  // alone.
  ASSERT_EQ(other_address, address);
  auto opened = run_on_pool(open_state_header(*other, other_address));
  ASSERT_TRUE(opened) << opened.error().display();
  const long gets = other_store->gets.load();
  auto missing = run_on_pool(read_state_node(**opened, *other, 1));
  EXPECT_FALSE(missing);
  // The higher count shows that the second store was really asked, rather than the request failing
  // beforehand.
  EXPECT_GT(other_store->gets.load(), gets);

  // Once it holds the block too, it reads it from its own records.
  ASSERT_EQ(run_on_pool(store_state_record(*other, image.bytes())).value(), b0);
  // The state is opened anew, so the successful read doesn't depend on anything that the failed
  // one left in the earlier state object.
  auto reopened = run_on_pool(open_state_header(*other, other_address));
  ASSERT_TRUE(reopened);
  auto found = run_on_pool(read_state_node(**reopened, *other, 1));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->name_hash, hash_node_name("a.txt"));
}

TEST_F(StoredStateTest, FileMetadataBlocks) {
  FileMetadataImage metadata;
  NodeFileMetadata record;
  record.metadata[0] = 0x5A;
  record.node = {7, 8};
  metadata.set_record(3, record);
  // The block as the state keeps it starts with a zero word, whatever was
  // stored there; the rest of the head is kept.
  const std::vector<std::uint8_t> head{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  // Five nonzero bytes are written over the head. After loading, the first four read as zero and
  // the fifth is still 0xE5, so exactly one 32-bit word is cleared.
  std::copy(head.begin(), head.end(), metadata.bytes.begin());
  // The second entry is zero: index 1 is listed, but no block was stored for it.
  const Hash32 list = put(encode_block_list(std::vector<Hash32>{put(metadata.bytes), Hash32{}}));
  std::vector<std::uint8_t> t0;
  auto state = open(put_state({put_block(block_with(0, {"x"}, t0), t0)}, 2, 2, list));

  auto stored = run_on_pool(fetch_file_metadata_block(*state, *access, 0));
  // There are two levels to check: the result says whether the fetch worked, and the pointer
  // inside says whether a block is stored. For index 1 below, the fetch works and the pointer is
  // null, without a store read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::vector<std::uint8_t>((*stored)->image.bytes.begin(), (*stored)->image.bytes.begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0xE5}));
  EXPECT_EQ(read_node_file_metadata(**stored, 3), record);
  EXPECT_TRUE(read_node_file_metadata(**stored, 4).empty());
  const long gets = counting->gets.load();
  auto never_stored = run_on_pool(fetch_file_metadata_block(*state, *access, 1));
  ASSERT_TRUE(never_stored);
  EXPECT_FALSE(*never_stored);
  EXPECT_EQ(counting->gets.load(), gets);
  // The tree counts two blocks, and that count limits metadata indices too, so index 2 is an error
  // rather than an absent block.
  auto past = run_on_pool(fetch_file_metadata_block(*state, *access, 2));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Invalid block index: 2");
  // Where the fetch answers with null, this call makes an empty block, so a caller that wants to
  // write has something to write into.
  auto created = run_on_pool(get_file_metadata_block(*state, *access, 1));
  ASSERT_TRUE(created && *created);
  EXPECT_TRUE(read_node_file_metadata(**created, 0).empty());
}


// Which indices a file-metadata lookup reads from the store, by the shape of
// the stored list against the tree's block count.
TEST_F(StoredStateTest, FileMetadataLookupsReadOnlyListedBlocks) {
  FileMetadataImage metadata;
  NodeFileMetadata record;
  record.metadata[0] = 0x77;
  metadata.set_record(0, record);
  const Hash32 one_block = put(encode_block_list(std::vector<Hash32>{put(metadata.bytes)}));
  struct Case {
    const char* what;
    Hash32 list;
    std::uint32_t index;
    bool stored;  // a block comes back from the store
  };
  // The tree in these cases counts three blocks while the list holds one entry or none, so indices
  // 0 to 2 are valid whether or not the list reaches them.
  const Case cases[] = {
      {"no list at all", Hash32{}, 0, false},
      {"no list at all", Hash32{}, 2, false},
      {"listed block", one_block, 0, true},
      {"past the end of a short list", one_block, 1, false},
      {"past the end of a short list", one_block, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> t0;
    auto state = open(put_state({put_block(block_with(0, {"x"}, t0), t0)}, 3, 2, c.list));
    // The list is read with the first block that needs it; then a short
    // one counts as padded with zero entries.
    ASSERT_TRUE(run_on_pool(fetch_file_metadata_block(*state, *access, 0)));
    const long gets = counting->gets.load();
    auto fetched = run_on_pool(fetch_file_metadata_block(*state, *access, c.index));
    ASSERT_TRUE(fetched) << c.what;
    EXPECT_EQ(static_cast<bool>(*fetched), c.stored) << c.what << " " << c.index;
    if (c.stored) {
      EXPECT_EQ(read_node_file_metadata(**fetched, 0), record);
    } else {
      // Neither the list nor a block was read for it.
      EXPECT_EQ(counting->gets.load(), gets) << c.what << " " << c.index;
      // The fetch has just answered that nothing is stored, and that answer must not stop an empty
      // block from being made for the same index.
      auto made = run_on_pool(get_file_metadata_block(*state, *access, c.index));
      ASSERT_TRUE(made && *made);
      EXPECT_TRUE(read_node_file_metadata(**made, 0).empty());
    }
    // Index 3 is past the tree's count of three. It fails however short the list is, because the
    // limit comes from the tree and not from the list.
    auto past = run_on_pool(fetch_file_metadata_block(*state, *access, 3));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(), "Invalid block index: 3");
  }
}

// A list or block missing from the store fails with its own context and is
// not remembered: once the record is there, the same state loads it.
TEST_F(StoredStateTest, AFailedFileMetadataLoadIsTriedAgain) {
  // A second store that the state under test never reads. Storing a record there yields its
  // address, which the state can then refer to although its own store lacks the record.
  const auto elsewhere = local_store_access(test::open_store(dir / "elsewhere"), kRepository);
  auto put_elsewhere = [&](std::span<const std::uint8_t> bytes) {
    return run_on_pool(store_state_record(*elsewhere, bytes)).value();
  };
  struct Case {
    const char* missing;
    const char* context;
  } cases[] = {{"list", "Failed to deserialize file metadata block list"},
               {"block", "Failed to deserialize file metadata block"}};
  std::uint8_t mark = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const bool list_missing = std::string_view(c.missing) == "list";
    // Each case its own block, so that none is stored by an earlier one.
    FileMetadataImage metadata;
    NodeFileMetadata record;
    record.metadata[0] = ++mark;
    metadata.set_record(2, record);
    const std::vector<std::uint8_t> block_bytes = metadata.bytes;
    // One of the two records goes to the other store. With the list missing, the block is present,
    // and the other way round, so each case has a single cause of failure.
    const Hash32 block_at = list_missing ? put(block_bytes) : put_elsewhere(block_bytes);
    const std::vector<std::uint8_t> list_bytes = encode_block_list(std::vector<Hash32>{block_at});
    const Hash32 list_at = list_missing ? put_elsewhere(list_bytes) : put(list_bytes);
    std::vector<std::uint8_t> t0;
    auto state = open(put_state({put_block(block_with(0, {"x"}, t0), t0)}, 1, 2, list_at));

    auto failed = run_on_pool(fetch_file_metadata_block(*state, *access, 0));
    ASSERT_FALSE(failed);
    const std::string trace = failed.error().debug();
    EXPECT_NE(trace.find(c.context), std::string::npos) << trace;
    // The block's message is the beginning of the list's message, so finding it above would also
    // succeed for a list failure. Ruling out "block list" makes sure that it was the block that
    // failed.
    if (!list_missing) {
      EXPECT_EQ(trace.find("block list"), std::string::npos) << trace;
    }
    // The empty optional means that no answer is recorded for this block. A recorded absence would
    // make the state report no metadata from then on, even with the record in place.
    EXPECT_FALSE(find_fetched_file_metadata_block(*state, 0).has_value());

    // Adds the missing record to the state's own store. It must land at the address that the state
    // already refers to, or the second attempt would fail for another reason.
    EXPECT_EQ(put(list_missing ? std::span<const std::uint8_t>(list_bytes) : std::span<const std::uint8_t>(block_bytes)),
              list_missing ? list_at : block_at);
    auto loaded = run_on_pool(fetch_file_metadata_block(*state, *access, 0));
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().display());
    EXPECT_EQ(read_node_file_metadata(**loaded, 2), record);
  }
}

// Blocks without a stored form load empty, from every shape of the list.
TEST_F(StoredStateTest, UnlistedBlocksLoadEmpty) {
  std::vector<std::uint8_t> t1;
  const Hash32 one = put_block(block_with(1, {"y"}, t1), t1);
  struct Case {
    const char* what;
    std::vector<Hash32> list;
    std::uint32_t index;
  } cases[] = {{"no list", {}, 0}, {"no list", {}, 2}, {"zero entry", {Hash32{}, one}, 0},
               {"past a short list", {Hash32{}, one}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.index));
    // Three blocks are counted each time, so these indices are valid. They have no stored block
    // because the list is empty, has a zero entry at that place or ends before it.
    auto state = open(put_state(c.list, 3));
    auto block = run_on_pool(get_state_node_block(*state, *access, c.index));
    ASSERT_TRUE(block) << block.error().display();
    // An empty block 0 still has the root in slot 0, hence 1; other empty blocks start at 0.
    EXPECT_EQ((*block)->content.image.high_water(), c.index == 0 ? 1u : 0u);
    EXPECT_TRUE((*block)->names_loaded);
    EXPECT_FALSE((*block)->content.holds_discarded);
    // Blocks made empty take no place in the ring and aren't queued for writing; a later request
    // can make them again without a read.
    EXPECT_TRUE(state->table.recent.empty());
    EXPECT_TRUE(state->table.dirty.empty());
  }
}

// A node block list missing from the store fails with its context and is
// not remembered: once the record is there, the same state loads the block.
TEST_F(StoredStateTest, AFailedNodeBlockListLoadIsTriedAgain) {
  const auto elsewhere = local_store_access(test::open_store(dir / "elsewhere"), kRepository);
  std::vector<std::uint8_t> t0;
  const Hash32 block0 = put_block(block_with(0, {"x"}, t0), t0);
  const std::vector<std::uint8_t> list_bytes = encode_block_list(std::vector<Hash32>{block0});
  // The list exists only in the other store, but its address goes into the tree header. The block
  // it names is in the right store, so the list is the one record that can't be read.
  const Hash32 list_at = run_on_pool(store_state_record(*elsewhere, list_bytes)).value();
  TreeHeader tree = TreeHeader::new_tree();
  tree.block_count = 1;
  tree.node_block_list = list_at;
  StateHeader header;
  header.tree = put(encode_tree_header(tree));
  auto state = open(put(encode_state_header(header)));

  auto failed = run_on_pool(read_state_node(*state, *access, 1));
  ASSERT_FALSE(failed);
  const std::string trace = failed.error().debug();
  EXPECT_NE(trace.find("Failed to deserialize node block list"), std::string::npos) << trace;
  // Without the list, block 0 could not be located, so nothing may be registered for it.
  EXPECT_EQ(find_loaded_node_block(*state, 0), nullptr);

  EXPECT_EQ(put(list_bytes), list_at);
  auto node = run_on_pool(read_state_node(*state, *access, 1));
  ASSERT_TRUE(node) << node.error().display();
  // The size 1 is the length of "x", so this is the node from the listed block and not one from an
  // empty block made in its place.
  EXPECT_EQ(node->size, 1u);
}

TEST_F(StoredStateTest, SixtyFifthStoredMetadataBlockReplacesTheFirstKept) {
  constexpr std::uint32_t kBlocks = kRecentFileMetadataBlocks + 1;
  FileMetadataImage metadata;
  const Hash32 stored = put(metadata.bytes);
  // Every entry names the same stored record, which saves writing many blocks. Each index still
  // gets a block object of its own, and the pointer comparisons below rely on that.
  const Hash32 list = put(encode_block_list(std::vector<Hash32>(kBlocks, stored)));
  std::vector<std::uint8_t> t0;
  auto state = open(put_state({put_block(block_with(0, {"x"}, t0), t0)}, kBlocks, 2, list));
  // Raw pointers, so that the vector doesn't keep any block alive. The first may dangle after the
  // last load; the two compared below are still held by the state.
  std::vector<FileMetadataBlock*> loaded;
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    auto block = run_on_pool(fetch_file_metadata_block(*state, *access, i));
    ASSERT_TRUE(block && *block) << i;
    loaded.push_back(block->get());
  }
  const auto& kept = state->table.recent_metadata;
  ASSERT_EQ(kept.size(), kRecentFileMetadataBlocks);
  // The ring is full after one load less, so the last block wraps round to position 0 and replaces
  // the first. Position 1 still holds the second block, so nothing else moved.
  EXPECT_EQ(kept[0].get(), loaded.back());
  EXPECT_EQ(kept[1].get(), loaded[1]);
}

// Attaching into a reused slot clears the record's bytes 32 to 63; a record
// already clear leaves the block unchanged and unqueued.
TEST_F(StoredStateTest, AttachClearsOnlyStaleFileMetadata) {
  for (const bool stale : {false, true}) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    // Makes the block before the attach and keeps a handle to it, so that the record can be
    // prepared in advance and the same object examined afterwards.
    auto block = run_on_pool(get_file_metadata_block(*state, *access, 0));
    ASSERT_TRUE(block && *block);
    NodeFileMetadata old;
    old.metadata[0] = 1;  // bytes 0..31 stay
    // In the stale round one byte of the repository part is set. The record is written straight
    // into the image, which neither marks the block dirty nor queues it, so any change in that
    // comes from the attach.
    if (stale) old.repository[3] = 9;
    (*block)->image.set_record(1, old);
    Node record;
    record.flags = node_flags::File;
    record.name_hash = hash_node_name("a");
    auto id = run_on_pool(attach_child_node(*state, *access, ROOT_NODE, record, "a"));
    ASSERT_TRUE(id);
    // Slot 0 is the root, so the first child gets node 1, the slot prepared above. With another id
    // the checks below would look at a record that the attach never touched.
    ASSERT_EQ(*id, 1u);
    const NodeFileMetadata now = read_node_file_metadata(**block, 1);
    EXPECT_EQ(now.metadata, old.metadata);
    EXPECT_EQ(now.repository, NodeFileMetadata{}.repository);
    // The block becomes dirty and is queued once when there was something to clear. With a record
    // already clear, the attach leaves both the flag and the queue alone, so no needless write
    // follows.
    EXPECT_EQ((*block)->dirty, stale);
    EXPECT_EQ(state->table.dirty_metadata.size(), stale ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vossel::state
