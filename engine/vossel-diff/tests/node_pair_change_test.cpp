/*
 * Checks which change records one pair of node sides produces for a given action, and how node
 * flags turn into change flags. The fixture holds a small built state and an empty one; its
 * helpers wrap a node of either as the from or to side, and send() pushes the pair through a
 * channel and returns the records without regard to order. An added or deleted folder brings along
 * what lies below it, while a file, a link or a kept folder is one record.
 */
#include "vossel/diff/node_pair_change.hpp"

#include <gtest/gtest.h>

#include "diff_test_support.hpp"
#include "vossel/diff/node_entry.hpp"

namespace vossel::diff::test {
namespace {

// Node flags with no counterpart on a change, Discarded and File here, must come out as 0 rather
// than leak through as unrelated change bits.
TEST(ChangeFlagsTest, NodeFlagsMapOntoChangeFlags) {
  struct Case {
    std::uint16_t node;
    std::uint16_t change;
  } cases[] = {
      {node_flags::StagedMergeResolved, 0x8E},
      {node_flags::StagedMergeConflict, change_flags::Conflict | change_flags::Staged},
      {node_flags::StagedMergeTheirs, change_flags::ConflictTheirs | change_flags::Staged},
      {node_flags::DirtyModify, change_flags::Dirty},
      {node_flags::Discarded, 0},
      {node_flags::File, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(change_flags_from_node_flags(c.node), c.change) << std::hex << c.node;
}

class NodePairChangeTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(state::test::open_store(dir / "store"), kRepository);
  SharedChangeRepository repository = std::make_shared<const ChangeRepository>(ChangeRepository{access});
  Tree tree = [] {
    Tree t;
    t["a"] = Entry{"a", true};
    t["a/x"] = Entry{"x", false, 1};
    t["a/b"] = Entry{"b", true};
    t["a/b/y"] = Entry{"y", false, 2};
    t["f"] = Entry{"f", false, 3};
    return t;
  }();
  // Members initialise in the order they are declared, so access and tree have to stand above this
  // one. Building also leaves each node's id in the tree, which entry() needs to open a node.
  SharedState state = build_state(*access, tree);
  SharedState empty = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  // Every record one call sends.
  std::multiset<Record> send(NodeChangeState from, NodeChangeState to, std::uint16_t act) {
    // The channel must be unbounded: the sending side runs to its end before anything is received,
    // so a bounded one could fill up and never let it finish.
    auto [sender, receiver] = storage::make_unbounded_channel<NodeChange>();
    NodePairChange r;
    r.from = std::move(from);
    r.to = std::move(to);
    r.action = act;
    auto sent = state::test::run_on_pool(send_node_pair_change(std::move(r), sender));
    EXPECT_TRUE(sent) << sent.error().display();
    ChangeList list;
    while (auto item = receiver.try_receive()) list.push_back(std::move(*item));
    return records_of(list);
  }
  NodeChangeState entry(SharedState s, const std::string& key) {
    return state::test::run_on_pool(
        open_state_node_entry(repository, s, path::vossel_path_value_from_str(key), tree.at(key).id));
  }
  NodeChangeState root(SharedState s) {
    // Starts from an absent entry at the empty path and only sets the node id, so the root side is
    // made without opening a node by name.
    NodeChangeState side = absent_node_entry(repository, std::move(s), path::empty_vossel_path_value());
    side.mapping.node = ROOT_NODE;
    return side;
  }
};

TEST_F(NodePairChangeTest, TheRootPairSendsOnlyWhatLiesBelowIt) {
  // The five entries of the tree and nothing for the root itself, although the root is the pair
  // that was sent.
  const std::multiset<Record> expected = {{change_action::Add, "a", false, ""},
                                          {change_action::Add, "a/x", false, ""},
                                          {change_action::Add, "a/b", false, ""},
                                          {change_action::Add, "a/b/y", false, ""},
                                          {change_action::Add, "f", false, ""}};
  EXPECT_EQ(send(root(empty), root(state), change_action::Add), expected);
}

TEST_F(NodePairChangeTest, FilesAndLinksAreOneRecordAndFoldersAreWalked) {
  auto none = [&](const std::string& key) {
    return absent_node_entry(repository, empty, path::vossel_path_value_from_str(key));
  };
  EXPECT_EQ(send(none("f"), entry(state, "f"), change_action::Add),
            (std::multiset<Record>{{change_action::Add, "f", false, ""}}));
  // The tree now lies on the from side, so the walk goes down the old state: "a/b" brings "a/b/y"
  // with it as a second delete.
  EXPECT_EQ(send(entry(state, "a/b"), none("a/b"), change_action::Delete),
            (std::multiset<Record>{{change_action::Delete, "a/b", false, ""},
                                   {change_action::Delete, "a/b/y", false, ""}}));
  // A kept folder sends its own record only: what changed below it is the diff's.
  EXPECT_EQ(send(entry(state, "a"), entry(state, "a"), change_action::Keep),
            (std::multiset<Record>{{change_action::Keep, "a", false, ""}}));
  // A link is never walked.
  NodeAddress pin{};
  pin[0] = 9;
  // The link is added after the state was built, so tree has no entry for it. It is opened by the
  // id returned here instead of through entry().
  auto link = state::test::run_on_pool(state::test::add_node(*state, *access, "lib", ROOT_NODE, false,
                                                             node_flags::Link, pin, ROOT_NODE));
  ASSERT_TRUE(link);
  auto link_side =
      state::test::run_on_pool(open_state_node_entry(repository, state, path::vossel_path_value_from_str("lib"), *link));
  EXPECT_EQ(send(link_side, none("lib"), change_action::Delete),
            (std::multiset<Record>{{change_action::Delete, "lib", false, ""}}));
}

TEST_F(NodePairChangeTest, ANodeThatCannotBeReadSendsNothing) {
  // A node id far past the state's blocks.
  NodeChangeState missing = absent_node_entry(repository, state, path::vossel_path_value_from_str("gone"));
  missing.mapping.node = make_node_id(5000, 3);
  // send() also expects the call to succeed, so an unreadable node is no error: the sender
  // finishes normally and the channel stays empty.
  EXPECT_TRUE(send(absent_node_entry(repository, empty, missing.mapping.path), missing, change_action::Add).empty());
  auto read = state::test::run_on_pool(try_read_state_node(*state, *access, missing.mapping.node));
  EXPECT_FALSE(read.has_value());
  EXPECT_FALSE(state::test::run_on_pool(try_read_state_node(*state, *access, INVALID_NODE)).has_value());
  // An entry for it is made all the same, with nothing read.
  auto opened = state::test::run_on_pool(open_state_node_entry(repository, state, missing.mapping.path, missing.mapping.node));
  // Zero flags and a zero address are what the entry holds when the read gave nothing, so making
  // an entry does not prove that the node exists.
  EXPECT_EQ(opened.flags, 0);
  EXPECT_EQ(opened.address, NodeAddress{});
}

}  // namespace
}  // namespace vossel::diff::test
