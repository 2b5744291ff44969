#pragma once
// Resolving the conflicts of a merge, cherry-pick or revert in progress by
// hand: the user has edited the conflicted files, and each path named (a
// directory stands for every conflict below it, "." or no path for all of
// them, conflicts inside linked repositories the merge merged included)
// is marked resolved in the staged state. Nothing of a file's content
// changes; a conflicted file deleted in the working copy, or one whose
// merge result was a deletion, is staged from the working tree first. The
// merge stays in progress and nothing is committed. Resolving with a side
// is resolve_call.hpp's.
//
// Skipped, the call going on (logged, and event 132 for the first two):
// a path outside the working tree, naming the engine folder, with "..", or
// leaving the tree through a symbolic link ("Ignoring invalid path: {}"; so
// is a conflict a folder stands for that lies below such a link, event 132
// naming it);
// a path the staged state lacks; a node that is no staged merge conflict; a
// path no merged link holds. A conflicted file that still holds conflict
// markers ("Cannot resolve path with conflict markers still present: {}")
// refuses the whole call with `Conflict` naming it, before anything changes:
// reporting success for a file left in conflict would tell the caller it was
// settled.
//
// Events: per resolved path 42 / 53 / 59 (merge / cherry-pick / revert),
// then 43 / 54 / 60 with the repository id and the new staged state.
// Errors: "No merge is in progress", "Invalid merge type", "No conflict to
// resolve" (the staged state records no conflict), "resolving a link mount
// type change at {} - abort with `{}`", "A resolved link was not read",
// "A resolved path lies outside its tree", "repository context has no
// working-tree path", and service errors with their contexts. A failed call
// leaves the staged anchor as it was.
//
// The caller holds the repository's write token.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/merge/merge_services.hpp"

namespace vossel::file {

asio::awaitable<merge::MergeResult<void>> resolve_merge_conflicts(const repository::Repository& repository,
                                                                  std::vector<std::string> paths,
                                                                  merge::MergeType kind);

}  // namespace vossel::file
