#pragma once
// A branch merge's conflicts settled by hand (the working file as the user
// left it; vossel/file_calls/conflict_resolution.hpp) and resolutions taken
// back (merge::unresolve_merge_conflicts), with the branch merge's kind.
// Taking one side ("mine", "theirs") is the public file calls' resolution
// (vossel/file_calls/resolve_call.hpp).
//
// Events: 42 per path resolved, 43 when the resolution has finished; 31 per
// path returned to conflict, 32 when the unresolve has finished.
// The caller holds the repository's write token.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

using merge::MergePathEventData;

asio::awaitable<MergeResult<void>> merge_resolve(const repository::Repository& repository,
                                                 std::vector<std::string> paths);

asio::awaitable<MergeResult<void>> merge_unresolve(const repository::Repository& repository,
                                                   std::vector<std::string> paths);

}  // namespace vossel::merge_start
