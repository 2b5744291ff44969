#pragma once
// Putting a detached HEAD back on the branch that fits its commit: the
// choice of that branch, and the action that moves or creates it at HEAD,
// keeps commits it alone held on a backup branch, and checks it out.
// Blocks on git runs; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

namespace attach_kinds {
// The branch already points at HEAD; only a checkout is needed.
struct AtHead { bool operator==(const AtHead&) const = default; };
// No local branch of the name: create it at HEAD, tracking `remote_ref`.
struct CreateTracking {
  std::string remote_ref;  // "origin/feature"
  bool operator==(const CreateTracking&) const = default;
};
// The local branch exists at `tip` and must move to HEAD.
struct MoveExisting {
  std::string tip;
  std::optional<std::string> remote_ref;  // absent when found through the reflog
  bool has_unique_commits = false;        // reachable from neither HEAD nor remote_ref
  bool operator==(const MoveExisting&) const = default;
};
}  // namespace attach_kinds
using AttachKind = std::variant<attach_kinds::AtHead, attach_kinds::CreateTracking, attach_kinds::MoveExisting>;

struct AttachTarget {
  std::string branch;
  AttachKind kind;
  bool operator==(const AttachTarget&) const = default;
};

struct AttachOutcome {
  std::string branch;
  std::optional<std::string> backup_branch;
  bool operator==(const AttachOutcome&) const = default;
};

// For each predicate in order, the first candidate it accepts; else the first
// candidate; nothing only for an empty list.
std::optional<std::string> first_matching_candidate(
    std::span<const std::string> candidates, std::span<const std::function<bool(const std::string&)>> predicates);

// The names at the smallest distance, in list order.
std::vector<std::string> nearest_candidates(std::span<const std::pair<std::string, std::uint64_t>> pairs);

// The previous branch of the reflog subjects (newest first, each trimmed):
// the first "checkout: moving from <name>[ to ...]" whose <name> is a local
// branch.
std::optional<std::string> previous_branch_from_reflog(std::string_view reflog, std::span<const std::string> local);

// The branch that fits HEAD's commit, or nothing; also the answer the attach
// menu shows. Runs read-only git only.
// Errors: the candidate query's, the tip's or the count's classified failure;
// Internal "rev-list --count gave no number".
git::GitExpected<std::optional<AttachTarget>> pick_attach_target(const git::GitRunnerHandles& handles,
                                                                 const std::filesystem::path& dir);

// Attaches HEAD to `expected_branch`, the branch the user confirmed. Errors:
// StateNotReady; NothingToDo when no branch fits or the fitting branch is no
// longer the expected one; the classified failure of any git step (steps done
// stay done), or of the state reload that follows the change.
git::GitExpected<AttachOutcome> attach_head_to_branch(GitRepoService& service, std::string_view expected_branch);

}  // namespace tw2::git_service
