// A synchronisation whose local line diverged from the server's merges the
// server's latest into the working copy through the merge start, and
// commits the clean result on the same branch.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::merge_start {
namespace {

using sync::test::files;
using sync::test::kMain;

class SyncMergeTest : public sync::test::SyncFixture {
 protected:
  Hash32 remote{}, own{};

  // The working copy stands on its own revision; the server's latest of the
  // same branch diverged from it.
  void diverge_from_server(const char* remote_a = "one", const std::string& a = "a.txt") {
    const Hash32 first = commit(files({{a, "one"}, {"b.txt", "bee"}, {"c.txt", "sea"}}));
    remote = commit(files({{a, remote_a}, {"b.txt", "bee from the server"}, {"c.txt", "sea"}}), first);
    own = commit(files({{a, "own"}, {"b.txt", "bee"}, {"c.txt", "sea"}}), first);
    check_out(files({{a, "own"}, {"b.txt", "bee"}, {"c.txt", "sea"}}), own);
    set_local_latest(own);
    set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
    use_remote();
    publish(remote);
    server->set_branch(kMain, remote);
    branch::MetadataBlock block;
    ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, "main"));
    auto h = handle();
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address.has_value());
    set_record(branch::kBranchMetadataRecord, kMain, *address);
    services.merge = sync::SyncServices{}.merge;  // the engine's own, not the fixture's recorder
  }

  // c.txt marked as edited in a staged state over the own revision.
  void track_local_edit() {
    auto staged = call.run(state::open_state_header(*repo->access, own)).value();
    auto edited = call.run(state::find_node_by_path(*staged, *repo->access, "c.txt", state::LinkOpener{})).value();
    state::MarkRequest dirty;
    dirty.node = edited.node;
    dirty.dirty = state::MarkPart{state::node_flags::DirtyModify, false};
    ASSERT_TRUE(call.run(state::mark_node_and_ancestors(*staged, *repo->access, dirty)));
    staged->update_header([&](state::StateHeader& h) { h.base_state = own; });
    staged->mark_dirty();
    const Hash32 staged_id = call.run(state::store_state(*staged, *repo->access)).value();
    ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, staged_id)));
    std::ofstream(work / "c.txt", std::ios::binary | std::ios::trunc) << "sea, edited here";
  }

  bool staged_marks_dirty(const char* path) {
    const Hash32 staged_id = call.run(repository::load_staged_anchor(*repo)).value().value_or(Hash32{});
    if (state::is_zero_hash(staged_id)) return false;
    auto staged = call.run(state::open_state_header(*repo->access, staged_id)).value();
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{}));
    if (!found) return false;
    return (call.run(state::read_state_node(*staged, *repo->access, found->node)).value().flags &
            state::node_flags::Dirty) != 0;
  }

  std::string read(const char* path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SyncMergeTest, DivergedLineIsMergedAndCommitted) {
  diverge_from_server();

  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(merges.empty());
  EXPECT_EQ(read("a.txt"), "own");
  EXPECT_EQ(read("b.txt"), "bee from the server");
  const Hash32 merged = anchor().revision;
  ASSERT_NE(merged, own);
  auto header = call.run(state::open_state_header(*repo->access, merged)).value()->header();
  // One branch merged with its own server line: the server's revision is
  // the first parent.
  EXPECT_EQ(header.base_state, remote);
  EXPECT_EQ(header.second_state, own);
  const auto moved = events_of<sync::WorkingCopyMovedEvent>(sync::kWorkingCopyMovedEvent);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]->state, merged) << "the event names the merge's commit";
  EXPECT_EQ(moved[0]->number, header.revision_number);
}

// A local edit the staged state tracks survives the merge of the diverged
// line: the carry stored before the merge is handed back by its commit,
// whose parents name the server's revision first.
TEST_F(SyncMergeTest, ALocalEditTrackedBeforeTheMergeIsStillTrackedAfterItsCommit) {
  diverge_from_server();
  track_local_edit();

  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(read("b.txt"), "bee from the server");
  EXPECT_EQ(read("c.txt"), "sea, edited here");
  EXPECT_NE(anchor().revision, own);
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo))) << "the commit takes the carry";
  EXPECT_TRUE(staged_marks_dirty("c.txt")) << "the carried path is marked on a new staged state";
}

// The merge of the own server line names the server's revision as its first
// parent, and so does its carry: aborting it still hands the carry back.
TEST_F(SyncMergeTest, AnAbortedMergeOfTheOwnLineStillTracksTheLocalEdit) {
  diverge_from_server("one from the server");
  track_local_edit();
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  auto staged_id = call.run(repository::load_staged_anchor(*repo)).value().value_or(Hash32{});
  ASSERT_FALSE(state::is_zero_hash(staged_id));
  ASSERT_TRUE(merge::is_merge_in_progress(*call.run(state::open_state_header(*repo->access, staged_id)).value()))
      << "a.txt conflicts";

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(read("c.txt"), "sea, edited here");
  EXPECT_TRUE(staged_marks_dirty("c.txt"));
  EXPECT_FALSE(call.run(merge::load_merge_carry(*repo)));
}

// A conflicting file whose name leaves no room for its side files: the sync
// still merges, with that conflict left to the person, and its abort puts the
// working copy back as it was.
TEST_F(SyncMergeTest, AConflictOnANameTooLongForItsSideFilesStillMergesAndAborts) {
  const std::string a = std::string(250, 'a') + ".txt";
  diverge_from_server("one from the server", a);
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(read(a.c_str()), "own");
  EXPECT_EQ(read("b.txt"), "bee from the server");
  auto staged_id = call.run(repository::load_staged_anchor(*repo)).value().value_or(Hash32{});
  ASSERT_FALSE(state::is_zero_hash(staged_id));
  EXPECT_TRUE(merge::is_merge_in_progress(*call.run(state::open_state_header(*repo->access, staged_id)).value()));

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(read(a.c_str()), "own");
  EXPECT_EQ(read("b.txt"), "bee");
  EXPECT_EQ(anchor().revision, own);
}

}  // namespace
}  // namespace vossel::merge_start
