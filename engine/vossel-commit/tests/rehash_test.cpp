/*
 * Checks how directory hashes are built from child records, from single record bytes up to whole
 * trees. The fixture builds a small tree in memory, marks the changed folders as staged and
 * rehashes from the root, after which the tests read the node records back. Expected hashes come
 * either from a pinned value or from a separate BLAKE3 call with the same key. Staged marks decide
 * which folders are entered, so a test must mark the root and the whole path down to a change
 * before it calls `rehash`.
 */
#include "vossel/commit/rehash.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include <string>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::poke_test_node;
using state::test::run_on_pool;

// Carries neither File nor Link, so a node with just these flags is a staged directory.
constexpr std::uint16_t kStagedDir = node_flags::StagedModify;

// Fills hash and tail alike with one byte, which makes an address non-zero and easy to recognise
// when a test checks that it was left alone.
NodeAddress content(std::uint8_t tag) {
  NodeAddress a{};
  a.fill(tag);
  return a;
}

Hash32 address_hash(const NodeAddress& a) {
  Hash32 h{};
  std::copy(a.begin(), a.begin() + 32, h.begin());
  return h;
}

// Computes the expected value directly with BLAKE3, sharing only the key with the tested code.
// Keyed mode reads exactly 32 bytes from the key pointer.
Hash32 keyed_hash(const std::vector<std::uint8_t>& input) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, reinterpret_cast<const std::uint8_t*>(kDirectoryHashKey.data()));
  blake3_hasher_update(&hasher, input.data(), input.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

class RehashTest : public ::testing::Test {
 protected:
  // Has to be declared before `access`, whose initialiser opens the store inside this folder.
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(state::test::open_store(dir / "store"), kRepository);
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  NodeId add(const char* name, NodeId parent, std::uint16_t flags, NodeAddress address = {}, NodeId child = 0) {
    return add_test_node(*tree, *access, name, parent, flags, address, child);
  }
  Node node(NodeId id) { return run_on_pool(read_state_node(*tree, *access, id)).value(); }
  std::expected<void, CommitError> rehash(NodeId id = ROOT_NODE) {
    return run_on_pool(rehash_directory(*access, *tree, id));
  }
  // The root exists from the start, so it is marked in place instead of being added. `extra` is
  // combined with the staged mark before both are set.
  void mark_root_staged(std::uint16_t extra = 0) {
    poke_test_node(*tree, *access, ROOT_NODE, [&](Node& n) { n.flags |= kStagedDir | extra; });
  }
};

// A small tree whose root hash is pinned: any change to the record layout,
// the ordering or the key changes every committed tree's identity.
TEST_F(RehashTest, PinnedTreeHashSurvivesStoreAndReopen) {
  const NodeId docs = add("docs", ROOT_NODE, kStagedDir);
  const NodeId a = add("a.txt", docs, node_flags::File, content(0xA1));
  add("B.md", docs, node_flags::File, content(0xB2));
  const NodeId blank = add("blank", docs, node_flags::File);
  // Overrides the size the builder derived from the name, so the sum for the folder below can't
  // come from name lengths alone.
  poke_test_node(*tree, *access, a, [](Node& n) {
    n.mode = 0755;
    n.size = 1000;
  });
  const NodeId empty = add("empty", ROOT_NODE, kStagedDir);
  add("lib", ROOT_NODE, 0, content(0x11));  // unchanged: its hash and size stand
  add("current", ROOT_NODE, node_flags::Link, content(0x22), 7);
  // A zero-length file has no content hash, and that is fine.
  poke_test_node(*tree, *access, blank, [](Node& n) {
    n.size = 0;
    n.address = {};
  });
  mark_root_staged();

  // The second `rehash` sits in the failure message and therefore runs only when the first one has
  // failed.
  ASSERT_TRUE(rehash().has_value()) << rehash().error().display();

  const Node root = node(ROOT_NODE);
  EXPECT_EQ(hex_lower(address_hash(root.address)),
            "6c54c6411ea9dd31e49d911779a5342e119de92da864ac29a6ac3f5065bd6fa7");
  EXPECT_EQ(root.flags & node_flags::StagedBits, 0);
  EXPECT_EQ(node(docs).size, 1000u + 4u);  // the builder sizes B.md by its name
  EXPECT_EQ(address_hash(node(empty).address), keyed_hash({}));  // staged empty folder: hash of no input
  EXPECT_EQ(node(empty).size, 0u);
  // Sizes add up through the levels: docs gives 1004, lib 3, the link 7 and the empty folder 0, so
  // the root holds 1014.
  EXPECT_EQ(root.size, node(docs).size + 3u + 7u);  // lib and the link keep their own sizes

  const Hash32 stored = run_on_pool(store_state(*tree, *access)).value();
  const SharedState reopened = run_on_pool(open_state_header(*access, stored)).value();
  // Reads through the reopened state and compares the full address, tail included, not just the
  // hash part.
  EXPECT_EQ(run_on_pool(read_state_node(*reopened, *access, ROOT_NODE)).value().address, root.address);
}

TEST_F(RehashTest, OnlyDirectoriesOnTheChangedPathAreRehashed) {
  const NodeId a = add("a", ROOT_NODE, kStagedDir, content(0x01));
  const NodeId b = add("b", a, kStagedDir, content(0x02));
  add("leaf.txt", b, node_flags::File, content(0x03));
  const NodeId side = add("side", a, 0, content(0x04));
  // Below an unchanged folder nothing is entered, staged or not.
  const NodeId hidden = add("hidden", side, kStagedDir, content(0x05));
  add("left.txt", hidden, node_flags::File | node_flags::StagedAdd, content(0x06));
  const NodeId other = add("other", ROOT_NODE, 0, content(0x07));
  mark_root_staged();

  ASSERT_TRUE(rehash().has_value());

  for (NodeId moved : {ROOT_NODE, a, b}) {
    EXPECT_NE(node(moved).address, content(static_cast<std::uint8_t>(moved == a ? 0x01 : 0x02))) << moved;
    EXPECT_EQ(node(moved).flags & node_flags::StagedBits, 0) << moved;
  }
  for (auto [kept, tag] : {std::pair{side, 0x04}, std::pair{hidden, 0x05}, std::pair{other, 0x07}})
    EXPECT_EQ(node(kept).address, content(static_cast<std::uint8_t>(tag))) << kept;
  // The staged mark is still there because the walk stopped at `side`, one level above.
  EXPECT_EQ(node(hidden).flags, kStagedDir);

  // Hashes depend on content only: staging the same tree again gives the
  // same root.
  const NodeAddress root = node(ROOT_NODE).address;
  // Their addresses now hold computed hashes instead of the tags from the first run. An equal root
  // shows that a folder's own old address does not feed into its new hash.
  for (NodeId id : {a, b}) poke_test_node(*tree, *access, id, [](Node& n) { n.flags |= kStagedDir; });
  mark_root_staged();
  ASSERT_TRUE(rehash().has_value());
  EXPECT_EQ(node(ROOT_NODE).address, root);
}

TEST_F(RehashTest, LeftoversFailTheCommitAndLeaveTheFolderUnwritten) {
  NodeAddress identity_only{};
  // Byte 40 lies beyond the 32 hash bytes, so this address has a zero hash without being all zero.
  identity_only[40] = 9;
  struct Case {
    const char* name;
    std::uint16_t flags;
    std::uint64_t size;
    NodeAddress address;
    const char* message;  // none: accepted
  } cases[] = {
      {"deleted file", node_flags::File | node_flags::StagedDelete, 3, content(1),
       "Deleted node remains after nodes were committed"},
      {"deleted folder", node_flags::StagedDelete, 0, content(1), "Deleted node remains after nodes were committed"},
      {"dirty file", node_flags::File | node_flags::DirtyModify, 3, content(1),
       "Dirty node remain after nodes were committed"},
      {"staged file", node_flags::File | node_flags::StagedModify, 3, content(1),
       "Staged node remain after nodes were committed"},
      {"staged link", node_flags::Link | node_flags::StagedAdd, 3, content(1),
       "Staged node remain after nodes were committed"},
      {"non-empty file without hash", node_flags::File, 3, NodeAddress{},
       "Node with zero hash remain after nodes were committed"},
      {"empty file without hash", node_flags::File, 0, NodeAddress{}, nullptr},
      {"empty file with only an identity", node_flags::File, 0, identity_only, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    const NodeId folder = add("folder", ROOT_NODE, kStagedDir, content(0x33));
    // The builder is told only whether the child is a file; the exact flags, size and address
    // follow afterwards. Without that, \"child\" would get size 5 from its name and the zero-size
    // cases could not be set up.
    const NodeId child = add("child", folder, static_cast<std::uint16_t>(c.flags & node_flags::File));
    poke_test_node(*tree, *access, child, [&](Node& n) {
      n.flags = c.flags;
      n.size = c.size;
      n.address = c.address;
    });
    mark_root_staged();
    const auto result = rehash();
    if (!c.message) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    // Searches for the message as a part of the text, since the display may hold more than this
    // sentence.
    EXPECT_NE(result.error().display().find(c.message), std::string::npos) << result.error().display();
    // The failure travels up through the root; neither folder is written.
    EXPECT_EQ(node(folder).address, content(0x33));
    EXPECT_EQ(node(folder).flags, kStagedDir);
    EXPECT_EQ(node(ROOT_NODE).flags & kStagedDir, kStagedDir);
  }
}

// Leftover and link lines show flags and addresses the way every other
// line does: hex flags without padding, the address as hash "-" identity.
TEST_F(RehashTest, LeftoverAndLinkLinesShowFlagsAndAddress) {
  NodeAddress address = content(0xAB);
  // The tail gets a different byte from the hash, so swapped or cut halves would show in the
  // printed address.
  std::fill(address.begin() + 32, address.end(), std::uint8_t{0xCD});
  std::string hash_hex, identity_hex;
  for (int i = 0; i < 32; ++i) hash_hex += "ab";
  for (int i = 0; i < 16; ++i) identity_hex += "cd";
  const std::string address_text = hash_hex + "-" + identity_hex;
  struct Case {
    const char* name;
    std::uint16_t flags;
    std::string expected;  // `{id}` stands for the child's id
  } cases[] = {
      {"dirty file", node_flags::File | node_flags::DirtyModify,
       "Node {id} folder/child dirty flags not cleared 0x29 address " + address_text},
      {"staged link", node_flags::Link | node_flags::StagedAdd,
       "Node {id} folder/child staged flags not cleared 0x52 address " + address_text},
      {"link", node_flags::Link, "Rehashing encountered link node {id}, address " + address_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    const NodeId folder = add("folder", ROOT_NODE, kStagedDir);
    const NodeId child = add("child", folder, static_cast<std::uint16_t>(c.flags & node_flags::File));
    poke_test_node(*tree, *access, child, [&](Node& n) {
      n.flags = c.flags;
      n.address = address;
    });
    mark_root_staged();
    std::string expected = c.expected;
    // The id is known only once the child has been added. The 4 is the length of the placeholder,
    // which occurs once in each expected text.
    expected.replace(expected.find("{id}"), 4, std::to_string(child));
    // The capture must be in place before the rehash. The result is dropped because the two
    // leftover cases fail by design, and here only the logged line counts.
    vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
    (void)rehash();
    EXPECT_TRUE(log.contains(base::kLogInfo, expected)) << ::testing::PrintToString(log.texts());
  }
}

TEST_F(RehashTest, DirtyFlagIsKeptAndStagedBitsGo) {
  // A dirty child fails its parent's check, so only the root can carry it.
  const NodeId added = add("added", ROOT_NODE, node_flags::StagedAdd);
  mark_root_staged(node_flags::Dirty);
  ASSERT_TRUE(rehash().has_value());
  // Exact equality shows both halves at once: the dirty bit survived and no staged bit did.
  EXPECT_EQ(node(ROOT_NODE).flags, node_flags::Dirty);
  EXPECT_EQ(node(added).flags, 0);
  EXPECT_EQ(address_hash(node(added).address), keyed_hash({}));
}

TEST(DirectoryHash, ChildrenAreOrderedByUnsignedNameHash) {
  const std::string names = "hilo";
  // With the top bit set, this name hash would be negative as a signed number and sort before 1.
  // Unsigned order puts `low` first, and the expected bytes are built that way.
  DirectoryChildRecord high{.name_hash = 0x8000000000000001ull, .size = 5, .name_begin = 0, .name_end = 2};
  DirectoryChildRecord low{.name_hash = 0x0000000000000001ull, .size = 6, .name_begin = 2, .name_end = 4};
  std::vector<std::uint8_t> expected;
  for (const auto& r : {low, high}) {
    // Each child adds a fixed 76-byte record followed by its name: name hash at offset 0, size at
    // 64 and name length at 72, with the fields not set here left zero. Two children with
    // two-letter names make 156 bytes of input.
    std::uint8_t bytes[76] = {};
    base::store_le<std::uint64_t>(bytes, 0, r.name_hash);
    base::store_le<std::uint64_t>(bytes, 64, r.size);
    bytes[72] = 2;
    expected.insert(expected.end(), bytes, bytes + 76);
    expected.insert(expected.end(), names.begin() + r.name_begin, names.begin() + r.name_end);
  }
  // Given in the wrong order first and then in the right one; both must hash alike, so the order
  // of the input doesn't matter.
  std::vector<DirectoryChildRecord> given{high, low};
  EXPECT_EQ(hash_directory_children(given, names), keyed_hash(expected));
  std::vector<DirectoryChildRecord> swapped{low, high};
  EXPECT_EQ(hash_directory_children(swapped, names), keyed_hash(expected));
}

TEST(NodeNameTable, NamePastTheTableFails) {
  NodeBlock block;
  block.content.names = {'a', 'b', 'c'};
  Node n;
  n.name_offset = 1;
  n.name_length = 2;
  block.content.image.set_node(3, n);
  // Starts non-empty to show that the name is appended: offset 1 and length 2 end exactly at the
  // table size of 3, which is still allowed, and give \"xbc\".
  std::string names = "x";
  ASSERT_TRUE(resolve_node_name_from_name_table(block, 3, names).has_value());
  EXPECT_EQ(names, "xbc");
  // One more byte makes the end 1 + 3 = 4, past the 3 bytes of the table. The call must fail
  // before it appends anything, so `names` keeps its earlier value.
  n.name_length = 3;
  block.content.image.set_node(3, n);
  const auto past = resolve_node_name_from_name_table(block, 3, names);
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().display().find("node name offset 1 + length 3 exceeds name table size 3"), std::string::npos);
  EXPECT_EQ(names, "xbc");
}

}  // namespace
}  // namespace vossel::commit
