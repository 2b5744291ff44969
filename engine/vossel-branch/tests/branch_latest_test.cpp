/*
 * Drives store_branch_latest on an in-memory mutable store and reads back the records a head move
 * touches: the head, its status and the history list. A move is a compare-and-swap: the caller
 * names the head it expects, and a mismatch is refused as BranchAdvanced with the records
 * unchanged. An execution context put in scope can turn off the status and history writes. Moves
 * on one repository build on each other, so their order matters.
 */
#include "vossel/branch/branch_latest.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::branch {
namespace {

using vossel::testing::run_await;

constexpr RepositoryId kLatestRepository{7, 7, 7};
constexpr BranchId kLatestBranch{0xCC, 0x01};

Hash32 tagged_revision(std::uint8_t tag) {
  Hash32 h{};
  h.fill(tag);
  return h;
}

// Members are destroyed in reverse order, so handle lets go of its stores before dir, which holds
// the store's files, goes away.
struct LatestRepo {
  vossel::testing::TempDir dir;
  RepositoryHandle handle;

  LatestRepo() {
    mutable_store::MutableStoreOptions in_memory;
    auto opened = run_await(mutable_store::open_local_mutable_store(in_memory));
    EXPECT_TRUE(opened.has_value());
    handle.id = kLatestRepository;
    handle.mutable_store = opened->store;
    handle.access = state::local_store_access(state::test::open_store(dir / "store"), kLatestRepository);
  }
  Hash32 record(std::string_view name) {
    return run_await(load_branch_record(handle, name, kLatestBranch)).value_or(Hash32{});  // all zero and absent are one
  }
  BranchResult<void> swap(const Hash32& expected, const Hash32& latest, bool zero_status = false) {
    return run_await(store_branch_latest(handle, kLatestBranch, expected, latest, zero_status));
  }
  // The revisions the history list names, newest first.
  std::vector<Hash32> history() {
    // As read here, a history record holds a revision in its first 32 bytes and the address of the
    // previous record in the next 32; a zero address ends the list. After moves to a and then b,
    // the walk reads {b, address of a's record}, then {a, zero}, and returns {b, a}. The limit of
    // 16 stops the walk if the records should ever form a loop.
    std::vector<Hash32> out;
    Hash32 at = record(kBranchHeadHistoryRecord);
    while (!state::is_zero_hash(at) && out.size() < 16) {
      auto r = run_await(read_branch_history_record(handle, at));
      EXPECT_TRUE(r.has_value());
      Hash32 rev{}, previous{};
      std::copy_n(r->begin(), 32, rev.begin());
      std::copy_n(r->begin() + 32, 32, previous.begin());
      out.push_back(rev);
      at = previous;
    }
    return out;
  }
};

TEST(BranchLatest, SwapsFromTheExpectedHeadAndKeepsAHistoryList) {
  LatestRepo repo;
  struct Step {
    Hash32 expected, latest;
    bool zero_status;
    bool advanced;  // refused: the head was not `expected`
    Hash32 head_after, status_after;
    std::vector<Hash32> history_after;
  };
  const Hash32 a = tagged_revision(0xA1), b = tagged_revision(0xB2), c = tagged_revision(0xC3);
  // Each row starts from the state the rows before it left. In the third, the head is a and a is
  // expected, so head and status become b and the history grows from {a} to {b, a}. In the last,
  // the status reads as zero although head and history move on to c.
  const Step steps[] = {
      {Hash32{}, a, false, false, a, a, {a}},
      {Hash32{}, b, false, true, a, a, {a}},       // another writer moved it: nothing written
      {a, b, false, false, b, b, {b, a}},
      {b, b, false, false, b, b, {b, a}},          // the newest entry already names it
      {b, c, true, false, c, Hash32{}, {c, b, a}},  // zero status
  };
  for (const Step& s : steps) {
    auto swapped = repo.swap(s.expected, s.latest, s.zero_status);
    EXPECT_EQ(!swapped.has_value(), s.advanced);
    if (!swapped) {
      EXPECT_TRUE(swapped.error().is<error_set::BranchAdvanced>()) << swapped.error().debug();
    }
    EXPECT_EQ(repo.record(kBranchHeadRecord), s.head_after);
    EXPECT_EQ(repo.record(kBranchHeadStatusRecord), s.status_after);
    EXPECT_EQ(repo.history(), s.history_after);
  }
}

TEST(BranchLatest, WithHistoryOffOnlyTheHeadMoves) {
  LatestRepo repo;
  const Hash32 a = tagged_revision(0xA1), b = tagged_revision(0xB2);
  // Runs before the context is in scope, so a is written to head, status and history alike.
  ASSERT_TRUE(repo.swap(Hash32{}, a));
  auto context = std::make_shared<storage::ExecutionContext>();
  context->history_off = true;
  {
    storage::ExecutionContextScope scope(context);
    ASSERT_TRUE(repo.swap(a, b));
    // A refused swap is still refused.
    auto refused = repo.swap(a, tagged_revision(0xC3));
    // The head is b by now, so expecting a is out of date; turning history off doesn't relax that
    // comparison.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<error_set::BranchAdvanced>());
  }
  EXPECT_EQ(repo.record(kBranchHeadRecord), b);
  // Status and history still name a while the head names b, so code that reads these records can't
  // assume that they agree.
  EXPECT_EQ(repo.record(kBranchHeadStatusRecord), a);
  EXPECT_EQ(repo.history(), std::vector<Hash32>{a});
}

TEST(BranchLatest, LastSyncIsAPlainRecord) {
  LatestRepo repo;
  // Takes no expected value, unlike a head move, so there is no conflict to report.
  run_await(store_branch_last_sync(repo.handle, kLatestBranch, tagged_revision(0x42)));
  EXPECT_EQ(repo.record(kBranchLastSyncRecord), tagged_revision(0x42));
}

}  // namespace
}  // namespace vossel::branch
