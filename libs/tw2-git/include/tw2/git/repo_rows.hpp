#pragma once
// The rows of a project's submodule overview, one per submodule at every
// nesting level, with what the user has to act on: commits to pull or push,
// a checkout that differs from the recorded version, an interrupted merge.
// This part reads each submodule's own repository; the change information
// comes from the changes states the repository service holds and is filled
// in by its caller. Blocks on git runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_info.hpp"
#include "tw2/git/submodule_rows.hpp"

namespace tw2::git {

struct RepoRow {
  std::string path;  // project-relative, '/' separators
  std::string name;  // the path's last segment
  std::uint32_t depth = 0;
  SubmoduleRowState state = SubmoduleRowState::Loaded;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> head;  // only when detached
  std::uint32_t commits_to_pull = 0;
  std::uint32_t commits_to_push = 0;
  bool has_changes = false;
  SubmoduleRelation relation = SubmoduleRelation::Same;
  std::optional<std::string> recorded;
  std::uint32_t version_ahead = 0;
  std::uint32_t version_behind = 0;
  bool merging = false;
  std::optional<std::string> fetch_paused;
  bool has_remote = false;
  bool section = false;  // needs attention; set by repo_row_needs_attention
  bool operator==(const RepoRow&) const = default;
};

// The rows of every submodule below `project` (nested ones right after
// their parent, segment-wise path order; up to four read at once), each with
// its HEAD, remote, upstream counts and in-progress flag. Submodules that are
// not loaded, disconnected or unreadable get no git run. Failed counts are
// logged and stay 0. Errors: a failed submodule listing.
GitExpected<std::vector<RepoRow>> read_repo_rows(const GitRunnerHandles& handles, const std::filesystem::path& project);

// A loaded or sparse row whose checkout differs from the recorded commit, or
// that has changes or an interrupted operation.
bool repo_row_needs_attention(const RepoRow& row);

// True when git config text declares a remote: a section header "remote
// <name>" or "remote.<name>" (word without case, name not empty once quotes
// are removed).
bool config_text_has_remote(std::string_view text);

}  // namespace tw2::git
