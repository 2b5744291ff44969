#include "vossel/merge_base/common_ancestor.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::merge_base {
namespace {

using find::test::kFeature;
using find::test::kMain;
using find::test::make_line;
using find::test::make_revision;
using find::test::Revision;

struct AncestorRepo : find::test::Repo {
  AncestorRepo() : Repo(/*with_remote=*/false) {}
  void set_stack(const branch::BranchId& id, std::vector<BranchPoint> stack) {
    branch::MetadataBlock block;
    ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, "b"));
    if (!stack.empty()) {
      ASSERT_TRUE(branch::set_metadata_entry(block, branch::kMetaStack, branch::encode_branch_stack(stack),
                                             branch::kMetadataRaw));
    }
    auto address = find::test::run(branch::write_branch_metadata_blob(handle, block));
    ASSERT_TRUE(address.has_value());
    set_record(branch::kBranchMetadataRecord, id, *address);
  }
  BranchResult<Hash32> base(const branch::BranchId& sb, const Hash32& s, const branch::BranchId& tb, const Hash32& t) {
    return find::test::run(resolve_diff_base(handle, sb, s, tb, t));
  }
};

TEST(CommonAncestor, SameBranchLinesMeet) {
  AncestorRepo repo;
  const auto trunk = make_line(1, 10);
  repo.store_locally(trunk);
  repo.set_stack(kMain, {});
  {
    // Each side's merge walk starts from its own revision.
    vossel::testing::LogCapture logs(base::kLogInfo);
    EXPECT_EQ(repo.base(kMain, trunk[9].id, kMain, trunk[5].id).value(), trunk[5].id);
    const auto hex = [](const Hash32& id) { return error_set::to_lower_hex(id.data(), id.size()); };
    EXPECT_EQ(logs.count("Walking backwards on source branch " + branch::branch_hex(kMain) + " from " + hex(trunk[9].id)),
              1u);
    EXPECT_EQ(logs.count("Walking backwards on target branch " + branch::branch_hex(kMain) + " from " + hex(trunk[5].id)),
              1u);
  }
  EXPECT_EQ(repo.base(kMain, trunk[3].id, kMain, trunk[3].id).value(), trunk[3].id);
}

TEST(CommonAncestor, BranchPointAndMerges) {
  AncestorRepo repo;
  const auto trunk = make_line(1, 10);
  repo.store_locally(trunk);
  auto feature = make_line(6, 8, trunk[4].id, /*salt=*/1);  // started on main at 5
  repo.store_locally(feature);
  repo.set_stack(kMain, {});
  repo.set_stack(kFeature, {BranchPoint{trunk[4].id, kMain}});
  EXPECT_EQ(repo.base(kFeature, feature.back().id, kMain, trunk[9].id).value(), trunk[4].id);
  EXPECT_EQ(repo.base(kMain, trunk[9].id, kFeature, feature.back().id).value(), trunk[4].id);

  // Feature merges main at 8: the merge's second parent makes main@8 shared.
  const Revision merge = make_revision(9, feature.back().id, 1, trunk[7].id);
  repo.store_locally(merge);
  EXPECT_EQ(repo.base(kFeature, merge.id, kMain, trunk[9].id).value(), trunk[7].id);
}

TEST(CommonAncestor, Refusals) {
  AncestorRepo repo;
  const auto trunk = make_line(1, 3);
  const auto other = make_line(1, 3, {}, /*salt=*/2);
  repo.store_locally(trunk);
  repo.store_locally(other);
  repo.set_stack(kMain, {});
  repo.set_stack(kFeature, {});
  auto roots = repo.base(kFeature, other.back().id, kMain, trunk.back().id);
  ASSERT_FALSE(roots);
  EXPECT_TRUE(roots.error().is<error_set::InvalidArguments>());
  EXPECT_NE(roots.error().display().find("have no common branch in their branch stacks"), std::string::npos);

  auto divergent = repo.base(kMain, other.back().id, kMain, trunk.back().id);
  ASSERT_FALSE(divergent);
  EXPECT_TRUE(divergent.error().is<error_set::Divergent>());
}

TEST(CommonAncestor, OutOfOrderLine) {
  AncestorRepo repo;
  const Revision low = make_revision(5, {});
  const Revision high = make_revision(7, low.id);
  const Revision top = make_revision(6, high.id);  // numbers go up from 6 to 7
  repo.store_locally({low, high, top});
  repo.store_locally(make_line(1, 2, {}, 3));
  auto met = find::test::run(find_where_lines_meet(repo.handle, top.id, make_line(1, 2, {}, 3).back().id));
  ASSERT_FALSE(met);
  EXPECT_NE(met.error().display().find("the history line is out of order at revision"), std::string::npos);
}

TEST(CommonAncestor, FollowLineBack) {
  AncestorRepo repo;
  const auto trunk = make_line(1, 20);
  repo.store_locally(trunk);
  EXPECT_EQ(find::test::run(follow_line_back(repo.handle, trunk[19].id, 20, trunk[2].id, 3)).value(),
            LineFollowOutcome::OnLine);
  const Revision off = make_revision(3, {}, 9);
  EXPECT_EQ(find::test::run(follow_line_back(repo.handle, trunk[19].id, 20, off.id, 3)).value(),
            LineFollowOutcome::NotOnLine);
}

