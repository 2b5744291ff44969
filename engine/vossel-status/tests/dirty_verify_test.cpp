/*
 * Hands hand-made change lists to verify_dirty_nodes and checks three results: the events
 * reported, the dirty mark left on the node, and the statistics and touched states. SetUp builds
 * one node and one file on disk, change() describes that node as a change, and verify() runs the
 * check with a stubbed content comparison. Statistics and touched states belong to the fixture, so
 * they add up over several verify() calls in one test, whereas the events are read anew after each
 * call.
 */
#include "vossel/status/dirty_verify.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "status_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::status {
namespace {

namespace fs = std::filesystem;
namespace cf = state::change_flags;
namespace nf = state::node_flags;
using test::PathEvent;

// A state with the file "f" (marked dirty) and a working tree holding it;
// the probe's comparison answers as the test says.
struct DirtyNodes : ::testing::Test {
  // Declaration order matters from here on: work and store are built from dir, and access from
  // store.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  state::test::CallContext call;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, state::test::kRepository);
  state::SharedState tree;
  state::SharedState reference;
  state::NodeId file = 0;
  // The stub reads this when a comparison runs, so a test sets it before calling verify().
  state_data::ContentComparison answer = state_data::ContentComparison::Equal;
  std::shared_ptr<StatusStatistics> statistics = new_status_statistics();
  std::shared_ptr<TouchedStates> touched = std::make_shared<TouchedStates>();

  void SetUp() override {
    fs::create_directories(work);
    vossel::testing::write_file(work / "f", "f");
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
    // Both names hold the same state object, so by default a cleared node belongs to the reference
    // state and is not recorded as touched.
    reference = tree;
    // The node is marked staged as well as dirty, but the flags a change carries are chosen
    // separately by each test.
    file = state::test::add_test_node(*tree, *access, "f", state::ROOT_NODE, nf::File | nf::Dirty | nf::Staged);
  }

  // Both sides start out on the same node and path. A delete keeps its node on the from side and
  // gets INVALID_NODE on the to side.
  state::NodeChange change(std::uint16_t action, std::uint16_t flags) {
    state::NodeChange c;
    c.action = action;
    c.flags = flags;
    auto repository = std::make_shared<state::ChangeRepository>();
    repository->access = access;
    c.from.mapping = state::NodeMapping{repository, tree, path::vossel_path_value_from_str("f"), file};
    c.to.mapping = c.from.mapping;
    if (action == state::change_action::Delete) c.to.mapping.node = state::INVALID_NODE;
    c.to.flags = nf::File;
    return c;
  }

  StatusResult<void> verify(state::ChangeList changes, bool with_files = true, bool staged_only = false,
                            bool may_clear = true) {
    DirtyVerification v;
    v.statistics = statistics;
    v.touched = touched;
    // Without files the operation stays unset, so there is no working tree to check a mark
    // against.
    if (with_files) v.operation = working_copy::FilesystemOperation::native(work.string());
    v.staged_only = staged_only;
    v.may_clear = may_clear;
    v.probe = std::make_shared<state_data::FileProbe>();
    // The closure, not the coroutine frame, holds the captured this; v.probe keeps the closure
    // alive until call.run has returned.
    v.probe->compare = [this](const state::Node&, const state::PathValue&)
        -> asio::awaitable<state::StateResult<state_data::ContentComparison>> { co_return answer; };
    return call.run(verify_dirty_nodes(changes, reference, v));
  }
  // Reads the node back through tree, the object the changes point to, and so sees whether
  // verification cleared the mark there.
  bool still_dirty() {
    auto node = state::test::run_on_pool(state::read_state_node(*tree, *access, file)).value();
    return (node.flags & nf::Dirty) != 0;
  }
};

TEST_F(DirtyNodes, AStaleMarkIsClearedAndReportsNothing) {
  auto out = verify({change(0, cf::Dirty)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(test::path_events(call.events()).empty());
  EXPECT_FALSE(still_dirty());
  EXPECT_EQ(read_status_statistics(*statistics), (VosselRepositoryStatusSummaryEventData{0, 0, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(touched->empty());  // the reference state's own nodes
}

TEST_F(DirtyNodes, AStaleMarkOfAStagedEntryReportsItCleanAndUncounted) {
  // Only the change's flags differ from the previous test: with Staged set the entry is still
  // reported, now as staged and no longer dirty.
  auto out = verify({change(0, cf::Dirty | cf::Staged)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(test::path_events(call.events()), (std::vector<PathEvent>{{"f", 0, 1, false, true, ""}}));
  EXPECT_EQ(statistics->modified, 0u);
}

TEST_F(DirtyNodes, AChangedOrMissingFileIsReportedByItsKind) {
  answer = state_data::ContentComparison::Different;
  auto changed = verify({change(0, cf::Dirty)});
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(test::path_events(call.events()), (std::vector<PathEvent>{{"f", 0, 1, true, false, ""}}));
  EXPECT_TRUE(still_dirty());

  // The second call yields one event of its own, while the modified count goes on from 1 to 2.
  fs::remove(work / "f");
  auto missing = verify({change(0, cf::Dirty)});
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(test::path_events(call.events()).size(), 1u);
  EXPECT_EQ(statistics->modified, 2u);
}

TEST_F(DirtyNodes, ADeleteReportsSizeZeroAndWithoutFilesEverythingSelectedIsReported) {
  // The third change lacks the Dirty flag and gives no event. The expected list has kind 0 before
  // kind 2, although the delete is passed in first.
  auto out = verify({change(2, cf::Dirty), change(0, cf::Dirty), change(0, cf::None)}, false);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(test::path_events(call.events()),
            (std::vector<PathEvent>{{"f", 0, 1, true, false, ""}, {"f", 2, 0, true, false, ""}}));
  EXPECT_TRUE(still_dirty());
}

TEST_F(DirtyNodes, StagedOnlyKeepsDirtyMovesAndDropsDirtyModifications) {
  auto moved = change(3, cf::Dirty);
  // The two sides hold separate mappings, so renaming the from side leaves the target at "f" and
  // gives the event its old path.
  moved.from.mapping.path = path::vossel_path_value_from_str("old");
  auto out = verify({moved, change(0, cf::Dirty)}, false, true);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(test::path_events(call.events()), (std::vector<PathEvent>{{"f", 3, 1, true, false, "old"}}));
}

TEST_F(DirtyNodes, TheReadOnlyFormRecognisesAStaleMarkButKeepsIt) {
  // The last argument turns may_clear off: the equal content still suppresses the event, but the
  // node keeps its mark.
  auto out = verify({change(0, cf::Dirty)}, true, false, false);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(test::path_events(call.events()).empty());
  EXPECT_TRUE(still_dirty());
}

TEST_F(DirtyNodes, AClearedNodeOfAnotherStateIsTouched) {
  // Opening the state again gives a second object, so tree is no longer the reference. The same
  // node passed twice must still leave a single touched entry.
  reference = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
  auto out = verify({change(0, cf::Dirty), change(0, cf::Dirty)});
  ASSERT_TRUE(out) << out.error().display();
  auto pairs = touched->take();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, tree);
}

}  // namespace
}  // namespace vossel::status
