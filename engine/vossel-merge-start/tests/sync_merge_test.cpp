// A synchronisation whose local line diverged from the server's merges the
// server's latest into the working copy through the merge start, and
// commits the clean result on the same branch.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/merge_start/merge_start.hpp"

namespace vossel::merge_start {
namespace {

using sync::test::files;
using sync::test::kMain;

class SyncMergeTest : public sync::test::SyncFixture {};

TEST_F(SyncMergeTest, DivergedLineIsMergedAndCommitted) {
  const Hash32 first = commit(files({{"a.txt", "one"}, {"b.txt", "bee"}}));
  const Hash32 remote = commit(files({{"a.txt", "one"}, {"b.txt", "bee from the server"}}), first);
  const Hash32 own = commit(files({{"a.txt", "own"}, {"b.txt", "bee"}}), first);
  check_out(files({{"a.txt", "own"}, {"b.txt", "bee"}}), own);
  set_local_latest(own);
  set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  use_remote();
  publish(remote);
  server->set_branch(kMain, remote);
  {
    branch::MetadataBlock block;
    ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, "main"));
    auto h = handle();
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address.has_value());
    set_record(branch::kBranchMetadataRecord, kMain, *address);
  }
  services.merge = sync::SyncServices{}.merge;  // the engine's own, not the fixture's recorder

  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(merges.empty());
  auto read = [&](const char* path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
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

}  // namespace
}  // namespace vossel::merge_start
