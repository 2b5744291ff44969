/*
 * Checks the steps that turn a list of file history entries into what a caller sees: grouping
 * automatic backups, filling in deleted entries, choosing and cutting a window, caching and
 * writing JSON. Small builders make entries with fixed fields, so a test sets just the fields it
 * is about. The lists run from newest to oldest, and positions count from the start of the full
 * history, even in a cut page.
 */
#include "tw2/vcs/file_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw2/vcs/file_history_cache.hpp"
#include "tw2/vcs/file_history_json.hpp"

namespace tw2::vcs {
namespace {

// The defaults make a synced, unmerged edit at time 0. One timestamp fills both the author and the
// committer time, so these tests don't show which of the two a function reads.
FileHistoryEntry entry(std::string id, std::string message = "edit", SyncState sync = SyncState::Synced,
                       std::int64_t timestamp = 0) {
  FileHistoryEntry e;
  e.commit_id = std::move(id);
  e.path = "art/a.png";
  e.author = "Ada";
  e.message = std::move(message);
  e.sync = sync;
  e.author_timestamp = timestamp;
  e.committer_timestamp = timestamp;
  return e;
}

// Ids equal positions, c0 to c(n-1), so a test can tell from an id where an entry came from.
std::vector<FileHistoryEntry> numbered(std::size_t n) {
  std::vector<FileHistoryEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry("c" + std::to_string(i)));
  return out;
}

TEST(GroupAutomaticBackupCommitsTest, GroupsRunsBySyncState) {
  const std::vector<FileHistoryEntry> entries = {
      entry("n0", "normal"),
      entry("b1", "[Automatic Backup] 1", SyncState::LocalOnly, 50),
      entry("b2", "[Automatic Backup] 2", SyncState::LocalOnly, 70),
      entry("b3", "[Automatic Backup] 3", SyncState::LocalOnly, 40),
      entry("b4", "[Automatic Backup] 4", SyncState::Synced, 30),  // different sync: a new run
      entry("n5", "[automatic backup] lower case is not one"),
      entry("b6", "[Automatic Backup]", SyncState::Synced, 10),  // exactly the prefix
      entry("n7", "[Automatic Backu"),
  };
  // Each run holds its start, length, first id, newest and oldest time. The times are the
  // extremes, not the ends: b1 to b3 carry 50, 70 and 40, which gives 70 and 40. The prefix match
  // is case-sensitive and the whole prefix must be there, so n5 and n7 stay out, and a run may be
  // a single entry.
  const std::vector<BackupRun> expected = {
      {1, 3, "b1", 70, 40},
      {4, 1, "b4", 30, 30},
      {6, 1, "b6", 10, 10},
  };
  EXPECT_EQ(group_automatic_backup_commits(entries), expected);
  EXPECT_TRUE(group_automatic_backup_commits({}).empty());
}

TEST(CarryForwardDeletedContentTest, CopiesFromTheOlderEntryAsItWas) {
  // The next index is the older entry. d1 takes its three values from m2; d0 finds only the still
  // empty d1, because a value moves one step and isn't passed on up a chain of deletions.
  std::vector<FileHistoryEntry> entries = {entry("d0"), entry("d1"), entry("m2"), entry("d3")};
  entries[0].change = FileChange::Deleted;
  entries[1].change = FileChange::Deleted;
  entries[2].thumbnail_key = "thumb-2";
  entries[2].content_locator = "loc-2";
  entries[2].size = 42;
  entries[3].change = FileChange::Deleted;  // the last entry keeps its missing thumbnail

  carry_forward_deleted_content(entries);

  // d0 copied d1 as it was before the step: nothing.
  EXPECT_FALSE(entries[0].thumbnail_key.has_value());
  EXPECT_FALSE(entries[0].size.has_value());
  EXPECT_EQ(entries[1].thumbnail_key, "thumb-2");
  EXPECT_EQ(entries[1].content_locator, "loc-2");
  EXPECT_EQ(entries[1].size, 42u);
  EXPECT_FALSE(entries[3].thumbnail_key.has_value());
}

// A thumbnail of its own stops the whole copy, so the missing size isn't filled in from m1 either.
TEST(CarryForwardDeletedContentTest, DeletionWithOwnThumbnailIsKept) {
  std::vector<FileHistoryEntry> entries = {entry("d0"), entry("m1")};
  entries[0].change = FileChange::Deleted;
  entries[0].thumbnail_key = "own";
  entries[1].thumbnail_key = "older";
  entries[1].size = 7;
  carry_forward_deleted_content(entries);
  EXPECT_EQ(entries[0].thumbnail_key, "own");
  EXPECT_FALSE(entries[0].size.has_value());
}

TEST(FileHistoryWindowStartTest, OffsetsAndCentring) {
  // An id is centred by taking half the limit, rounded down, off its position and stopping at 0:
  // c80 with limit 50 gives 80 - 25 = 55, and limit 51 also takes 25. "brought-in" is found
  // through the merge at 30, so limit 10 gives 30 - 5 = 25. An unknown id starts at 0.
  auto entries = numbered(100);
  entries[30].is_merge = true;
  entries[30].merged = MergedCommit{"brought-in", "Bob", std::nullopt, 5, "feature"};
  using namespace file_history_anchors;
  struct Case {
    std::string name;
    FileHistoryAnchor anchor;
    std::size_t limit;
    std::size_t expected;
  };
  // Offsets come back unchanged, even past the end; slicing is what clamps them.
  const std::vector<Case> cases = {
      {"offset as given", Offset{7}, 50, 7},
      {"offset beyond the end as given", Offset{500}, 50, 500},
      {"near the top clamps to 0", CommitId{"c10"}, 50, 0},
      {"centred", CommitId{"c80"}, 50, 55},
      {"exactly half", CommitId{"c25"}, 50, 0},
      {"odd limit", CommitId{"c80"}, 51, 55},
      {"merged commit centres on its merge", CommitId{"brought-in"}, 10, 25},
      {"unknown id", CommitId{"nope"}, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_history_window_start(c.anchor, entries, c.limit), c.expected);
  }
  EXPECT_EQ(file_history_window_start(CommitId{"c1"}, {}, 50), 0u);
}

TEST(SliceFileHistoryWindowTest, CutsWindowsAndKeepsTotals) {
  FileHistory history;
  history.entries = numbered(10);
  history.backup_runs = {{2, 3, "c2", 9, 7}};
  history.complete = true;
  struct Case {
    std::size_t start;
    std::size_t limit;
    std::size_t offset;
    std::size_t count;
  };
  // Start 25 is pulled back to the total of 10 and gives an empty page; start 8 with limit 4 has
  // two entries left. A limit of SIZE_MAX brings back all ten.
  const std::vector<Case> cases = {
      {0, 4, 0, 4}, {8, 4, 8, 2}, {10, 4, 10, 0}, {25, 4, 10, 0}, {3, 0, 3, 0}, {0, SIZE_MAX, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.limit));
    const FileHistoryPage page = slice_file_history_window(history, c.start, c.limit);
    EXPECT_EQ(page.window_offset, c.offset);
    EXPECT_EQ(page.total_count, 10u);
    ASSERT_EQ(page.entries.size(), c.count);
    // front() on an empty vector is undefined, so pages without entries skip this check.
    if (c.count > 0) {
      EXPECT_EQ(page.entries.front().commit_id, "c" + std::to_string(c.offset));
    }
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(page.backup_runs, history.backup_runs) << "all runs, indices of the full history";
  }
}

