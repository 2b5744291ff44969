#include "vossel/branch/branch_metadata_load.hpp"

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using error_set::TransportError;
using service_client::RemoteBranchRecord;
using test::BranchRepo;
using test::run_await;

constexpr BranchId kNewBranch{0xD0};
constexpr BranchId kParentBranch{0xD1};
constexpr BranchId kDefaultBranch{0xD2};

TEST(LoadBranchMetadata, LocalThenServerRemembered) {
  BranchRepo repo;
  repo.make_branch(kParentBranch, "main");
  EXPECT_EQ(read_branch_name(run_await(load_branch_metadata(repo.handle, kParentBranch)).value()).value(), "main");

  // Known only to the server: its blob is in the content store (as after a
  // fetch), its record only on the server.
  const Hash32 blob = repo.blob("far");
  repo.server->set_branch_record(RemoteBranchRecord{kNewBranch, Hash32{1}, blob});
  auto far = run_await(load_branch_metadata(repo.handle, kNewBranch));
  ASSERT_TRUE(far) << far.error().display();
  EXPECT_EQ(read_branch_name(*far).value(), "far");
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kNewBranch), blob);
  const int asked = repo.server->branch_gets.load();
  ASSERT_TRUE(run_await(load_branch_metadata(repo.handle, kNewBranch)));
  EXPECT_EQ(repo.server->branch_gets.load(), asked);
}

TEST(LoadBranchMetadata, FailuresAsTheyCome) {
  BranchRepo repo;
  auto missing = run_await(load_branch_metadata(repo.handle, kNewBranch));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::BranchNotFound>());  // the local failure

  repo.server->fail_branch_get(TransportError::make(error_set::NotAuthenticated{}));
  auto login = run_await(load_branch_metadata(repo.handle, kNewBranch));
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().is<error_set::NotAuthenticated>());
}

// A server record without metadata (a branch whose metadata was never set
// there) reads as an empty block and leaves the local record alone.
TEST(LoadBranchMetadata, ServerRecordWithoutMetadataKeepsTheLocalRecord) {
  BranchRepo repo;
  const Hash32 unreadable{0x5A};  // no blob under it here
  repo.put(kBranchMetadataRecord, kNewBranch, unreadable);
  repo.server->set_branch_record(RemoteBranchRecord{kNewBranch, Hash32{1}, Hash32{}});
  auto loaded = run_await(load_branch_metadata(repo.handle, kNewBranch));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(read_branch_name(*loaded));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kNewBranch), unreadable);
}

TEST(ValidateBranchParent, AsATable) {
  struct Case {
    const char* what;
    std::optional<BranchPoint> parent;
    std::string category;  // of the parent; empty: the parent does not exist
    std::string refusal;   // empty: passes
  } cases[] = {
      {"no parent", std::nullopt, "", ""},
      {"zero parent", BranchPoint{Hash32{1}, BranchId{}}, "", "invalid arguments: the parent branch id is zero"},
      {"itself", BranchPoint{Hash32{1}, kNewBranch}, "",
       "invalid arguments: branch d0000000000000000000000000000000 is its own parent"},
      {"missing parent", BranchPoint{Hash32{1}, kParentBranch}, "", ""},
      {"team parent", BranchPoint{Hash32{1}, kParentBranch}, "team", ""},
      {"Personal is not personal", BranchPoint{Hash32{1}, kParentBranch}, "Personal", ""},
      {"personal parent", BranchPoint{Hash32{1}, kParentBranch}, "personal",
       "invalid arguments: the parent branch d1000000000000000000000000000000 is personal"},
  };
  for (const auto& c : cases) {
    BranchRepo repo;
    if (!c.category.empty())
      repo.put(kBranchMetadataRecord, kParentBranch, repo.blob("parent", {{kMetaCategory, c.category}}));
    auto checked = run_await(validate_branch_parent(repo.handle, kNewBranch, c.parent));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().display(), c.refusal) << c.what;
    }
  }
}

TEST(CheckZeroParentRevision, AsATable) {
  int reads = 0;
  DefaultBranchLoader loader = [&]() -> asio::awaitable<BranchResult<BranchId>> {
    ++reads;
    co_return kDefaultBranch;
  };
  struct Case {
    const char* what;
    std::vector<BranchPoint> stack;
    bool passes;
    int reads;
  } cases[] = {
      {"empty stack", {}, true, 0},
      {"non-zero revision", {BranchPoint{Hash32{1}, kParentBranch}}, true, 0},
      {"zero on no branch", {BranchPoint{Hash32{}, BranchId{}}}, true, 1},
      {"zero on the default branch", {BranchPoint{Hash32{}, kDefaultBranch}}, true, 1},
      {"zero elsewhere", {BranchPoint{Hash32{}, kParentBranch}}, false, 1},
  };
  for (const auto& c : cases) {
    reads = 0;
    auto checked = run_await(check_zero_parent_revision(c.stack, loader));
    EXPECT_EQ(checked.has_value(), c.passes) << c.what;
    EXPECT_EQ(reads, c.reads) << c.what;
    if (!c.passes) {
      EXPECT_EQ(checked.error().display(),
                "invalid arguments: the parent revision is zero on d1000000000000000000000000000000, which isn't the "
                "default branch");
    }
  }
  DefaultBranchLoader failing = []() -> asio::awaitable<BranchResult<BranchId>> {
    co_return std::unexpected(BranchError::make(error_set::NotFound{}));
  };
  const std::vector<BranchPoint> zero{BranchPoint{Hash32{}, kParentBranch}};
  auto failed = run_await(check_zero_parent_revision(zero, failing));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(test::has_context(failed.error(), "Failed to load repository metadata for parent validation"));
}

}  // namespace
}  // namespace vossel::branch
