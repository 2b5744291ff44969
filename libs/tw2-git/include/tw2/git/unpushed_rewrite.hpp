#pragma once
// Taking files out of the commits that exist only locally: every commit no
// remote-tracking ref reaches is rewritten without the paths (commits that
// only held them are dropped), and the branch moves to the new history. Only
// plumbing runs; the working tree is never touched, so the files stay there,
// untracked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/runner.hpp"

namespace tw2::git {

struct RemovalOutcome {
  std::uint32_t rewritten = 0;  // commits written anew
  std::uint32_t dropped = 0;    // commits left out because they became empty
  bool operator==(const RemovalOutcome&) const = default;
};

// The tree of `commit` (`rev-parse <commit>^{tree}`), remembered in `cache`.
// Errors: the classified git failure.
GitExpected<std::string> tree_of_commit(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                        std::string_view commit, std::map<std::string, std::string>& cache,
                                        const vcs::CancellationToken& cancel);

// Removes `paths` (literal) from the unpushed commits of HEAD. Commits already
// on a remote are never rewritten; merges are never dropped; commits that were
// empty before stay; signatures are removed, every other header line kept.
// The index used lives in a folder of its own in the git folder, removed
// afterwards, so concurrent runs never share it. HEAD moves only if it still
// points where it did when the commits were listed. `cancel` stops the run
// until HEAD moves; moving it and taking the paths out of the index are never
// cut short. Errors: the classified git failure (HEAD unmoved unless the
// failure is the final reset), Cancelled (HEAD unmoved), Internal "could not
// read commit <id>", Io (invalid argument for a path holding a NUL, before
// any git run).
GitExpected<RemovalOutcome> remove_paths_from_unpushed_commits(const GitRunnerHandles& handles,
                                                               const std::filesystem::path& work_dir,
                                                               const std::vector<std::string>& paths,
                                                               const vcs::CancellationToken& cancel);

}  // namespace tw2::git
