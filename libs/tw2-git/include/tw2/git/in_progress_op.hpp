#pragma once
// The interrupted git operation of a working copy and the revisions that name
// the two sides of its conflict.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tw2::git {

namespace in_progress_ops {
struct None {
  bool operator==(const None&) const = default;
};
struct Merge {
  std::string source_branch;
  std::string target_branch;
  std::vector<std::string> conflict_paths;
  bool operator==(const Merge&) const = default;
};
struct Rebase {
  std::string source_branch;
  std::string target_branch;
  std::string commit_subject;
  std::uint32_t current_step = 0;
  std::uint32_t total_steps = 0;
  std::vector<std::string> conflict_paths;
  bool operator==(const Rebase&) const = default;
};
struct CherryPick {
  std::string commit_sha;
  std::string commit_subject;
  std::uint32_t current_step = 0;
  std::uint32_t total_steps = 0;
  std::vector<std::string> conflict_paths;
  bool operator==(const CherryPick&) const = default;
};
struct Revert {
  std::string commit_sha;
  std::string commit_subject;
  std::uint32_t current_step = 0;
  std::uint32_t total_steps = 0;
  std::vector<std::string> conflict_paths;
  bool operator==(const Revert&) const = default;
};
struct Stale {
  std::vector<std::string> conflict_paths;
  bool operator==(const Stale&) const = default;
};
}  // namespace in_progress_ops

using InProgressOp = std::variant<in_progress_ops::None, in_progress_ops::Merge, in_progress_ops::Rebase,
                                  in_progress_ops::CherryPick, in_progress_ops::Revert, in_progress_ops::Stale>;

// The operation as a log field shows it: the variant name, then its fields as
// name: value pairs in braces, in declaration order ("None" alone).
std::string in_progress_debug_form(const InProgressOp& op);

struct ConflictSideRevs {
  std::string ours_rev;
  std::string theirs_rev;
  bool operator==(const ConflictSideRevs&) const = default;
};

}  // namespace tw2::git
