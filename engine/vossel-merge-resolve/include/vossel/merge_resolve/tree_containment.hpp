#pragma once
// Whether writes below the working tree stay in it once symbolic links are
// followed: a folder the user replaced by a link to elsewhere would take a
// restore, a staging or a read of a resolved file out of the tree.
//
// Each folder is resolved once per object; an unresolvable root or folder
// counts as leaving. One object serves one call on one task.

#include <filesystem>
#include <map>
#include <string>

namespace vossel::merge_resolve {

class TreeContainment {
 public:
  explicit TreeContainment(std::filesystem::path working_tree);

  // The folder at `relative` ('/'-separated below the tree; empty: the root),
  // itself written into.
  bool folder_stays(const std::string& relative);

  // The entry at `relative`: the folders on its way. The entry itself is
  // replaced rather than followed.
  bool entry_stays(const std::string& relative);

 private:
  std::filesystem::path tree_;
  std::filesystem::path root_;
  std::map<std::string, bool> folders_;
};

}  // namespace vossel::merge_resolve
