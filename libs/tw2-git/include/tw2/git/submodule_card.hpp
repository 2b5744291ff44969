#pragma once
// The detail view of one submodule: where it lives, its URL and browser
// link, the branch .gitmodules configures, its checkout state, whether it is
// active, the commits added and removed between two of its commits, and both
// sides when the parent has its pointer in conflict. Every call reads the
// repositories afresh; blocks on git runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_info.hpp"

namespace tw2::git {

struct SubmoduleCommitSummary {
  std::string id;
  std::string subject;
  std::string author;
  std::int64_t timestamp = 0;  // author time, seconds since 1970
  bool operator==(const SubmoduleCommitSummary&) const = default;
};

struct SubmoduleCommitList {
  bool present = false;  // both bounding commits exist in the submodule
  std::vector<SubmoduleCommitSummary> added;    // reachable from `to`, not from `from`
  std::vector<SubmoduleCommitSummary> removed;  // the reverse
  bool truncated = false;                       // either list had more than 50
  bool operator==(const SubmoduleCommitList&) const = default;
};

struct SubmoduleConflictSides {
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  bool operator==(const SubmoduleConflictSides&) const = default;
};

struct SubmoduleCard {
  std::string name;  // the path's last segment
  std::string path;  // '/' separators
  std::optional<std::string> url;  // without credentials
  std::optional<std::string> web_url;
  std::optional<std::string> configured_branch;
  std::optional<SubmoduleInfo> info;
  bool active = false;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<SubmoduleCommitList> commits;  // only with both bounds
  std::optional<SubmoduleConflictSides> conflict;
  bool operator==(const SubmoduleCard&) const = default;
};

// The card of the submodule at the project-relative `path`. Without `from`
// and `to`, a conflicted pointer gives both sides (stages 2 and 3, swapped
// while a rebase runs) as the bounds. A path no repository declares is read
// as a submodule of the project's own repository (no URL, no branch, active).
// Errors: NothingToDo "Only a submodule inside the project can be changed."
// for an unsafe path; the failures of the listings, the index and status
// reads. A failed HEAD pointer read or commit listing is only logged.
GitExpected<SubmoduleCard> read_submodule_card(const GitRunnerHandles& handles, const std::filesystem::path& project,
                                               std::string_view path, const std::optional<std::string>& from,
                                               const std::optional<std::string>& to);

// Where `path` is declared: the row, the working tree of the declaring
// repository and the path relative to it, descending through the submodules
// that contain the path. Nothing when no repository declares it.
struct FoundSubmodule {
  SubmoduleStateRow row;
  std::filesystem::path repo_dir;
  std::string relative_path;
};
GitExpected<std::optional<FoundSubmodule>> find_submodule_for_path(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& project,
                                                                   std::string_view path);

// Up to 51 commits of "<a>..<b>" in the submodule (`log --max-count=51`),
// newest first. Records that do not parse are skipped. Errors: the classified
// git failure (logged "submodule commits: could not list commits"); Internal
// for a bound that looks like an option.
GitExpected<std::vector<SubmoduleCommitSummary>> list_submodule_commits(const GitRunnerHandles& handles,
                                                                        const std::filesystem::path& submodule_dir,
                                                                        std::string_view a, std::string_view b);

// The records of `git log -z --format=%H%x1f%s%x1f%an%x1f%at`; bytes that are
// not UTF-8 are replaced. Pure.
std::vector<SubmoduleCommitSummary> parse_submodule_commit_records(std::string_view output);

}  // namespace tw2::git
