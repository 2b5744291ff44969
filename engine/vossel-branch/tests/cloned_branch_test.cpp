/*
 * Checks the local records written for a freshly cloned branch against the states a repository can
 * be in: empty, branch already known, name held by another branch, or not writable. Each test
 * prepares a BranchRepo without a remote, so the answers come from local records, makes the call
 * with a value from cloned(), and reads metadata, name claim, head and last sync back one by one,
 * since some may be written while others are left alone.
 */
#include "vossel/branch/cloned_branch.hpp"

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using test::BranchRepo;
using test::run_await;

constexpr BranchId kCloned{0x4C};

// Name and id are fixed, so the tests differ only in the two hashes; metadata comes first, head
// second.
ClonedBranch cloned(const Hash32& metadata, const Hash32& head) { return ClonedBranch{"main", kCloned, metadata, head}; }

TEST(ClonedBranchRecords, FreshRepository) {
  BranchRepo repo(false);
  ASSERT_TRUE(run_await(create_cloned_branch_records(repo.handle, cloned(Hash32{0x11}, Hash32{0x12}))));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kCloned), Hash32{0x11});
  EXPECT_EQ(repo.claim("main"), kCloned);
  EXPECT_EQ(repo.record(kBranchHeadRecord, kCloned), Hash32{0x12});
  EXPECT_EQ(repo.record(kBranchLastSyncRecord, kCloned), Hash32{0x12});
  EXPECT_EQ(repo.record(kBranchHeadStatusRecord, kCloned), Hash32{});
}

TEST(ClonedBranchRecords, ZeroHeadWritesNoHead) {
  BranchRepo repo(false);
  // A zero head means there is no revision to point at: the metadata and the claim are still
  // written, while head and last sync stay unset.
  ASSERT_TRUE(run_await(create_cloned_branch_records(repo.handle, cloned(Hash32{0x11}, Hash32{}))));
  EXPECT_EQ(repo.claim("main"), kCloned);
  EXPECT_EQ(repo.record(kBranchHeadRecord, kCloned), Hash32{});
  EXPECT_EQ(repo.record(kBranchLastSyncRecord, kCloned), Hash32{});
}

TEST(ClonedBranchRecords, ExistingMetadataOnlyMovesTheHead) {
  BranchRepo repo(false);
  // Metadata already in place wins: 0x21 stays, the 0x11 passed in is dropped, and "main" is not
  // claimed. The head still moves to 0x12.
  repo.put(kBranchMetadataRecord, kCloned, Hash32{0x21});
  ASSERT_TRUE(run_await(create_cloned_branch_records(repo.handle, cloned(Hash32{0x11}, Hash32{0x12}))));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kCloned), Hash32{0x21});
  EXPECT_FALSE(repo.claim("main").has_value());
  EXPECT_EQ(repo.record(kBranchHeadRecord, kCloned), Hash32{0x12});
}

TEST(ClonedBranchRecords, NameHeldByAnotherBranch) {
  BranchRepo repo(false);
  repo.make_branch(BranchId{0x4D}, "main");
  vossel::testing::LogCapture log;
  // A name that is taken does not fail the clone. The branch keeps its records without the name,
  // and the log line, captured from before the call, is the sign of it.
  ASSERT_TRUE(run_await(create_cloned_branch_records(repo.handle, cloned(Hash32{0x11}, Hash32{0x12}))));
  EXPECT_EQ(repo.claim("main"), BranchId{0x4D});
  EXPECT_EQ(log.count("The name main names another branch or changed during the clone, so it doesn't name the cloned "
                      "branch 4c000000000000000000000000000000"),
            1u);
  // A stale mapping (its branch has no metadata) is taken over.
  BranchRepo stale(false);
  // The claim points to a branch with no metadata, so it protects nothing and the cloned branch
  // may replace it.
  stale.put_claim("main", BranchId{0x4E});
  ASSERT_TRUE(run_await(create_cloned_branch_records(stale.handle, cloned(Hash32{0x11}, Hash32{}))));
  EXPECT_EQ(stale.claim("main"), kCloned);
}

TEST(ClonedBranchRecords, HeadConflictFails) {
  BranchRepo repo(false);
  // Every write is refused on this handle, so the call has to fail as a whole, in contrast to the
  // name conflict above, which it survives.
  repo.handle.writable = false;
  auto failed = run_await(create_cloned_branch_records(repo.handle, cloned(Hash32{0x11}, Hash32{0x12})));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::WriteRequired>());
  // The last frame of the trace must be the one the clone step added, so it is read without a
  // search.
  EXPECT_EQ(*failed.error().trace().locations.back().context, "Failed to create local branch");
}

}  // namespace
}  // namespace vossel::branch
