// The repository watcher with real git and the real platform watcher: files
// changed, added and deleted on disk, an index written by another program
// and an outside commit republish the changes slice once per batch with what
// `git status --porcelain=v2` reports.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>

#include "service_fixture.hpp"
#include "tw2/git_service/repo_watcher.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// Every listener call, each the list of slices it announced.
struct WatchedReloads {
  // Guards calls, which the listener fills from whichever thread publishes while the test thread
  // reads it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<SliceKind>> calls;

  // Waits for the call numbered `count` (1-based) and returns it; empty on a timeout.
  std::vector<SliceKind> wait_for_call(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a call that came in before this wait is found
    // at once.
    if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= count; })) return {};
    // The list is copied while the lock is held, since a later call may make the vector
    // reallocate.
    return calls[count - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Paths and staged paths of `status --porcelain=v2` (renames by their new path).
struct WatchTestStatus {
  std::set<std::string> paths;
  std::set<std::string> staged;
};

WatchTestStatus watch_test_status(const fs::path& work) {
  const std::string text = git_ok(work, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  std::vector<std::string> fields;
  // With -z the fields end in a NUL and paths are not quoted, so names with spaces or special
  // characters arrive unchanged. A last field without a NUL runs to the end of the text.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  WatchTestStatus out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    // Returns what follows the n-th space. An ordinary record has eight fields before its path, so
    // n is 8; the path is taken to the end of the field and may contain spaces itself.
    auto after_spaces = [&](int n) {
      std::size_t at = 0;
      for (int k = 0; k < n; ++k) at = f.find(' ', at) + 1;
      return f.substr(at);
    };
    std::string path;
    if (f.starts_with("1 ")) path = after_spaces(8);
    // A rename has one more field, its score, and its old path follows as a separate NUL field.
    // Stepping i skips that field, which would otherwise be read as a record. The reference f was
    // bound before the step and still names the rename.
    if (f.starts_with("2 ")) path = after_spaces(9), ++i;
    if (f.starts_with("u ")) path = after_spaces(10);
    if (f.starts_with("? ")) path = f.substr(2);
    // Records of other kinds leave the path empty and are passed over.
    if (path.empty()) continue;
    out.paths.insert(path);
    // The third character is the index side of the two status letters, and a dot there means
    // unchanged. "1 M." and "1 MM" are therefore staged, "1 .M" is not. Unmerged and untracked
    // records do not count as staged.
    if ((f.starts_with("1 ") || f.starts_with("2 ")) && f[2] != '.') out.staged.insert(path);
  }
  return out;
}

bool announces(const std::vector<SliceKind>& kinds, SliceKind kind) {
  // Exactly one, so a slice announced twice in the same call fails too.
  return std::count(kinds.begin(), kinds.end(), kind) == 1;
}

TEST(RepoWatcherTest, EachBatchOnDiskRepublishesTheChangesAsGitReportsThem) {
  TempDir tmp;
  const fs::path work = make_repo(tmp.path() / "work");
  write_file(work / "keep.txt", "keep\n");
  write_file(work / "edit.txt", "before\n");
  write_file(work / "gone.txt", "soon deleted\n");
  write_file(work / "deep" / "inner.txt", "inner\n");
  commit_all(work, "files");

  auto reloads = std::make_shared<WatchedReloads>();
  std::shared_ptr<GitRepoService> service = make_service(work);
  // The listener holds its own reference to the record, so a call that comes late still has
  // somewhere to write.
  service->state().set_listener([reloads](std::span<const SliceKind> kinds) {
    std::lock_guard lock(reloads->mutex);
    reloads->calls.emplace_back(kinds.begin(), kinds.end());
    reloads->arrived.notify_all();
  });
  const SliceKind all[] = {SliceKind::History,  SliceKind::Changes,   SliceKind::Branches, SliceKind::Tree,
                           SliceKind::RepoInfo, SliceKind::PullState, SliceKind::Sparse};
  ASSERT_TRUE(reload_state_after_head_change(*service, all));
  // The reload above published before the watcher existed. The steps count their calls from this
  // number, not from zero.
  const std::size_t opened = reloads->size();

  asio::thread_pool pool(2);
  auto watcher = start_git_repository_watcher(service, nullptr, pool.get_executor());
  ASSERT_TRUE(watcher) << watcher.error().message();

  struct Step {
    const char* what;
    std::function<void()> act;
    bool history_moves;
  };
  const Step steps[] = {
      {"change, add and delete files",
       [&] {
         // These four changes, one of them in a folder that is itself new, have to arrive as a
         // single batch: the step allows one more call.
         write_file(work / "edit.txt", "after\n");
         write_file(work / "added.txt", "new\n");
         write_file(work / "deep" / "newer" / "file.txt", "new and deep\n");
         fs::remove(work / "gone.txt");
       },
       false},
      {"another program stages a file", [&] { git_ok(work, {"add", "added.txt"}); }, false},
      {"an edit in a subfolder", [&] { write_file(work / "deep" / "inner.txt", "edited\n"); }, false},
      {"another program commits", [&] { commit_all(work, "outside"); }, true},
  };
  std::size_t expected_calls = opened;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Each step waits for its own call before the next one acts, so changes of two steps cannot
    // fall into one batch.
    const auto kinds = reloads->wait_for_call(++expected_calls);
    ASSERT_FALSE(kinds.empty()) << "no republish after the batch";
    EXPECT_TRUE(announces(kinds, SliceKind::Changes));
    // Only the outside commit moves HEAD. For the other steps an announced History would be a
    // needless reload and fails here.
    EXPECT_EQ(announces(kinds, SliceKind::History), step.history_moves);

    // Git is asked again after the republish, and the slice must agree with it on listed paths,
    // staged paths and HEAD.
    const auto status = watch_test_status(work);
    const auto changes = read_state_slice_clone(*service);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes_listed_paths(*changes), status.paths);
    EXPECT_EQ(changes->staged_paths, status.staged);
    EXPECT_EQ(changes->head_commit, git_line(work, {"rev-parse", "HEAD"}));
  }
  // One republish per batch: the steps above gave exactly one call each, and
  // nothing the reloads themselves wrote woke the watcher again. A last
  // batch shows that no extra call was still on its way.
  write_file(work / "last.txt", "last\n");
  ASSERT_FALSE(reloads->wait_for_call(++expected_calls).empty());
  { GitRepositoryWatcher stopped = std::move(*watcher); }
  // join waits for outstanding work, so the watcher is destroyed first; after that no listener
  // call can still be running and the count is final.
  pool.join();
  EXPECT_EQ(reloads->size(), expected_calls);
  const auto changes = read_state_slice_clone(*service);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes_listed_paths(*changes), watch_test_status(work).paths);
}

