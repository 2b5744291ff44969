// The graft phase's report and its overwrite guard: a phase with grafts
// logs how many subtrees it adopted and how many nodes it touched (an empty
// phase logs nothing), and an overwrite that finds its slot no longer
// holding the node it read writes nothing and marks nothing.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vossel/merge_start/graft.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::merge_start::graft_phase_test {

using sync::test::files;

class GraftPhaseReports : public sync::test::SyncFixture {
 protected:
  // A failed lookup gives INVALID_NODE whatever its cause, so the result can be compared but does
  // not say what went wrong.
  state::NodeId node_at(state::State& s, std::string_view path) {
    auto found = call.run(state::find_node_by_path(s, *repo->access, path, state::LinkOpener{}));
    return found ? found->node : state::INVALID_NODE;
  }
  // `revision` with the file at `path` given a fixed content identity, as a
  // commit gives one (the test builder leaves it zero, so no diff pairs a
  // delete and an add into a move).
  Hash32 with_identity(const Hash32& revision, std::string_view path) {
    // The rewrite is stored as a state of its own and its hash returned; callers must use that
    // hash, as `revision` still names the state without the identity.
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto s = (co_await state::open_state_header(*repo->access, revision)).value();
      const state::NodeId node = node_at(*s, path);
      const state::Node read = (co_await state::read_state_node(*s, *repo->access, node)).value();
      // Mode, size and address are carried over from the node as read, so that the rewrite alters
      // nothing but the identity.
      state::ContentRewrite content{read.mode, read.size, read.address};
      // The first 32 bytes of the address stay as they were. The rest gets the same fill on each
      // call, so two files passed through here end up with equal identities.
      std::fill(content.address.begin() + 32, content.address.end(), std::uint8_t{0x1d});
      EXPECT_TRUE(co_await state::rewrite_node_content(*s, *repo->access, node, content));
      co_return (co_await state::store_state(*s, *repo->access)).value();
    }());
  }
};

// Below ext the two sides differ in three files: edit.txt has other content, gone.txt is in the
// target alone and add.txt in the source alone. The file top is the same on both sides and lies
// outside the graft.
TEST_F(GraftPhaseReports, APhaseWithGraftsLogsItsCountsAndAnEmptyOneNothing) {
  const Hash32 target = commit(files({{"ext/edit.txt", "old"}, {"ext/gone.txt", "g"}, {"top", "t"}}));
  const Hash32 source = commit(files({{"ext/edit.txt", "new"}, {"ext/add.txt", "a"}, {"top", "t"}}));
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
  state::NodeChange graft;
  // The graft is described by its `to` side alone: the ext folder as it stands in the source
  // state.
  graft.action = state::change_action::Graft;
  graft.to.mapping = state::NodeMapping{side, source_state, state::PathValue::from_display("ext"),
                                        node_at(*source_state, "ext")};

  // Capturing starts after the setup, so the texts come from the two graft calls below.
  vossel::testing::LogCapture log(base::kLogTrace, kMergeLogTarget);
  // The empty phase has to run first, while the log is still empty; after the real graft the check
  // on the next line could not hold.
  EXPECT_EQ(call.run(graft_out_of_view_subtrees(*repo->access, *staged, state::ChangeList{})).value(), 0u);
  EXPECT_TRUE(log.texts().empty());
  auto touched = call.run(graft_out_of_view_subtrees(*repo->access, *staged, state::ChangeList{graft}));
  ASSERT_TRUE(touched) << touched.error().display();
  EXPECT_EQ(*touched, 3u) << "edit.txt overwritten, add.txt added, gone.txt deleted";
  // The whole list is compared, so an additional line on this log target fails the test too.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"3 Grafted 1 out-of-view subtrees, 3 nodes touched"});
}

// The same content under two names, with equal identities on both sides, lets the diff pair the
// deletion of a.txt with the addition of b.txt. The pair counts as one node, where two separate
// changes would give 2.
TEST_F(GraftPhaseReports, AMovedNodeCountsOnce) {
  const Hash32 target = with_identity(commit(files({{"ext/a.txt", "same"}, {"top", "t"}})), "ext/a.txt");
  const Hash32 source = with_identity(commit(files({{"ext/b.txt", "same"}, {"top", "t"}})), "ext/b.txt");
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
  state::NodeChange graft;
  graft.action = state::change_action::Graft;
  graft.to.mapping = state::NodeMapping{side, source_state, state::PathValue::from_display("ext"),
                                        node_at(*source_state, "ext")};

  vossel::testing::LogCapture log(base::kLogTrace, kMergeLogTarget);
  auto touched = call.run(graft_out_of_view_subtrees(*repo->access, *staged, state::ChangeList{graft}));
  ASSERT_TRUE(touched) << touched.error().display();
  EXPECT_EQ(*touched, 1u) << "a.txt moved to b.txt";
  EXPECT_EQ(log.texts(), std::vector<std::string>{"3 Grafted 1 out-of-view subtrees, 1 nodes touched"});
  // The count alone would not show that the node can be found under its new name.
  EXPECT_NE(node_at(*staged, "ext/b.txt"), state::INVALID_NODE);
}