TEST(CloneCachedFileHistoryTest, CopiesOrAnswersNothing) {
  FileHistory history;
  history.entries = numbered(2);
  EXPECT_EQ(clone_cached_file_history(&history), history);
  EXPECT_FALSE(clone_cached_file_history(nullptr).has_value());
}

// The last two texts are optional and start out absent; only the third can be set here.
FileHistoryCacheKey key(int i, std::optional<std::string> third = std::nullopt) {
  return {"repo", "path-" + std::to_string(i), std::move(third), std::nullopt};
}

FileHistory history_of(std::size_t n) {
  FileHistory h;
  h.entries = numbered(n);
  return h;
}

TEST(FileHistoryCacheTest, KeepsSixteenMostRecentlyUsed) {
  FileHistoryCache cache;
  for (int i = 0; i < 16; ++i) file_history_cache_put(cache, key(i), history_of(static_cast<std::size_t>(i)));
  // Reading key 0 makes it the most recent, so the 17th put drops key 1.
  const FileHistory* first = file_history_cache_get(cache, key(0));
  ASSERT_NE(first, nullptr);
  // The front is the most recently used place, so a get changes the cache as well as reading it.
  EXPECT_EQ(cache.pairs.front().first, key(0));
  file_history_cache_put(cache, key(16), history_of(16));
  EXPECT_EQ(cache.pairs.size(), 16u);
  EXPECT_EQ(file_history_cache_get(cache, key(1)), nullptr);
  EXPECT_NE(file_history_cache_get(cache, key(0)), nullptr);
  EXPECT_NE(file_history_cache_get(cache, key(2)), nullptr);
}