// A working tree whose ".git" is a file: its HEAD, index and refs live in a
// git folder elsewhere, and a git run there must still wake the watcher.
TEST(RepoWatcherTest, HeadMovedInTheGitFolderOfAGitFileReloadsTheHistory) {
  struct Case {
    const char* what;
    // Builds the working tree below the folder given and returns it.
    std::function<fs::path(const fs::path&)> make;
    // The git arguments that move HEAD, run inside the working tree.
    std::vector<std::string> move_head;
  };
  const Case cases[] = {
      {"a submodule",
       [](const fs::path& tmp) {
         const fs::path lib = make_repo(tmp / "lib");
         write_file(lib / "lib.txt", "lib\n");
         commit_all(lib, "lib");
         const fs::path super = make_repo(tmp / "super");
         write_file(super / "top.txt", "top\n");
         commit_all(super, "top");
         // Git by default refuses to clone a submodule over the file protocol, hence the setting
         // for this one command.
         git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
         return super / "sub";
       },
       {"checkout", "-q", "-b", "moved"}},
      {"a linked worktree",
       [](const fs::path& tmp) {
         const fs::path main = make_repo(tmp / "main");
         write_file(main / "a.txt", "a\n");
         commit_all(main, "a");
         git_ok(main, {"worktree", "add", "-q", "-b", "side", (tmp / "side").string()});
         return tmp / "side";
       },
       // Only the branch ref in the common git folder moves.
       {"commit", "-q", "--allow-empty", "-m", "outside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path work = c.make(tmp.path());
    // Makes sure that the case really has a git file; with an ordinary folder the test would pass
    // without showing anything new.
    ASSERT_TRUE(fs::is_regular_file(work / ".git"));

    auto reloads = std::make_shared<WatchedReloads>();
    std::shared_ptr<GitRepoService> service = make_service(work);
    service->state().set_listener([reloads](std::span<const SliceKind> kinds) {
      std::lock_guard lock(reloads->mutex);
      reloads->calls.emplace_back(kinds.begin(), kinds.end());
      reloads->arrived.notify_all();
    });
    asio::thread_pool pool(2);
    {
      // The block ends the watcher before the join below. No reload ran before it started, so its
      // first republish is call number 1.
      auto watcher = start_git_repository_watcher(service, nullptr, pool.get_executor());
      ASSERT_TRUE(watcher) << watcher.error().message();
      git_ok(work, c.move_head);
      const auto kinds = reloads->wait_for_call(1);
      ASSERT_FALSE(kinds.empty()) << "the git run never woke the watcher";
      EXPECT_TRUE(announces(kinds, SliceKind::History));
      EXPECT_TRUE(announces(kinds, SliceKind::Branches));
    }
    pool.join();
  }
}

TEST(RepoWatcherTest, OnlyStateFilesThatMoveRefsReloadTheHistory) {
  const fs::path git_dir = "/r/.git";
  // Builds a batch from plain paths. The files need not exist, since the choice of slices goes by
  // path and by the overflow mark.
  auto batch_of = [](std::initializer_list<fs::path> paths, bool overflowed = false) {
    vcs::WatchBatch batch;
    for (const auto& p : paths) batch.changed.insert(p);
    if (overflowed) batch.changed.mark_overflowed();
    return batch;
  };
  const std::vector<SliceKind> changes_only = {SliceKind::Changes};
  const std::vector<SliceKind> with_history = {SliceKind::History, SliceKind::Changes, SliceKind::Branches,
                                               SliceKind::PullState};
  struct Case {
    vcs::WatchBatch batch;
    std::vector<SliceKind> kinds;
  };
  // Working files and the index reload the changes alone, while HEAD, a branch ref and MERGE_HEAD
  // bring in the history slices. "/r/.gitx/index" and "/r/.git-other" only share the beginning of
  // the git folder's name and count as working files. An overflowed batch has lost paths, so the
  // larger set is chosen even though it lists none.
  const Case cases[] = {
      {batch_of({"/r/a.txt", "/r/deep/b.txt"}), changes_only},
      {batch_of({"/r/.git/index", "/r/a.txt"}), changes_only},
      {batch_of({"/r/.git/HEAD"}), with_history},
      {batch_of({"/r/a.txt", "/r/.git/refs/heads/main"}), with_history},
      {batch_of({"/r/.git/MERGE_HEAD"}), with_history},
      {batch_of({"/r/.gitx/index", "/r/.git-other"}), changes_only},
      {batch_of({}, true), with_history},
  };
  // The vectors are compared element by element, so the order of the slices counts as well.
  for (const Case& c : cases) EXPECT_EQ(slices_for_watch_batch(c.batch, git_dir), c.kinds);
}

}  // namespace
}  // namespace tw2::git_service::test
