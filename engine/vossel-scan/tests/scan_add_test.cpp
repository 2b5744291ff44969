/*
 * Checks how nodes for newly found disk entries enter a state tree, and how missing folders on the
 * way to an entry are built. The fixture holds one in-memory state, which tests seed with nodes
 * before running an add or a chain build on the pool. They then read the nodes back by id, so the
 * expectations cover both the returned id and the marks left on folders above it.
 */
#include "vossel/scan/scan_add.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/scan/uuid_v7.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

TEST(UuidV7, VersionVariantAndTimeOrder) {
  // The time fills the first six bytes, most significant first, so 0x010203040506 gives 01 to 06
  // and comparing bytes compares times.
  const Uuid early = uuid_v7_at(0x010203040506ull);
  EXPECT_EQ(early[0], 0x01);
  EXPECT_EQ(early[5], 0x06);
  EXPECT_EQ(early[6] >> 4, 7);
  EXPECT_EQ(early[8] >> 6, 2);
  const Uuid later = uuid_v7_at(0x010203040507ull);
  EXPECT_LT(early, later);
  EXPECT_NE(new_uuid_v7(), new_uuid_v7());
}

class ScanAdd : public ScanFixture {
 protected:
  state::SharedState state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  ScanSide working() { return ScanSide{state, access, state::ROOT_NODE}; }

  ScanEntry entry(const char* path, ScanMode mode) {
    ScanEntry e;
    e.a = working();
    e.path = PathValue::from_display(path);
    e.mode = mode;
    if (stages(mode)) e.options = StageOptions{};
    // The 1 and 7 come back as the node's mode and size in the Stage row below; the MarkDirty row
    // expects zeros.
    e.disk = DiskInfo{disk_kind::File, 1, 7, 1000};
    return e;
  }
  state::Node node(state::NodeId id) { return run_on_pool(state::read_state_node(*state, *access, id)).value(); }
};

TEST_F(ScanAdd, ANewFileInEachModeTable) {
  const auto folder = state::test::add_test_node(*state, *access, "art", state::ROOT_NODE, 0);
  struct Case {
    ScanMode mode;
    std::uint16_t flags;
    std::uint16_t file_mode;
    std::uint64_t size;
    bool identity;
  } cases[] = {
      {ScanMode::MarkDirty, 0x0049, 0, 0, false},
      {ScanMode::Stage, 0x0059, 1, 7, true},
  };
  int n = 0;
  // Both rows share one state and folder, so MarkDirty must run first: after Stage the folder
  // would already carry Staged.
  for (const auto& c : cases) {
    auto e = entry(("art/new" + std::to_string(n++) + ".bin").c_str(), c.mode);
    auto id = run_on_pool(scan_add_entry_node(e, false));
    ASSERT_TRUE(id) << id.error().display();
    const auto added = node(*id);
    EXPECT_EQ(added.flags, c.flags) << state::node_flags_debug(added.flags);
    EXPECT_EQ(added.mode, c.file_mode);
    EXPECT_EQ(added.size, c.size);
    EXPECT_EQ(added.parent, folder);
    // The identity follows 32 other bytes, so index 38 is its byte 6, whose high half is the
    // version.
    EXPECT_EQ(added.address[32 + 6] >> 4, c.identity ? 7 : 0);  // a version-7 identity only when staging
    EXPECT_NE(node(folder).flags & nf::Dirty, 0);
    EXPECT_EQ((node(folder).flags & nf::Staged) != 0, stages(c.mode));
  }
}

TEST_F(ScanAdd, AFailedAttachIsAnErrorNotAMissingNode) {
  const auto file = state::test::add_test_node(*state, *access, "gone", state::ROOT_NODE, 0);
  state::test::poke_test_node(*state, *access, file, [](state::Node& n) { n.flags |= nf::Discarded; });
  auto e = entry("gone/x.bin", ScanMode::MarkDirty);
  e.parent = file;
  auto id = run_on_pool(scan_add_entry_node(e, false));
  EXPECT_FALSE(id);
}

TEST_F(ScanAdd, FolderChainsTable) {
  const auto a = state::test::add_test_node(*state, *access, "a", state::ROOT_NODE, 0);
  // Gives the refused path a/f.txt/x a file where a folder is needed.
  state::test::add_test_node(*state, *access, "f.txt", a, nf::File);
  auto chain = run_on_pool(ensure_entry_directory_chain(working(), state::ROOT_NODE, "a//b/c"));
  ASSERT_TRUE(chain) << chain.error().display();
  const auto c = node(*chain);
  EXPECT_EQ(c.flags, nf::DirtyAdd);
  // The parent of c is b, directly below a: the empty part in a//b/c made no node.
  EXPECT_EQ(node(c.parent).parent, a);
  EXPECT_NE(node(a).flags & nf::Dirty, 0);
  // The same chain again creates nothing.
  EXPECT_EQ(run_on_pool(ensure_entry_directory_chain(working(), state::ROOT_NODE, "a/b/c")).value(), *chain);
  // The first two are other spellings of the repository folder's name: case and trailing dot, then
  // a short-name form.
  for (const char* refused : {"a/.Vossel./x", "VOSSEL~2/x", "a/f.txt/x"}) {
    auto out = run_on_pool(ensure_entry_directory_chain(working(), state::ROOT_NODE, refused));
    ASSERT_FALSE(out) << refused;
    EXPECT_TRUE(out.error().is<error_set::NodeNotFound>()) << refused << ": " << out.error().display();
  }
  auto long_name = run_on_pool(ensure_entry_directory_chain(working(), a, std::string(1001, 'n') + "/x"));
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(vossel::testing::has_context(long_name.error(), "scan add: entry directory name not storable"));
}

TEST_F(ScanAdd, AFolderChainEntersAFolderStagedForDeletion) {
  // Path lookups find a folder staged for deletion; a chain must reuse it
  // rather than add a second folder of the same name beside it.
  const auto a = state::test::add_test_node(*state, *access, "a", state::ROOT_NODE, nf::StagedDelete);
  auto chain = run_on_pool(ensure_entry_directory_chain(working(), state::ROOT_NODE, "a/b"));
  ASSERT_TRUE(chain) << chain.error().display();
  EXPECT_EQ(node(*chain).parent, a);
  // With the sibling check below, this proves that a is the root's only child.
  EXPECT_EQ(node(state::ROOT_NODE).child, a);
  EXPECT_TRUE(state::is_no_node(node(a).sibling));
}

}  // namespace
}  // namespace vossel::scan::test
