/*
 * Checks three record readers against data planted by hand: which source of a branch's last sync
 * point wins, which head status records count as set, and what a summary takes from a blob with
 * missing or odd entries. Each test plants its data through a Side, runs the reader's coroutine on
 * that side's handle and inspects the returned result; no push runs here.
 */
#include <gtest/gtest.h>

#include "push_test_support.hpp"
#include "vossel/branch_push/push_records.hpp"

namespace vossel::branch_push::test {
namespace {

struct Records : ::testing::Test {
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  std::shared_ptr<ServerStore> store = std::make_shared<ServerStore>();
  // Must stay below server and store: members are initialised in declaration order, and this one
  // copies both pointers.
  Side side{server, store};
};

TEST_F(Records, LastSyncIsTheRecordElseTheFirstBranchPointElseNotFound) {
  side.make_branch(kMain, "main", Hash32{0x01});
  side.make_branch(kTopic, "topic", Hash32{0x02}, 1, branch::BranchPoint{Hash32{0x0B}, kMain});
  auto from_chain = side.run(load_branch_last_sync(side.handle(), kTopic));
  ASSERT_TRUE(from_chain) << from_chain.error().display();
  EXPECT_EQ(*from_chain, Hash32{0x0B});
  // The chain still names 0x0B, so reading 0x0C afterwards shows that the record is preferred over
  // the first branch point.
  side.repo.set_record(branch::kBranchLastSyncRecord, kTopic, Hash32{0x0C});
  EXPECT_EQ(side.run(load_branch_last_sync(side.handle(), kTopic)).value_or(Hash32{}), Hash32{0x0C});
  auto none = side.run(load_branch_last_sync(side.handle(), kMain));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<error_set::BranchNotFound>());
  EXPECT_NE(none.error().display().find(branch::branch_hex(kMain)), std::string::npos) << none.error().display();
}

TEST_F(Records, HeadStatusIsSetOnlyByANonZeroRecord) {
  struct Case {
    BranchId branch;
    std::optional<Hash32> record;
    bool set;
  } cases[] = {
      {BranchId{}, Hash32{0x01}, false},  // the zero branch is never read
      {kMain, std::nullopt, false},
      {kMain, Hash32{}, false},
      {kMain, Hash32{0x05}, true},
  };
  for (const auto& c : cases) {
    // A new Side per case keeps a record planted for kMain in one case from showing up in the
    // next.
    Side fresh{server, store};
    if (c.record) fresh.repo.set_record(branch::kBranchHeadStatusRecord, c.branch, *c.record);
    auto status = fresh.run(load_branch_head_status(fresh.handle(), c.branch));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, c.set);
  }
}

TEST_F(Records, SummaryTakesWhatTheBlobHolds) {
  side.repo.set_head(kMain, Hash32{0x07});
  branch::MetadataBlock blob;
  ASSERT_TRUE(branch::set_metadata_text(blob, "name", "main"));
  const std::array<std::uint8_t, 4> short_created{1, 2, 3, 4};
  ASSERT_TRUE(branch::set_metadata_entry(blob, "created", short_created, branch::kMetadataU64));
  ASSERT_TRUE(branch::set_metadata_entry(blob, "parent", kTopic, branch::kMetadataId16));
  // The head comes from the record set above; the other fields come from the blob, which is handed
  // over directly and is not stored first.
  auto summary = side.run(read_branch_summary(side.handle(), kMain, blob));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->head, Hash32{0x07});
  EXPECT_EQ(summary->name, "main");
  EXPECT_EQ(summary->category, "");
  EXPECT_EQ(summary->created, 0u) << "a created value that is not 8 bytes counts as absent";
  ASSERT_EQ(summary->parents.size(), 1u) << "a parent without a stack is a one-entry chain";
  EXPECT_EQ(summary->parents[0].branch, kTopic);
  EXPECT_EQ(summary->parents[0].revision, Hash32{});
}

}  // namespace
}  // namespace vossel::branch_push::test
