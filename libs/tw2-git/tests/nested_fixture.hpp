#pragma once
// A superproject with submodules two levels deep, all with bare remotes on
// disk and relative URLs in .gitmodules:
//   super            README.md, libs/mid (submodule), art/a.txt
//   libs/mid         mid.txt, deps/leaf (submodule)
//   libs/mid/deps/leaf   leaf.txt, big.bin (Git LFS)
// `work` is a clone of super with every submodule checked out on "main".

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace tw2::git::test {

struct NestedProject {
  fs::path root;   // the temporary folder holding everything
  fs::path leaf_bare, mid_bare, super_bare;
  fs::path work;   // the recursive clone
  fs::path mid() const { return work / "libs" / "mid"; }
  fs::path leaf() const { return work / "libs" / "mid" / "deps" / "leaf"; }
};

// Commits on the remotes beyond the first state (main of super stays at S1):
// leaf L2 (leaf.txt and big.bin changed) on leaf's main; mid M2 recording L2
// on mid's main; super branch "next" (S2) recording M2, and branch "drop"
// (S3, on top of S2) that removes libs/mid; from S1, branch "readme"
// changing README.md and branch "add2" adding vendor/leaf (../leaf.git).
struct NestedMoves {
  std::string s1, s2, s3, m1, m2, l1, l2;
};
NestedMoves add_nested_moves(const NestedProject& project);

// A fresh recursive clone of super's main with every submodule on "main".
fs::path clone_nested(const NestedProject& project, std::string_view name);

// Every file below `dir` (not inside .git folders) with its content, and the
// commits, branches, tags and stash of every repository found there: what a
// refusal must leave exactly as it was.
std::string snapshot_work(const fs::path& dir);

// Builds the remotes and the clone below `root`.
NestedProject make_nested_project(const fs::path& root);

// A commit in a fresh clone of `bare` (below `scratch`) with `file` set to
// `content`, pushed to main; returns the new commit.
std::string push_change(const fs::path& bare, const fs::path& scratch, std::string_view file,
                        std::string_view content);

// One nested project with its later states for the whole test binary, built
// on first use and removed when the binary ends.
struct SharedNested {
  TempDir tmp;
  NestedProject project;
  NestedMoves moves;
};
const SharedNested& shared_nested();

// The person's own git in a submodule's folder (`folder`, the project's
// libs/mid) while the program looks at that folder for changes before a write
// of its own. git's status holds the folder's index.lock all the while it
// looks into the submodules below, unless it is told to take no optional
// locks; a "git add" of the person's then fails. The git such a status starts
// in `nested`, a submodule inside the folder, marks the moment: it runs the
// person's "git add mid.txt" in the folder first and keeps its exit status.
// The program runs git through `config`.
struct PersonsAddDuringStatus {
  fs::path results;
  std::shared_ptr<GitRunnerConfig> config;

  PersonsAddDuringStatus(const fs::path& dir, const fs::path& folder, const fs::path& nested);
  // One exit status a line, one line for each time the person's add ran.
  std::string exit_statuses() const;
};

// Trimmed output of a git run that must succeed.
std::string git_text(const fs::path& dir, std::vector<std::string> args);

}  // namespace tw2::git::test
