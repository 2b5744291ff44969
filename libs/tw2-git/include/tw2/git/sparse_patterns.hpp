#pragma once
// The lines of a repository's sparse-checkout definition as git lists them.

#include <filesystem>
#include <string>
#include <vector>

#include "tw2/git/runner.hpp"

namespace tw2::git {

// The non-empty lines of `sparse-checkout list`, in git's order (cone
// folders, or patterns). Errors: the classified git failure, Cancelled.
GitExpected<std::vector<std::string>> list_sparse_patterns(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           const vcs::CancellationToken& cancel);

}  // namespace tw2::git
