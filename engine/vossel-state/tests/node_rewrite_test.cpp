/*
 * Checks rewrites of single nodes: mode, content, restored records, working copy sizes and link
 * targets. Each test adds a node, shapes it with poke, runs a rewrite and reads the node back. The
 * address has two parts that matter here: byte 0 belongs to the content and byte 40 to the file
 * identity, and several tests check that one changes while the other stays. Refusals are
 * recognized by their message text or error type.
 */
#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class NodeRewriteTest : public EditFixture {
 protected:
  std::string error_of(const StateResult<void>& r) { return r ? std::string("<ok>") : r.error().display(); }
};

TEST_F(NodeRewriteTest, ModeRewritesLookAtTheExecutableBitOnly) {
  const NodeId f = add(ROOT_NODE, "f", true, 0, identity(3));
  poke(f, [](Node& n) { n.mode = 0x1F0; });
  // 0x1F0 and 0x0A0 differ in several bits, but both have bit 0 clear, so the stored mode stays.
  // 0x1 differs in bit 0, and then the whole mode is replaced, giving 0x1 and not 0x1F1.
  ASSERT_TRUE(run(rewrite_file_node_mode(*state, *access, f, 0x0A0)));
  EXPECT_EQ(node(f).mode, 0x1F0);
  ASSERT_TRUE(run(rewrite_file_node_mode(*state, *access, f, 0x1)));
  EXPECT_EQ(node(f).mode, 0x1);
  EXPECT_EQ(node(f).address, identity(3));
  const NodeId d = add(ROOT_NODE, "d", false);
  EXPECT_NE(error_of(run(rewrite_file_node_mode(*state, *access, d, 1))).find("only a file node carries content to modify"),
            std::string::npos);
}

TEST_F(NodeRewriteTest, ContentRewritesKeepTheFileIdentity) {
  const NodeId f = add(ROOT_NODE, "f", true, 0, identity(3));
  NodeAddress fresh{};
  fresh[0] = 0xAB;
  ASSERT_TRUE(run(rewrite_node_content(*state, *access, f, ContentRewrite{0, 42, fresh})));
  EXPECT_EQ(node(f).size, 42u);
  EXPECT_EQ(node(f).address[0], 0xAB);
  // The new address has 0 at byte 40, so the 3 shows that the old identity was kept and not
  // overwritten with the rest.
  EXPECT_EQ(node(f).address[40], 3);
  struct Case {
    std::uint16_t flags;
    const char* text;
  } cases[] = {
      {File | Discarded, "cannot modify a deleted node"},
      {Link, "only a file node carries content to modify"},
      {File | StagedDelete, "cannot modify a node staged for deletion"},
  };
  for (const auto& c : cases) {
    // Assigning the whole flag word keeps the cases apart; a Discarded bit left over from the
    // first would decide the later ones too.
    poke(f, [&](Node& n) { n.flags = c.flags; });
    EXPECT_NE(error_of(run(rewrite_node_content(*state, *access, f, {}))).find(c.text), std::string::npos) << c.text;
  }
  EXPECT_NE(error_of(run(rewrite_node_content(*state, *access, ROOT_NODE, {}))).find("node id does not name a modifiable node"),
            std::string::npos);
}

TEST_F(NodeRewriteTest, ARestoreTakesTheRestoredContentAndMode) {
  const NodeId f = add(ROOT_NODE, "f", true, 0, identity(3));
  poke(f, [](Node& n) {
    n.size = 7;
    n.mode = 0x1A4;
  });
  // Copied after the poke, so size and address equal the node's and only the mode, 0x1A4 against
  // 0x1A5, differs in the first restore.
  Node restored = node(f);
  restored.mode = 0x1A5;
  ASSERT_TRUE(run(rewrite_nodes_for_restore(*state, *access, f, restored)));
  EXPECT_EQ(node(f).mode, 0x1A5);
  EXPECT_EQ(node(f).size, 7u);
  restored.size = 12;
  restored.address = identity(9);
  // A restored mode of 0 is a value to store, not a sign that the mode is absent.
  restored.mode = 0;
  ASSERT_TRUE(run(rewrite_nodes_for_restore(*state, *access, f, restored)));
  EXPECT_EQ(node(f).size, 12u);
  EXPECT_EQ(node(f).address, identity(9));
  EXPECT_EQ(node(f).mode, 0);
  // No node: nothing to rewrite.
  EXPECT_TRUE(run(rewrite_nodes_for_restore(*state, *access, INVALID_NODE, restored)));
  EXPECT_TRUE(run(rewrite_nodes_for_restore(*state, *access, ROOT_NODE, restored)));
}

TEST_F(NodeRewriteTest, WorkingSizesLandOnlyOnTheNodeTheCallerSaw) {
  const NodeId f = add(ROOT_NODE, "f", true, 0, identity(3));
  poke(f, [](Node& n) {
    n.mode = 0x1A5;
    n.size = 9;
  });
  const auto b = block(0);
  // The parent and name hash describe the node as the caller saw it. The hash of "g" does not
  // match, so the size stays 9; the same call with "f" sets it to 5.
  update_node_size_in_place(*state, b, f, ROOT_NODE, hash_node_name("g"), {WorkingFileSize::Sized, 0, 5}, false);
  EXPECT_EQ(node(f).size, 9u);
  update_node_size_in_place(*state, b, f, ROOT_NODE, hash_node_name("f"), {WorkingFileSize::Sized, 0, 5}, false);
  EXPECT_EQ(node(f).size, 5u);
  update_node_size_in_place(*state, b, f, ROOT_NODE, hash_node_name("f"),
                            {WorkingFileSize::Sized, WorkingFileSize::Unsure, 0}, true);
  EXPECT_EQ(node(f).mode, 1);
  EXPECT_EQ(node(f).size, 0u);
  EXPECT_EQ(node(f).address[0], 0);
  // The identity outlives the update even though the size is now 0.
  EXPECT_EQ(node(f).address[40], 3);
  update_node_size_in_place(*state, b, f, ROOT_NODE, hash_node_name("f"), {WorkingFileSize::NotSized, 0, 0}, false);
  EXPECT_EQ(node(f).mode, 0);
}

TEST_F(NodeRewriteTest, LinkTargetsAndTheirListEntry) {
  const NodeId f = add(ROOT_NODE, "f");
  LinkTargetUpdate target;
  target.state_address = Hash32{9};
  auto r = update_node_in_place(*state, block(0), f, target);
  EXPECT_NE(error_of(r).find("node " + std::to_string(f) + " is not a link"), std::string::npos);

  const NodeId link = add(ROOT_NODE, "lnk", false, Link);
  StateLink entry;
  entry.link_id[0] = 5;
  entry.local_node = link;
  ASSERT_TRUE(run(add_state_link(*state, *access, entry)));
  LinkListChange change{entry.link_id, link, {}, {}};
  change.signature[0] = 9;
  // One call changes two places: the node's address takes its 9 from target, and the list entry
  // found by link id and local node takes its signature from change.
  ASSERT_TRUE(run(update_link_node_in_place(*state, *access, link, target, change)));
  EXPECT_EQ(node(link).address[0], 9);
  auto found = run(find_state_link(*state, *access, entry.link_id, link));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->signature[0], 9);
  // Adding the bit keeps Link set, so the refusal comes from the node being discarded and not from
  // its type.
  poke(link, [](Node& n) { n.flags |= Discarded; });
  EXPECT_TRUE(update_node_in_place(*state, block(0), link, target).error().is<error_set::NodeNotFound>());
}

}  // namespace
}  // namespace vossel::state
