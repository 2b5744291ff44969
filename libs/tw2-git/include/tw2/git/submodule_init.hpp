#pragma once
// Bringing a working tree's submodules onto disk: every active submodule
// with a recorded commit that is not initialised yet is registered, restored
// from its module directory or cloned, gets its LFS content, and then has its
// own submodules initialised the same way. Per-submodule failures go into the
// report; only cancellation ends the pass.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

// Never: no submodule sparse; Always: every one; FollowSuperproject: sparse
// when outside the repository's own sparse folders. Other values act as Always.
enum class SubmoduleSparseMode : std::uint8_t { Never = 0, Always = 1, FollowSuperproject = 2 };

struct SubmoduleInitOptions {
  std::optional<std::uint32_t> depth;  // absent: full clones
  std::uint8_t sparse_mode = static_cast<std::uint8_t>(SubmoduleSparseMode::Never);
};

// One pass over `dir`'s submodules; `display_prefix` is this repository's
// path in the project (progress texts). Errors: Cancelled only.
GitExpected<SubmoduleUpdateReport> init_submodules(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                   const SubmoduleInitOptions& options, const ProgressRelay& context,
                                                   std::string_view display_prefix);

// One submodule (then its own submodules). Errors: Cancelled only.
GitExpected<SubmoduleUpdateReport> init_one_submodule(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& dir,
                                                      const SubmoduleStateRow& row,
                                                      const SubmoduleInitOptions& options, bool keep_sparse,
                                                      const ProgressRelay& context,
                                                      std::string_view display_prefix);

// Whether `path` equals or lies below one of `folders` ('/' trimmed from the
// folders' ends, empty folders ignored).
bool path_in_sparse_folders(std::string_view path, std::span<const std::string> folders);

// The LFS content of a checked-out (sub)module: a retried "lfs pull" when not
// sparse, else only the present LFS files, fetched at HEAD and checked out in
// runs that keep command lines short.
GitExpected<void> materialise_submodule_files(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              const ProgressRelay& context);

// Each item followed by a newline.
std::string lines_with_newlines(std::span<const std::string> items);

}  // namespace tw2::git
