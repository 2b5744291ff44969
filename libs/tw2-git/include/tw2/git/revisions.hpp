#pragma once
// Naming revisions and counting changed lines: a revision's full commit id,
// the first of several candidate refs that resolves, and `diff --numstat`.
// Every function blocks; call from a worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/history_types.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// `rev-parse --verify --end-of-options <revision>`, trimmed. Errors: the
// runner's failure, unclassified; Cancelled.
GitExpected<std::string> verify_revision(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::string_view revision, const vcs::CancellationToken& cancel);

// The first candidate for which `rev-parse --verify -q --abbrev-ref` prints a
// name, with that name. Own token; failures only move on to the next.
std::optional<std::pair<std::string, std::string>> first_resolvable_ref(const GitRunnerHandles& handles,
                                                                        const std::filesystem::path& work_dir,
                                                                        const std::vector<std::string>& candidates);

struct NumstatQuery {
  bool staged = false;              // the index against HEAD (or `rev`)
  std::optional<std::string> rev;   // compare against this revision
  std::optional<std::string> path;  // only this path (literal)
};

// `diff --numstat [--staged] [<rev>] [-- <path>]`, no optional locks, own
// token. Errors: the classified git failure; Internal for an option-like rev.
GitExpected<std::vector<CommitFileChange>> diff_numstat(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        const NumstatQuery& query);

}  // namespace tw2::git
