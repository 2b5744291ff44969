#pragma once
// What the in-progress merge calls share: the call's paths made relative to
// the working tree, and storing the edited staged state under the anchor.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/merge/merge_services.hpp"

namespace vossel::merge {

using error_set::MergeError;

// Each path relative to the working tree ('/'-separated, the working tree
// itself being ""). A path outside it is `InvalidPath` with the context
// "Invalid path {path}".
MergeResult<std::vector<std::string>> paths_in_working_tree(const repository::Repository& repository,
                                                            const std::vector<std::string>& paths);

// Stores the merge's staged state ("Failed to serialize staged revision
// state") and names it in the staged anchor ("Failed to serialize staged
// anchor").
asio::awaitable<MergeResult<void>> store_merge_staged_state(const repository::Repository& repository,
                                                            const InProgressMerge& merge);

}  // namespace vossel::merge
