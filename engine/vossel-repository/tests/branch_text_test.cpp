#include <gtest/gtest.h>

#include "repository_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/branch_text.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

TEST(BranchText, IdentifiersAreTakenAsTheyAreAndNamesAreLookedUp) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  struct Case {
    std::string text;
    bool remote_knows;
    std::optional<BranchId> expected;
  };
  BranchId given{};
  given[0] = 0xAB;
  const BranchId remote_id{0x77};
  const std::vector<Case> cases = {
      {"ab000000000000000000000000000000", false, given},                  // no lookup needed
      {"main", false, branch::derive_branch_id_from_name("main")},         // local records
      {std::string(32, '0'), false, std::nullopt},                          // zeros are a name, unknown
      {"feature", true, remote_id},                                         // only the server knows it
      {"feature", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = call.with_repository<branch::BranchResult<BranchId>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<branch::BranchResult<BranchId>> {
          RemoteBranchLookup remote;
          if (c.remote_knows)
            remote = [&](std::string_view) -> asio::awaitable<branch::BranchResult<BranchId>> { co_return remote_id; };
          co_return co_await resolve_branch_text(*repo, c.text, remote);
        },
        AccessMode::Read);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_EQ(got.error().code(), 87) << c.text;
    }
  }
}

TEST(BranchText, TheEffectiveStateIsTheStagedOneWhenItDiffers) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  auto branch = call.with_repository<std::optional<BranchId>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::optional<BranchId>> {
        auto effective = co_await load_effective_anchor_state(*repo);
        if (!effective || !effective->state) co_return std::nullopt;
        co_return effective->branch;
      });
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, branch::derive_branch_id_from_name("main"));
}

// Branch records follow the open: a read-only call cannot write them.
TEST(BranchHandle, RecordWritesFollowTheOpensWriteAccess) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  const BranchId branch = branch::derive_branch_id_from_name("main");
  const branch::Hash32 value{0x5A};
  for (const AccessMode mode : {AccessMode::Read, AccessMode::Write}) {
    auto stored = call.with_repository<branch::BranchResult<void>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<branch::BranchResult<void>> {
          co_return co_await branch::store_branch_record(branch_handle_of(*repo), branch::kBranchHeadRecord, branch,
                                                         value);
        },
        mode);
    if (mode == AccessMode::Read) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_TRUE(stored.error().is<error_set::WriteRequired>()) << stored.error().display();
    } else {
      EXPECT_TRUE(stored.has_value()) << stored.error().display();
    }
  }
}

}  // namespace
}  // namespace vossel::repository
