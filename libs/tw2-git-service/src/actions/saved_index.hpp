#pragma once
// A repository's index file as it was before a step staged anything, and
// putting it back when that step stops before anything was committed.
//
// Putting back takes "index.lock" as git does, so no git that keeps to the
// lock protocol writes the index meanwhile; a lock another program holds
// (past a short wait) leaves the index alone. So does an index that another
// git wrote after the program's own last write: the person's git beside the
// program may have staged or committed meanwhile, and the saved index would
// take that work away. Failures are logged as a warning and reported as
// false.

#include <sys/stat.h>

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

  // Takes the index file as it is now for the one the program's own git
  // left; put_back() replaces no other. Until then that is the one read.
  void note_left();

  bool put_back() const;

  // The identity of an index file: a git writes a new file and renames it
  // over the old one, so any write changes it.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity&) const;
  };

 private:
  std::filesystem::path git_dir_;
  std::string bytes_;
  timespec modified_{};  // the index file's, given back with the bytes
  FileIdentity left_;    // the index the program's own git left
  bool readable_ = false;  // false: nothing to put back
};

}  // namespace tw2::git_service
