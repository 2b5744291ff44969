#pragma once
// The provider's branch primitives: create, set and read an upstream, test a
// ref, check out (creating a tracking branch for a remote ref) and rename.
//
// Branch, ref and upstream names that begin with "-" are refused with
// Internal before git runs; the others follow "--end-of-options" or come
// before "--", so git never reads them as options or paths. Failures are the
// runner's with their git classification. Every function blocks; call from a
// worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// `branch --end-of-options <name> [<start>]`.
GitExpected<void> create_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view name, const std::optional<std::string>& start_point);

// `branch --set-upstream-to=<upstream> --end-of-options <branch>`.
GitExpected<void> set_branch_upstream(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                      std::string_view branch, std::string_view upstream);

// The short upstream of refs/heads/<branch>; nothing when it has none, does
// not exist, or git fails.
std::optional<std::string> branch_upstream(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                           std::string_view branch);

// Whether `rev-parse --verify --quiet --end-of-options <ref>` succeeds (own
// token); any failure, and an option-like ref, is false.
bool ref_exists(const GitRunnerHandles& handles, const std::filesystem::path& work_dir, std::string_view ref);

namespace checkout_targets {
struct Local { std::string name; bool operator==(const Local&) const = default; };
struct Track { std::string local; std::string remote_ref; bool operator==(const Track&) const = default; };
struct Unresolved { std::string name; bool operator==(const Unresolved&) const = default; };
}  // namespace checkout_targets
using CheckoutTarget = std::variant<checkout_targets::Local, checkout_targets::Track, checkout_targets::Unresolved>;

// Local when refs/heads/<name> exists; for a remote-tracking <remote>/<rest>,
// Local <rest> when that local branch exists, else Track; else Unresolved.
CheckoutTarget resolve_checkout_target(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::string_view name);

// Checks out the resolved target: `checkout <name> --`, or `checkout -b
// <local> --track <remote_ref> --`. The "--" means a name is never taken as
// a path; git decides what an Unresolved name is (a tag or id checks out
// detached, a branch only one remote has gets a tracking branch). A switch
// git announced succeeds even when the post-checkout hook fails after it
// (logged as a warning).
GitExpected<void> checkout_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  std::string_view name);
// The same, with git's progress of updating the files offered to `progress`
// and the checkout stopped when its token fires. A relay without a sender
// reports nothing.
GitExpected<void> checkout_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  std::string_view name, const ProgressRelay& progress);

// `branch -m --end-of-options <old> <new>`.
GitExpected<void> rename_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view old_name, std::string_view new_name);

}  // namespace tw2::git
