#pragma once
// Repositories stopped in real conflicts: a merge or a rebase of branch
// "other" against "main", with text, binary, delete/modify, add/add,
// ".gitattributes" and (optionally) submodule conflicts.

#include <string>

#include "test_support.hpp"

namespace tw2::git::test {

struct ConflictRepo {
  TempDir tmp;
  fs::path repo;
  fs::path sub_remote;  // set when made with a submodule
  enum class Stop { Merge, Rebase, CherryPick, Revert };

  // Paths in conflict: "text.txt" (both modified), "bin.dat" (binary, both
  // modified), "gone.txt" (deleted on main, modified on other), "new.txt"
  // (added on both), ".gitattributes" (both added lines); with `submodule`,
  // "sub" (both moved the gitlink to different commits).
  ConflictRepo(Stop stop, bool submodule = false);

  std::string stages(const std::string& path) const;  // `ls-files -s -- path`
};

}  // namespace tw2::git::test
