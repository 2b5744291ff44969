#pragma once
// The submodule list's rows: each submodule's effective URL (its own config,
// else .gitmodules, relative URLs resolved against the declaring repository's
// remote), browser link, HEAD read from its files and one state word; and the
// direct readers of git files these rows use (no git child is started there).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct SubmoduleDiskState {
  std::optional<std::string> recorded;
  std::optional<std::string> head_commit;  // when detached
  std::optional<std::string> branch;
  bool detached = false;
  bool initialized = false;
  bool sparse = false;
  bool operator==(const SubmoduleDiskState&) const = default;
};

// Read from the submodule's git directory without git; never fails.
SubmoduleDiskState resolve_repository_dirs(const std::filesystem::path& root, std::string_view path,
                                           const std::optional<std::string>& recorded);

enum class ConfigBool : std::uint8_t { Unset, False, True };
// A boolean of configuration text (`section` lower-case; key without case).
ConfigBool config_text_bool(std::string_view text, std::string_view section, std::string_view key);
// The branch of a HEAD file's "ref: refs/heads/<name>".
std::optional<std::string> parse_head_branch(std::string_view head_text);
// "refs/remotes/origin/<branch>" (for a real name), then "refs/remotes/origin/HEAD".
std::vector<std::string> upstream_ref_candidates(const std::optional<std::string>& branch);

enum class SubmoduleRowState : std::uint8_t { Loaded = 0, Sparse = 1, NotLoaded = 2, Disconnected = 3, Error = 4 };
std::string_view submodule_row_state_text(SubmoduleRowState state);

// The state word of a declared submodule: not active "disconnected"; not
// initialised "notLoaded"; a HEAD that gave neither branch nor commit "error";
// else "sparse" or "loaded" by the row's sparse flag.
SubmoduleRowState submodule_row_state(const SubmoduleStateRow& row, const SubmoduleDiskState& disk);

struct SubmoduleListEntry {
  std::filesystem::path repo_dir;  // the declaring repository's working tree
  SubmoduleStateRow row;
  std::string path;  // relative to the project
  std::uint32_t depth = 0;
};

struct SubmoduleListRow {
  std::string path;
  std::string name;
  std::uint32_t depth = 0;
  std::optional<std::string> url;
  std::optional<std::string> web_url;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  bool detached = false;
  SubmoduleRowState state = SubmoduleRowState::NotLoaded;
  std::optional<std::string> error;
  bool operator==(const SubmoduleListRow&) const = default;
};

// One row per entry, in entry order (up to four read at once).
std::vector<SubmoduleListRow> build_submodule_list_rows(const GitRunnerHandles& handles,
                                                        std::span<const SubmoduleListEntry> entries);

// `git config --get <key>`, trimmed; none when unset, empty or failed (logged).
std::optional<std::string> read_git_config_value(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                 std::string_view key);

// The submodule's URL: its configured URL as is, else its .gitmodules URL,
// a relative one resolved against the repository's remote URL.
std::optional<std::string> resolve_submodule_url(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                                 const GitmodulesEntry& entry);

// "./x" and "../x" against `remote_url` (each "../" cuts one segment at its
// last '/', '\' or ':', which then joins).
std::string resolve_relative_url(std::string_view remote_url, std::string_view relative);

}  // namespace tw2::git
