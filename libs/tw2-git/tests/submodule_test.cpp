#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_sync.hpp"
#include "tw2/git/submodule_update.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;
using std::string_literals::operator""s;

TEST(ParseGitmodulesEntries, Records) {
  EXPECT_EQ(parse_gitmodules_entries("submodule.lib.path\nvendor/lib\0submodule.lib.url\n../lib.git\0"s),
            (std::vector<GitmodulesEntry>{{"lib", "vendor/lib", "../lib.git", std::nullopt}}));
  EXPECT_TRUE(parse_gitmodules_entries("submodule.x.url\nu\0"s).empty());
  auto ordered = parse_gitmodules_entries(
      "submodule.b.path\npb\0submodule.a.path\npa\0submodule.art.assets.path\nart\0submodule.a.branch\ndev\0"
      "submodule.a.update\nnone\0submodule.b.url\nline\nfeed\0"s);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].name, "b");
  EXPECT_EQ(ordered[0].url, "line\nfeed");
  EXPECT_EQ(ordered[1].branch, "dev");
  EXPECT_EQ(ordered[2].name, "art.assets");
  EXPECT_TRUE(parse_gitmodules_entries("").empty());
}

TEST(SubmoduleHelpers, CountsBatchesAndChecks) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  EXPECT_EQ(count_missing_path_components(tmp.path(), "a/b/c"), 2u);
  EXPECT_EQ(count_missing_path_components(tmp.path(), "x/b/c"), 3u);
  fs::create_directories(tmp / "a" / "b" / "c");
  EXPECT_EQ(count_missing_path_components(tmp.path(), "a/b/c"), 0u);
  EXPECT_EQ(count_missing_path_components(tmp.path(), ""), 0u);
  EXPECT_EQ(count_missing_path_components(tmp.path(), "a//b/./c"), 0u);
  // A leading "/" restarts at the root; ".." steps out as a component of its
  // own; a dangling link is an entry that is there, not a gap.
  fs::create_symlink("nowhere", tmp / "a" / "dangling");
  const std::string root_rel = (tmp / "a").string();
  const struct {
    std::string relative;
    std::uint32_t missing;
  } edge_cases[] = {
      {root_rel + "/b", 0},
      {root_rel + "/x/y", 2},
      {"a/../a/b", 0},
      {"a/../x/b", 2},
      {"./a/x", 1},
      {"a/dangling", 0},
      {"a/dangling/x", 1},
  };
  for (const auto& c : edge_cases)
    EXPECT_EQ(count_missing_path_components(tmp.path(), c.relative), c.missing) << c.relative;

  std::vector<std::string> paths(3000, std::string(20, 'p'));
  auto batches = batch_paths_for_args(paths);
  ASSERT_EQ(batches.size(), 9u);
  EXPECT_EQ(batches[0].size(), 347u);
  EXPECT_EQ(batches.back().size(), 3000u - 8 * 347u);
  std::vector<std::string> long_path{std::string(9000, 'x'), "y"};
  EXPECT_EQ(batch_paths_for_args(long_path).size(), 2u);
  EXPECT_TRUE(batch_paths_for_args({}).empty());

  EXPECT_EQ(present_lfs_paths("a.psd\r\nb.psd\nc", {"a.psd", "c"}), (std::vector<std::string>{"a.psd", "c"}));
  for (const auto* bad : {"/abs", "../x", "./x", "C:\\x", "", "a/../b"}) EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  EXPECT_TRUE(is_safe_relative_path("libs\\core"));
  EXPECT_EQ(decide_submodule_move_kind("c", "o", "c", true, false), SubmoduleMoveKind::AtTarget);
  EXPECT_EQ(decide_submodule_move_kind("c", "c", "n", true, false), SubmoduleMoveKind::LocalChanges);
  EXPECT_EQ(decide_submodule_move_kind("o", "o", "n", false, false), SubmoduleMoveKind::Move);
  EXPECT_EQ(decide_submodule_move_kind("x", "o", "n", false, true), SubmoduleMoveKind::Move);
  EXPECT_EQ(decide_submodule_move_kind("x", "o", "n", false, false), SubmoduleMoveKind::LocalCommits);
}

