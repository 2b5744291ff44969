#pragma once
// The lines of a repository's sparse-checkout definition as git lists them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/runner.hpp"

namespace tw2::git {

// The non-empty lines of `sparse-checkout list`, in git's order (cone
// folders, or patterns). Errors: the classified git failure, Cancelled.
GitExpected<std::vector<std::string>> list_sparse_patterns(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           const vcs::CancellationToken& cancel);

// A cone folder as its name: cone-mode listings C-quote names that hold a
// '"', a '\\' or control bytes, and the quoted text handed back to git names
// another folder. A line that is not quoted, or whose name is not UTF-8,
// stays as git printed it.
std::string cone_folder_from_listing(std::string_view line);

}  // namespace tw2::git
