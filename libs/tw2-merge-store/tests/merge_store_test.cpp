// Locating a repository's store and the four store operations on real files.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "tw2/merge_store/merge_store.hpp"

namespace tw2::merge_store {
namespace {

namespace fs = std::filesystem;
namespace ops = git::in_progress_ops;

class MergeStoreOps : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir_;
  fs::path store_ = dir_.path() / "tarnwick" / "merge-store.json";

  RefreshStatus merging(std::vector<std::string> paths, std::optional<ConflictSideRevs> revs = std::nullopt) {
    return {ops::Merge{"feature", "main", std::move(paths)}, std::move(revs)};
  }
  std::optional<StoreFile> refresh(const RefreshStatus& status, const std::optional<StoreFile>& fallback = {}) {
    return refresh_merge_store(store_, status, fallback);
  }
  fs::file_time_type mtime() { return fs::last_write_time(store_); }
};

TEST_F(MergeStoreOps, NothingInProgressAndNoStoreCreatesOnlyTheLock) {
  EXPECT_FALSE(refresh({}));
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_TRUE(fs::exists(store_.parent_path() / kLockFileName));
  // A folder that cannot be looked at is no missing folder: the store may be there.
  const fs::path unreachable = dir_.path() / std::string(300, 'n') / "merge-store.json";
  EXPECT_FALSE(clear_merge_store(unreachable));
}

TEST_F(MergeStoreOps, ALiveMergeIsRecordedAndItsSetOnlyGrows) {
  auto s = refresh(merging({"a.txt", "b.txt"}, ConflictSideRevs{"o", "t"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->conflict_set.size(), 2u);
  EXPECT_EQ(read_store_file(store_), s);

  const ResolvedBlobs ids{"1", "2", "3"};
  ASSERT_TRUE(record_resolved_path(store_, "a.txt", ids));
  // a.txt no longer conflicted: it keeps its ids, b.txt its entry; no side revisions now.
  s = refresh(merging({"b.txt"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->conflict_set.at("a.txt"), ids);
  EXPECT_EQ(s->conflict_set.at("b.txt"), ResolvedBlobs{});
  EXPECT_FALSE(s->side_revs);

  // Unchanged: the second refresh writes nothing.
  const auto before = mtime();
  const auto bytes = serialize_store_file(*s);
  fs::last_write_time(store_, before - std::chrono::hours(1));
  const auto aged = mtime();
  refresh(merging({"b.txt"}));
  EXPECT_EQ(mtime(), aged);
  EXPECT_EQ(serialize_store_file(*read_store_file(store_)), bytes);

  // The merge ended: the store goes.
  EXPECT_FALSE(refresh({}));
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(MergeStoreOps, StaleConflictsStayWithNoneAndTheFallbackOnlyStandsInForAMissingFile) {
  StoreFile stale;
  stale.in_progress = ops::Stale{{"x"}};
  stale.conflict_set["x"] = ResolvedBlobs{"b", std::nullopt, std::nullopt};
  stale.side_revs = ConflictSideRevs{"o", "t"};
  // No file: the fallback is used and written.
  auto s = refresh({}, stale);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::holds_alternative<ops::None>(s->in_progress));
  EXPECT_EQ(s->conflict_set, stale.conflict_set);
  EXPECT_EQ(s->side_revs, stale.side_revs);
  EXPECT_EQ(read_store_file(store_), s);
  // A valid file: the fallback has no effect.
  StoreFile other;
  other.conflict_set["y"] = {};
  EXPECT_EQ(refresh({}, other), s);
  // An empty conflict set with nothing in progress: gone.
  ASSERT_TRUE(write_store_file(store_, StoreFile{}));
  EXPECT_FALSE(refresh({}));
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(MergeStoreOps, RecordingNeedsAStoreAndKeepsEntries) {
  EXPECT_TRUE(record_resolved_path(store_, "a", ResolvedBlobs{"1", "2", "3"}));
  EXPECT_TRUE(record_unresolved_path(store_, "a"));
  EXPECT_FALSE(fs::exists(store_));

  ASSERT_TRUE(refresh(merging({"a"})));
  ASSERT_TRUE(record_resolved_path(store_, "new", ResolvedBlobs{}));
  ASSERT_TRUE(record_resolved_path(store_, "a", ResolvedBlobs{"1", "2", "3"}));
  ASSERT_TRUE(record_resolved_path(store_, "a", ResolvedBlobs{}));  // empty blobs leave ids
  auto s = read_store_file(store_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->conflict_set.at("new"), ResolvedBlobs{});
  EXPECT_EQ(s->conflict_set.at("a"), (ResolvedBlobs{"1", "2", "3"}));
  ASSERT_TRUE(record_unresolved_path(store_, "a"));
  EXPECT_EQ(read_store_file(store_)->conflict_set.at("a"), ResolvedBlobs{});
}

TEST_F(MergeStoreOps, ClearTwiceAndWithoutAFolder) {
  const fs::path elsewhere = dir_.path() / "none" / "tarnwick" / "merge-store.json";
  EXPECT_TRUE(clear_merge_store(elsewhere));
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
  ASSERT_TRUE(refresh(merging({"a"})));
  EXPECT_TRUE(clear_merge_store(store_));
  EXPECT_TRUE(clear_merge_store(store_));
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_TRUE(fs::exists(store_.parent_path() / kLockFileName));
}

TEST_F(MergeStoreOps, AFailedWriteStillAnswersTheComputedStore) {
  fs::create_directories(store_);  // a folder in the file's place
  auto r = refresh_merge_store(store_, merging({"a"}), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conflict_set.count("a"), 1u);
  EXPECT_TRUE(fs::is_directory(store_));
}

// A store that is there but cannot be read (here a link that loops) may hold
// resolutions no fallback knows: a refresh neither replaces nor deletes it,
// and a record fails instead of succeeding without writing.
TEST_F(MergeStoreOps, AStoreThatCannotBeReadIsNeitherRewrittenNorDeleted) {
  fs::create_directories(store_.parent_path());
  fs::create_symlink(store_.filename(), store_);
  for (const RefreshStatus& status : {RefreshStatus{}, merging({"a"})}) {
    const auto r = refresh_merge_store(store_, status, std::nullopt);
    EXPECT_EQ(r.has_value(), status.in_progress != InProgressOp{ops::None{}});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store_)));
  }
  EXPECT_FALSE(record_resolved_path(store_, "a", ResolvedBlobs{"1", "2", "3"}));
  EXPECT_FALSE(record_unresolved_path(store_, "a"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store_)));
}

// A file in the store folder's place: neither the lock nor the store can be
// written (the tests run as the superuser, whom folder permissions do not bind).
TEST_F(MergeStoreOps, AStoreFolderThatCannotBeWrittenStillAnswersTheComputedStore) {
  fs::create_directories(store_.parent_path().parent_path());
  std::ofstream(store_.parent_path()) << "not a folder";
  ASSERT_FALSE(lock_store_file(store_));
  auto r = refresh_merge_store(store_, merging({"a"}, ConflictSideRevs{"o", "t"}), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conflict_set.count("a"), 1u);
  EXPECT_EQ(r->side_revs, (std::optional<ConflictSideRevs>{ConflictSideRevs{"o", "t"}}));
  EXPECT_TRUE(fs::is_regular_file(store_.parent_path()));
}

TEST(MergeStoreLocation, VosselKvtAndGit) {
  tw2::testing::TempDir dir;
  EXPECT_EQ(*locate_merge_store({vcs::VcsKind::Vossel, "/p", nullptr}), fs::path("/p/.vossel/tarnwick/merge-store.json"));
  fs::create_directories(dir.path() / "k" / ".kvt");
  EXPECT_EQ(*locate_merge_store({vcs::VcsKind::Vossel, dir.path() / "k", nullptr}),
            dir.path() / "k" / ".kvt" / "tarnwick" / "merge-store.json");

  const fs::path repo = git::test::make_repo(dir.path() / "g");
  auto handles = git::test::new_handles();
  auto located = locate_merge_store({vcs::VcsKind::Git, repo, &handles});
  ASSERT_TRUE(located) << located.error();
  EXPECT_EQ(*located, repo / ".git" / "tarnwick" / "merge-store.json");
  // Cached: answered without a runner.
  EXPECT_EQ(locate_merge_store({vcs::VcsKind::Git, repo, nullptr}), located);

  auto failed = locate_merge_store({vcs::VcsKind::Git, dir.path() / "k", &handles});
  EXPECT_FALSE(failed);
  EXPECT_EQ(merge_store_mutex(*located), merge_store_mutex(*located));
  EXPECT_NE(merge_store_mutex(*located), merge_store_mutex("/other"));
}

// The store's folder is asked of git without waiting for the repository's
// own git runs: a user of the store may come while one of them holds it.
TEST(MergeStoreLocation, GitIsAskedWithoutWaitingForTheRepositorysTurn) {
  tw2::testing::TempDir dir;
  const fs::path repo = git::test::make_repo(dir.path() / "busy");
  auto handles = git::test::new_handles();
  handles.repo_lock->lock();
  auto located = locate_merge_store({vcs::VcsKind::Git, repo, &handles});
  handles.repo_lock->unlock();
  ASSERT_TRUE(located) << located.error();
  EXPECT_EQ(*located, repo / ".git" / "tarnwick" / "merge-store.json");
}

// A folder name that is not UTF-8 on the way to the repository.
TEST(MergeStoreLocation, GitIsAskedInAFolderWhoseNameIsNotUtf8) {
  tw2::testing::TempDir dir;
  const fs::path repo = git::test::make_repo(dir.path() / "caf\xe9");
  auto handles = git::test::new_handles();
  auto located = locate_merge_store({vcs::VcsKind::Git, repo, &handles});
  ASSERT_TRUE(located) << located.error();
  EXPECT_EQ(*located, repo / ".git" / "tarnwick" / "merge-store.json");
}

}  // namespace
}  // namespace tw2::merge_store