// The parents above the folder go only while they are empty: a file in one
// of them keeps it and everything above.
TEST(FailedAddLeftovers, RemovesTheFolderAndOnlyEmptyCreatedParents) {
  const struct {
    const char* name;
    std::uint32_t created_levels;
    const char* other_file;  // besides the folder, under x
    bool folder_exists;
    const char* left;  // what remains under x, '|'-separated
  } cases[] = {
      {"three levels", 3, nullptr, true, "x"},
      {"a parent holds a file", 3, "y/keep.txt", true, "x|x/y|x/y/keep.txt"},
      {"the folder alone", 1, nullptr, true, "x|x/y|x/y/z"},
      {"folder already gone", 2, nullptr, false, "x|x/y"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path folder = tmp / "x" / "y" / "z" / "sub";
    fs::create_directories(folder);
    if (c.folder_exists) write_file(folder / "file.txt", "cloned");
    else fs::remove(folder);
    if (c.other_file) write_file(tmp / "x" / c.other_file, "keep");
    remove_failed_add_leftovers(folder, c.created_levels);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      left.push_back(fs::relative(e.path(), tmp.path()).generic_string());
    std::sort(left.begin(), left.end());
    std::string joined;
    for (const auto& l : left) joined += (joined.empty() ? "" : "|") + l;
    EXPECT_EQ(joined, c.left) << c.name;
  }
}

// A library with LFS content, a superproject that declares it, and a clone of
// the superproject whose submodule is not initialised.
class SubmoduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tmp_ / "lib";
    fs::create_directories(lib_);
    git_ok(lib_, {"init", "-q", "-b", "main"});
    git_ok(lib_, {"lfs", "install", "--local"});
    git_ok(lib_, {"lfs", "track", "*.psd"});
    write_file(lib_ / "art.psd", std::string(2000, 'p'));
    write_file(lib_ / "code.txt", "v1\n");
    lib_v1_ = commit_all(lib_, "lib v1");
    const fs::path super = make_repo(tmp_ / "super");
    git_ok(super, {"submodule", "add", "-q", lib_.string(), "vendor/lib"});
    commit_all(super, "add lib");
    git_ok(tmp_.path(), {"clone", "-q", super.string(), (tmp_ / "work").string()});
    work_ = tmp_ / "work";
  }
  GitmodulesEntry lib_entry() { return GitmodulesEntry{"vendor/lib", "vendor/lib", lib_.string(), std::nullopt}; }
  TempDir tmp_;
  fs::path lib_, work_;
  std::string lib_v1_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(SubmoduleTest, InitClonesSetsUpAndAbsorbs) {
  write_file(work_ / "vendor" / "lib" / ".keep-out", "");
  fs::remove(work_ / "vendor" / "lib" / ".keep-out");
  auto done = init_submodule(SubmoduleInitRequest{1, handles_, work_, lib_entry(), ProgressRelay{}, false});
  ASSERT_TRUE(done) << done.error().display();
  const fs::path sub = work_ / "vendor" / "lib";
  EXPECT_TRUE(fs::is_regular_file(sub / ".git"));  // absorbed into the parent's git directory
  EXPECT_TRUE(fs::is_directory(work_ / ".git" / "modules" / "vendor" / "lib"));
  EXPECT_EQ(read_file(sub / "code.txt"), "v1\n");
  EXPECT_TRUE(read_file(sub / "art.psd").starts_with("version https://git-lfs"));  // pointer kept
  const std::string exclude = read_file(work_ / ".git" / "modules" / "vendor" / "lib" / "info" / "exclude");
  EXPECT_NE(exclude.find(".tw/project.json\n*.twproj\n.DS_Store\n"), std::string::npos);

  // A second init finds the module repository and does not clone again.
  fs::remove_all(sub);
  log_capture().clear();
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, false}));
  EXPECT_EQ(read_file(sub / "code.txt"), "v1\n");
  for (const auto& e : log_capture().snapshot()) EXPECT_EQ(e.field("args").find("\"clone\""), std::string::npos);

  // Then its LFS content comes down.
  ASSERT_TRUE(download_submodule_lfs(sub, handles_, ProgressRelay{}));
  EXPECT_EQ(read_file(sub / "art.psd"), std::string(2000, 'p'));
}

TEST_F(SubmoduleTest, InitTakesABackslashInThePathLiterally) {
  const fs::path super = make_repo(tmp_ / "super2");
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a\\b"});
  commit_all(super, "add lib");
  const fs::path work = tmp_ / "work2";
  git_ok(tmp_.path(), {"clone", "-q", super.string(), work.string()});
  const GitmodulesEntry entry{"a\\b", "a\\b", lib_.string(), std::nullopt};
  auto done = init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work, entry, ProgressRelay{}, false});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(work / "a\\b" / "code.txt"), "v1\n");
}

// A submodule at "a\\b" beside one at "a/b": the disconnect takes the first
// off disk and leaves the second, with its uncommitted edit, as it was.
TEST_F(SubmoduleTest, DisconnectTakesABackslashInThePathLiterally) {
  const fs::path super = make_repo(tmp_ / "super3");
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a\\b"});
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a/b"});
  commit_all(super, "add lib twice");
  const fs::path work = tmp_ / "work3";
  git_ok(tmp_.path(), {"clone", "-q", super.string(), work.string()});
  for (const char* path : {"a\\b", "a/b"}) {
    const GitmodulesEntry entry{path, path, lib_.string(), std::nullopt};
    ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work, entry, ProgressRelay{}, false}));
  }
  write_file(work / "a" / "b" / "code.txt", "edit\n");

  auto done = disconnect_submodule(handles_, work, "a\\b", vcs::CancellationToken());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(fs::exists(work / "a\\b" / ".git"));
  EXPECT_FALSE(fs::exists(work / ".git" / "modules" / "a\\b"));
  EXPECT_EQ(trim(git_ok(work, {"config", "submodule.a\\b.active"})), "false");
  EXPECT_EQ(read_file(work / "a" / "b" / "code.txt"), "edit\n");
  EXPECT_TRUE(fs::exists(work / "a" / "b" / ".git"));
  EXPECT_TRUE(fs::exists(work / ".git" / "modules" / "a" / "b" / "HEAD"));
}

// The other way round, with "a\\b" declared first: asked for "a/b", the
// disconnect must not take the first declaration whose path folds to it.
TEST_F(SubmoduleTest, DisconnectOfASlashPathLeavesTheBackslashOne) {
  const fs::path super = make_repo(tmp_ / "super4");
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a\\b"});
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a/b"});
  commit_all(super, "add lib twice");
  const fs::path work = tmp_ / "work4";
  git_ok(tmp_.path(), {"clone", "-q", super.string(), work.string()});
  for (const char* path : {"a\\b", "a/b"}) {
    const GitmodulesEntry entry{path, path, lib_.string(), std::nullopt};
    ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work, entry, ProgressRelay{}, false}));
  }

  auto found = resolve_submodule(handles_, work, "a/b");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->entry.path, "a/b");
  auto done = disconnect_submodule(handles_, work, "a/b", vcs::CancellationToken());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(fs::exists(work / "a" / "b" / ".git"));
  EXPECT_TRUE(fs::exists(work / "a\\b" / ".git"));
  EXPECT_TRUE(fs::exists(work / ".git" / "modules" / "a\\b" / "HEAD"));
}

