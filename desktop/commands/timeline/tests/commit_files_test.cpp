/*
 * Checks the commands that list the files of one or several commits, show them as a folder tree
 * and count how far submodule pointers moved. The fixture makes a base commit and a second one
 * with a known mix of changes, and the tests add commits, submodules or a sparse checkout where
 * they need them. Two tests run a command on a second thread, with a time limit, to show that it
 * is not blocked by a held lock or by one slow count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "timeline_fixture.hpp"

namespace tw2::commands::timeline::test {
namespace {

using Strings = std::vector<std::string>;

// One commit that modifies a text file (3 lines added) and a binary file,
// copies one file, renames one and deletes one.
struct CommitFiles : TimelineTest {
  fs::path repo;
  std::string base, change;
  void SetUp() override {
    repo = make_repo(tmp.path() / "repo");
    write_file(repo / "docs/text.md", "a\n");
    write_file(repo / "art/pic.bin", std::string("\0\1\2", 3));
    write_file(repo / "old/name.txt", "keep me as I am, a long enough text to be found as a rename\n");
    write_file(repo / "gone.txt", "bye\n");
    write_file(repo / "src.txt", "the copied file has enough text to be recognised as a copy by git\n");
    base = commit_all(repo, "base");
    write_file(repo / "docs/text.md", "a\nb\nc\nd\n");
    write_file(repo / "art/pic.bin", std::string("\0\7\7", 3));
    // Renaming a file does not create the target folder, so it has to exist first.
    fs::create_directories(repo / "new");
    fs::rename(repo / "old/name.txt", repo / "new/name.txt");
    fs::remove(repo / "gone.txt");
    fs::copy_file(repo / "src.txt", repo / "copy.txt");
    // With -A the removals are staged too; without the removal of the old path git would have no
    // rename to find.
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "change"});
    change = git_line(repo, {"rev-parse", "HEAD"});
    add_repo(repo);
  }
};

TEST_F(CommitFiles, ThePageCarriesTheSummaryOfTheWholeSelection) {
  json page = h.ok("get_commit_files", args({{"commitId", change}}));
  const json& s = page["summary"];
  EXPECT_EQ(s["additions"], 4);  // three in the text file, one in the copy
  EXPECT_EQ(s["deletions"], 1);  // the deleted file's line
  EXPECT_EQ(s["modified"], 1);   // the binary file only
  EXPECT_EQ(s["deleted"], 1);
  EXPECT_EQ(s["renamed"], 1);
  std::map<std::string, json> by_path;
  for (const auto& e : page["entries"]) by_path[e["path"]] = e;
  // Checked before the lookups below, since operator[] on the map would quietly insert a null
  // entry for a missing path.
  ASSERT_TRUE(by_path.contains("new/name.txt")) << page.dump();
  EXPECT_EQ(by_path["new/name.txt"]["old_path"], "old/name.txt");
  EXPECT_EQ(by_path["art/pic.bin"]["is_binary"], true);
  EXPECT_FALSE(by_path["docs/text.md"]["is_sparse"]);
  // No limit was given, so the page holds the whole selection.
  EXPECT_EQ(page["total_count"], page["entries"].size());
}

TEST_F(CommitFiles, FilterSortAndPage) {
  // Matching ignores case: "NAME" finds new/name.txt and nothing else.
  json named = h.ok("get_commit_files", args({{"commitId", change}, {"filterText", "NAME"}}));
  EXPECT_EQ(named["total_count"], 1);
  // The filter looks at the file name, not at the folders.
  EXPECT_EQ(h.ok("get_commit_files", args({{"commitId", change}, {"filterText", "docs"}}))["total_count"], 0);
  json by_status = h.ok("get_commit_files", args({{"commitId", change}, {"sortField", "status"}}));
  Strings statuses;
  for (const auto& e : by_status["entries"]) statuses.push_back(e["status"]);
  EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end()));
  // A limit of 0 empties the page but not the figures: the total and the summary still describe
  // the whole selection, as in the unpaged reply.
  json none = h.ok("get_commit_files", args({{"commitId", change}, {"limit", 0}}));
  EXPECT_EQ(none["entries"], json::array());
  EXPECT_EQ(none["total_count"], by_status["total_count"]);
  EXPECT_EQ(none["summary"], by_status["summary"]);
}

TEST_F(CommitFiles, SeveralCommitsAndTheirTree) {
  write_file(repo / "docs/more.md", "m\n");
  const std::string third = commit_all(repo, "third");
  json both = h.ok("get_multi_commit_files", args({{"commitIds", {change, third}}}));
  Strings paths;
  for (const auto& e : both["entries"]) paths.push_back(e["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "docs/more.md"), paths.end());
  // The tree merges both commits: docs/text.md comes from the first and docs/more.md from the
  // second, and nothing lies deeper, so there are no folders.
  json tree = h.ok("get_multi_commit_file_tree", args({{"commitIds", {change, third}}, {"folderPath", "docs"}}));
  EXPECT_EQ(tree["folders"], json::array());
  ASSERT_EQ(tree["files"].size(), 2u);
  EXPECT_EQ(tree["files"][0]["path"], "docs/more.md");  // by path
  json top = h.ok("get_commit_file_tree", args({{"commitId", change}, {"folderPath", ""}}));
  Strings folders;
  for (const auto& f : top["folders"]) folders.push_back(f["path"]);
  // "old" is missing because a renamed file is placed under its new path.
  EXPECT_EQ(folders, (Strings{"art", "docs", "new"}));
  // A root repository takes the folder as given: one outside holds nothing.
  EXPECT_EQ(h.ok("get_commit_file_tree", args({{"commitId", change}, {"folderPath", "elsewhere"}}))["files"],
            json::array());
}

TEST_F(CommitFiles, SparseFilesAreMarked) {
  git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
  auto service = repos->projects[kGitProject][""].git;
  // The service's sparse state is set by hand to match the checkout made just above.
  service->state().sparse.update_if_changed({git::SparseMode::Cone, {"/docs/"}});
  json page = h.ok("get_commit_files", args({{"commitId", change}}));
  for (const auto& e : page["entries"]) {
    const std::string p = e["path"];
    // Cone mode includes the files at the top of the repository besides the chosen folder, so
    // copy.txt is not sparse while art/pic.bin is.
    const bool in_cone = p.starts_with("docs/") || p.find('/') == std::string::npos;
    EXPECT_EQ(e["is_sparse"], !in_cone) << p;
  }
}

TEST_F(CommitFiles, TheCacheIsPerProject) {
  // A second project whose repository does not hold the commit: answering it
  // from the first project's cache entry would show files that are not there.
  const std::string other_project = "22222222-2222-4333-8444-555555555555";
  add_repo(make_repo(tmp.path() / "other"), "", other_project);
  // This first call succeeds and so can fill the cache; the second asks for the same commit id
  // under the other project.
  h.ok("get_commit_files", args({{"commitId", change}}));
  EXPECT_NE(h.error("get_commit_files", args({{"commitId", change}}, other_project)), "");
}

TEST_F(CommitFiles, PointerCountsOfMovedSubmodules) {
  const fs::path lib = make_repo(tmp.path() / "lib");
  const std::string lib_first = git_line(lib, {"rev-parse", "HEAD"});
  // Empty commits are enough to move the pointer by three, since the counts are of commits and not
  // of files.
  for (int i = 0; i < 3; ++i) git_ok(lib, {"commit", "-q", "--allow-empty", "-m", "l" + std::to_string(i)});
  const std::string lib_last = git_line(lib, {"rev-parse", "HEAD"});
  // Git by default refuses to clone a submodule from a local path; the -c option allows it for
  // this one call.
  git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "vendor/lib"});
  // Recording the first commit gives a known start: the next commit moves the pointer forward by
  // three and the one after moves it back by the same three.
  git_ok(repo / "vendor/lib", {"checkout", "-q", lib_first});
  git_ok(repo, {"add", "vendor/lib"});
  const std::string added = commit_all(repo, "add lib");
  git_ok(repo / "vendor/lib", {"checkout", "-q", lib_last});
  git_ok(repo, {"add", "vendor/lib"});
  const std::string forward = commit_all(repo, "lib forward");
  git_ok(repo / "vendor/lib", {"checkout", "-q", lib_first});
  git_ok(repo, {"add", "vendor/lib"});
  const std::string back = commit_all(repo, "lib back");

  json fwd = h.ok("get_submodule_pointer_counts", args({{"commitId", forward}}));
  ASSERT_EQ(fwd.size(), 1u) << fwd.dump();
  EXPECT_EQ(fwd[0]["path"], "vendor/lib");
  EXPECT_EQ(fwd[0]["added"], 3);
  EXPECT_EQ(fwd[0]["removed"], 0);
  {
    // The counts read the submodule only: a write holding the project's
    // repository does not hold them up (the commit's files come from the cache).
    auto& lock = *repos->projects[kGitProject][""].git->provider().repo_lock;
    // The lock is held by this thread, so the command has to run on another one; called directly
    // it could not show whether it waits.
    lock.lock();
    auto again = std::async(std::launch::async,
                            [&] { return h.ok("get_submodule_pointer_counts", args({{"commitId", forward}})); });
    // The result is stored and the lock released before anything is checked. A command that did
    // wait for the lock can then finish, and get() returns instead of hanging the test.
    const bool answered = again.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    lock.unlock();
    EXPECT_TRUE(answered);
    EXPECT_EQ(again.get(), fwd);
  }
  json bwd = h.ok("get_submodule_pointer_counts", args({{"commitId", back}}));
  EXPECT_EQ(bwd[0]["added"], 0);
  EXPECT_EQ(bwd[0]["removed"], 3);
  // A newly added submodule has no earlier pointer to count from, and the other commit touches no
  // submodule, so neither gives a row.
  EXPECT_EQ(h.ok("get_submodule_pointer_counts", args({{"commitId", added}})), json::array());
  EXPECT_EQ(h.ok("get_submodule_pointer_counts", args({{"commitId", change}})), json::array());
  // An empty folder replaces the checkout, as when a submodule is not initialized. Git started
  // there would find the surrounding repository, which does not hold the submodule's commits; the
  // row is left out and the command still succeeds.
  fs::remove_all(repo / "vendor/lib");
  fs::create_directories(repo / "vendor/lib");
  EXPECT_EQ(h.ok("get_submodule_pointer_counts", args({{"commitId", back}})), json::array());
}

// Four counts run at a time, and a free slot takes the next job at once: the
// fifth submodule's count runs, and opens the gate of the first, while the
// first still waits. Counting in fixed rounds of four never reaches the fifth.
TEST_F(CommitFiles, ASlowPointerCountDoesNotHoldUpTheNextJobs) {
  const fs::path lib = make_repo(tmp.path() / "lib");
  const std::string lib_first = git_line(lib, {"rev-parse", "HEAD"});
  git_ok(lib, {"commit", "-q", "--allow-empty", "-m", "next"});
  const std::string lib_last = git_line(lib, {"rev-parse", "HEAD"});
  const Strings names{"s1", "s2", "s3", "s4", "s5"};
  // The same library is added five times under different paths, one more than the number of counts
  // that run together.
  for (const auto& n : names) {
    git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), n});
    git_ok(repo / n, {"checkout", "-q", lib_first});
    git_ok(repo, {"add", n});
  }
  commit_all(repo, "add libs");
  for (const auto& n : names) {
    git_ok(repo / n, {"checkout", "-q", lib_last});
    git_ok(repo, {"add", n});
  }
  const std::string forward = commit_all(repo, "libs forward");

  const fs::path gate = tmp.path() / "gate", bin = tmp.path() / "bin";
  // Opening a named pipe for reading blocks until someone opens it for writing, which makes it a
  // gate between two processes.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\ncase \"$(pwd)\" in\n  */s1) read go < '" + gate.string() +
                              "';;\n  */s5) echo go > '" + gate.string() + "';;\nesac\nexec '" +
                              git::test::git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The configuration is copied before its path is changed, so the shared one keeps pointing at
  // the real git.
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  // The service is replaced after the commits are made, so the wrapper serves just the command
  // under test.
  repos->projects[kGitProject][""].git =
      std::make_shared<git_service::GitRepoService>(repo, git::GitRunnerHandles::create(config));

  auto counts = std::async(std::launch::async,
                           [&] { return h.ok("get_submodule_pointer_counts", args({{"commitId", forward}})); });
  const bool answered = counts.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Held open by the test, the gate lets both ends through when the counts are stuck.
  const int held = answered ? -1 : ::open(gate.c_str(), O_RDWR | O_NONBLOCK);
  // Reached only after a timeout: the line releases the waiting reader. The odd cast silences the
  // warning about an unused result.
  if (held >= 0) (void)!::write(held, "go\n", 3);
  // get() blocks until the command has ended, so the gate must be open before it. The descriptor
  // is closed afterwards, because a pipe drops unread data when its last descriptor closes.
  const json reply = counts.get();
  if (held >= 0) ::close(held);
  EXPECT_TRUE(answered);
  // One row for each submodule, and each pointer moved forward by the single commit made in the
  // library.
  ASSERT_EQ(reply.size(), names.size()) << reply.dump();
  for (const auto& row : reply) {
    EXPECT_EQ(row["added"], 1) << row.dump();
    EXPECT_EQ(row["removed"], 0) << row.dump();
  }
}

}  // namespace
}  // namespace tw2::commands::timeline::test