TEST(FileHistoryCacheTest, KeysCompareAllFourTextsAndReplace) {
  FileHistoryCache cache;
  file_history_cache_put(cache, key(1), history_of(1));
  file_history_cache_put(cache, key(1, "rev"), history_of(2));
  EXPECT_EQ(cache.pairs.size(), 2u) << "an absent text equals only an absent text";
  // An equal key replaces the stored history, so the size stays at two and the later lookup finds
  // three entries.
  file_history_cache_put(cache, key(1), history_of(3));
  EXPECT_EQ(cache.pairs.size(), 2u);
  const FileHistory* got = file_history_cache_get(cache, key(1));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->entries.size(), 3u);
}

TEST(FileHistoryJsonTest, EntryKeysInOrderWithNulls) {
  FileHistoryEntry e = entry("abc", "msg", SyncState::LocalOnly, 11);
  e.change = FileChange::Renamed;
  e.old_path = "art/old.png";
  e.size = 1234;
  e.content_lookup = "not serialised";
  e.resolved = true;
  // Compared as text, so the order of the keys counts as well. Absent values are written as null
  // rather than left out, and content_lookup and resolved, though set above, don't appear.
  const std::string expected =
      R"({"commit_id":"abc","parent_id":null,"merge_parent_id":null,"path":"art/a.png","old_path":"art/old.png",)"
      R"("change":"renamed","thumbnail_key":null,"content_locator":null,"size":1234,"author":"Ada",)"
      R"("author_email":null,"author_id":null,"author_timestamp":11,"committer_timestamp":11,"message":"msg",)"
      R"("is_merge":false,"merged":null,"sync":"localOnly"})";
  EXPECT_EQ(to_json(e).dump(), expected);
}

TEST(FileHistoryJsonTest, EnumTexts) {
  EXPECT_EQ(file_change_json(FileChange::Added), "added");
  EXPECT_EQ(file_change_json(FileChange::Modified), "modified");
  EXPECT_EQ(file_change_json(FileChange::Deleted), "deleted");
  EXPECT_EQ(file_change_json(FileChange::Renamed), "renamed");
  EXPECT_EQ(sync_state_json(SyncState::Synced), "synced");
  EXPECT_EQ(sync_state_json(SyncState::LocalOnly), "localOnly");
  EXPECT_EQ(sync_state_json(SyncState::RemoteOnly), "remoteOnly");
  EXPECT_EQ(sync_state_json(SyncState::Unknown), "unknown");
}

TEST(FileHistoryJsonTest, PageWithMergedCommitAndRuns) {
  FileHistory history;
  FileHistoryEntry merge = entry("m", "Merge", SyncState::RemoteOnly, 3);
  merge.is_merge = true;
  merge.parent_id = "p1";
  merge.merge_parent_id = "p2";
  merge.merged = MergedCommit{"x", "Bob", "u-1", 2, "feature"};
  history.entries = {merge};
  history.backup_runs = {{0, 1, "m", 3, 3}};
  FileHistoryPage page = slice_file_history_window(history, 0, 50);
  page.thumbnails_supported = true;

  const auto json = to_json(page);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "total_count", "window_offset", "complete", "backup_runs",
                                            "thumbnails_supported"}));
  EXPECT_EQ(json["entries"][0]["merged"].dump(),
            R"({"commit_id":"x","author":"Bob","author_id":"u-1","author_timestamp":2,"message":"feature"})");
  EXPECT_EQ(json["backup_runs"].dump(),
            R"([{"start":0,"len":1,"id":"m","newest_timestamp":3,"oldest_timestamp":3}])");
  EXPECT_EQ(json["total_count"], 1);
  EXPECT_EQ(json["window_offset"], 0);
  // history.complete was left at its default, which is false.
  EXPECT_EQ(json["complete"], false);
  EXPECT_EQ(json["thumbnails_supported"], true);

  const MergedCommit anonymous{"y", "Cy", std::nullopt, 1, "m"};
  EXPECT_TRUE(to_json(anonymous)["author_id"].is_null());
}

}  // namespace
}  // namespace tw2::vcs