// Stands in for the captured log and cancels `token` when a git run with
// exactly `args` starts, before the runner looks at the token.
class CancelWhenRunStarts : public logging::Collector {
 public:
  CancelWhenRunStarts(std::string args, vcs::CancellationToken token)
      : args_(std::move(args)), token_(std::move(token)) {
    logging::uninstall_collector(&log_capture());
    logging::install_collector(std::shared_ptr<logging::Collector>(this, [](logging::Collector*) {}));
  }
  ~CancelWhenRunStarts() override {
    logging::uninstall_collector(this);
    logging::install_collector(std::shared_ptr<logging::Collector>(&log_capture(), [](logging::Collector*) {}));
  }
  void collect(const logging::Event& event) override {
    bool start = false, match = false;
    for (const auto& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (text == nullptr) continue;
      start = start || (f.name == "ev" && *text == "start");
      match = match || (f.name == "args" && *text == args_);
    }
    if (start && match) token_.cancel();
  }

 private:
  std::string args_;
  vcs::CancellationToken token_;
};

TEST_F(SubmoduleTest, ACancelWhileSettlingTheIndexEndsThePass) {
  vcs::CancellationToken cancel;
  GitExpected<SubmoduleUpdateReport> report;
  {
    CancelWhenRunStarts hook(R"(["add", "--sparse", "."])", cancel);
    report = init_submodules(handles_, work_, SubmoduleInitOptions{}, ProgressRelay{cancel, nullptr, nullptr}, "");
  }
  ASSERT_TRUE(cancel.is_cancelled()) << "the pass never reached the index step";
  ASSERT_FALSE(report) << "a cancelled pass never reports success";
  EXPECT_TRUE(report.error().is<ve::Cancelled>()) << report.error().display();
}

// A backslash is part of a name here: both the move to the recorded commit
// and the update of one submodule take the path as git names it.
TEST_F(SubmoduleTest, MovesTakeABackslashInThePathLiterally) {
  const fs::path super = make_repo(tmp_ / "super3");
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "a\\b"});
  commit_all(super, "add lib");
  write_file(lib_ / "code.txt", "v2\n");
  const std::string v2 = commit_all(lib_, "lib v2");
  const fs::path sub = super / "a\\b";
  git_ok(sub, {"fetch", "-q", "origin"});
  git_ok(sub, {"checkout", "-q", "--detach", v2});
  git_ok(super, {"add", "--", ":(literal)a\\b"});
  commit_all(super, "record v2");
  git_ok(sub, {"checkout", "-q", "--detach", lib_v1_});
  auto moved = update_submodule_to_recorded(handles_, super, "a\\b", {}, vcs::CancellationToken(), "main");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->updated);
  EXPECT_TRUE(moved->report.failed.empty()) << moved->report.failed.front().error;
  EXPECT_EQ(git_ok(sub, {"rev-parse", "HEAD"}).substr(0, 40), v2);
  EXPECT_EQ(read_head_branch(handles_, sub), "main");  // main was behind: fast-forwarded

  git_ok(sub, {"checkout", "-q", "--detach", lib_v1_});
  auto updated = update_one_submodule(handles_, super, "a\\b", {});
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(git_ok(sub, {"rev-parse", "HEAD"}).substr(0, 40), v2);
}

// .gitmodules may write the path with a trailing "/"; git's status names the
// submodule without it, and its local changes still stop the update.
TEST_F(SubmoduleTest, LocalChangesStopTheUpdateWhenTheRecordedPathEndsInASlash) {
  const fs::path super = make_repo(tmp_ / "super4");
  git_ok(super, {"submodule", "add", "-q", lib_.string(), "sub"});
  commit_all(super, "add lib");
  write_file(lib_ / "code.txt", "v2 of the slash case\n");
  const std::string v2 = commit_all(lib_, "lib v2");
  const fs::path sub = super / "sub";
  git_ok(sub, {"fetch", "-q", "origin"});
  git_ok(sub, {"checkout", "-q", "--detach", v2});
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.sub.path", "sub/"});
  git_ok(super, {"add", "--", "sub", ".gitmodules"});
  commit_all(super, "record v2");
  git_ok(sub, {"checkout", "-q", "--detach", lib_v1_});
  write_file(sub / "new.txt", "local work\n");
  git_ok(sub, {"add", "new.txt"});
  auto updated = update_one_submodule(handles_, super, "sub", {});
  ASSERT_FALSE(updated) << "a submodule with local changes was moved";
  EXPECT_NE(updated.error().display().find("has local changes"), std::string::npos) << updated.error().display();
  EXPECT_EQ(git_ok(sub, {"rev-parse", "HEAD"}).substr(0, 40), lib_v1_);
}

// The index listing for a path also holds the gitlinks below it: a folder
// declared as a submodule but recorded only through the submodules inside it
// has no version of its own to move to.
TEST_F(SubmoduleTest, UpdateTakesOnlyTheGitlinkRecordedAtThePath) {
  const fs::path super = tmp_ / "super";
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.vendor.path", "vendor"});
  git_ok(super, {"config", "-f", ".gitmodules", "submodule.vendor.url", lib_.string()});
  commit_all(super, "declare vendor");
  git_ok(super / "vendor", {"init", "-q", "-b", "main"});
  write_file(super / "vendor" / "own.txt", "own\n");
  git_ok(super / "vendor", {"add", "own.txt"});
  git_ok(super / "vendor", {"commit", "-q", "-m", "own"});
  const std::string own = git_ok(super / "vendor", {"rev-parse", "HEAD"}).substr(0, 40);
  auto updated = update_one_submodule(handles_, super, "vendor", {});
  ASSERT_FALSE(updated) << "moved to the commit recorded for vendor/lib";
  EXPECT_EQ(updated.error().user_message(), "The project records no version of vendor to update to.");
  EXPECT_EQ(git_ok(super / "vendor", {"rev-parse", "HEAD"}).substr(0, 40), own);
}

