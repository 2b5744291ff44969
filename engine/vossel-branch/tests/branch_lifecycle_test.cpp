/*
 * Checks what settle_branch_metadata_before_update does with leftovers in a branch's metadata: a
 * released name whose claim may still stand, or a restore that didn't finish. The tests store a
 * metadata blob, set the metadata record and the name claims to a chosen state, run the settle and
 * compare the outcome. The address it returns is the one the record is next expected to hold:
 * unchanged if nothing was rewritten, new after a settled restore, zero if the record is gone.
 */
#include "vossel/branch/branch_lifecycle.hpp"

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using test::BranchRepo;
using test::run_await;

// The log texts below spell this id out as 5e77 followed by 28 zeros.
constexpr BranchId kLifecycleBranch{0x5E, 0x77};
constexpr BranchId kLifecycleOther{0x07};

TEST(SettleBeforeUpdate, PlainBlobIsLeftAlone) {
  BranchRepo repo;
  const Hash32 address = repo.blob("feature");
  repo.put(kBranchMetadataRecord, kLifecycleBranch, address);
  auto settled = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, address));
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, address);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kLifecycleBranch), address);
  // A blob that cannot be read does not block the update either.
  auto unreadable = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, Hash32{0x99}));
  // No blob was stored under this address in the test. It is handed back as given, so the caller
  // keeps its expectation of the record.
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(*unreadable, Hash32{0x99});
}

TEST(SettleBeforeUpdate, ReleasedNameIsClearedOnlyWhileItNamesTheBranch) {
  BranchRepo repo;
  const Hash32 address = repo.blob("renamed", {{"released", "feature"}});
  repo.put(kBranchMetadataRecord, kLifecycleBranch, address);

  // The claim still names this branch, so the release was left half done and the settle completes
  // it. Only the claim changes; the metadata blob is not rewritten, hence the same address.
  repo.put_claim("feature", kLifecycleBranch);
  auto cleared = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, address));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, address);
  // Accepts either form of a cleared claim: no value at all, or an all-zero id.
  EXPECT_FALSE(repo.claim("feature").has_value() && *repo.claim("feature") != BranchId{});

  // Another branch now holds the name. Clearing the claim would take the name away from its new
  // holder, so the settle leaves it, logs why and still succeeds.
  repo.put_claim("feature", kLifecycleOther);
  vossel::testing::LogCapture log;
  auto kept = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, address));
  ASSERT_TRUE(kept);
  EXPECT_EQ(repo.claim("feature"), kLifecycleOther);
  EXPECT_EQ(log.count("Name feature maps to 07000000000000000000000000000000, not 5e770000000000000000000000000000, "
                      "so it stays unchanged"),
            1u);
}

TEST(SettleBeforeUpdate, ReleasedNameWithoutAClaimIsQuietlyLeft) {
  BranchRepo repo;
  const Hash32 address = repo.blob("renamed", {{"released", "feature"}});
  repo.put(kBranchMetadataRecord, kLifecycleBranch, address);
  vossel::testing::LogCapture log;
  // Calls the release directly to see its own result: a success holding false, which means that
  // nothing was cleared and nothing failed either.
  auto released = run_await(release_name_claim_if_unchanged(repo.handle, kLifecycleBranch, "feature",
                                                             release_superseded_by_entry));
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_FALSE(*released);
  EXPECT_FALSE(repo.claim("feature").has_value());
  // Nobody holds the name, so no other branch is said to.
  EXPECT_EQ(log.count("Name feature maps to"), 0u);
}

TEST(SettleBeforeUpdate, CurrentMetadataWithAnotherReleaseSwapsNothing) {
  BranchRepo repo;
  const Hash32 old_blob = repo.blob("renamed", {{"released", "feature"}});
  // The branch's current metadata has moved on to another release.
  repo.put(kBranchMetadataRecord, kLifecycleBranch, repo.blob("renamed", {{"released", "other"}}));
  repo.put_claim("feature", kLifecycleBranch);
  // The settle is given the old blob, while the record already names one that releases a different
  // name. What the old blob says no longer counts, so the claim on feature stays even though it
  // names this very branch.
  auto settled = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, old_blob));
  ASSERT_TRUE(settled);
  EXPECT_EQ(repo.claim("feature"), kLifecycleBranch);
}

