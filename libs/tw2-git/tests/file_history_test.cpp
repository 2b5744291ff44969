/*
 * Builds small repositories with known commits and checks how a file's versions are listed, paged,
 * cached and matched with upstream. `run_file_log` walks one revision along first parents and
 * follows renames; `load_file_history` puts upstream-only versions in front, marks how each
 * version relates to the upstream, and completes just the entries in the requested window. The
 * cache and its mutex belong to the caller, so loads that share them continue from the same
 * history. Later tests cover failed walks, merges, single log records and shallow repositories.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "test_support.hpp"
#include "tw2/git/file_history.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;
using vcs::FileChange;
using vcs::SyncState;
using Offset = vcs::file_history_anchors::Offset;
using Around = vcs::file_history_anchors::CommitId;

// A file with local history (added, modified, two automatic backups, renamed,
// then a local change and a merge) and an upstream two commits ahead that
// both touched it.
class FileHistoryTest : public ::testing::Test {
 protected:
  // The order of these steps decides the sync states. c1 to c5 exist before `origin.git` is
  // copied, so both sides have them; r1 and r2 are pushed from "other" and only fetched here; c6,
  // s1 and the merge are never pushed.
  void SetUp() override {
    work_ = make_repo(tmp_ / "work");
    auto commit = [&](const fs::path& repo, std::string_view file, std::string_view content, std::string_view msg) {
      write_file(repo / file, content);
      return commit_all(repo, msg);
    };
    // Each text has a length of its own, so a size in the tests below points to one version: "1\n"
    // is 2 bytes, "22\n" is 3, and so on.
    ids_["c1"] = commit(work_, "a.txt", "1\n", "add a");
    ids_["c2"] = commit(work_, "a.txt", "22\n", "change a");
    ids_["c3"] = commit(work_, "a.txt", "333\n", "[Automatic Backup] one");
    ids_["c4"] = commit(work_, "a.txt", "4444\n", "[Automatic Backup] two");
    git_ok(work_, {"mv", "a.txt", "b.txt"});
    ids_["c5"] = commit_all(work_, "rename");
    make_bare_clone(work_, tmp_ / "origin.git");
    git_ok(work_, {"remote", "add", "origin", (tmp_ / "origin.git").string()});
    // This first fetch creates `origin/main`, which has to exist before it can be set as the
    // upstream.
    git_ok(work_, {"fetch", "-q", "origin"});
    git_ok(work_, {"branch", "-q", "--set-upstream-to=origin/main"});
    git_ok(tmp_.path(), {"clone", "-q", (tmp_ / "origin.git").string(), (tmp_ / "other").string()});
    ids_["r1"] = commit(tmp_ / "other", "b.txt", "remote 1\n", "remote one");
    ids_["r2"] = commit(tmp_ / "other", "b.txt", "remote 22\n", "remote two");
    git_ok(tmp_ / "other", {"push", "-q", "origin", "main"});
    // Moves `origin/main` two commits ahead without merging, which leaves r1 and r2 outside the
    // local branch.
    git_ok(work_, {"fetch", "-q", "origin"});
    ids_["c6"] = commit(work_, "b.txt", "local\n", "local change");
    git_ok(work_, {"checkout", "-q", "-b", "side"});
    ids_["s1"] = commit(work_, "b.txt", "side\n", "side change");
    git_ok(work_, {"checkout", "-q", "main"});
    // Main has not moved since "side" was started, so without `--no-ff` git would fast-forward and
    // there would be no merge commit.
    git_ok(work_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    ids_["m"] = trimmed(git_ok(work_, {"rev-parse", "HEAD"}));
  }
  // Git ends its output with a newline, which would spoil a comparison with a commit id.
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Loads within one test share `cache_`, so the order of calls matters: a later one may find
  // entries that an earlier one completed.
  GitExpected<vcs::FileHistoryPage> load(vcs::FileHistoryAnchor window, std::uint32_t limit,
                                         std::string ref = "HEAD", std::string path = "b.txt") {
    return load_file_history(h_, FileHistoryRequest{work_, std::move(path), std::move(ref), std::move(window), limit},
                             cache_, mutex_, vcs::CancellationToken());
  }
  TempDir tmp_;
  fs::path work_;
  // Labels such as "c1" mapped to commit ids. Indexing with a mistyped label adds an empty id
  // instead of failing.
  std::map<std::string, std::string> ids_;
  GitRunnerHandles h_ = new_handles();
  vcs::FileHistoryCache cache_;
  std::mutex mutex_;
};

TEST_F(FileHistoryTest, UpstreamVersionsFirstThenLocalWithSyncStates) {
  auto page = load(Offset{0}, 3);
  // The streamed text is evaluated only when the check fails, which is the only time `error()` may
  // be read.
  ASSERT_TRUE(page) << page.error().display();
  // Two upstream versions plus seven local ones. Counted from 0 the list is r2, r1, m, c6, c5, c4,
  // c3, c2, c1, and the offsets below refer to it.
  EXPECT_EQ(page->total_count, 9u);
  EXPECT_EQ(page->window_offset, 0u);
  EXPECT_TRUE(page->complete);
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].commit_id, ids_["r2"]);
  EXPECT_EQ(page->entries[0].sync, SyncState::RemoteOnly);
  EXPECT_EQ(page->entries[0].size, 10u);
  EXPECT_EQ(page->entries[1].commit_id, ids_["r1"]);
  const auto& merge = page->entries[2];
  EXPECT_EQ(merge.commit_id, ids_["m"]);
  EXPECT_TRUE(merge.is_merge);
  // s1 appears twice for different reasons: here as the merge's second parent, below as the commit
  // on that side which changed the file.
  EXPECT_EQ(merge.merge_parent_id, ids_["s1"]);
  EXPECT_EQ(merge.sync, SyncState::LocalOnly);
  ASSERT_TRUE(merge.merged);
  EXPECT_EQ(merge.merged->commit_id, ids_["s1"]);
  EXPECT_EQ(merge.merged->message, "side change");
  EXPECT_TRUE(merge.resolved);
  // The two backups, c4 and c3, sit at 5 and 6, beyond the window of three: runs are found over
  // the whole history. A run carries the id of its newest commit.
  ASSERT_EQ(page->backup_runs.size(), 1u);
  EXPECT_EQ(page->backup_runs[0].start, 5u);
  EXPECT_EQ(page->backup_runs[0].len, 2u);
  EXPECT_EQ(page->backup_runs[0].id, ids_["c4"]);

  // The second page comes from the cached history, completed on demand.
  ASSERT_EQ(cache_.pairs.size(), 1u);
  // The first load completed only indexes 0 to 2, so index 3 is listed in the cache but not yet
  // filled in.
  EXPECT_FALSE(cache_.pairs.front().second.entries[3].resolved);
  auto rest = load(Offset{3}, 10);
  ASSERT_TRUE(rest);
  // Ten were asked for, but 9 - 3 leaves six.
  ASSERT_EQ(rest->entries.size(), 6u);
  const struct {
    const char* id;
    SyncState sync;
    FileChange change;
    // The rename c5 has the same 5 bytes as c4, because moving the file did not change its
    // content.
    std::uint64_t size;
  } expected[] = {{"c6", SyncState::LocalOnly, FileChange::Modified, 6}, {"c5", SyncState::Synced, FileChange::Renamed, 5},
                  {"c4", SyncState::Synced, FileChange::Modified, 5},    {"c3", SyncState::Synced, FileChange::Modified, 4},
                  {"c2", SyncState::Synced, FileChange::Modified, 3},    {"c1", SyncState::Synced, FileChange::Added, 2}};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& e = rest->entries[i];
    EXPECT_EQ(e.commit_id, ids_[expected[i].id]) << i;
    EXPECT_EQ(e.sync, expected[i].sync) << i;
    EXPECT_EQ(e.change, expected[i].change) << i;
    EXPECT_EQ(e.size, expected[i].size) << i;
    // The key joins the content with the path the file had in that version, so older entries carry
    // "a.txt".
    EXPECT_EQ(e.thumbnail_key, "ver:" + *e.content_locator + "|" + e.path) << i;
  }
  EXPECT_EQ(rest->entries[1].old_path, "a.txt");
  EXPECT_EQ(rest->entries[1].path, "b.txt");
  EXPECT_EQ(rest->entries[5].path, "a.txt");
  // Still one pair: the second page filled in the cached history instead of adding another.
  EXPECT_EQ(cache_.pairs.size(), 1u);
  EXPECT_TRUE(cache_.pairs.front().second.entries[8].resolved);

  // Centred on a commit; the merged commit's id finds its merge version.
  auto around = load(Around{ids_["c2"]}, 4);
  ASSERT_TRUE(around);
  // The window starts half a limit above the commit: c2 is at 7, and 7 - 4 / 2 = 5. For s1 the
  // merge at 2 is used, which gives 0.
  EXPECT_EQ(around->window_offset, 5u);
  EXPECT_EQ(load(Around{ids_["s1"]}, 4)->window_offset, 0u);
  auto beyond = load(Offset{50}, 4);
  EXPECT_TRUE(beyond->entries.empty());
  // An offset past the end is pulled back to the count, 9, and yields an empty page, not an error.
  EXPECT_EQ(beyond->window_offset, 9u);
}

// Nothing cached: the merged commit's id is known only once the merge at
// index 2 is completed, which moves the window one entry further down.
TEST_F(FileHistoryTest, CentredOnAMergedCommitCompletesTheWindowItLandsOn) {
  auto page = load(Around{ids_["s1"]}, 3);
  ASSERT_TRUE(page) << page.error().display();
  // The merge is at 2 and half of 3 rounds down to 1, so the window covers 1 to 3.
  EXPECT_EQ(page->window_offset, 1u);
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[1].commit_id, ids_["m"]);
  const auto& last = page->entries[2];
  // c6 is at index 3, which only the moved window reaches. Its size shows that the entries are
  // completed again after the move; otherwise it would come back unresolved.
  EXPECT_EQ(last.commit_id, ids_["c6"]);
  EXPECT_TRUE(last.resolved);
  EXPECT_EQ(last.size, 6u);
}

TEST_F(FileHistoryTest, FileLogFollowsRenamesAlongTheFirstParent) {
  auto log = run_file_log(h_, work_, "HEAD", "b.txt", vcs::CancellationToken());
  ASSERT_TRUE(log) << log.error().display();
  std::vector<std::string> ids, paths;
  // Walking from HEAD leaves out r1 and r2; adding the upstream versions is the loader's work.
  for (const auto& r : *log) {
    ids.push_back(r.commit.id);
    paths.push_back(r.path);
  }
  // The side branch's commit stays out; the merge counts as one change.
  EXPECT_EQ(ids, (std::vector<std::string>{ids_["m"], ids_["c6"], ids_["c5"], ids_["c4"], ids_["c3"], ids_["c2"],
                                           ids_["c1"]}));
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "b.txt", "b.txt", "a.txt", "a.txt", "a.txt", "a.txt"}));
  // The rename itself is listed under the new name and keeps the old one beside it; the entries
  // after it use "a.txt".
  EXPECT_EQ((*log)[2].old_path, "a.txt");
}

// A commit text git cannot re-encode arrives as raw bytes: replaced, and the
// rest of the history kept.
TEST_F(FileHistoryTest, ACommitGitCannotReencodeKeepsTheFileLog) {
  write_file(work_ / "b.txt", "odd\n");
  git_ok(work_, {"add", "b.txt"});
  // The bytes in the name and the message do not fit the declared encoding, so git has nothing it
  // can convert.
  git_ok(work_, {"-c", "i18n.commitEncoding=EUC-JP", "-c", "user.name=Jos\xe9", "commit", "-q", "-m", "x\xff"});
  auto log = run_file_log(h_, work_, "HEAD", "b.txt", vcs::CancellationToken());
  ASSERT_TRUE(log) << log.error().display();
  ASSERT_EQ(log->size(), 8u);
  // The three bytes at the end are U+FFFD in UTF-8, put in place of the one that could not be
  // read.
  EXPECT_EQ((*log)[0].commit.author, "Jos\xEF\xBF\xBD");
  EXPECT_EQ((*log)[1].commit.id, ids_["m"]);
}

TEST_F(FileHistoryTest, WithoutRemotesEverythingIsUnknownAndCached) {
  git_ok(work_, {"remote", "remove", "origin"});
  auto page = load(Offset{0}, 50);
  ASSERT_TRUE(page) << page.error().display();
  // Removing the remote also removes its tracking branch, so r1 and r2 drop out and the seven
  // local versions remain.
  ASSERT_EQ(page->entries.size(), 7u);
  for (const auto& e : page->entries) EXPECT_EQ(e.sync, SyncState::Unknown) << e.commit_id;
  EXPECT_EQ(cache_.pairs.size(), 1u);
}

TEST_F(FileHistoryTest, UnbornHostileAndCancelled) {
  TempDir tmp;
  fs::create_directories(tmp / "u");
  git_ok(tmp / "u", {"init", "-q", "-b", "main"});
  auto unborn = load_file_history(h_, FileHistoryRequest{tmp / "u", "a.txt", "HEAD", Offset{0}, 50}, cache_, mutex_,
                                  vcs::CancellationToken());
  ASSERT_TRUE(unborn) << unborn.error().display();
  EXPECT_TRUE(unborn->entries.empty());
  EXPECT_TRUE(unborn->complete);
  // This holds only because no earlier load in this test has filled the fixture's cache: an empty
  // history from an unborn branch is not stored.
  EXPECT_TRUE(cache_.pairs.empty());
  // The log itself answers a branch without commits with no records, while a
  // revision that names nothing stays an error.
  auto unborn_log = run_file_log(h_, tmp / "u", "HEAD", "a.txt", vcs::CancellationToken());
  ASSERT_TRUE(unborn_log) << unborn_log.error().display();
  EXPECT_TRUE(unborn_log->empty());
  EXPECT_FALSE(run_file_log(h_, work_, "no-such-branch", "b.txt", vcs::CancellationToken()));

  // For a revision that names nothing, the loader answers with an empty page, where `run_file_log`
  // just above reports an error.
  for (const char* ref : {"-D", "--output=x", "no-such-branch"}) {
    auto page = load(Offset{0}, 5, ref);
    ASSERT_TRUE(page) << ref;
    EXPECT_EQ(page->total_count, 0u) << ref;
  }
  // A literal pathspec: "*" names only a file called "*".
  auto star = load(Offset{0}, 5, "HEAD", "*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->total_count, 0u);
  // "--output=x" read as an option would have made git write a file called x here.
  EXPECT_FALSE(fs::exists(work_ / "x"));

  vcs::CancellationToken cancelled;
  cancelled.cancel();
  // b.txt at HEAD has not been loaded in this test, so the cancelled token meets a request that
  // needs git.
  auto out = load_file_history(h_, FileHistoryRequest{work_, "b.txt", "HEAD", Offset{0}, 5}, cache_, mutex_, cancelled);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());
}

// A viewed branch walked while HEAD sits on an orphan branch: a walk that git
// fails must not read as a history without versions, nor be cached.
TEST(FileHistoryFailures, AFailedWalkBesideAnUnbornHeadIsAnError) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  write_file(repo / "a.txt", "1\n");
  const std::string first = commit_all(repo, "first");
  write_file(repo / "a.txt", "2\n");
  commit_all(repo, "second");
  // Comparing the second commit with the first needs the first commit's tree, so deleting that
  // object makes the walk fail midway. The newline is cut off, then the id is split into two
  // characters for the folder and the rest for the file name, as git stores loose objects.
  std::string tree = git_ok(repo, {"rev-parse", first + "^{tree}"});
  tree.pop_back();
  fs::remove(repo / ".git" / "objects" / tree.substr(0, 2) / tree.substr(2));
  // HEAD now names a branch without commits, while main still has two. The emptiness of HEAD must
  // not be taken as the reason for main's failed walk.
  git_ok(repo, {"checkout", "-q", "--orphan", "orphan"});

  const GitRunnerHandles h = new_handles();
  auto walk = run_file_log(h, repo, git_ok(repo, {"rev-parse", "main"}).substr(0, 40), "a.txt",
                           vcs::CancellationToken());
  EXPECT_FALSE(walk);
  vcs::FileHistoryCache cache;
  std::mutex mutex;
  auto page = load_file_history(h, FileHistoryRequest{repo, "a.txt", "main", Offset{0}, 50}, cache, mutex,
                                vcs::CancellationToken());
  ASSERT_FALSE(page) << page->total_count;
  EXPECT_TRUE(page.error().is<ve::CommandFailed>());
  EXPECT_TRUE(cache.pairs.empty());
}

TEST(FileLog, AFileMovedTwiceKeepsAllThreeNames) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  write_file(repo / "one.txt", "same content\n");
  commit_all(repo, "add");
  git_ok(repo, {"mv", "one.txt", "two.txt"});
  commit_all(repo, "first move");
  git_ok(repo, {"mv", "two.txt", "three.txt"});
  commit_all(repo, "second move");
  auto log = run_file_log(new_handles(), repo, "HEAD", "three.txt", vcs::CancellationToken());
  ASSERT_TRUE(log) << log.error().display();
  std::vector<std::pair<std::string, std::string>> names;
  // A version without an earlier name is written as an empty string, so the list can be compared
  // as plain pairs.
  for (const auto& r : *log) names.emplace_back(r.path, r.old_path.value_or(""));
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"three.txt", "two.txt"}, {"two.txt", "one.txt"}, {"one.txt", ""}}));
}

// A merge version shows the newest commit of the merged branch that touched
// the file, even when the merge combined both sides' edits into a text of its
// own.
TEST(FileHistoryMerges, MergedIsTheSideCommitOfACombiningMerge) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + "\n";
  write_file(repo / "f.txt", lines);
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "side"});
  std::string side_text = lines;
  // The side edits the last line and main the first, far enough apart for git to merge them
  // without a conflict. The merged text then equals neither parent's.
  side_text.replace(side_text.find("line 10"), 7, "side 10");
  write_file(repo / "f.txt", side_text);
  const std::string side = commit_all(repo, "side edits line 10");
  git_ok(repo, {"checkout", "-q", "main"});
  std::string main_text = lines;
  main_text.replace(0, 6, "main 1");
  write_file(repo / "f.txt", main_text);
  commit_all(repo, "main edits line 1");
  git_ok(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});

  vcs::FileHistoryCache cache;
  std::mutex mutex;
  auto page = load_file_history(new_handles(), FileHistoryRequest{repo, "f.txt", "HEAD", Offset{0}, 50}, cache,
                                mutex, vcs::CancellationToken());
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_FALSE(page->entries.empty());
  const auto& merge = page->entries.front();
  ASSERT_TRUE(merge.is_merge);
  ASSERT_TRUE(merge.merged);
  EXPECT_EQ(merge.merged->commit_id, side);
  EXPECT_EQ(merge.merged->message, "side edits line 10");
}

// The loader looks only at the second parent's side of a merge; the shared
// lookup takes every commit the merge brought in, the merge itself included.
TEST(FileHistoryMerges, OctopusThirdParentAndOwnResolution) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  write_file(repo / "f.txt", "base\n");
  commit_all(repo, "base");
  // p2, p3 and main each change a different file, which lets the three-way join below succeed
  // without conflicts. Only p3, the third parent, touches f.txt.
  git_ok(repo, {"branch", "p2"});
  git_ok(repo, {"branch", "p3"});
  git_ok(repo, {"checkout", "-q", "p2"});
  write_file(repo / "g.txt", "two\n");
  commit_all(repo, "p2 other file");
  git_ok(repo, {"checkout", "-q", "p3"});
  write_file(repo / "f.txt", "three\n");
  const std::string third = commit_all(repo, "p3 change");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "h.txt", "main\n");
  commit_all(repo, "main other file");
  git_ok(repo, {"merge", "-q", "--no-ff", "-m", "octopus", "p2", "p3"});
  std::string octopus = git_ok(repo, {"rev-parse", "HEAD"});
  octopus.pop_back();

  git_ok(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "f.txt", "side\n");
  const std::string side = commit_all(repo, "side change");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "f.txt", "main\n");
  commit_all(repo, "main change");
  (void)git_run(repo, {"merge", "-q", "--no-ff", "-m", "resolved", "side"});
  write_file(repo / "f.txt", "resolved\n");
  const std::string resolved = commit_all(repo, "resolved");

  vcs::FileHistoryCache cache;
  std::mutex mutex;
  auto page = load_file_history(new_handles(), FileHistoryRequest{repo, "f.txt", "HEAD", Offset{0}, 50}, cache,
                                mutex, vcs::CancellationToken());
  ASSERT_TRUE(page) << page.error().display();
  std::map<std::string, std::optional<std::string>> merged;
  for (const auto& e : page->entries)
    if (e.is_merge) merged[e.commit_id] = e.merged ? std::optional(e.merged->commit_id) : std::nullopt;
  // Comparing the whole map also proves that the history holds these two merges and no others. The
  // octopus has no merged commit because its second parent, p2, never changed f.txt.
  EXPECT_EQ(merged, (std::map<std::string, std::optional<std::string>>{{octopus, std::nullopt}, {resolved, side}}));

  auto looked_up = [&](const std::string& merge) -> std::optional<std::string> {
    auto found = lookup_merged_commit(new_handles(), repo, MergeLookup{merge, "f.txt", 4}, vcs::CancellationToken());
    // The position given in the lookup comes back unchanged, so a caller can tell which entry an
    // answer belongs to.
    EXPECT_EQ(found.position, 4u);
    return found.commit ? std::optional(found.commit->id) : std::nullopt;
  };
  EXPECT_EQ(looked_up(octopus), third);
  // The resolution differs from both parents, so the merge itself is the newest commit that
  // changed the file; the loader named the side commit for the same merge.
  EXPECT_EQ(looked_up(resolved), resolved);
}

TEST(FileHistoryEntry, FromLogRecords) {
  FileLogRecord r;
  r.commit.id = std::string(40, 'a');
  r.commit.parents = {std::string(40, 'b')};
  r.commit.author = "A";
  r.old_blob = std::string(40, 'c');
  r.new_blob = std::string(40, '0');
  r.path = "x.png";
  r.change = FileChangeKind::Deleted;
  auto deleted = file_history_entry_from_log(r, SyncState::Synced);
  EXPECT_EQ(deleted.change, FileChange::Deleted);
  // A deleted file has no new content, so the entry points to the content it had before.
  EXPECT_EQ(deleted.content_locator, r.old_blob);
  EXPECT_EQ(deleted.parent_id, r.commit.parents[0]);
  EXPECT_FALSE(deleted.author_email);
  EXPECT_FALSE(deleted.is_merge);
  // The same record is used again, with `old_blob` still set. The missing locator below therefore
  // shows that only a deletion falls back to the old content.
  r.change = FileChangeKind::Copied;
  r.old_path = "y.png";
  auto copied = file_history_entry_from_log(r, SyncState::LocalOnly);
  // A copy counts as a new file, and the path it was copied from is not carried over.
  EXPECT_EQ(copied.change, FileChange::Added);
  EXPECT_FALSE(copied.old_path);
  EXPECT_FALSE(copied.thumbnail_key) << "an all-zero blob is no version";
  EXPECT_FALSE(copied.content_locator);
  EXPECT_EQ(copied.sync, SyncState::LocalOnly);
}

TEST(FileHistoryComplete, ShallowFileDecides) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "first");
  // A linked worktree's own git folder holds no "shallow": git keeps it in
  // the common folder.
  const fs::path worktree = tmp / "wt";
  git_ok(repo, {"worktree", "add", "-q", worktree.string()});
  EXPECT_TRUE(file_history_is_complete(repo));
  EXPECT_TRUE(file_history_is_complete(worktree));
  // One file in the common folder changes the answer for the repository and its worktree alike.
  write_file(repo / ".git" / "shallow", std::string(40, 'a') + "\n");
  EXPECT_FALSE(file_history_is_complete(repo));
  EXPECT_FALSE(file_history_is_complete(worktree));
  const fs::path linked = tmp / "linked";
  fs::create_directories(linked);
  // Here `.git` is a file that leads straight to the repository's git folder, and the check has to
  // follow it.
  write_file(linked / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  EXPECT_FALSE(file_history_is_complete(linked));
  write_file(linked / ".git", "nothing here\n");
  // When the git folder cannot be found, the history counts as complete. The same goes for a
  // folder that does not exist.
  EXPECT_TRUE(file_history_is_complete(linked));
  EXPECT_TRUE(file_history_is_complete(tmp / "missing"));
  // A pipe named ".git" tells nothing and is not waited on; a stuck call is
  // let go by a peer that opens the pipe and leaves, so the test fails instead.
  fs::remove(linked / ".git");
  ASSERT_EQ(::mkfifo((linked / ".git").c_str(), 0600), 0);
  // Runs on its own thread so that the wait can be timed. The future's destructor would itself
  // wait for a stuck call, so the call has to be released before the test can end.
  auto asked = std::async(std::launch::async, [&] { return file_history_is_complete(linked); });
  if (asked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "waits on a pipe named .git";
    do {
      // Opening for both reading and writing does not block on Linux and gives a waiting reader
      // its peer; the close then ends its input. The loop repeats this until the call returns, in
      // case it opens the pipe again.
      const int fd = ::open((linked / ".git").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } while (asked.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
  }
  EXPECT_TRUE(asked.get());
}

}  // namespace
}  // namespace tw2::git::test
