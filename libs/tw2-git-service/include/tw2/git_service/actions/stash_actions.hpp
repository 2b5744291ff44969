#pragma once
// The stash actions of a repository service: listing, stashing (all or a
// selection) with what was stashed, and applying or popping. Each write holds
// the action guard across its git step, never across the reload of
// [history, changes, tree] that follows. Blocks; call from a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git/stash.hpp"
#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

using StashEntry = git::StashEntry;

enum class StashNothingReason : std::uint8_t { OnlySubmodules = 0, EmptySelection = 1, NothingSaved = 2 };
// "only_submodules", "empty_selection", "nothing_saved".
std::string_view stash_nothing_reason_name(StashNothingReason reason);
// The sentence the multi-repository stash command shows for a reason.
std::string_view stash_nothing_reason_message(StashNothingReason reason);

namespace stash_save {
struct Saved {
  std::uint64_t index = 0;
  std::string message;
  bool operator==(const Saved&) const = default;
};
struct Nothing {
  StashNothingReason reason = StashNothingReason::NothingSaved;
  bool untracked_left = false;  // untracked files exist that were not stashed
  bool operator==(const Nothing&) const = default;
};
}  // namespace stash_save
using StashSaveOutcome = std::variant<stash_save::Saved, stash_save::Nothing>;

struct StashPushRequest {
  std::vector<std::string> paths;  // empty: everything
  std::optional<std::string> message;
  bool include_untracked = false;
  bool keep_index = false;
};

git::GitExpected<std::vector<StashEntry>> list_stashes(const GitRepoService& service);
// With paths (and no keep-index) the index is reset, exactly those paths are
// staged, untracked ones included, and the staged state is stashed; the
// other changes stay unstaged. Errors: StateNotReady; the push's.
git::GitExpected<void> stash_push_action(GitRepoService& service, const StashPushRequest& request,
                                         const ActionContext& context);
// Errors: the changes load's; the stash queries'; the push's.
git::GitExpected<StashSaveOutcome> stash_save_action(GitRepoService& service,
                                                     const std::optional<std::vector<std::string>>& paths,
                                                     const std::optional<std::string>& message, bool include_untracked,
                                                     const ActionContext& context);
// Errors: ConflictsInIndex; the status run's.
git::GitExpected<void> ensure_no_index_conflicts(const GitRepoService& service);
// Errors: StateNotReady; ConflictsInIndex; the apply's or pop's (the state
// is reloaded after a failed step too), else the reload's.
git::GitExpected<git::StashApplyOutcome> stash_apply_action(GitRepoService& service, std::uint32_t index);
git::GitExpected<git::StashApplyOutcome> stash_pop_action(GitRepoService& service, std::uint32_t index);
git::GitExpected<void> reload_after_stash(GitRepoService& service);

}  // namespace tw2::git_service
