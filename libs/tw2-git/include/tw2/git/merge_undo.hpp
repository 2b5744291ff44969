#pragma once
// Undoing a merge that git stopped halfway. A fast-forward writes no
// MERGE_HEAD, and a merge killed before writing it has none either, so
// `git merge --abort` cannot take back what such a merge wrote into the
// working tree and the index. Before the merge starts, the plan records what
// the merge may write and what it finds there: the paths that differ between
// HEAD and the target and that are still as HEAD has them (tracked) or not
// there at all (added by the target). Only those are ever put back, so local
// work and files the merge could not have written are never touched.
//
// Blocks on git runs (fresh tokens: an undo runs to its end); call from a
// worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct MergeUndoPlan {
  std::string head;                              // HEAD's commit before the merge
  std::vector<std::filesystem::path> tracked;    // in HEAD, unchanged in index and working tree
  std::vector<std::filesystem::path> added;      // not in HEAD, nothing on disk there
  std::vector<std::filesystem::path> new_dirs;   // folders of `added` that were missing, deepest first
};

// None when HEAD or the difference to `target` cannot be read (an unborn
// branch, an unknown target): there is then nothing a merge could write
// that the plan would know how to put back.
std::optional<MergeUndoPlan> plan_merge_undo(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             std::string_view target);

// Puts HEAD (moved by a finished fast-forward), the index entries and the
// files of the plan's paths back as the plan found them, and removes the
// folders the merge made. The first failed git run's error.
GitExpected<void> undo_interrupted_merge(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         const MergeUndoPlan& plan);

}  // namespace tw2::git