TEST(SettleBeforeUpdate, UnfinishedRestoreGoesBackToArchived) {
  BranchRepo repo;
  // An archived branch called old, caught in the middle of a restore as revived: the archived
  // entry, the restoring entry and the claim on the new name all exist at once.
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, kMetaName, "old"));
  ASSERT_TRUE(set_metadata_time(block, kMetaArchived));
  ASSERT_TRUE(set_metadata_text(block, kMetaRestoring, "revived"));
  const Hash32 address = repo.store_block(block);
  repo.put(kBranchMetadataRecord, kLifecycleBranch, address);
  repo.put_claim("revived", kLifecycleBranch);

  vossel::testing::LogCapture log;
  auto settled = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, address));
  ASSERT_TRUE(settled) << settled.error().display();
  // Settling writes a new blob: the restoring entry is gone, its name has become the released
  // entry, and the branch is still archived. The record must name that same blob, or an update
  // expecting the returned address would conflict.
  EXPECT_NE(*settled, address);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kLifecycleBranch), *settled);
  const MetadataBlock now = repo.read_blob(*settled);
  EXPECT_FALSE(read_restoring_entry(now).has_value());
  EXPECT_EQ(read_released_entry(now).value(), "revived");
  EXPECT_TRUE(is_branch_archived(now));
  // The comparison is strict, so the archive time has to move forward even when the settle runs
  // right after the block was built.
  EXPECT_GT(get_metadata_u64_value(now, kMetaArchived).value(), get_metadata_u64_value(block, kMetaArchived).value());
  EXPECT_FALSE(repo.claim("revived").has_value());  // an all-zero claim is no claim
  EXPECT_EQ(log.count("Settled a restore of branch 5e770000000000000000000000000000 under 'revived' that didn't finish"),
            1u);
}

TEST(SettleBeforeUpdate, RestoreMeetingADeletedRecordExpectsNone) {
  BranchRepo repo;
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, kMetaRestoring, "revived"));
  // store_block saves the blob alone. With no put after it, the metadata record has no value in
  // this repository.
  const Hash32 address = repo.store_block(block);
  // The record no longer holds the address the blob was read from: the
  // settle's swap conflicts, and the record is then found deleted.
  auto settled = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, address));
  ASSERT_TRUE(settled) << settled.error().display();
  // The zero hash tells the caller to expect no record, so a deletion is not reported as a
  // failure.
  EXPECT_EQ(*settled, Hash32{});
}

TEST(SettleBeforeUpdate, RetriesAreBounded) {
  // A record that changes on every reread keeps the settle conflicting: a
  // store whose "branch-metadata" always names another unfinished restore.
  BranchRepo repo;
  std::vector<Hash32> blobs;
  // Makes two blobs more than the settle has attempts. The number in the name makes the blocks
  // differ, while the same unfinished restore in each gives every reread something to settle.
  for (int i = 0; i < kLifecycleSwapAttempts + 2; ++i) {
    MetadataBlock block;
    EXPECT_TRUE(set_metadata_text(block, kMetaName, "n" + std::to_string(i)));
    EXPECT_TRUE(set_metadata_text(block, kMetaRestoring, "revived"));
    blobs.push_back(repo.store_block(block));
  }
  // The settle expects `blobs[0]`; the record holds blobs[1], whose settle
  // again expects the record to hold it... make every expectation miss by
  // pointing the record at a blob the loop never settles from.
  class Flipping final : public test::LosingMetadataSwaps {
   public:
    Flipping(std::shared_ptr<mutable_store::MutableStorage> inner, std::vector<Hash32> blobs)
        : LosingMetadataSwaps(std::move(inner)), blobs_(std::move(blobs)) {}
    mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16 p, mutable_store::Key32 k,
                                                             std::uint32_t kind) override {
      // Counts reads of any kind, and does so before the index is used: the first read gives 1, so
      // blobs_[0], the address the settle starts from, is never served. Past the end the index
      // stays on the last blob; with five blobs, the ninth read gives min(9, 4) = 4.
      ++reads_;
      if (kind == static_cast<std::uint32_t>(MutableKeyKind::BranchMetadata)) {
        mutable_store::Value32 v{};
        const Hash32& h = blobs_[std::min<std::size_t>(reads_, blobs_.size() - 1)];
        std::copy(h.begin(), h.end(), v.begin());
        co_return v;
      }
      co_return co_await inner().get(p, k, kind);
    }

   private:
    std::vector<Hash32> blobs_;
    std::size_t reads_ = 0;
  };
  // The argument is evaluated before the assignment, so the wrapper takes hold of the old store
  // before the handle lets go of it.
  repo.handle.mutable_store = std::make_shared<Flipping>(repo.handle.mutable_store, blobs);
  auto settled = run_await(settle_branch_metadata_before_update(repo.handle, kLifecycleBranch, blobs[0]));
  ASSERT_FALSE(settled);
  // Once the attempts are used up, the settle returns an error rather than an address. The kind
  // alone doesn't tell which step failed, so the context has to name it.
  EXPECT_TRUE(settled.error().is<error_set::BranchAlreadyExists>());
  EXPECT_TRUE(test::has_context(settled.error(), "settling an unfinished restore"));
}

}  // namespace
}  // namespace vossel::branch
