#pragma once
// Which submodule commits a push would publish that others could not fetch:
// the gitlinks set by the revision's unpushed commits whose commit lies on no
// remote-tracking ref of the submodule. Reads only; never changes anything.
//
// Blocks on git runs; call from a worker thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// A gitlink set by an unpushed commit.
struct GitlinkChange {
  std::string path;  // git's bytes; not always UTF-8
  std::string commit;
  bool operator==(const GitlinkChange&) const = default;
};

// The gitlinks that `diff-tree --stdin -c -r --raw -z` output adds or changes
// (combined diffs of merges without a status test), each (path, commit) once,
// in order of appearance. Pure; never fails.
std::vector<GitlinkChange> parse_gitlink_changes(std::string_view output);

// The gitlinks that the commits of `revision` on no remote-tracking ref set,
// in order (`rev-list` then one `diff-tree --stdin`). Errors: the classified
// failure; Internal for an option-like revision.
GitExpected<std::vector<GitlinkChange>> unpushed_gitlink_changes(const GitRunnerHandles& handles,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view revision);

// `revision` is "HEAD" or "refs/heads/<branch>". The offending commits in the
// order of the changes, each path once. A submodule that is not checked out
// or cannot be asked is Unverifiable. Errors: the classified failure of a run
// in the repository itself (never one inside a submodule); Io for a gitlink
// whose path is not UTF-8, which cannot be checked.
GitExpected<std::vector<UnpushedSubmodule>> find_unpushed_submodule_commits(const GitRunnerHandles& handles,
                                                                            const std::filesystem::path& dir,
                                                                            std::string_view revision);

}  // namespace tw2::git