TEST(SubmoduleExcludeFile, CompletedNotDuplicated) {
  TempDir tmp;
  write_file(tmp / ".git" / "info" / "exclude", ".DS_Store\nfoo");
  complete_submodule_exclude_file(tmp.path());
  EXPECT_EQ(read_file(tmp / ".git" / "info" / "exclude"), ".DS_Store\nfoo\n.tw/project.json\n*.twproj\n");
  const auto before = fs::last_write_time(tmp / ".git" / "info" / "exclude");
  std::this_thread::sleep_for(20ms);
  complete_submodule_exclude_file(tmp.path());
  EXPECT_EQ(fs::last_write_time(tmp / ".git" / "info" / "exclude"), before);
  // Patterns that are not UTF-8 are kept, not replaced.
  write_file(tmp / ".git" / "info" / "exclude", "caf\xe9/\n");
  complete_submodule_exclude_file(tmp.path());
  EXPECT_EQ(read_file(tmp / ".git" / "info" / "exclude"), "caf\xe9/\n.tw/project.json\n*.twproj\n.DS_Store\n");
}

TEST_F(SubmoduleTest, FailedFreshCloneLeavesAnEmptyFolder) {
  git_ok(work_, {"config", "submodule.vendor/lib.url", (tmp_ / "missing.git").string()});
  auto out = init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, false});
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().get_if<ve::CommandFailed>(), nullptr);
  EXPECT_NE(out.error().get_if<ve::CommandFailed>()->classification, nullptr);
  EXPECT_TRUE(fs::is_directory(work_ / "vendor" / "lib"));
  EXPECT_TRUE(fs::is_empty(work_ / "vendor" / "lib"));
}

// Runs `body` with a global git configuration that adds a smudge filter
// "meanwhile" running `command`, and keeps whatever the configuration held.
template <class Body>
auto with_meanwhile_filter(const fs::path& folder, const std::string& command, bool required, Body body) {
  const char* held = std::getenv("GIT_CONFIG_GLOBAL");
  const std::optional<std::string> before = held ? std::optional<std::string>(held) : std::nullopt;
  const fs::path global = folder / "global.gitconfig";
  write_file(global, "[filter \"meanwhile\"]\n\tsmudge = \"" + command + "\"\n" +
                         (required ? "\trequired = true\n" : "") +
                         (before ? "[include]\n\tpath = " + *before + "\n" : std::string()));
  ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  auto out = body();
  if (before) {
    ::setenv("GIT_CONFIG_GLOBAL", before->c_str(), 1);
  } else {
    ::unsetenv("GIT_CONFIG_GLOBAL");
  }
  return out;
}

// Empty for a folder that is not there.
std::vector<std::string> sorted_listing(const fs::path& folder) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    left.push_back(fs::relative(it->path(), folder).string());
  std::sort(left.begin(), left.end());
  return left;
}

// Another program writes into the fresh submodule folder while the set-up
// runs, also into a folder of the submodule's tree, and the set-up then fails
// part way through its checkout (a required smudge filter, here the other
// program itself, fails). The clean-up removes what the clone wrote, also the
// files of the recorded commit that the checkout placed before HEAD moved
// there, and keeps the other program's files with the folders they are in.
TEST_F(SubmoduleTest, FailedFreshCloneKeepsWhatAnotherProgramWroteMeanwhile) {
  const fs::path lib = tmp_ / "lib2";
  fs::create_directories(lib);
  git_ok(lib, {"init", "-q", "-b", "main"});
  write_file(lib / ".gitattributes", "code.txt filter=meanwhile\n");
  write_file(lib / "code.txt", "v1\n");
  write_file(lib / "art" / "a.txt", "a\n");
  commit_all(lib, "lib v1");
  const fs::path super = make_repo(tmp_ / "super2");
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "vendor/lib"});
  commit_all(super, "add lib");
  // The branch the clone's HEAD takes moves on past the recorded commit.
  git_ok(lib, {"rm", "-q", "-r", "art"});
  write_file(lib / "later.txt", "v2\n");
  commit_all(lib, "lib v2");
  const fs::path work = tmp_ / "work2";
  git_ok(tmp_.path(), {"clone", "-q", super.string(), work.string()});

  // The filter reaches the submodule's own git through the global
  // configuration.
  const GitmodulesEntry entry{"vendor/lib", "vendor/lib", lib.string(), std::nullopt};
  const std::string filter = "sh -c 'echo written meanwhile | tee synced.txt > art/synced.txt; exit 1'";
  auto out = with_meanwhile_filter(tmp_.path(), filter, true, [&] {
    return init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work, entry, ProgressRelay{}, false});
  });
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("smudge filter meanwhile failed"), std::string::npos) << out.error().display();
  const fs::path sub = work / "vendor" / "lib";
  EXPECT_EQ(sorted_listing(sub), (std::vector<std::string>{"art", "art/synced.txt", "synced.txt"}));
  EXPECT_EQ(read_file(sub / "synced.txt"), "written meanwhile\n");
  EXPECT_EQ(read_file(sub / "art" / "synced.txt"), "written meanwhile\n");
}