// Calls overwrite_grafted_node directly with a node id obtained before the discard, which is how a
// graft would hold an id that has gone stale.
TEST_F(GraftPhaseReports, AnOverwriteOfASlotThatChangedWritesAndMarksNothing) {
  const Hash32 target = commit(files({{"d/x.txt", "x"}, {"top", "t"}}));
  const Hash32 source = commit(files({{"d/x.txt", "y"}, {"top", "t"}}));
  auto staged = call.run(state::open_state_header(*repo->access, target)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  const state::NodeId folder = node_at(*staged, "d");
  ASSERT_NE(folder, state::INVALID_NODE);
  const state::Node incoming =
      call.run(state::read_state_node(*source_state, *repo->access, node_at(*source_state, "d"))).value();
  // The folder is discarded after the graft's diff named it.
  ASSERT_TRUE(call.run(state::discard_state_node(*staged, *repo->access, folder, state::DiscardOptions{})));
  // The slot is read straight from its block, since the folder is discarded and the checks need
  // its raw flags and address.
  auto block = call.run(state::get_state_node_block(*staged, *repo->access, state::block_index_of(folder))).value();
  // Taken after the discard, so any later difference comes from the overwrite and not from the
  // discard itself.
  const state::Node before = block->read_node(state::slot_of(folder));
  ASSERT_TRUE(before.is_discarded());

  auto written = call.run(overwrite_grafted_node(*repo->access, *staged, folder, incoming));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Grafted node changed while it was overwritten");
  const state::Node after = block->read_node(state::slot_of(folder));
  EXPECT_EQ(after.flags, before.flags) << "not marked as a staged merge";
  EXPECT_EQ(after.address, before.address);
  // Marking a node also marks its ancestors, so a mark set anywhere on the way up would show at
  // the root.
  EXPECT_EQ(call.run(state::read_state_node(*staged, *repo->access, state::ROOT_NODE)).value().flags &
                state::node_flags::Staged,
            0)
      << "the root not marked either";
}

// A node the staged state already holds as a staged merge change: marking
// it again changes nothing, so the overwrite itself must get its block
// stored.
TEST_F(GraftPhaseReports, AnOverwriteOfANodeAlreadyMarkedIsStored) {
  // The contents are 1 and 6 bytes long, so the node's size alone tells whether the overwrite took
  // effect.
  const Hash32 target = commit(files({{"d/x.txt", "x"}, {"top", "t"}}));
  const Hash32 source = commit(files({{"d/x.txt", "longer"}, {"top", "t"}}));
  // Builds the starting point: d/x.txt gets the staged merge mark and the state is stored, so the
  // mark is already part of the revision that the test opens.
  const Hash32 marked = call.run([&]() -> asio::awaitable<Hash32> {
    auto s = (co_await state::open_state_header(*repo->access, target)).value();
    state::MarkRequest request;
    request.node = node_at(*s, "d/x.txt");
    request.staged = state::MarkPart{state::node_flags::StagedMerge, false};
    EXPECT_TRUE(co_await state::mark_node_and_ancestors(*s, *repo->access, request));
    co_return (co_await state::store_state(*s, *repo->access)).value();
  }());
  // Opened from the stored hash, so that the store further down cannot owe its written block to
  // the marking above.
  auto staged = call.run(state::open_state_header(*repo->access, marked)).value();
  auto source_state = call.run(state::open_state_header(*repo->access, source)).value();
  const state::NodeId node = node_at(*staged, "d/x.txt");
  const state::Node incoming =
      call.run(state::read_state_node(*source_state, *repo->access, node_at(*source_state, "d/x.txt"))).value();
  // Guards the test itself: with equal sizes the size check at the end would pass even if nothing
  // had been written.
  ASSERT_NE(call.run(state::read_state_node(*staged, *repo->access, node)).value().size, incoming.size);

  auto written = call.run(overwrite_grafted_node(*repo->access, *staged, node, incoming));
  ASSERT_TRUE(written) << written.error().display();
  // Stored and reopened before reading, because `staged` could show the new node from memory even
  // if its block had never been written out.
  const Hash32 stored = call.run(state::store_state(*staged, *repo->access)).value();
  auto reopened = call.run(state::open_state_header(*repo->access, stored)).value();
  // The node id taken from `staged` is used again here: storing the state leaves the node in its
  // slot.
  const state::Node after = call.run(state::read_state_node(*reopened, *repo->access, node)).value();
  EXPECT_EQ(after.size, incoming.size);
  EXPECT_EQ(after.address, incoming.address);
}

}  // namespace vossel::merge_start::graft_phase_test
