// The reset's subtree walk on real stores and working trees: damaged sibling
// chains, failing child directories, the working copy's added entries that
// the target replaces, and a working state it cannot read.

#include "vossel/reset/reset_walk.hpp"

#include "vossel/reset/reset_paths.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::reset {
namespace {

namespace fs = std::filesystem;
namespace flags = state::node_flags;

class ResetWalkFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  fs::path work = dir / "work";
  std::shared_ptr<ResetRepository> repository = [this] {
    fs::create_directories(work);
    auto r = std::make_shared<ResetRepository>();
    r->access = state::local_store_access(store, state::test::kRepository);
    r->working_tree = work.string();
    return r;
  }();
  state::SharedState target = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  state::SharedState working = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);

  state::NodeId add(state::State& s, const std::string& name, state::NodeId parent, std::uint16_t node_flags = 0) {
    return state::test::add_test_node(s, *repository->access, name, parent, node_flags);
  }
  void poke(state::State& s, state::NodeId id, const std::function<void(state::Node&)>& change) {
    state::test::poke_test_node(s, *repository->access, id, change);
  }

  WalkInputs inputs(std::uint32_t working_blocks = 0) {
    WalkInputs out;
    out.provider = working_copy::FilesystemOperation::native(repository->working_tree);
    out.repository = repository;
    out.target = target;
    out.working = working;
    out.working_block_count = working_blocks;
    out.context = std::make_shared<ResetContext>();
    return out;
  }

  ResetResult<void> walk_root(const WalkInputs& in) {
    const state::Node root =
        state::test::run_on_pool(state::read_state_node(*target, *repository->access, state::ROOT_NODE)).value();
    return state::test::run_on_pool(
        reset_subtree_walk(in, path::vossel_path_value_from_str(""), root, state::ROOT_NODE, {}));
  }
};

// Folders are attached as first children: "b" leads, "a" follows it.
TEST_F(ResetWalkFixture, ASiblingChainThatLoopsBackFailsInsteadOfWalkingForever) {
  const state::NodeId a = add(*target, "a", state::ROOT_NODE);
  const state::NodeId b = add(*target, "b", state::ROOT_NODE);
  poke(*target, a, [b](state::Node& n) { n.sibling = b; });
  auto done = walk_root(inputs());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Invalid node hierarchy in reset walk"), std::string::npos)
      << done.error().debug();
  EXPECT_TRUE(fs::is_directory(work / "a"));
  EXPECT_TRUE(fs::is_directory(work / "b"));
}

// "bad" holds a child recorded under another parent; its sibling "good",
// started before it fails, still ends, and the root reports one failure.
TEST_F(ResetWalkFixture, AFailingChildDirectoryLetsItsStartedSiblingsEnd) {
  const state::NodeId bad = add(*target, "bad", state::ROOT_NODE);
  const state::NodeId inner = add(*target, "inner", bad);
  poke(*target, inner, [](state::Node& n) { n.parent = 77; });
  const state::NodeId good = add(*target, "good", state::ROOT_NODE);
  add(*target, "deep", good);
  auto in = inputs();
  auto done = walk_root(in);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("actual_parent: 77"), std::string::npos) << done.error().debug();
  EXPECT_TRUE(fs::is_directory(work / "good/deep"));
  EXPECT_EQ(in.context->recursions_outstanding.load(), 0u);
  EXPECT_TRUE(in.context->deferred_discards.take_all().empty());
}

TEST_F(ResetWalkFixture, AnAddedEntryUnderATargetNameIsQueuedForDiscard) {
  add(*target, "a", state::ROOT_NODE);
  add(*working, "other", state::ROOT_NODE);
  const state::NodeId added = add(*working, "A", state::ROOT_NODE, flags::DirtyAdd);
  add(*working, "mine", state::ROOT_NODE, flags::DirtyAdd);
  auto in = inputs(1);
  auto done = walk_root(in);
  ASSERT_TRUE(done) << done.error().debug();
  const auto queued = in.context->deferred_discards.take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].nodes, std::vector<state::NodeId>{added});
  EXPECT_TRUE(fs::is_directory(work / "a"));
  EXPECT_EQ(in.context->directories_reset.load(), 1u);
}

TEST_F(ResetWalkFixture, AnUnreadableWorkingDirectoryFailsTheListingOfItsAddedEntries) {
  add(*target, "a", state::ROOT_NODE);
  state::StateHeader header;
  header.tree[0] = 0x77;  // a tree the store does not hold
  working = std::make_shared<state::State>(header, state::Hash32{}, false);
  auto done = walk_root(inputs(1));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Listing the staged children"), std::string::npos) << done.error().debug();
  EXPECT_FALSE(fs::exists(work / "a"));
}

// A listed path's working node is read to find an entry added in place of
// a deleted one; a failed read says it was the staged node's lookup.
TEST_F(ResetWalkFixture, AListedPathWhoseWorkingNodeCannotBeReadFailsTheStagedNodeLookup) {
  add(*target, "a", state::ROOT_NODE, flags::File);
  state::StateHeader header;
  header.tree[0] = 0x77;  // a tree the store does not hold
  working = std::make_shared<state::State>(header, state::Hash32{}, false);
  auto done = state::test::run_on_pool(reset_path_to_target(inputs(1), path::vossel_path_value_from_str("a")));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Failed to find staged node"), std::string::npos) << done.error().debug();
  EXPECT_FALSE(fs::exists(work / "a"));
}

}  // namespace
}  // namespace vossel::reset
