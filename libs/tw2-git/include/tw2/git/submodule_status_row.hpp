#pragma once
// The status row of one submodule as the file tree shows it, read from the
// submodule's own files (HEAD, config) without starting git, so that a tree
// with many submodules costs no git runs for them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::git {

struct SubmoduleStatusRow {
  std::optional<std::string> recorded;  // the commit the superproject records
  std::optional<std::string> head;      // set only when HEAD is detached
  std::optional<std::string> branch;    // short name, when HEAD is on a branch
  bool detached = false;
  bool initialized = false;  // the submodule folder holds a ".git" entry
  bool sparse = false;       // core.sparseCheckout is on in the submodule
  bool operator==(const SubmoduleStatusRow&) const = default;
};

// The row of the submodule at `relative_path` of `superproject`. `recorded`
// is copied. `sparse` comes from the submodule's "config", or from its
// "config.worktree" when extensions.worktreeConfig is on there. A HEAD that
// cannot be read is logged ("submodule info: could not read the HEAD file")
// and leaves head, branch and detached empty. Never fails.
SubmoduleStatusRow read_submodule_status_row(const std::filesystem::path& superproject,
                                             std::string_view relative_path,
                                             const std::optional<std::string>& recorded);

// The boolean value of `section.key` (no subsection) in git config text, the
// last assignment winning; nothing when it is not set or not a boolean. A key
// given without "=" is true, as git reads it. Names compare without case.
std::optional<bool> git_config_text_bool(std::string_view text, std::string_view section, std::string_view key);

}  // namespace tw2::git