// An add whose clone stands but whose registration then fails (the project's
// ".gitmodules" is a folder) while another program wrote into the new
// submodule folder, also into a folder of its tree: the clean-up takes away
// what the clone wrote and keeps the other program's files with the folders
// they are in.
TEST_F(SubmoduleTest, AFailedAddKeepsWhatAnotherProgramWroteIntoTheNewFolder) {
  const fs::path lib = tmp_ / "lib3";
  fs::create_directories(lib);
  git_ok(lib, {"init", "-q", "-b", "main"});
  write_file(lib / ".gitattributes", "art/code.txt filter=meanwhile\n");
  write_file(lib / "art" / "code.txt", "v1\n");
  write_file(lib / "top.txt", "top\n");
  commit_all(lib, "lib v1");
  fs::remove(work_ / ".gitmodules");
  fs::create_directory(work_ / ".gitmodules");
  const std::string filter = "sh -c 'echo written meanwhile | tee synced.txt > art/synced.txt; cat'";
  auto out = with_meanwhile_filter(tmp_.path(), filter, false, [&] {
    return add_submodule_with_progress(handles_, work_, lib.string(), "more/lib", true, ProgressRelay{});
  });
  ASSERT_FALSE(out);
  const fs::path sub = work_ / "more" / "lib";
  EXPECT_EQ(sorted_listing(sub), (std::vector<std::string>{"art", "art/synced.txt", "synced.txt"}));
  EXPECT_EQ(read_file(sub / "synced.txt"), "written meanwhile\n");
  EXPECT_EQ(read_file(sub / "art" / "synced.txt"), "written meanwhile\n");
}

// A link where the submodule goes is the user's: the clone never goes
// through it to wherever it points, and the link stays.
TEST_F(SubmoduleTest, InitRefusesALinkAtTheSubmodulePath) {
  struct Case {
    const char* name;
    bool target_there;  // an empty folder at the link's target, else nothing
  };
  const Case cases[] = {{"to an empty folder", true}, {"dangling", false}};
  const fs::path sub = work_ / "vendor" / "lib";
  const fs::path outside = tmp_ / "outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    if (c.target_there) fs::create_directory(outside / "lib");
    fs::remove_all(sub);
    fs::create_directory_symlink(outside / "lib", sub);
    const fs::path watched = c.target_there ? outside / "lib" : outside;
    struct stat before {};
    ASSERT_EQ(::stat(watched.c_str(), &before), 0);

    auto done = init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, false});
    struct stat after {};
    ASSERT_EQ(::stat(watched.c_str(), &after), 0);
    // Nothing was made in the folder, not even for a while.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().display().find("refusing to write through a link"), std::string::npos)
        << done.error().display();
    EXPECT_EQ(fs::read_symlink(sub), outside / "lib");
    EXPECT_EQ(fs::exists(outside / "lib"), c.target_there);
    if (c.target_there) {
      EXPECT_TRUE(fs::is_empty(outside / "lib"));
    }
    EXPECT_FALSE(fs::exists(work_ / ".git" / "modules" / "vendor" / "lib"));
  }
}

TEST_F(SubmoduleTest, InitClonesIntoAParentFolderWhoseNameIsNotUtf8) {
  const fs::path work = tmp_ / "caf\xe9" / "work";
  fs::create_directories(work.parent_path());
  git_ok(tmp_.path(), {"clone", "-q", (tmp_ / "super").string(), work.string()});
  auto done = init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work, lib_entry(), ProgressRelay{}, false});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(work / "vendor" / "lib" / "code.txt"), "v1\n");
  EXPECT_TRUE(fs::is_regular_file(work / "vendor" / "lib" / ".git"));
  const std::string exclude = read_file(work / ".git" / "modules" / "vendor" / "lib" / "info" / "exclude");
  EXPECT_NE(exclude.find(".tw/project.json\n*.twproj\n.DS_Store\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "caf\xef\xbf\xbd")) << "the clone went to a folder of another name";
}

TEST_F(SubmoduleTest, UntrustedUrlsNeverRunAnythingOrBecomeOptions) {
  const fs::path marker = tmp_ / "pwned";
  const std::string ext_url = "ext::sh -c touch% " + marker.string();
  auto ext = clone_and_set_up_submodule(work_, handles_, false, std::nullopt, ProgressRelay{}, ext_url,
                                        work_ / "vendor" / "lib", ":(literal)vendor/lib");
  ASSERT_FALSE(ext);
  EXPECT_FALSE(fs::exists(marker));
  auto dash = clone_and_set_up_submodule(work_, handles_, false, std::nullopt, ProgressRelay{},
                                         "--upload-pack=touch " + marker.string(), work_ / "vendor" / "lib",
                                         ":(literal)vendor/lib");
  ASSERT_FALSE(dash);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SubmoduleTest, SparseDownloadFetchesOnlyPresentFiles) {
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, true}));
  const fs::path sub = work_ / "vendor" / "lib";
  auto settings = read_sparse_settings(handles_, sub);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mode, SparseMode::Cone);
  log_capture().clear();
  ASSERT_TRUE(download_submodule_lfs(sub, handles_, ProgressRelay{}));
  EXPECT_EQ(read_file(sub / "art.psd"), std::string(2000, 'p'));
  bool checkout = false;
  for (const auto& e : log_capture().snapshot())
    checkout = checkout || e.field("args") == R"(["lfs", "checkout", "--", "art.psd"])";
  EXPECT_TRUE(checkout);

  // A cone keeping only the top folder lists no folder and is still sparse.
  git_ok(sub, {"sparse-checkout", "set", "--cone"});
  log_capture().clear();
  ASSERT_TRUE(download_submodule_lfs(sub, handles_, ProgressRelay{}));
  bool listed = false, pulled = false;
  for (const auto& e : log_capture().snapshot()) {
    listed = listed || e.field("args") == R"(["ls-files", "-t", "-z"])";
    pulled = pulled || e.field("args") == R"(["lfs", "pull"])";
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(pulled);
}

