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

// Builds the remotes and the clone below `root`.
NestedProject make_nested_project(const fs::path& root);

// A commit in a fresh clone of `bare` (below `scratch`) with `file` set to
// `content`, pushed to main; returns the new commit.
std::string push_change(const fs::path& bare, const fs::path& scratch, std::string_view file,
                        std::string_view content);

// Trimmed output of a git run that must succeed.
std::string git_text(const fs::path& dir, std::vector<std::string> args);

}  // namespace tw2::git::test
