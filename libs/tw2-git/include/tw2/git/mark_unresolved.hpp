#pragma once
// Putting a resolved path back into conflict. Git has no command for it, so
// the three index stages are written by hand (`update-index --index-info`)
// and the working file is rebuilt with conflict markers (`merge-file`). The
// stage ids come from what the resolution recorded, or else from the
// repository's in-progress markers. Submodule conflicts get their stages
// only; LFS files get one side restored instead of a merged text.
//
// Blocks on git runs; call from a worker thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The modes of the present ids (in order base, ours, theirs) from
// `cat-file --batch-check` output: "commit" and "missing" are gitlinks,
// "blob" a file, anything else no mode. Pure.
std::array<std::optional<std::string>, 3> stage_modes_from_batch_check(const ResolvedBlobs& blobs,
                                                                       std::string_view output);

// The stage ids found from MERGE_HEAD, CHERRY_PICK_HEAD, REVERT_HEAD or a
// stopped rebase (in that order); only ours without any. A side is none only
// when its revision has no such path (or HEAD is unborn). Errors: the
// classified failure of the git-dir query, a tree listing or the merge base.
GitExpected<ResolvedBlobs> find_conflict_sides(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                               std::string_view path);

// Errors: Internal for a path with a tab or newline, one that is not a plain
// relative path inside the repository, or one with index entries beneath it
// (a folder; nothing changes); without `recorded`, a failure to find the
// sides (nothing changes); the classified failure of the index listing,
// index update, attribute check or batch check. A failure while rebuilding
// the working file falls back to the filtered ours side; a path no side
// knows keeps its working file.
GitExpected<void> mark_paths_unresolved(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        std::string_view path, const std::optional<ResolvedBlobs>& recorded);

}  // namespace tw2::git
