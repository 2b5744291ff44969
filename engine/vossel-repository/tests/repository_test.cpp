/*
 * Runs repository calls end to end on temporary instances: opening and its refusals, the lock
 * holds that keep the mutable store from reloading, the anchors one call leaves for the next, and
 * the write token that serialises calls. Each simulated call is a coroutine passed to a helper
 * that gives it an execution context of its own and blocks until it finishes. The coroutines take
 * the write token, open the repository, do their work and return a result, and the test bodies
 * assert on that result. State passes between calls only through the instance folder on disk.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;

// The same ids serve every instance in these tests; instances are kept apart by their folders, not
// by their ids.
const InstanceIds kIds{RepositoryId{1, 2, 3}, InstanceId{9, 8, 7}};

// Plays one call: the coroutine runs on a pool under the given context while the test thread
// waits. Two uses of this helper are therefore two separate calls, which the tests on lock holds
// and anchors depend on.
template <class T>
T run(asio::awaitable<T> aw, std::shared_ptr<storage::ExecutionContext> context = nullptr) {
  // A caller passes its own context only to change a setting such as dry_run; otherwise each call
  // starts with a fresh one.
  if (!context) context = std::make_shared<storage::ExecutionContext>();
  auto out = vossel::testing::run_on_pool(storage::carry_detail::run_with_context<T>(context, std::move(aw)));
  // There is no value of T to return here, and T need not be default-constructible, so the test
  // program stops.
  if (!out) std::abort();
  return std::move(*out);
}

// The token is taken first because opening for a call requires it. The path is taken by value so
// that it lives in the coroutine frame across the suspensions, even when the caller passed a
// temporary.
asio::awaitable<RepositoryResult<SharedRepository>> open(fs::path path) {
  auto token = co_await acquire_repository_write_token(path);
  co_return co_await open_repository_for_call(token, path);
}

TEST(OpenRepository, NamesWhatIsMissing) {
  TempDir dir;
  fs::create_directories(dir / "plain");
  // A folder that does not exist and a folder without a repository in it give the same code and
  // wording, each naming the path that was asked for.
  for (const fs::path& path : {dir / "absent", dir / "plain"}) {
    auto opened = run(open(path));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), 89);
    EXPECT_EQ(opened.error().display(), "Repository not found: " + path.string());
  }
}

TEST(OpenRepository, RefusesADamagedIdFileAndAVirtualInstance) {
  TempDir dir;
  ASSERT_TRUE(run(create_repository_instance(dir / "w", kIds)));
  // Five bytes of text replace the id record, so the instance is found but its id cannot be read.
  // That must be reported as damage, not as a missing repository.
  vossel::testing::write_file(dir / "w/.vossel/id", "short");
  auto damaged = run(open(dir / "w"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), -1);
  // Only the start of the wording is pinned; the rest of the message is left open.
  EXPECT_NE(damaged.error().display().find("Damaged repository id file"), std::string::npos);

  // A second instance is used because the first one's id file is now damaged and would fail for
  // that reason instead.
  ASSERT_TRUE(run(create_repository_instance(dir / "v", kIds)));
  vossel::testing::write_file(dir / "v/.vossel/config.toml", "[vfs]\nvfs_type = \"Swfs\"\n");
  auto virtual_instance = run(open(dir / "v"));
  ASSERT_FALSE(virtual_instance);
  EXPECT_EQ(virtual_instance.error().display(),
            "Loading a swfs repository without using the service; run `vossel service start`");
}

TEST(OpenRepository, CreatingTwiceIsRefused) {
  TempDir dir;
  ASSERT_TRUE(run(create_repository_instance(dir / "w", kIds)));
  // The second creation uses the same path and the same ids, so even an identical request is
  // refused rather than treated as already done.
  auto again = run(create_repository_instance(dir / "w", kIds));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 58);
}

// Reads one after another within a call find the store as the open left it:
// the call holds the lock file, so no read takes it again and reloads.
asio::awaitable<RepositoryResult<std::uint64_t>> reloads_over_sequential_reads(fs::path path) {
  auto opened = co_await open(path);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The reload counter belongs to the local store class, not to the interface the repository
  // holds. A different store type gives null here and becomes an error instead of a crash.
  auto store = std::dynamic_pointer_cast<mutable_store::LocalMutableStore>((*opened)->record->stores.mutable_store);
  if (!store) co_return std::unexpected(RepositoryError::internal("not a local mutable store"));
  // The count is taken after the open, so only reloads caused by the reads below show up in the
  // difference.
  const std::uint64_t before = store->reload_count();
  // Each round asks for a different partition and key, so no lookup can be answered from the
  // result of an earlier one.
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto read = co_await store->get(mutable_store::Partition16{i}, mutable_store::Key32{i, 1}, 0);
    // An absent key is the expected answer. A found value or any other error ends the call, since
    // the reload count would then not describe four plain lookups.
    if (read || !read.error().is<error_set::AddressNotFound>())
      co_return std::unexpected(RepositoryError::internal("expected an absent key"));
  }
  co_return store->reload_count() - before;
}

TEST(OpenRepository, ACallHoldsItsStoreLocksSoReadsDoNotReload) {
  TempDir dir;
  ASSERT_TRUE(run(create_repository_instance(dir / "w", kIds)));
  auto reloads = run(reloads_over_sequential_reads(dir / "w"));
  ASSERT_TRUE(reloads) << reloads.error().display();
  EXPECT_EQ(*reloads, 0u);
  // The holds ended with the call: the next call opens the store again.
  auto again = run(reloads_over_sequential_reads(dir / "w"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);
}

// The open reads each store's groups once: the claims its store openings
// took stay until the call's own holds are taken, so the holds do not take
// the lock files afresh and reload the stores.
asio::awaitable<RepositoryResult<std::uint64_t>> reloads_during_open(fs::path path) {
  auto opened = co_await open(path);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto store = std::dynamic_pointer_cast<mutable_store::LocalMutableStore>((*opened)->record->stores.mutable_store);
  if (!store) co_return std::unexpected(RepositoryError::internal("not a local mutable store"));
  // Unlike the sequential read test, this returns the full count since the store object was made,
  // so a reload during the open itself is seen.
  co_return store->reload_count();
}

TEST(OpenRepository, OpeningReadsTheMutableStoreOnce) {
  TempDir dir;
  ASSERT_TRUE(run(create_repository_instance(dir / "w", kIds)));
  // The second round opens an instance that an earlier call has already opened and let go, which
  // must not cost a reload either.
  for (int call = 0; call < 2; ++call) {
    auto reloads = run(reloads_during_open(dir / "w"));
    ASSERT_TRUE(reloads) << reloads.error().display();
    EXPECT_EQ(*reloads, 0u) << "call " << call;
  }
}

// A stored state, the anchors pointing at it, and a reopen: what one call
// wrote is what the next call reads.
asio::awaitable<state::StateResult<state::Hash32>> stage_something(fs::path path) {
  // Stores the current state and makes it the staged anchor, returning its hash. The steps are
  // ordered: the state is stored before the anchor that names it, and the anchor is written before
  // the repository is moved into the call scope, after which it can no longer be used through
  // opened.
  auto opened = co_await open(path);
  if (!opened) co_return std::unexpected(state::StateErrorSet(std::move(opened).error()));
  auto anchor = co_await load_current_anchor_state(**opened);
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  // Guards the starting point: with an anchor already staged, the test could not tell this call's
  // write from an earlier one.
  if (anchor->staged) co_return std::unexpected(state::internal_error("a fresh instance has nothing staged"));
  // Nothing in the tree is edited here, so the state is marked as changed by hand before it is
  // stored.
  anchor->current->mark_dirty();
  auto stored = co_await state::store_state(*anchor->current, *(*opened)->access);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  auto staged = co_await store_staged_anchor(**opened, *stored);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto scope = co_await enter_repository_call_scope(std::move(*opened));
  if (!scope) co_return std::unexpected(state::StateErrorSet(std::move(scope).error()));
  release_repository_after_call(std::move(*scope));
  co_return *stored;
}

// Opens the repository afresh in a call of its own, so what it returns was read back from the
// instance. An empty optional inside a successful result means that nothing is staged.
asio::awaitable<state::StateResult<std::optional<state::Hash32>>> read_staged(fs::path path) {
  auto opened = co_await open(path);
  if (!opened) co_return std::unexpected(state::StateErrorSet(std::move(opened).error()));
  auto staged = co_await load_staged_anchor(**opened);
  co_return staged;
}

TEST(Anchors, OneCallsAnchorIsTheNextCallsAnchorButNotInADryRun) {
  TempDir dir;
  ASSERT_TRUE(run(create_repository_instance(dir / "w", kIds)));

  // The dry run has to come first. It reports success and a hash like a real run but leaves no
  // staged anchor; after the real run, the check for a fresh instance would stop a second staging.
  auto dry = std::make_shared<storage::ExecutionContext>();
  dry->dry_run = true;
  auto dry_stored = run(stage_something(dir / "w"), dry);
  ASSERT_TRUE(dry_stored) << dry_stored.error().display();
  auto after_dry = run(read_staged(dir / "w"));
  ASSERT_TRUE(after_dry);
  EXPECT_FALSE(after_dry->has_value());

  auto stored = run(stage_something(dir / "w"));
  ASSERT_TRUE(stored) << stored.error().display();
  auto after = run(read_staged(dir / "w"));
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->has_value());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**after, *stored);
}

// Reads the current anchor record after optionally writing the anchor and
// its branch, and returns the raw 32-byte branch value as stored.
struct AnchorRead {
  // A missing record is an expected outcome for some rows, so its text is carried as data beside
  // the raw branch instead of failing the whole call.
  std::optional<CurrentAnchorRecord> record;
  std::string error;  // when there is no record
  std::optional<mutable_store::Value32> stored_branch;
};
// Writes and reads back within a single call; a null revision or branch skips that write.
asio::awaitable<RepositoryResult<AnchorRead>> write_then_read(fs::path path, std::optional<state::Hash32> revision,
                                                              std::optional<BranchId> branch) {
  auto opened = co_await open(path);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const Repository& repo = **opened;
  if (revision && !co_await store_current_anchor(repo, *revision)) co_return std::unexpected(RepositoryError::internal("store"));
  if (branch) {
    auto stored = co_await store_current_anchor_branch(repo, *branch);
    if (!stored) co_return std::unexpected(std::move(stored).error());
  }
  AnchorRead out;
  auto record = co_await load_current_anchor_record(repo);
  if (record) out.record = *record;
  else out.error = record.error().display();
  // Reads the branch entry directly from the mutable store under this instance's key, past the
  // anchor functions, so the stored bytes can be checked and not only their interpretation.
  const auto key = state::instance_record_key(kCurrentAnchorBranchRecord, repo.ids.instance);
  auto raw = co_await repo.record->stores.mutable_store->get(repo.id(), key, 0);
  // A failed lookup leaves the optional empty, which the test takes as no branch stored.
  if (raw) out.stored_branch = *raw;
  co_return out;
}

TEST(Anchors, CurrentAnchorRecordReadsWhatWasWrittenAndIsMissingWithoutBranch) {
  TempDir dir;
  const state::Hash32 revision{0x51, 0x52};
  const BranchId branch{0xB1, 0xB2};
  struct Case {
    const char* name;
    std::optional<state::Hash32> revision;
    std::optional<BranchId> branch;
    std::optional<CurrentAnchorRecord> expected;  // none: "anchor branch is missing"
    // Checked separately from the record because a zero branch and an unwritten branch read back
    // alike: with a revision written, both give a record with a zero branch and no stored entry.
    bool branch_stored;
  };
  // Without any record (a zero branch is none) and without a legacy file
  // there is no anchor to stand on; a recorded state without a branch is an
  // instance on no branch.
  const Case cases[] = {
      {"fresh instance", std::nullopt, std::nullopt, std::nullopt, false},
      {"anchor without branch", revision, std::nullopt, CurrentAnchorRecord{revision, BranchId{}}, false},
      {"branch without anchor", std::nullopt, branch, CurrentAnchorRecord{state::Hash32{}, branch}, true},
      {"anchor with branch", revision, branch, CurrentAnchorRecord{revision, branch}, true},
      {"zero branch is no record", revision, BranchId{}, CurrentAnchorRecord{revision, BranchId{}}, false},
  };
  int instance = 0;
  for (const Case& c : cases) {
    // Each row gets its own folder, "1" to "5", so an anchor written by one row cannot appear as
    // the fresh state of the next.
    const fs::path work = dir / std::to_string(++instance);
    ASSERT_TRUE(run(create_repository_instance(work, kIds)));
    auto read = run(write_then_read(work, c.revision, c.branch));
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    // This must be a fatal assertion: the branch below dereferences the record whenever one is
    // expected.
    ASSERT_EQ(read->record.has_value(), c.expected.has_value()) << c.name << ": " << read->error;
    if (c.expected) {
      EXPECT_EQ(read->record->revision, c.expected->revision) << c.name;
      EXPECT_EQ(read->record->branch, c.expected->branch) << c.name;
    } else {
      EXPECT_EQ(read->error, "anchor branch is missing") << c.name;
    }
    ASSERT_EQ(read->stored_branch.has_value(), c.branch_stored) << c.name;
    if (read->stored_branch) {
      // The branch id fills the first half of the value; the rest stays zero.
      mutable_store::Value32 want{};
      // For the branch that starts B1 B2, the wanted value starts with the same bytes and has
      // zeros after the length of the branch id.
      std::copy(c.expected->branch.begin(), c.expected->branch.end(), want.begin());
      EXPECT_EQ(*read->stored_branch, want) << c.name;
    }
  }
}

TEST(WriteToken, SerialisesCallsOfOneRepositoryOnly) {
  TempDir dir;
  asio::thread_pool pool(4);
  // Waiting on the future ensures that the first token is held before anything else in the test
  // starts.
  auto first = asio::co_spawn(pool, acquire_repository_write_token(dir / "a"), asio::use_future).get();
  // The trailing slash is deliberate: both spellings must lead to the same token, or two calls
  // could write one repository at once.
  ASSERT_TRUE(repository_write_token_held(dir / "a/"));
  // Another repository's token is free.
  auto other = asio::co_spawn(pool, acquire_repository_write_token(dir / "b"), asio::use_future).get();
  EXPECT_TRUE(other);

  // Atomic because it is set on a pool thread and read on the test thread.
  std::atomic<bool> second_holds{false};
  auto second = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<SharedWriteToken> {
        auto token = co_await acquire_repository_write_token(dir / "a");
        second_holds = true;
        co_return token;
      },
      asio::use_future);
  // The second caller is parked on the first one's token.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(second_holds.load());
  // Letting go of the first token is what wakes the second caller; without it, the get below would
  // wait forever.
  first.reset();
  auto token = second.get();
  EXPECT_TRUE(second_holds.load());
  EXPECT_TRUE(token);
  // The remaining tokens are dropped before the final check, which expects that nobody holds the
  // token for "a" any more.
  token.reset();
  other.reset();
  pool.join();
  EXPECT_FALSE(repository_write_token_held(dir / "a"));
}

}  // namespace
}  // namespace vossel::repository
