#pragma once
// A repository's index file as it was before a step staged anything, and
// putting it back when that step stops before anything was committed.
//
// Putting back takes "index.lock" as git does, so no git that keeps to the
// lock protocol writes the index meanwhile; a lock another program holds
// (past a short wait) leaves the index alone. Failures are logged as a
// warning and reported as false.

#include <ctime>
#include <filesystem>
#include <string>

#include "tw2/git/command.hpp"

namespace tw2::git_service {

class SavedIndex {
 public:
  // Reads "<git dir>/index" of `work_tree`. A repository without an index
  // gets an empty one from git first (to git the same as none), so there is
  // always a whole file to put back.
  SavedIndex(const git::GitRunnerHandles& handles, const std::filesystem::path& work_tree);

  bool put_back() const;

 private:
  std::filesystem::path git_dir_;
  std::string bytes_;
  timespec modified_{};  // the index file's, given back with the bytes
  bool readable_ = false;  // false: nothing to put back
};

}  // namespace tw2::git_service
