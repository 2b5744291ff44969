#pragma once
// What merging a branch into the current one would bring, computed without
// touching the working tree or the index: the branch's changes by kind, the
// paths both sides changed that would merge cleanly, the conflicts a trial
// merge in the object store reports, and the locally staged paths.
//
// Blocks on git runs (two computations in parallel); call from a worker.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct MergePreview {
  std::uint64_t modified = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t renamed = 0;
  std::uint64_t to_merge = 0;             // changed on both sides, no conflict
  std::uint64_t potential_conflicts = 0;  // files the trial merge reports
  std::vector<std::string> staged_paths;  // bytes as git names them, not always UTF-8
  bool operator==(const MergePreview&) const = default;
};

// The conflicting files of `merge-tree --write-tree --name-only` output: the
// lines after the tree id up to the first empty line, git's quoting undone
// (bytes, as the diffs name them). Pure.
std::vector<std::string> parse_merge_tree_conflicts(std::string_view output);

// The two diffs never fail (a failed run counts as nothing; a branch text git
// could read as an option runs nothing). Errors: the status read; the trial
// merge's classified failure (a preview must not claim no conflicts when it
// could not tell).
GitExpected<MergePreview> merge_preview(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        std::string_view branch);

}  // namespace tw2::git
