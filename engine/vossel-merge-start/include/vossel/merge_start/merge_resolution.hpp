#pragma once
// Settling a branch merge's conflicts path by path: by hand (the working
// file as the user left it, refused while it still holds conflict markers)
// and taking a resolution back. Taking one side ("mine", "theirs") is the
// public file calls' resolution (vossel/file_calls/resolve_call.hpp).
//
// Paths from the caller are contained before anything reads them: made
// relative to the working tree, absolute paths outside it and ".." refused,
// and the result checked to lie under the root once links on the way are
// resolved.
//
// Events: 42 per path resolved, 43 when the resolution has finished; 31 per
// path returned to conflict, 32 when the unresolve has finished.
// The caller holds the repository's write token.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

struct MergePathEventData {
  std::string path;
};

// Each path relative to the working tree ('/'-separated). `InvalidPath` for
// a path outside it, one with "..", or one that leaves it through a link.
MergeResult<std::vector<std::string>> contain_merge_paths(const repository::Repository& repository,
                                                          const std::vector<std::string>& paths);

// Marks each path's unresolved conflict resolved with the working file's
// content (the commit reads it from disk). A path that is no unresolved
// conflict is skipped with a log line. Errors: "No merge is in progress",
// "Invalid merge type"; `Conflict` for a file that still holds conflict
// markers (nothing is stored then); "No conflict to resolve" when no path
// was one; contexts "checking {} for conflict markers", "serializing staged
// state", "storing staged anchor".
asio::awaitable<MergeResult<void>> merge_resolve(const repository::Repository& repository,
                                                 std::vector<std::string> paths);

// Returns resolved conflicts at `paths` to the conflicted state.
asio::awaitable<MergeResult<void>> merge_unresolve(const repository::Repository& repository,
                                                   std::vector<std::string> paths);

}  // namespace vossel::merge_start
