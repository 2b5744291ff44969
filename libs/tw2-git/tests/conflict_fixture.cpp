/*
 * Builds a real repository in which "other" and "main" change the same paths from one shared
 * commit, then runs the git command that stops on them. The order matters: the base commit comes
 * first, then "other", then "main", which is checked out at the stop.
 */
#include "conflict_fixture.hpp"

namespace tw2::git::test {

ConflictRepo::ConflictRepo(Stop stop, bool submodule) {
  repo = make_repo(tmp / "repo");
  write_file(repo / "text.txt", "base\n");
  // The length is explicit because a plain literal would end at its first NUL.
  write_file(repo / "bin.dat", std::string("\0base\0", 6));
  write_file(repo / "gone.txt", "base\n");
  write_file(repo / ".gitattributes", "*.dat binary\n");
  std::string sub_a, sub_b;
  if (submodule) {
    const fs::path seed = make_repo(tmp / "sub-seed");
    write_file(seed / "s.txt", "a");
    sub_a = commit_all(seed, "a");
    // Puts b beside a, not on top of it, so git cannot settle the gitlink by a fast-forward.
    git_ok(seed, {"checkout", "-q", "-b", "b", "HEAD~1"});
    write_file(seed / "s.txt", "b");
    sub_b = commit_all(seed, "b");
    sub_remote = make_bare_clone(seed, tmp / "sub.git");
    git_ok(repo, {"submodule", "add", "-q", sub_remote.string(), "sub"});
    git_ok(repo / "sub", {"checkout", "-q", "--detach", sub_a + "~1"});
    git_ok(repo, {"add", "sub"});
  }
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "text.txt", "theirs\n");
  write_file(repo / "bin.dat", std::string("\0theirs\0", 8));
  write_file(repo / "gone.txt", "theirs changed\n");
  write_file(repo / "new.txt", "theirs new\n");
  write_file(repo / ".gitattributes", "*.dat binary\n*.theirs text\n");
  if (submodule) {
    git_ok(repo / "sub", {"checkout", "-q", "--detach", sub_b});
    git_ok(repo, {"add", "sub"});
  }
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  if (submodule) git_ok(repo, {"submodule", "update", "-q"});
  write_file(repo / "text.txt", "ours\n");
  write_file(repo / "bin.dat", std::string("\0ours\0", 6));
  git_ok(repo, {"rm", "-q", "gone.txt"});
  write_file(repo / "new.txt", "ours new\n");
  write_file(repo / ".gitattributes", "*.dat binary\n*.ours text\n");
  if (submodule) {
    git_ok(repo / "sub", {"checkout", "-q", "--detach", sub_a});
    git_ok(repo, {"add", "sub"});
  }
  commit_all(repo, "ours");
  switch (stop) {
    case Stop::Merge: git_run(repo, {"merge", "other"}); break;
    case Stop::Rebase: git_run(repo, {"rebase", "other"}); break;
    case Stop::CherryPick: git_run(repo, {"cherry-pick", "other"}); break;
    case Stop::Revert:
      // Only text.txt changes after the commit being reverted, so it alone conflicts; the other
      // paths revert without a stop.
      write_file(repo / "text.txt", "ours later\n");
      commit_all(repo, "later");
      git_run(repo, {"revert", "--no-edit", "HEAD~1"});
      break;
  }
}

// A path in conflict gives a line for each of stages 1 to 3 it has, a settled one a single line at
// stage 0.
std::string ConflictRepo::stages(const std::string& path) const {
  return git_ok(repo, {"ls-files", "-s", "--", path});
}

}  // namespace tw2::git::test
