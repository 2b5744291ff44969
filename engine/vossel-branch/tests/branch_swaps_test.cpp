/*
 * Checks the writes that replace a branch record only from an expected value, and the metadata
 * blobs whose addresses those records hold. Each test has its own BranchRepo, awaits a write, and
 * reads the record back to see what a success or a refusal left behind. Zero has two roles: as the
 * expected value it stands for "nothing there yet", and as the fixture's read result it stands for
 * a record that could not be read. A blob is stored first, and its address is then swapped into
 * the metadata record.
 */
#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using test::BranchRepo;
using test::run_await;

constexpr BranchId kSwapOne{0x01};
constexpr BranchId kSwapTwo{0x02};

TEST(BranchSwaps, ClaimBranchName) {
  BranchRepo repo;
  // The zero id says that the name is expected to be unclaimed.
  EXPECT_TRUE(run_await(claim_branch_name(repo.handle, "feature", BranchId{}, kSwapOne)));
  EXPECT_EQ(repo.claim("feature"), kSwapOne);
  // A claim that already holds is no error.
  EXPECT_TRUE(run_await(claim_branch_name(repo.handle, "feature", BranchId{}, kSwapOne)));
  // The name is expected to be free but belongs to kSwapOne, and the wanted id is a different one,
  // so this is a real conflict and the old claim has to stay.
  auto taken = run_await(claim_branch_name(repo.handle, "feature", BranchId{}, kSwapTwo));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "Branch feature already exists, use switch instead");
  EXPECT_EQ(repo.claim("feature"), kSwapOne);
  // Moving a claim from the id it holds.
  EXPECT_TRUE(run_await(claim_branch_name(repo.handle, "feature", kSwapOne, kSwapTwo)));
  EXPECT_EQ(repo.claim("feature"), kSwapTwo);

  // Zero stands for "no claim", so a claim to the zero id could not be told from a free name. It
  // is refused as a bad argument and leaves nothing behind.
  auto zero = run_await(claim_branch_name(repo.handle, "other", BranchId{}, BranchId{}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "invalid arguments: the branch id claiming the name other is zero");
  EXPECT_FALSE(repo.claim("other").has_value());
}

TEST(BranchSwaps, MetadataSwapOnlyFromTheExpectedValue) {
  BranchRepo repo;
  EXPECT_TRUE(run_await(swap_branch_metadata(repo.handle, kSwapOne, Hash32{}, Hash32{0x10})));
  // Repeating a metadata swap is an error, unlike repeating a name claim: the record now holds
  // 0x10, and the zero it is expected to hold is out of date.
  auto stale = run_await(swap_branch_metadata(repo.handle, kSwapOne, Hash32{}, Hash32{0x10}));
  ASSERT_FALSE(stale);  // equal to the new value but not to the expected one
  EXPECT_EQ(stale.error().display(),
            "Branch 01000000000000000000000000000000 already exists, use switch instead");
  // With the current value 0x10 as the expected one, the same record moves on to 0x11.
  EXPECT_TRUE(run_await(swap_branch_metadata(repo.handle, kSwapOne, Hash32{0x10}, Hash32{0x11})));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kSwapOne), Hash32{0x11});
}

TEST(BranchSwaps, WritesNeedWriteAccess) {
  BranchRepo repo;
  // Write access is a flag of the handle. The store below is the usual one and would take the
  // write, so the refusal has to come from the branch functions themselves.
  repo.handle.writable = false;
  auto stored = run_await(store_branch_record(repo.handle, kBranchLastSyncRecord, kSwapOne, Hash32{1}));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<error_set::WriteRequired>());
  auto latest = run_await(store_branch_latest(repo.handle, kSwapOne, Hash32{}, Hash32{1}));
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().is<error_set::WriteRequired>());
  auto claim = run_await(claim_branch_name(repo.handle, "x", BranchId{}, kSwapOne));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is<error_set::WriteRequired>());
}

TEST(BranchSwaps, HeadAndLastSyncWithZeroStatus) {
  BranchRepo repo;
  ASSERT_TRUE(run_await(set_branch_head_and_last_sync(repo.handle, kSwapOne, Hash32{}, Hash32{0x21})));
  EXPECT_EQ(repo.record(kBranchHeadRecord, kSwapOne), Hash32{0x21});
  EXPECT_EQ(repo.record(kBranchLastSyncRecord, kSwapOne), Hash32{0x21});
  // record() gives zero for a missing record too, so this holds whether the status was written as
  // zero or not written at all. The history check below asks for more: a non-zero value must be
  // there.
  EXPECT_EQ(repo.record(kBranchHeadStatusRecord, kSwapOne), Hash32{});
  EXPECT_NE(repo.record(kBranchHeadHistoryRecord, kSwapOne), Hash32{});
  // The head is 0x21 by now, so expecting zero fails as BranchAdvanced. Last sync must still be
  // 0x21 afterwards: it may not move to 0x22 when the head did not.
  auto advanced = run_await(set_branch_head_and_last_sync(repo.handle, kSwapOne, Hash32{}, Hash32{0x22}));
  ASSERT_FALSE(advanced);
  EXPECT_TRUE(advanced.error().is<error_set::BranchAdvanced>());
  EXPECT_EQ(repo.record(kBranchLastSyncRecord, kSwapOne), Hash32{0x21});
}

