#pragma once
// Small readers of git's failure texts and builders of failures that the
// merge, rebase, stash, commit and push flows share. All pure; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/runner.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::git {

// True when `text` mentions a conflict ("conflict" in any case): tells a merge,
// cherry-pick or revert that stopped on conflicts from other failures.
bool stderr_mentions_conflict(std::string_view text);

// True when git reported that there was nothing to commit ("nothing to commit",
// "no changes added to commit" or "nothing added to commit", any case).
bool stderr_means_nothing_to_commit(std::string_view text);

// True when `text` has at least 7 characters, all ASCII hexadecimal digits
// (either case): an abbreviated or full object id rather than a ref name.
bool is_hex_object_id(std::string_view text);

// The outcome of an abort or reset step. Success passes (output dropped). A
// failure whose standard error says local changes are in the way becomes
// AbortBlocked with that text; any other failure gets its git classification.
GitExpected<void> classify_abort_failure(GitExpected<GitOutput> outcome);

// attach_git_error_class for the abort and continue steps of an interrupted
// operation. git tells of a half-written operation folder (a rebase-merge
// folder without its files) only in "warning:" lines: when the failure has no
// "fatal:" or "error:" line and its kind is Unknown, the first warning line
// becomes the user message, which would otherwise give no reason at all.
vcs::VcsError attach_interrupted_op_error_class(vcs::VcsError error);

// The modes of a conflicted path's stages 1, 2 and 3. When stages 2 and 3 are
// both present and differ, only "160000" (gitlink) modes are kept, so a
// submodule conflict stays recognisable where one side made the path a file.
using StageModes = std::array<std::optional<std::string>, 3>;
StageModes keep_gitlink_stage_modes(StageModes modes);

// The failure of a push whose branch has no upstream: CommandFailed, exit code
// 1, no classification, with a sentence naming the branch (or the lack of one)
// and `remote`.
vcs::VcsError no_upstream_failure(const std::optional<std::string>& branch, std::string_view remote);

// The failure of a commit a pre-commit, prepare-commit-msg or commit-msg hook
// refused: git says nothing of its own then, and the classification of what
// the hook printed is Unknown with the generic sentence. Such a failure is
// told to the user as "The commit was refused by a hook: " and the hook's
// text (cut to 4 KiB); every other error passes unchanged.
vcs::VcsError commit_refused_by_hook(vcs::VcsError error);

// The failure of a git run that must record who made a commit, merge, stash
// or tag and has no name or e-mail address it may use (none set, an empty
// one, or user.useConfigOnly without one): git's last line names the missing
// piece but not the remedy. Such a failure of kind Unknown (or not yet
// classified) is told to the user as what git needs and how to set it; the
// kind stays as it is, and every other error passes unchanged.
vcs::VcsError identity_unknown_in_words(vcs::VcsError error);

// `error` told to the user as `lead` followed by what a hook printed (`said`,
// cut to 4 KiB).
vcs::VcsError in_hooks_words(vcs::VcsError error, std::string_view lead, std::string_view said);

// Refuses a branch, tag or revision text that git would read as an option
// (empty, or beginning with "-") with Internal "'<text>' is not a valid <what>".
// Callers also put "--end-of-options" or "--" before such texts.
GitExpected<void> refuse_option_text(std::string_view text, std::string_view what);

}  // namespace tw2::git
