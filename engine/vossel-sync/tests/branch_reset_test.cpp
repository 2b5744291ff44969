#include "vossel/sync/branch_reset.hpp"

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"

namespace vossel::sync::test {
namespace {

class BranchReset : public SyncFixture {
 protected:
  Hash32 r1{}, r2{}, r3{};
  Tree t1 = files({{"a.txt", "one"}});
  Tree t2 = files({{"a.txt", "two"}});
  Tree t3 = files({{"a.txt", "three"}, {"b.txt", "new"}});

  void SetUp() override {
    SyncFixture::SetUp();
    r1 = commit(t1);
    r2 = commit(t2, r1);
    r3 = commit(t3, r2);
    set_local_latest(r3);
    // "main" with its metadata and claim, as creation leaves it.
    auto h = handle();
    branch::MetadataBlock block;
    ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, "main"));
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address);
    set_record(branch::kBranchMetadataRecord, kMain, *address);
    ASSERT_TRUE(call.run(branch::claim_branch_name(h, "main", BranchId{}, kMain)));
  }
  std::expected<void, BranchResetError> reset(std::string revision, std::string branch = {}) {
    return call.run(reset_branch(*repo, services, VosselBranchResetArgs{std::move(revision), std::move(branch)}));
  }
};

TEST_F(BranchReset, ResetsTheCurrentBranchAndSyncsTheWorkingCopy) {
  check_out(t3, r3);
  auto done = reset(hex_of(r1));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(disk(), realize::test::expected_image(t1));
  EXPECT_EQ(anchor().revision, r1);
  EXPECT_EQ(read_record("branch-head", kMain), r1);
  EXPECT_EQ(read_record("branch-last-sync", kMain), r1);
  const auto events = events_of<BranchResetEvent>(kBranchResetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name, "main");
  EXPECT_EQ(events[0]->revision, r1);
}

TEST_F(BranchReset, ToTheLatestWritesNothing) {
  check_out(t3, r3);
  ASSERT_TRUE(reset(hex_of(r3), "main"));
  EXPECT_EQ(read_record("branch-last-sync", kMain), std::nullopt);
  EXPECT_EQ(events_of<BranchResetEvent>(kBranchResetEvent).size(), 1u);
}

TEST_F(BranchReset, AnotherBranchLeavesTheWorkingCopy) {
  check_out(t3, r3, kFeature);
  ASSERT_TRUE(reset(hex_of(r2), "main"));
  EXPECT_EQ(read_record("branch-head", kMain), r2);
  EXPECT_EQ(anchor().revision, r3);
  EXPECT_EQ(disk(), realize::test::expected_image(t3));
}

TEST_F(BranchReset, Refusals) {
  check_out(t3, r3);
  const Hash32 elsewhere = commit(files({{"x.txt", "x"}}), {}, kFeature);
  auto off_branch = reset(hex_of(elsewhere));
  ASSERT_FALSE(off_branch);
  EXPECT_EQ(off_branch.error().display(), "Given revision is not on the same branch");
  auto unknown = reset(hex_of(r1), "nosuchbranch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error_set::BranchNotFound>());
  EXPECT_EQ(read_record("branch-head", kMain), r3);
}

TEST_F(BranchReset, UnresolvableBranchIsNotFoundUnderItsReference) {
  check_out(t3, r3);
  struct Case {
    std::optional<error_set::KindId> remote_failure;  // none: no remote
    error_set::KindId expected;
  };
  const Case cases[] = {
      {std::nullopt, error_set::KindId::BranchNotFound},
      {error_set::KindId::Disconnected, error_set::KindId::BranchNotFound},
      {error_set::KindId::NotAuthenticated, error_set::KindId::NotAuthenticated},
  };
  for (const Case& c : cases) {
    if (c.remote_failure) {
      const auto kind = *c.remote_failure;
      services.connect = [kind]()
          -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        if (kind == error_set::KindId::Disconnected)
          co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
        co_return std::unexpected(error_set::TransportError::make(error_set::NotAuthenticated{}));
      };
    }
    auto refused = reset(hex_of(r1), "nosuchbranch");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.expected) << refused.error().debug();
    if (c.expected == error_set::KindId::BranchNotFound) {
      EXPECT_EQ(refused.error().display(), "branch not found: nosuchbranch");
      const auto& frames = refused.error().trace().locations;
      ASSERT_GT(frames.size(), 1u) << "the lookup's own frames are kept";
      ASSERT_TRUE(frames.back().context) << refused.error().debug();
      EXPECT_EQ(*frames.back().context, "resolving branch");
    }
  }
  EXPECT_EQ(read_record("branch-head", kMain), r3);
}

}  // namespace
}  // namespace vossel::sync::test