TEST(BranchSwaps, MetadataBlobRoundTripAndDamage) {
  BranchRepo repo;
  const Hash32 address = repo.blob("main", {{"category", "team"}});
  const MetadataBlock block = repo.read_blob(address);
  EXPECT_EQ(read_branch_name(block).value(), "main");
  EXPECT_EQ(read_branch_category(block).value(), "team");

  const std::vector<std::uint8_t> damaged{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The writer takes these nine raw bytes without parsing them, so the damage shows up when the
  // blob is read.
  auto stored = run_await(write_branch_metadata_blob(repo.handle, damaged));
  ASSERT_TRUE(stored);
  auto read = run_await(load_branch_metadata_blob(repo.handle, *stored));
  ASSERT_FALSE(read);
  EXPECT_TRUE(test::has_context(read.error(), "Failed to deserialize branch metadata"));
}

TEST(BranchSwaps, MetadataBlobOverTheWholeLimitIsNotStored) {
  BranchRepo repo;
  // Each entry fits the limit on its own; together they do not.
  MetadataBlock block;
  // Each value has 600,000 bytes, below the limit of 1,048,576, but the two together come to at
  // least 1,200,000. That gets past the check on single entries and leaves the check on the whole
  // block to refuse it.
  ASSERT_TRUE(set_metadata_entry(block, kMetaStack, std::vector<std::uint8_t>(600'000, 1), kMetadataRaw));
  ASSERT_TRUE(set_metadata_entry(block, "notes", std::vector<std::uint8_t>(600'000, 2), kMetadataRaw));
  auto stored = run_await(write_branch_metadata_blob(repo.handle, block));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<error_set::Oversized>());
  // The size reported is that of the whole block, not just the sum of the two values.
  EXPECT_EQ(stored.error().display(), "Oversized: metadata size " + std::to_string(block.size()) +
                                          " exceeds 1048576 byte limit; store large values as separate blobs and "
                                          "reference them via hash");
  // The expected value is right, as no record exists, so size is the one reason to fail. The
  // record must stay unset, since a swap would have pointed it at a blob that was not stored.
  auto swapped = run_await(store_branch_metadata_block(repo.handle, kSwapOne, block, Hash32{}));
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(test::has_context(swapped.error(), "Failed to serialize branch metadata"));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kSwapOne), Hash32{});

  // One stored by other means is refused by the reader.
  auto raw = run_await(state::store_state_record(*repo.handle.access, block));
  // The content store accepts this block, which shows that the limit belongs to the metadata
  // functions and that the reader needs a check of its own.
  ASSERT_TRUE(raw);
  auto read = run_await(load_branch_metadata_blob(repo.handle, *raw));
  ASSERT_FALSE(read);
  EXPECT_TRUE(test::has_context(read.error(), "reading metadata"));
}

TEST(BranchSwaps, StoreBlockExpectsTheRecordItReplaces) {
  BranchRepo repo;
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, kMetaName, "main"));
  auto first = run_await(store_branch_metadata_block(repo.handle, kSwapOne, block, Hash32{}));
  ASSERT_TRUE(first);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kSwapOne), *first);
  ASSERT_TRUE(set_metadata_text(block, kMetaName, "dev"));
  // The record holds the first address while zero is expected, so the new block must not replace
  // it, and the record keeps pointing at "main".
  auto conflict = run_await(store_branch_metadata_block(repo.handle, kSwapOne, block, Hash32{}));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is<error_set::BranchAlreadyExists>());
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kSwapOne), *first);

  // The record holds *first throughout. With true, address 5 comes back although the record
  // differs. With false, *first comes back because the record holds it, while 5 gives zero.
  EXPECT_EQ(run_await(expected_metadata_address(repo.handle, kSwapOne, Hash32{5}, true)), Hash32{5});
  EXPECT_EQ(run_await(expected_metadata_address(repo.handle, kSwapOne, *first, false)), *first);
  EXPECT_EQ(run_await(expected_metadata_address(repo.handle, kSwapOne, Hash32{5}, false)), Hash32{});
}

}  // namespace
}  // namespace vossel::branch
