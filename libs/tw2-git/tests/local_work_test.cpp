// The local-work check on one folder: its own commits and stash, and the git
// directories that nested submodules left below its modules folder.

#include "test_support.hpp"
#include "tw2/git/local_work.hpp"

#include <functional>

namespace tw2::git::test {
namespace {

// A checkout of a bare remote, with origin's branches fetched: clean.
struct Checkout {
  TempDir tmp;
  fs::path remote, work;
  Checkout() {
    const fs::path seed = make_repo(tmp / "seed");
    remote = make_bare_clone(seed, tmp / "remote.git");
    work = tmp / "work";
    git_ok(tmp.path(), {"clone", "-q", remote.string(), work.string()});
  }
};

GitExpected<std::optional<std::string>> check(const fs::path& folder, std::uint32_t depth = 0) {
  return check_submodule_local_work_at(new_handles(), folder, "sub", depth, vcs::CancellationToken());
}

// A module git directory left by a nested submodule that is no longer
// checked out: a bare clone holds its branches but no remote-tracking refs.
void stale_module(const fs::path& work, const fs::path& below_modules) {
  const fs::path dir = work / ".git" / "modules" / below_modules;
  fs::create_directories(dir.parent_path());
  git_ok(work, {"clone", "-q", "--bare", work.string(), dir.string()});
}

// What blocks and what does not, each in a fresh clean checkout; the module
// directories are read in name order, each named by its path below the
// modules folder that holds it.
TEST(LocalWork, FindingsInTheFolderAndItsModuleDirectories) {
  const struct {
    const char* name;
    std::function<void(const fs::path& work)> arrange;
    std::optional<std::string> sentence;
  } cases[] = {
      {"clean, no modules folder", [](const fs::path&) {}, std::nullopt},
      {"commit a remote-tracking branch holds", [](const fs::path& w) {
         git_ok(w, {"checkout", "-q", "-b", "topic", "origin/main"});
       }, std::nullopt},
      {"local tag", [](const fs::path& w) {
         write_file(w / "t.txt", "t");
         commit_all(w, "tagged");
         git_ok(w, {"tag", "v1"});
         git_ok(w, {"reset", "-q", "--hard", "origin/main"});
       }, "sub has commits that are not on the server. Push them first."},
      {"detached at a local-only commit", [](const fs::path& w) {
         write_file(w / "d.txt", "d");
         commit_all(w, "detached");
         git_ok(w, {"checkout", "-q", "--detach"});
         git_ok(w, {"branch", "-q", "-f", "main", "origin/main"});
       }, "sub has commits that are not on the server. Push them first."},
      {"stale module two levels down", [](const fs::path& w) { stale_module(w, "libs/gone"); },
       "libs/gone has commits that are not on the server. Push them first."},
      {"sorted by name", [](const fs::path& w) {
         stale_module(w, "b");
         stale_module(w, "a/c");
       }, "a/c has commits that are not on the server. Push them first."},
      {"module inside a module's modules folder keeps its own name", [](const fs::path& w) {
         fs::create_directories(w / ".git/modules/outer");
         git_ok(w, {"init", "-q", "--bare", (w / ".git/modules/outer").string()});
         stale_module(w, "outer/modules/inner");
       }, "inner has commits that are not on the server. Push them first."},
      {"stale module whose name is not UTF-8", [](const fs::path& w) { stale_module(w, "caf\xe9"); },
       "caf\uFFFD has commits that are not on the server. Push them first."},
      {"a link in the modules folder is not followed", [](const fs::path& w) {
         const fs::path elsewhere = w.parent_path() / "elsewhere.git";
         git_ok(w, {"clone", "-q", "--bare", w.string(), elsewhere.string()});
         fs::create_directories(w / ".git/modules");
         fs::create_directory_symlink(elsewhere, w / ".git/modules/linked");
       }, std::nullopt},
      {"a file in the modules folder is ignored", [](const fs::path& w) {
         write_file(w / ".git/modules/HEAD", "ref: refs/heads/main\n");
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checkout co;
    c.arrange(co.work);
    auto found = check(co.work);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, c.sentence);
  }
}

TEST(LocalWork, StashInAStaleModuleDirectory) {
  Checkout co;
  // A clone whose branch its remote holds, with a stash, moved to where a
  // nested submodule that is gone left its git directory.
  const fs::path other = co.tmp / "other";
  git_ok(co.tmp.path(), {"clone", "-q", co.remote.string(), other.string()});
  write_file(other / "README.md", "stashed\n");
  git_ok(other, {"stash", "-q"});
  fs::create_directories(co.work / ".git/modules");
  fs::rename(other / ".git", co.work / ".git/modules/gone");
  auto found = check(co.work);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, "gone has stashed changes. Apply or drop them first.");
}

TEST(LocalWork, MoreThanSevenLevelsDownIsRefusedUnlessThereIsNoCheckout) {
  Checkout co;
  auto at7 = check(co.work, 7);
  ASSERT_TRUE(at7) << at7.error().display();
  EXPECT_EQ(*at7, std::nullopt);
  auto at8 = check(co.work, 8);
  ASSERT_FALSE(at8);
  EXPECT_TRUE(at8.error().is<vcs::vcs_errors::NothingToDo>());
  EXPECT_EQ(at8.error().display(),
            "sub is nested too deeply in other submodules for Tarnwick to check it for changes.");
  // Without .git there is nothing to check, however deep.
  auto bare = check(co.tmp / "nothing", 9);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, std::nullopt);
}

}  // namespace
}  // namespace tw2::git::test