TEST_F(SubmoduleTest, SparseDownloadToleratesAFileNameThatIsNotUtf8) {
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, true}));
  const fs::path sub = work_ / "vendor" / "lib";
  write_file(sub / "caf\xe9.txt", "latin-1 name\n");
  git_ok(sub, {"add", "caf\xe9.txt"});
  auto done = download_submodule_lfs(sub, handles_, ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(sub / "art.psd"), std::string(2000, 'p'));
}

// Each present file comes out of its pointer by its own name, never by a
// look-alike that its name would match as a pattern.
TEST_F(SubmoduleTest, SparseDownloadChecksOutNamesWithPatternCharacters) {
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, true}));
  const fs::path sub = work_ / "vendor" / "lib";
  const char* names[] = {"[draft].psd", "a*b.psd", "q?.psd", "b\\s.psd", "50%.psd", "my_file.psd", "(x.psd"};
  std::vector<std::string> args{"add", "--"};
  for (const char* name : names) {
    write_file(sub / name, std::string("content of ") + name);
    args.push_back(std::string(":(literal)") + name);
  }
  git_ok(sub, args);
  git_ok(sub, {"commit", "-q", "-m", "odd names"});
  // Pointers in place of the content, as a download finds them.
  for (const char* name : names) fs::remove(sub / name);
  args[0] = "checkout";
  args.insert(args.begin(), {"-c", "filter.lfs.process=git-lfs filter-process --skip"});
  git_ok(sub, args);
  for (const char* name : names) ASSERT_TRUE(read_file(sub / name).starts_with("version https://git-lfs")) << name;

  auto done = download_submodule_lfs(sub, handles_, ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  for (const char* name : names) EXPECT_EQ(read_file(sub / name), std::string("content of ") + name) << name;
}

TEST_F(SubmoduleTest, PullRetriesThreeTimesThenReportsTheLastFailure) {
  const fs::path not_repo = tmp_ / "not-a-repo";
  fs::create_directories(not_repo);
  const auto start = std::chrono::steady_clock::now();
  log_capture().clear();
  auto out = lfs_pull_with_retry(not_repo, handles_, ProgressRelay{});
  ASSERT_FALSE(out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  int pulls = 0;
  for (const auto& e : log_capture().snapshot())
    if (e.field("ev") == "start" && e.field("args") == R"(["lfs", "pull"])") ++pulls;
  EXPECT_EQ(pulls, 3);
  ASSERT_NE(out.error().get_if<ve::CommandFailed>(), nullptr);
  EXPECT_NE(out.error().get_if<ve::CommandFailed>()->classification, nullptr);

  vcs::CancellationToken token;
  token.cancel();
  log_capture().clear();
  auto cancelled = lfs_pull_with_retry(not_repo, handles_, ProgressRelay{token, nullptr, nullptr});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<ve::Cancelled>());
  EXPECT_EQ(log_capture().snapshot().size(), 2u);  // one attempt: start and end
}

TEST_F(SubmoduleTest, AddSubmoduleAndUndo) {
  auto bad = add_submodule_with_progress(handles_, work_, lib_.string(), "../outside", true, ProgressRelay{});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get_if<ve::NothingToDo>(), nullptr);
  EXPECT_EQ(bad.error().get_if<ve::NothingToDo>()->text, "Choose a folder inside the project.");

  ASSERT_TRUE(add_submodule_with_progress(handles_, work_, lib_.string(), "libs\\core", true, ProgressRelay{}));
  EXPECT_EQ(read_file(work_ / "libs" / "core" / "art.psd"), std::string(2000, 'p'));
  EXPECT_EQ(git_ok(work_, {"config", "--get", "submodule.libs/core.url"}), lib_.string() + "\n");

  // A failed add into a/b/c where a exists takes back b and c, not a.
  fs::create_directories(work_ / "a");
  auto failed = add_submodule_with_progress(handles_, work_, (tmp_ / "missing.git").string(), "a/b/c", true,
                                            ProgressRelay{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(work_ / "a"));
  EXPECT_FALSE(fs::exists(work_ / "a" / "b"));
  EXPECT_FALSE(git_run(work_, {"config", "--get", "submodule.a/b/c.url"}));
  // The failed clone took modules/a/b/c away itself; the folders above it go
  // too, or git would take an empty modules/a/b for a local git directory.
  EXPECT_FALSE(fs::exists(work_ / ".git" / "modules" / "a"));
  EXPECT_TRUE(add_submodule_with_progress(handles_, work_, lib_.string(), "a/b", true, ProgressRelay{}));

  // An empty target folder is removed before the add and put back after a failure.
  fs::create_directories(work_ / "empty");
  ASSERT_FALSE(add_submodule_with_progress(handles_, work_, (tmp_ / "missing.git").string(), "empty", true,
                                           ProgressRelay{}));
  EXPECT_TRUE(fs::is_directory(work_ / "empty"));
  EXPECT_TRUE(fs::is_empty(work_ / "empty"));

  // A folder with content is never touched.
  write_file(work_ / "full" / "file.txt", "keep");
  ASSERT_FALSE(add_submodule_with_progress(handles_, work_, lib_.string(), "full", true, ProgressRelay{}));
  EXPECT_EQ(read_file(work_ / "full" / "file.txt"), "keep");

  // A dangling link at the folder is the user's and survives the failed add.
  fs::create_symlink("nowhere", work_ / "dangling");
  ASSERT_FALSE(add_submodule_with_progress(handles_, work_, lib_.string(), "dangling", true, ProgressRelay{}));
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling"));
  EXPECT_EQ(fs::read_symlink(work_ / "dangling"), "nowhere");
}

