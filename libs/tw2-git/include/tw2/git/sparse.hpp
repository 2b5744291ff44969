#pragma once
// A repository's sparse checkout: reading its state, turning it on with the
// minimal cone (root files and the project folder ".tw"), adding folders and
// replacing the patterns. Pattern changes are wrapped by the set-aside steps
// of sparse_ignored.hpp, whose "after" step runs even when git's change fails,
// so ignored files are never left set aside by a failed change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

enum class SparseKind : std::uint8_t { None = 0, Cone = 1, Patterns = 2 };

struct SparseState {
  SparseKind kind = SparseKind::None;
  std::vector<std::string> patterns;  // `sparse-checkout list` lines; empty for None
  bool operator==(const SparseState&) const = default;
};

// The state; never fails: a failed read counts as unset. Sparse checkout on
// with an empty list is None. The on/off question goes through the config gate.
SparseState read_sparse_state(const GitRunnerHandles& handles, const std::filesystem::path& dir);
// The name the refresh code reads the same state under.
inline SparseState load_sparse_settings(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return read_sparse_state(handles, dir);
}

// The listed folders (cone folders as their names), or none when sparse
// checkout is off or the listing fails.
std::optional<std::vector<std::string>> read_sparse_folders(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& dir);

// "sparse-checkout init --cone", then "sparse-checkout set --sparse-index .tw".
GitExpected<void> make_sparse(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              const vcs::CancellationToken& cancel = vcs::CancellationToken());

// What a pattern change left behind: ignored files that stay in the set-aside
// folder because the checkout wrote something at their paths.
struct SparseChange {
  std::vector<std::string> kept_set_aside;  // repository-relative
  bool operator==(const SparseChange&) const = default;
};

// Adds `folders` (each its own argument of "sparse-checkout add") to the
// current patterns, ignored files of folders leaving the cone kept safe.
// `cancel` ends the git run (Cancelled); set-aside files still come back.
// A folder holding a line break is refused (Internal) before anything runs:
// the definition file has one pattern a line. In cone mode a folder is a
// name, never a pattern: "[draft]" adds that folder and not "d".
GitExpected<SparseChange> add_sparse_folders(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         std::span<const std::string> folders,
                                         const vcs::CancellationToken& cancel = vcs::CancellationToken());

// Replaces the patterns ("set --cone" or "set --no-cone"). After a successful
// change the ignored files inside `remove_ignored_in` are removed (those
// folders' ignored files are not set aside first). `cancel`, line breaks and
// cone folder names as above.
GitExpected<SparseChange> set_sparse_patterns(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                          std::span<const std::string> patterns, bool cone,
                                          std::span<const std::string> remove_ignored_in = {},
                                          const vcs::CancellationToken& cancel = vcs::CancellationToken());

}  // namespace tw2::git