constexpr branch::BranchId kAncestorSecond{0x5E, 0xC0};

// The first answer from the branch points, case by case: both at one point
// (no line read), equal numbers with different revisions (the lines are
// searched for where they meet), and a point too far back to follow (the
// budget is spent, the older point is taken).
TEST(CommonAncestor, BranchPointCases) {
  {
    AncestorRepo repo;
    const auto trunk = make_line(1, 10);
    repo.store_locally(trunk);
    const auto one = make_line(6, 7, trunk[4].id, 1);
    const auto two = make_line(6, 8, trunk[4].id, 2);
    repo.store_locally(one);
    repo.store_locally(two);
    repo.set_stack(kMain, {});
    repo.set_stack(kFeature, {BranchPoint{trunk[4].id, kMain}});
    repo.set_stack(kAncestorSecond, {BranchPoint{trunk[4].id, kMain}});
    vossel::testing::LogCapture logs(base::kLogInfo);
    EXPECT_EQ(repo.base(kFeature, one.back().id, kAncestorSecond, two.back().id).value(), trunk[4].id);
    EXPECT_EQ(logs.count("both sides at branch point"), 1u);
    EXPECT_EQ(logs.count("Follow "), 0u) << "no history line is read";
  }
  {
    // Main itself forked at 3: one line runs 4..5 with salt, the other is
    // the trunk. Both branch points are numbered 4.
    AncestorRepo repo;
    const auto trunk = make_line(1, 6);
    const auto fork = make_line(4, 5, trunk[2].id, 3);
    repo.store_locally(trunk);
    repo.store_locally(fork);
    const auto one = make_line(5, 6, fork[0].id, 1);
    const auto two = make_line(5, 6, trunk[3].id, 2);
    repo.store_locally(one);
    repo.store_locally(two);
    repo.set_stack(kMain, {});
    repo.set_stack(kFeature, {BranchPoint{fork[0].id, kMain}});
    repo.set_stack(kAncestorSecond, {BranchPoint{trunk[3].id, kMain}});
    vossel::testing::LogCapture logs(base::kLogInfo);
    EXPECT_EQ(repo.base(kFeature, one.back().id, kAncestorSecond, two.back().id).value(), trunk[2].id);
    EXPECT_EQ(logs.count("Branch point lines meet at"), 1u);
    EXPECT_EQ(logs.count(" back to "), 0u) << "equal numbers skip the follow step";
  }
  {
    AncestorRepo repo;
    const auto trunk = make_line(1, 601);
    repo.store_locally(trunk);
    const auto early = make_line(3, 4, trunk[1].id, 1);
    const auto late = make_line(602, 603, trunk[600].id, 2);
    repo.store_locally(early);
    repo.store_locally(late);
    repo.set_stack(kMain, {});
    repo.set_stack(kFeature, {BranchPoint{trunk[1].id, kMain}});
    repo.set_stack(kAncestorSecond, {BranchPoint{trunk[600].id, kMain}});
    vossel::testing::LogCapture logs(base::kLogInfo);
    EXPECT_EQ(repo.base(kFeature, early.back().id, kAncestorSecond, late.back().id).value(), trunk[1].id);
    EXPECT_EQ(logs.count("Skipping the search for where the lines meet, the budget is spent"), 1u);
    EXPECT_EQ(logs.count("Reached maximum history depth of 500"), 1u);
  }
}

// A merge walk that cannot read a state: the common revision the walks did
// find is used, with the warning that a newer one may exist; when they found
// none, the search fails with the read failure.
TEST(CommonAncestor, UnreadableHistoryInTheMergeWalk) {
  AncestorRepo repo;
  const auto trunk = make_line(1, 10);
  repo.store_locally(trunk);
  const auto feature = make_line(6, 7, trunk[4].id, 1);
  repo.store_locally(feature);
  const Revision missing = make_revision(8, {}, 9);  // never stored
  repo.set_stack(kMain, {});
  repo.set_stack(kFeature, {BranchPoint{trunk[4].id, kMain}});

  // Feature merged main at 7, then a revision whose second parent is gone.
  const Revision merged = make_revision(8, feature.back().id, 1, trunk[6].id);
  const Revision broken = make_revision(9, merged.id, 1, missing.id);
  repo.store_locally({merged, broken});
  {
    vossel::testing::LogCapture logs(base::kLogInfo);
    EXPECT_EQ(repo.base(kFeature, broken.id, kMain, trunk[9].id).value(), trunk[6].id);
    EXPECT_EQ(logs.count("so a newer common ancestor may exist"), 1u);
    EXPECT_EQ(logs.count("aborting walk"), 1u);
  }

  // A line whose parent is gone: the walks share nothing at all.
  const Revision alone = make_revision(8, missing.id, 2);
  repo.store_locally({alone});
  auto failed = repo.base(kFeature, alone.id, kMain, trunk[9].id);
  ASSERT_FALSE(failed);
  bool framed = false;
  for (const auto& frame : failed.error().trace().locations)
    framed = framed || (frame.context && *frame.context ==
                                            "Failed to read revision history while searching for a common ancestor");
  EXPECT_TRUE(framed) << failed.error().debug();
}

}  // namespace
}  // namespace vossel::merge_base
