/*
 * Tests reset_branch by what it leaves behind: the files on disk, the anchor, the branch records
 * and the events. The fixture tests share a chain of three revisions on one branch, and each
 * checks out a revision before it resets. The last test needs really staged changes, so it builds
 * its own instances and runs the engine's staging and commit on them.
 */
#include "vossel/sync/branch_reset.hpp"

#include <gtest/gtest.h>

#include "local_commit.hpp"
#include "sync_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

// The revisions form the chain r1, r2, r3 with the branch's latest at r3, so a reset to r1 or r2
// goes back and one to r3 changes nothing. The trees differ in content and in b.txt, which lets a
// disk image tell them apart.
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
    // The record ties the branch to the metadata blob just written, and the claim below ties the
    // name to the branch id. Tests that pass "main" depend on this set-up.
    set_record(branch::kBranchMetadataRecord, kMain, *address);
    ASSERT_TRUE(call.run(branch::claim_branch_name(h, "main", BranchId{}, kMain)));
  }
  // An empty branch name stands for the current branch. The services are the fixture's own, so a
  // test can change them before the call.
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
  // The fixture does not set this record, so its value comes from the reset.
  EXPECT_EQ(read_record("branch-last-sync", kMain), r1);
  const auto events = events_of<BranchResetEvent>(kBranchResetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name, "main");
  EXPECT_EQ(events[0]->revision, r1);
}

// The missing last-sync record is the proof here, since a reset that moves the branch writes it.
// The event is still sent once.
TEST_F(BranchReset, ToTheLatestWritesNothing) {
  check_out(t3, r3);
  ASSERT_TRUE(reset(hex_of(r3), "main"));
  EXPECT_EQ(read_record("branch-last-sync", kMain), std::nullopt);
  EXPECT_EQ(events_of<BranchResetEvent>(kBranchResetEvent).size(), 1u);
}

// A dry run records nothing, whichever branch the working copy is on.
TEST_F(BranchReset, DryRunWritesNothing) {
  // Both rounds run on the same repository, so the second also depends on the first having left
  // the records alone.
  const BranchId on_branches[] = {kMain, kFeature};
  for (const BranchId& on : on_branches) {
    check_out(t3, r3, on);
    (void)events_of<BranchResetEvent>(kBranchResetEvent);
    // Emptied so that the count of one below covers this round's reset and nothing earlier.
    received.clear();
    // Set around the reset alone, because the next round's check-out has to write for real.
    call.context->dry_run = true;
    auto done = reset(hex_of(r1), "main");
    call.context->dry_run = false;
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(anchor().revision, r3);
    EXPECT_EQ(disk(), realize::test::expected_image(t3));
    EXPECT_EQ(read_record("branch-head", kMain), r3);
    EXPECT_EQ(read_record("branch-last-sync", kMain), std::nullopt);
    EXPECT_EQ(events_of<BranchResetEvent>(kBranchResetEvent).size(), 1u);
  }
}

// The working copy stands on the feature branch, so resetting main moves main's head while the
// anchor and the files stay at r3.
TEST_F(BranchReset, AnotherBranchLeavesTheWorkingCopy) {
  check_out(t3, r3, kFeature);
  ASSERT_TRUE(reset(hex_of(r2), "main"));
  EXPECT_EQ(read_record("branch-head", kMain), r2);
  EXPECT_EQ(anchor().revision, r3);
  EXPECT_EQ(disk(), realize::test::expected_image(t3));
}

