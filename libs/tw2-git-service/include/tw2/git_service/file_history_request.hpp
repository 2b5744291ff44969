#pragma once
// The file-history request for a path as the repository service shows it.

#include <cstdint>
#include <string>

#include "tw2/git/file_history.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The request for `path` (repository-relative, "/" separators) on the ref the
// service shows. On "HEAD" a path that the changes slice lists as the new name
// of a rename is asked for under its old name, byte for byte as git lists
// it: the rename is not committed yet, so the commits know the file only by
// that name. Reads the slices under their locks and runs no git.
git::FileHistoryRequest file_history_request(const GitRepoService& service, std::string path,
                                             vcs::FileHistoryAnchor window, std::uint32_t limit);

}  // namespace tw2::git_service
