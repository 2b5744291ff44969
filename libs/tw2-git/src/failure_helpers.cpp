/*
 * Turns failed git runs into errors whose type or message tells the user what to do, mostly by
 * searching the captured stderr for known phrases. Errors are taken by value and passed on: a
 * helper that doesn't recognise the failure hands the error back without rewording it, so several
 * can be chained. The rewording helpers act on failures classed as unknown, so a more specific
 * classification keeps its own message. The remaining helpers check arguments or adjust data
 * before git is involved.
 */
#include "tw2/git/failure_helpers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tw2/git/error_class.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// The sentence of an Unknown failure without an "error:" or "fatal:" line.
constexpr std::string_view kUnexpectedErrorText = "An unexpected error occurred.";

constexpr std::string_view kIdentityUnknownText =
    "Git needs your name and e-mail address to record this and has none it may use. Set them with "
    "git config --global user.name \"Your Name\" and git config --global user.email \"you@example.com\", "
    "then try again.";

// The text is lowered by the caller and the phrases are matched as given, so a phrase with a
// capital letter would never match.
bool has_any(std::string_view lowered, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (contains(lowered, p)) return true;
  return false;
}

}  // namespace

bool stderr_mentions_conflict(std::string_view text) { return contains(lower_for_matching(text), "conflict"); }

bool stderr_means_nothing_to_commit(std::string_view text) {
  return has_any(lower_for_matching(text),
                 {"nothing to commit", "no changes added to commit", "nothing added to commit"});
}

// Accepts abbreviated ids: seven hex digits such as "abc1234" pass, six don't. There is no upper
// length limit, and nothing checks that the object exists.
bool is_hex_object_id(std::string_view text) {
  if (text.size() < 7) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

GitExpected<void> classify_abort_failure(GitExpected<GitOutput> outcome) {
  if (outcome) return {};
  vcs::VcsError error = std::move(outcome.error());
  if (const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>()) {
    // Tested before any classification is attached, so a blocked abort becomes AbortBlocked with
    // git's full stderr; other failures keep their CommandFailed form.
    if (has_any(lower_for_matching(failed->stderr_text),
                {"would be overwritten", "would lose", "your local changes", "not uptodate", "cannot merge",
                 "could not reset", "cannot do a soft reset"})) {
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::AbortBlocked{failed->stderr_text}));
    }
  }
  return std::unexpected(attach_interrupted_op_error_class(std::move(error)));
}

vcs::VcsError attach_interrupted_op_error_class(vcs::VcsError error) {
  error = attach_git_error_class(std::move(error));
  // Fetched after the reassignment above, since a pointer taken earlier would refer to the
  // replaced value.
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (!failed) return error;
  const auto* kind = dynamic_cast<const GitErrorKind*>(failed->classification.get());
  if (kind == nullptr || !kind->is<git_error_kinds::Unknown>()) return error;
  std::optional<std::string> warning;
  for (auto line : lines(failed->stderr_text)) {
    // One such line anywhere ends the search, even after a warning was found, because git's own
    // account outranks a warning.
    if (contains(line, "fatal:") || contains(line, "error:")) return error;
    if (!warning && contains(line, "warning:")) warning = std::string(trim(line));
  }
  if (!warning) return error;
  // The warning is an owned copy, so it stays valid while the error it came from is moved.
  return std::move(error).with_user_message(std::move(*warning));
}

// When both modes[1] and modes[2] are set and differ, only gitlink entries (160000) survive. With
// 100644 and 160000 the first is cleared; with 100644 and 100755 both are. Equal or absent modes
// leave the array untouched.
StageModes keep_gitlink_stage_modes(StageModes modes) {
  if (!modes[1] || !modes[2] || *modes[1] == *modes[2]) return modes;
  for (auto& mode : modes)
    if (mode && *mode != "160000") mode.reset();
  return modes;
}

vcs::VcsError no_upstream_failure(const std::optional<std::string>& branch, std::string_view remote) {
  std::string text = branch ? *branch + " has no upstream branch of the same name on " + std::string(remote) +
                                  ". Publish it first."
                            : "This checkout is not on a branch with an upstream on " + std::string(remote) +
                                  ". Check out a branch and publish it first.";
  // The classification is null, which code reading this error must allow for.
  return vcs::VcsError(vcs::vcs_errors::CommandFailed{1, std::move(text), nullptr});
}

// A leading dash is refused because git would read text such as "--force" as an option instead of
// a name.
GitExpected<void> refuse_option_text(std::string_view text, std::string_view what) {
  if (!text.empty() && !text.starts_with('-')) return {};
  return std::unexpected(
      vcs::VcsError::internal("'" + std::string(text) + "' is not a valid " + std::string(what)));
}

vcs::VcsError commit_refused_by_hook(vcs::VcsError error) {
  const auto* f = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (f == nullptr || !f->classification || f->classification->category() != "unknown") return error;
  // An "error:" or "fatal:" line is git's own account, already what is shown.
  if (f->classification->user_message() != kUnexpectedErrorText) return error;
  // Copied because f points into the error, which is moved below.
  const std::string said(trim(f->stderr_text));
  if (said.empty()) return error;
  return in_hooks_words(std::move(error), "The commit was refused by a hook: ", said);
}

vcs::VcsError identity_unknown_in_words(vcs::VcsError error) {
  const auto* f = error.get_if<vcs::vcs_errors::CommandFailed>();
  // Unlike the hook check, a missing classification is accepted here.
  if (f == nullptr || (f->classification && f->classification->category() != "unknown")) return error;
  // git prints its hint before each of these lines; the lines also stand alone.
  if (!has_any(lower_for_matching(f->stderr_text),
               {"please tell me who you are", "unable to auto-detect email address", "empty ident name",
                "auto-detection is disabled"}))
    return error;
  return std::move(error).with_user_message(std::string(kIdentityUnknownText));
}

vcs::VcsError in_hooks_words(vcs::VcsError error, std::string_view lead, std::string_view said) {
  // A hook may print megabytes; the start of it names the fault.
  constexpr std::size_t kHookTextLimit = 4096;
  // The limit applies to the hook's text alone, not the lead, and the cut avoids splitting a
  // multi-byte character.
  return std::move(error).with_user_message(std::string(lead) + vcs::truncate_at_char_boundary(said, kHookTextLimit));
}

}  // namespace tw2::git