// A folder reached through a link lies outside the project: the add refuses
// it before it takes away an empty folder there.
TEST_F(SubmoduleTest, AddSubmoduleRefusesAFolderBeyondALink) {
  struct Case {
    const char* folder;
    const char* link;  // made in the project, to the outside folder
  };
  const Case cases[] = {
      {"linked/sub", "linked"},  // a link in place of a parent folder
      {"bare", "bare"},          // a link at the folder itself
  };
  const fs::path outside = tmp_ / "outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(outside);
    const fs::path empty = std::string(c.folder) == c.link ? outside : outside / "sub";
    fs::create_directories(empty);
    fs::permissions(empty, fs::perms::owner_all, fs::perm_options::replace);
    struct stat before {};
    ASSERT_EQ(::stat(empty.c_str(), &before), 0);
    fs::create_directory_symlink(outside, work_ / c.link);

    auto added = add_submodule_with_progress(handles_, work_, lib_.string(), c.folder, true, ProgressRelay{});
    struct stat after {};
    ASSERT_EQ(::stat(empty.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::status(empty).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(empty));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().get_if<ve::NothingToDo>(), nullptr) << added.error().display();
    fs::remove(work_ / c.link);
  }
}

TEST_F(SubmoduleTest, AddSparseAndKeepAnEarlierRegistration) {
  ASSERT_TRUE(add_submodule_with_progress(handles_, work_, lib_.string(), "libs//thin/.", false, ProgressRelay{}));
  const fs::path thin = work_ / "libs" / "thin";
  EXPECT_EQ(git_ok(work_, {"config", "--get", "submodule.libs/thin.url"}), lib_.string() + "\n");
  EXPECT_EQ(git_ok(thin, {"config", "--bool", "core.sparseCheckoutCone"}), "true\n");
  EXPECT_EQ(git_ok(thin, {"sparse-checkout", "list"}), ".tw\n");

  git_ok(work_, {"config", "submodule.kept.url", "https://example.invalid/kept.git"});
  ASSERT_FALSE(add_submodule_with_progress(handles_, work_, (tmp_ / "missing.git").string(), "kept", true,
                                           ProgressRelay{}));
  EXPECT_EQ(git_ok(work_, {"config", "--get", "submodule.kept.url"}), "https://example.invalid/kept.git\n");
  EXPECT_FALSE(fs::exists(work_ / "kept"));
}

TEST_F(SubmoduleTest, SyncPlanMovesAndFetches) {
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, false}));
  const fs::path sub = work_ / "vendor" / "lib";
  const std::string base = git_ok(work_, {"rev-parse", "HEAD"}).substr(0, 40);
  // The library moves on; the superproject records the new commit.
  write_file(lib_ / "code.txt", "v2\n");
  const std::string lib_v2 = commit_all(lib_, "lib v2");
  git_ok(work_, {"update-index", "--cacheinfo", "160000," + lib_v2 + ",vendor/lib"});

  auto plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->entries.size(), 1u);
  EXPECT_EQ(plan->entries[0], (SubmodulePlanEntry{"vendor/lib", lib_v1_, lib_v1_, lib_v2, false, SubmoduleMoveKind::Move}));
  EXPECT_TRUE(plan->fetch_failed.empty());
  EXPECT_TRUE(git_run(sub, {"cat-file", "-e", lib_v2 + "^{commit}"}));  // fetched during planning

  // Local changes inside the submodule make it LocalChanges.
  write_file(sub / "code.txt", "dirty\n");
  plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entries[0].kind, SubmoduleMoveKind::LocalChanges);
  git_ok(sub, {"checkout", "-q", "--", "code.txt"});
  git_ok(sub, {"checkout", "-q", lib_v2});
  plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entries[0].kind, SubmoduleMoveKind::AtTarget);

  // Inactive submodules are not planned.
  git_ok(work_, {"config", "submodule.vendor/lib.active", "false"});
  plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->entries.empty());

  // No .gitmodules: an empty plan.
  auto empty = plan_submodule_sync(handles_, tmp_ / "lib", "HEAD", std::nullopt, ProgressRelay{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// A working-tree .gitmodules git cannot read fails the plan: an empty plan
// would let a sync report success while no submodule followed.
TEST_F(SubmoduleTest, SyncPlanFailsOnAnUnreadableGitmodules) {
  const std::string base = git_ok(work_, {"rev-parse", "HEAD"}).substr(0, 40);
  write_file(work_ / ".gitmodules", "[submodule \"vendor/lib\"\n\tpath = vendor/lib\n");
  auto plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_FALSE(plan);
  EXPECT_FALSE(plan.error().is<ve::Cancelled>()) << plan.error().display();
  auto synced = sync_submodules(handles_, work_, base, ProgressRelay{});
  EXPECT_FALSE(synced);
}

// A declared path that is a plain folder lists its files too; a file name
// that is not UTF-8 there must not fail the plan, whether the folder is in
// the base or only in the index.
TEST_F(SubmoduleTest, SyncPlanToleratesAFileNameThatIsNotUtf8UnderADeclaredPath) {
  git_ok(work_, {"config", "-f", ".gitmodules", "submodule.docs.path", "docs"});
  git_ok(work_, {"config", "-f", ".gitmodules", "submodule.docs.url", "https://example.invalid/docs.git"});
  const std::string before = commit_all(work_, "declare docs");
  write_file(work_ / "docs" / "caf\xe9.txt", "latin-1 name\n");
  git_ok(work_, {"add", "docs"});
  for (const bool in_base : {false, true}) {
    std::string base = before;
    if (in_base) {
      base = commit_all(work_, "docs folder");
      git_ok(work_, {"rm", "-r", "-q", "--cached", "docs"});
    }
    auto plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
    ASSERT_TRUE(plan) << in_base << ": " << plan.error().display();
    EXPECT_TRUE(plan->entries.empty()) << in_base;
    EXPECT_TRUE(plan->conflicted_submodules.empty()) << in_base;
  }
}

TEST_F(SubmoduleTest, SyncPlanCancellationAndFailedFetch) {
  ASSERT_TRUE(init_submodule(SubmoduleInitRequest{std::nullopt, handles_, work_, lib_entry(), ProgressRelay{}, false}));
  const std::string base = git_ok(work_, {"rev-parse", "HEAD"}).substr(0, 40);
  const std::string unknown(40, 'a');
  git_ok(work_, {"update-index", "--cacheinfo", "160000," + unknown + ",vendor/lib"});
  vcs::CancellationToken token;
  token.cancel();
  auto cancelled = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{token, nullptr, nullptr});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<ve::Cancelled>());

  // A remote that cannot be reached: the path is in fetch_failed and still planned.
  git_ok(work_ / "vendor" / "lib", {"remote", "set-url", "origin", (tmp_ / "gone.git").string()});
  auto plan = plan_submodule_sync(handles_, work_, base, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->fetch_failed, (std::vector<std::string>{"vendor/lib"}));
  ASSERT_EQ(plan->entries.size(), 1u);
  EXPECT_EQ(plan->entries[0].kind, SubmoduleMoveKind::Move);
}

