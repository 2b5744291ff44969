#pragma once
// Moving one checked-out submodule to the commit its parent records, with its
// LFS content, and putting it back on the branch it was on when that can be
// done without losing or rewriting anything: the branch is checked out when it
// is at the new HEAD, fast-forwarded when it is behind it, created to track
// its remote branch when that contains HEAD; otherwise the submodule stays
// detached and is listed so.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

struct SubmoduleUpdateOutcome {
  SubmoduleUpdateReport report;  // only `failed` and `detached` are filled
  bool updated = false;          // `submodule update` itself succeeded
};

// Errors: Cancelled (during the update or the LFS download) only; the
// re-attachment's runs are not cancellable.
GitExpected<SubmoduleUpdateOutcome> update_submodule_to_recorded(
    const GitRunnerHandles& handles, const std::filesystem::path& repo_dir, std::string_view path,
    std::span<const std::string> extra_update_args, const vcs::CancellationToken& cancel,
    const std::optional<std::string>& previous_branch);

struct ReattachFacts {
  std::string branch;
  std::optional<std::string> local;  // refs/heads/<branch>
  std::optional<std::pair<std::string, std::string>> upstream;  // ("<remote>/<branch>", its commit)
  bool local_reaches_head = false;
  bool head_on_upstream = false;
};

namespace reattach {
struct Stay { bool operator==(const Stay&) const = default; };
struct CheckoutBranch { std::string branch; bool operator==(const CheckoutBranch&) const = default; };
struct FastForwardBranch {
  std::string branch;
  std::string old;
  bool operator==(const FastForwardBranch&) const = default;
};
struct CreateTrackingBranch {
  std::string branch;
  std::string upstream;
  bool operator==(const CreateTrackingBranch&) const = default;
};
}  // namespace reattach
using ReattachPlan =
    std::variant<reattach::Stay, reattach::CheckoutBranch, reattach::FastForwardBranch, reattach::CreateTrackingBranch>;

ReattachPlan plan_branch_reattach(std::string_view head, const ReattachFacts& facts);

}  // namespace tw2::git
