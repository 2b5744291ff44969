#pragma once
// The short questions the submodule code asks of a submodule folder or its
// parent again and again. Each is one git run (or a file probe) whose
// negative answers are plain values, never errors; only is_ancestor reports
// a failure. Direct queries run under a fresh token of their own; the
// configuration questions share runs through the config gate.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/branches.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The checked-out branch's short name; none when detached or when `dir` has no
// ".git" (then no git runs).
std::optional<std::string> read_head_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// HEAD's full object name; none when unborn or when `dir` has no ".git".
std::optional<std::string> read_head_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// `merge-base --is-ancestor a b`: true for 0, false for 1; any other outcome
// is the classified failure (a name that names nothing, for one).
GitExpected<bool> is_ancestor(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view a,
                              std::string_view b);

// Whether `oid` names a commit present in `dir`; false on every failure.
inline bool commit_exists(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view oid) {
  return commit_exists_locally(handles, dir, oid);
}

// tarnwick.connectSubmodules: false only when it reads exactly "false" after
// --bool (so "no" too); unset, other values and failures are connected.
bool submodules_connected(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir);

// submodule.<name>.active: only the literal "false" deactivates; unset
// follows submodules_connected; a failed read is active.
bool is_submodule_active(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                         std::string_view name);

struct SubmoduleCheckoutProbe {
  bool initialized = false;  // the folder holds a ".git" entry
  bool sparse = false;       // its own core.sparseCheckout reads true
  bool operator==(const SubmoduleCheckoutProbe&) const = default;
};
SubmoduleCheckoutProbe probe_submodule_checkout(const GitRunnerHandles& handles,
                                                const std::filesystem::path& repo_dir, std::string_view path);

// Whether "<dir>/.git" exists (not followed when a link).
bool has_git_entry(const std::filesystem::path& dir);

}  // namespace tw2::git