TEST_F(SubmoduleTest, CloneWithSubmodulesAndLfs) {
  auto root = std::make_shared<ProgressChannel>(256);
  CloneRequest request{handles_, "file://" + (tmp_ / "work").string(), tmp_ / "clones" / "Game", std::string("main"), 1, false,
                       true, true, ProgressRelay{vcs::CancellationToken(), root, nullptr}};
  fs::create_directories(tmp_ / "clones");
  auto out = git_clone_with_progress(request);
  ASSERT_TRUE(out) << out.error().display();
  const fs::path game = tmp_ / "clones" / "Game";
  EXPECT_TRUE(fs::exists(game / "vendor" / "lib" / "code.txt"));
  EXPECT_FALSE(git_run(game, {"config", "--get", "tarnwick.connectSubmodules"}));
  bool saw_percent = false;
  for (const auto& u : root->drain()) saw_percent = saw_percent || u.kind == ProgressUpdate::Kind::Percent;
  EXPECT_TRUE(saw_percent);

  CloneRequest without = request;
  without.destination = tmp_ / "clones" / "NoSubs";
  without.init_submodules = false;
  without.depth.reset();
  ASSERT_TRUE(git_clone_with_progress(without));
  EXPECT_EQ(git_ok(without.destination, {"config", "--get", "tarnwick.connectSubmodules"}), "false\n");
  EXPECT_FALSE(fs::exists(without.destination / "vendor" / "lib" / "code.txt"));

  CloneRequest trailing = without;
  trailing.destination = tmp_ / "clones" / "Trail/";
  ASSERT_TRUE(git_clone_with_progress(trailing));
  EXPECT_TRUE(fs::exists(tmp_ / "clones" / "Trail" / ".git"));

  // A folder name that is not UTF-8 is cloned into as named.
  CloneRequest latin1 = without;
  latin1.destination = tmp_ / "clones" / "Caf\xE9";
  ASSERT_TRUE(git_clone_with_progress(latin1));
  EXPECT_EQ(git_ok(latin1.destination, {"config", "--get", "tarnwick.connectSubmodules"}), "false\n");

  CloneRequest dash = without;
  dash.url = "--upload-pack=touch " + (tmp_ / "pwned").string();
  dash.destination = tmp_ / "clones" / "Dash";
  EXPECT_FALSE(git_clone_with_progress(dash));
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
}

// A clone cancelled while the index takes in the downloaded files ends
// Cancelled and records no choice about submodules.
TEST_F(SubmoduleTest, CloneCancelledWhileStagingTheDownloadIsCancelled) {
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  const fs::path tell = bin / "tell", never = bin / "never";
  ASSERT_EQ(::mkfifo(tell.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" add --sparse . \"*) echo $$ > '" + tell.string() +
                              "'; read x < '" + never.string() + "';; esac\nexec '" +
                              git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  vcs::CancellationToken token;
  CloneRequest request{GitRunnerHandles::create(config), "file://" + work_.string(), tmp_ / "clones" / "Game",
                       std::nullopt, std::nullopt, false, true, false, ProgressRelay{token, nullptr, nullptr}};
  fs::create_directories(tmp_ / "clones");
  auto cloned = std::async(std::launch::async, [&] {
    auto out = git_clone_with_progress(request);
    // A clone that never reached the add must not leave the reader waiting.
    if (const int fd = ::open(tell.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    return out;
  });
  int staging = 0;
  {
    std::ifstream told(tell);  // opens once git add runs
    told >> staging;
  }
  ASSERT_GT(staging, 0);
  token.cancel();
  auto out = cloned.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>()) << out.error().display();
  EXPECT_TRUE(fs::exists(request.destination / ".git"));  // the partial copy stays
  EXPECT_FALSE(git_run(request.destination, {"config", "--get", "tarnwick.connectSubmodules"}));
}

}  // namespace
}  // namespace tw2::git::test
