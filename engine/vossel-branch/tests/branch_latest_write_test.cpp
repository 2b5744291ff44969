/*
 * Checks that set_branch_latest moves a head only when the head the writer names matches the
 * stored one, an empty optional meaning that there is none yet. Each case takes a fresh in-memory
 * repository, seeds it through the same function if needed, tries one move and reads head and
 * history back. A refused move must leave both as they were.
 */
#include "vossel/branch/branch_latest_write.hpp"

#include <gtest/gtest.h>

#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::branch {
namespace {

using vossel::testing::run_await;

constexpr RepositoryId kLatestRepository{4, 5, 6};
constexpr BranchId kLatestBranch{0xCC};

// Sets only the id and the mutable store; handle.access stays as constructed, so the handle suits
// calls that need nothing more.
RepositoryHandle in_memory_repository() {
  mutable_store::MutableStoreOptions in_memory;
  auto opened = run_await(mutable_store::open_local_mutable_store(in_memory));
  EXPECT_TRUE(opened.has_value());
  RepositoryHandle handle;
  handle.id = kLatestRepository;
  handle.mutable_store = opened->store;
  return handle;
}

// Drops the error, so a failed read and an absent record both come back as nullopt.
std::optional<Hash32> record(const RepositoryHandle& handle, std::string_view name) {
  auto value = run_await(load_branch_record(handle, name, kLatestBranch));
  return value ? std::optional(*value) : std::nullopt;
}

TEST(BranchLatest, MovesOnlyFromTheHeadTheWriterSaw) {
  const Hash32 one{1}, two{2}, three{3};
  struct Case {
    const char* name;
    std::optional<Hash32> stored;    // the head before the write
    std::optional<Hash32> expected;  // what the writer believes it is
    bool moves;
  };
  const Case cases[] = {
      {"first head", std::nullopt, std::nullopt, true},
      {"from the head seen", one, one, true},
      {"another writer moved it", three, one, false},
      {"a head appeared meanwhile", one, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const RepositoryHandle handle = in_memory_repository();
    if (c.stored) {
      // Seeding expects no head, which holds in a fresh store. In the third case this stores
      // three, and the writer that still believes in one is then refused.
      ASSERT_TRUE(run_await(set_branch_latest(handle, kLatestBranch, *c.stored, std::nullopt))) << c.name;
    }
    auto set = run_await(set_branch_latest(handle, kLatestBranch, two, c.expected));
    EXPECT_EQ(set.has_value(), c.moves) << c.name;
    if (!set) {
      EXPECT_TRUE(set.error().is<error_set::BranchAdvanced>()) << c.name;
    }
    EXPECT_EQ(record(handle, kBranchHeadRecord), c.moves ? std::optional(two) : c.stored) << c.name;
    // The history record is expected to hold the revision itself here, so the same value serves
    // for both checks.
    EXPECT_EQ(record(handle, kBranchHeadHistoryRecord), c.moves ? std::optional(two) : c.stored) << c.name;
  }
}

TEST(BranchLatest, LastSyncIsRecorded) {
  const RepositoryHandle handle = in_memory_repository();
  run_await(store_branch_last_sync(handle, kLatestBranch, Hash32{9}));
  EXPECT_EQ(record(handle, kBranchLastSyncRecord), Hash32{9});
}

}  // namespace
}  // namespace vossel::branch