TEST_F(BranchReset, Refusals) {
  check_out(t3, r3);
  // Committed without a parent and on the feature branch, so it is no part of the chain the
  // current branch holds.
  const Hash32 elsewhere = commit(files({{"x.txt", "x"}}), {}, kFeature);
  auto off_branch = reset(hex_of(elsewhere));
  ASSERT_FALSE(off_branch);
  EXPECT_EQ(off_branch.error().display(), "Given revision is not on the same branch");
  auto unknown = reset(hex_of(r1), "nosuchbranch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error_set::BranchNotFound>());
  // Checked after both refusals: neither moved the head.
  EXPECT_EQ(read_record("branch-head", kMain), r3);
}

// Being offline still counts as a branch not found, while a failed authentication is passed on as
// itself.
TEST_F(BranchReset, UnresolvableBranchIsNotFoundUnderItsReference) {
  check_out(t3, r3);
  struct Case {
    std::optional<error_set::KindId> remote_failure;  // none: no remote
    error_set::KindId expected;
  };
  // The case without a remote has to come first: connect is set by the later ones and stays set.
  const Case cases[] = {
      {std::nullopt, error_set::KindId::BranchNotFound},
      {error_set::KindId::Disconnected, error_set::KindId::BranchNotFound},
      {error_set::KindId::NotAuthenticated, error_set::KindId::NotAuthenticated},
  };
  for (const Case& c : cases) {
    if (c.remote_failure) {
      const auto kind = *c.remote_failure;
      // The kind is captured by value, as the closure stays in the services after this round's
      // locals are gone.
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
      // More than one frame shows that the lookup's error was extended and not replaced. The last
      // frame carries the context added on the way out.
      ASSERT_GT(frames.size(), 1u) << "the lookup's own frames are kept";
      ASSERT_TRUE(frames.back().context) << refused.error().debug();
      EXPECT_EQ(*frames.back().context, "resolving branch");
    }
  }
  EXPECT_EQ(read_record("branch-head", kMain), r3);
}

// Staged work anywhere below the root, a deletion included, refuses the reset
// before anything is read or written.
TEST(BranchResetStaged, AnyStagedChangeRefuses) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Runs after the first commit, so its effect is the one difference to stage.
    std::function<void(const fs::path&)> edit;
    // Relative to the working copy. For the deletions it names a file that is already gone.
    const char* staged;
  };
  const auto put = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    vossel::testing::write_file(file, text);
  };
  const Case cases[] = {
      {"nested change", [&](const fs::path& w) { put(w / "d/e/x.txt", "changed"); }, "d/e/x.txt"},
      {"nested addition", [&](const fs::path& w) { put(w / "d/e/new.txt", "new"); }, "d/e/new.txt"},
      {"deletion at the root", [](const fs::path& w) { fs::remove(w / "a.txt"); }, "a.txt"},
      {"nested deletion", [](const fs::path& w) { fs::remove(w / "d/e/x.txt"); }, "d/e/x.txt"},
  };
  for (const Case& c : cases) {
    // A fresh instance for each case, so that one case's staged change cannot cause the next one's
    // refusal.
    vossel::testing::TempDir dir;
    LocalInstance instance(dir / "work", {repository::RepositoryId{0x42, 0x52}, repository::InstanceId{0x01}});
    ASSERT_TRUE(instance.created()) << c.name;
    const fs::path& work = instance.work();
    put(work / "a.txt", "one");
    put(work / "d/e/x.txt", "one");
    // Staging reports success as an empty string, and its error text otherwise.
    ASSERT_EQ(instance.stage_all(), "") << c.name;
    // The commit gives the reset a real revision to name and gives the edit a base to differ from.
    auto first = instance.commit("rev1");
    ASSERT_TRUE(first) << c.name << ": " << first.error().display();
    c.edit(work);
    ASSERT_EQ(instance.stage({(work / c.staged).string()}), "") << c.name;
    auto refused = instance.with_repository<std::expected<void, BranchResetError>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::expected<void, BranchResetError>> {
          // Default services are enough, because the refusal comes before any of them is needed.
          const SyncServices services;
          // Named: g++ 12 destroys a temporary of a co_await expression twice.
          const VosselBranchResetArgs args{hex_of(*first), {}};
          auto result = co_await reset_branch(*repo, services, args);
          co_return result;
        });
    ASSERT_FALSE(refused) << c.name;
    // The exact text matters: another refusal would also fail the reset, without showing that the
    // staged change was seen.
    EXPECT_EQ(refused.error().display(), "Unable to reset branch when there is a staged state") << c.name;
  }
}

}  // namespace
}  // namespace vossel::sync::test
