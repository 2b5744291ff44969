#pragma once
// The provider's stash operations on git's own stash reflog. A stash is
// addressed by its index N ("stash@{N}", 0 the newest). Each git run gets a
// fresh token of its own; failures carry their git classification. Every
// function blocks; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/history_types.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct StashEntry {
  std::uint32_t index = 0;
  std::string message;                // reflog subject without "WIP on <branch>: " / "On <branch>: "
  std::optional<std::string> branch;  // the branch it was made on
  std::string parent_sha;             // HEAD when it was made; "" when git gives none
  std::int64_t timestamp = 0;         // author time, Unix seconds
  bool operator==(const StashEntry&) const = default;
};

namespace stash_outcomes {
struct Applied { bool operator==(const Applied&) const = default; };
struct Conflicts {
  std::vector<std::string> paths;     // unmerged now, in status order
  std::optional<std::string> branch;  // current branch; absent when detached
  bool operator==(const Conflicts&) const = default;
};
}  // namespace stash_outcomes
using StashApplyOutcome = std::variant<stash_outcomes::Applied, stash_outcomes::Conflicts>;

// The entries of `stash list --format=%gd%x00%gs%x00%s%x00%at%x00%P` output;
// malformed lines skipped.
std::vector<StashEntry> parse_stash_list(std::string_view output);

// The stash list; bytes of a message or branch that are no UTF-8 come replaced.
GitExpected<std::vector<StashEntry>> list_stashes(const GitRunnerHandles& handles, const std::filesystem::path& work_dir);

// "Stash on <branch or HEAD>/<last commit subject>".
std::string default_stash_message(const GitRunnerHandles& handles, const std::filesystem::path& work_dir);

// `stash push -m <message> [--include-untracked] [--keep-index] [-- <paths>]`
// (literal paths). What is staged stays staged: nothing is reset first, so
// `keep_index` keeps the index and a path-limited stash leaves other staged
// changes alone. `message` absent: default_stash_message.
GitExpected<void> push_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             const std::vector<std::filesystem::path>& paths,
                             const std::optional<std::string>& message, bool include_untracked, bool keep_index);

// `stash apply|pop stash@{N}`. Exit 0: Applied. Exit 1 with unmerged paths
// and no "error:"/"fatal:" line: Conflicts. Any other exit 1 is a failure
// (classified; with unmerged paths and an unknown or index-lock kind, the
// kind is UnmergedPaths): a stash git did not apply is never reported applied.
GitExpected<StashApplyOutcome> apply_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                           std::uint32_t index);
GitExpected<StashApplyOutcome> pop_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::uint32_t index);

GitExpected<void> drop_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::uint64_t index);

// A stash's changes against its parent (with line counts) and the paths of
// the untracked files it holds (its third parent's tree); paths are git's
// bytes, UTF-8 or not.
struct StashFiles {
  std::vector<CommitFileChange> changes;
  std::vector<std::string> untracked;
  bool operator==(const StashFiles&) const = default;
};
GitExpected<StashFiles> show_stash_files(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::uint32_t index);

// `checkout stash@{N} -- <paths>` (literal paths, a long list through a
// list file as checkout_paths_from passes it): the stash's versions in the
// working copy and the index. No paths: nothing is run. Errors: classified
// git failure, Io for the list file.
GitExpected<void> checkout_stash_paths(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::uint32_t index, const std::vector<std::filesystem::path>& paths);

// The newest stash's object id; nothing when there is no stash.
GitExpected<std::optional<std::string>> stash_top_oid(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& work_dir);

// The index of the stash whose commit is `oid`; nothing when it is gone.
GitExpected<std::optional<std::uint32_t>> find_stash_index(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir, std::string_view oid);

}  // namespace tw2::git
