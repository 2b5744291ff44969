/*
 * Turns one error value into the forms its readers need: log text, user text, a short code, a
 * failure class and redacted telemetry. The error holds a variant with one alternative per kind;
 * display, user_message and code visit it, while the other methods pick out the few kinds they
 * care about. A command failure may carry a classification, and where it does, that decides the
 * user text, code, class, details and whether to retry. Telemetry text is chosen by
 * telemetry_source, cut to a limit and then scrubbed.
 */
#include "tw2/vcs/vcs_error.hpp"

#include <array>
#include <concepts>
#include <type_traits>

#include "tw2/logging/scrub.hpp"

namespace tw2::vcs {
namespace {

namespace e = vcs_errors;

// Merges the call operators of several lambdas into one visitor for std::visit. The visitors below
// have no catch-all, so a new kind of error without its own lambda in display, user_message and
// code does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments on its own.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string num(std::integral auto n) { return std::to_string(n); }

// Joins texts; numbers go through num() first.
template <class... T>
std::string cat(const T&... parts) {
  // The fold appends the parts from left to right. Each part must convert to string_view, which is
  // why a bare number is rejected at compile time.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Both limits count bytes of source text, not of the result: the dots that mark a cut come on top,
// and redaction can change the length again.
constexpr std::size_t kTelemetryFullLimit = 65'536;
constexpr std::size_t kTelemetrySnippetLimit = 500;

// The classes the front end groups failures by. Rarer categories (the Git
// runner's "no_upstream", "invalid_input", "branch_not_merged") keep their
// fine text in `code()` but fold into "other" here.
constexpr std::array<std::string_view, 13> kErrorClasses = {
    "authentication", "network", "file_conflict", "push_rejection",
    "submodules", "uncommitted_changes", "lfs", "file_system",
    "structural", "signing", "repository_state", "server",
    "unknown",
};

// Variant names in declaration order; the index is the variant index.
constexpr std::array<std::string_view, std::variant_size_v<VcsError::Value>> kKindNames = {
    "CommandFailed", "Cancelled", "Timeout", "NotARepository",
    "BinaryNotFound", "StateNotReady", "NothingToCommit", "DetachedHead",
    "ConflictsInIndex", "MergeInProgress", "RebaseInProgress", "Internal",
    "NothingToDo", "Io", "AbortBlocked", "ConeViolationNotApproved",
    "ProtectedPath", "PendingChangesInSparseTarget", "NotDownloaded", "WorktreeGone",
    "MainWorktree", "NotAWorktree",
};

}  // namespace

// Gives the raw cause: a command failure shows its exit code and stderr even when a classification
// exists, and a message stored in user_message_ is not used. The snapshot writer prints this text
// when a save fails.
std::string VcsError::display() const {
  return std::visit(
      Overloaded{
          [](const e::CommandFailed& v) { return cat("command failed (exit ", num(v.exit_code), "): ", v.stderr_text); },
          [](const e::Cancelled&) { return std::string("operation cancelled"); },
          [](const e::Timeout&) { return std::string("operation timed out"); },
          [](const e::NotARepository&) { return std::string("not a repository"); },
          [](const e::BinaryNotFound& v) { return cat("vcs binary not found: ", v.message); },
          [](const e::StateNotReady&) { return std::string("state not ready: still loading from cache"); },
          [](const e::NothingToCommit&) { return std::string("nothing to commit"); },
          [](const e::DetachedHead&) { return std::string("cannot operate in detached HEAD state"); },
          [](const e::ConflictsInIndex&) { return std::string("conflicts in index must be resolved first"); },
          [](const e::MergeInProgress&) {
            return std::string("merge in progress \u2014 resolve or abort the merge first");
          },
          [](const e::RebaseInProgress&) {
            return std::string("rebase in progress \u2014 complete or abort the rebase first");
          },
          [](const e::Internal& v) { return v.text; },
          [](const e::NothingToDo& v) { return v.text; },
          [](const e::Io& v) { return v.error.display(); },
          [](const e::AbortBlocked& v) { return cat("abort blocked: ", v.stderr_text); },
          [](const e::ConeViolationNotApproved&) { return std::string("cone-violation safeguard was not approved"); },
          [](const e::ProtectedPath& v) {
            return cat("path '", v.path, "' is protected and cannot be made sparse");
          },
          [](const e::PendingChangesInSparseTarget& v) {
            return cat("cannot make sparse \u2014 ", num(v.count), " file(s) have pending changes");
          },
          [](const e::NotDownloaded& v) { return cat(v.path, " is not downloaded"); },
          [](const e::WorktreeGone& v) {
            return cat("the worktree folder ", v.path, " is gone, but git still lists it");
          },
          [](const e::MainWorktree& v) {
            return cat(v.path, " is the main working tree, which cannot be removed");
          },
          [](const e::NotAWorktree& v) { return cat(v.path, " is not a worktree"); },
      },
      value_);
}

std::string VcsError::user_message() const {
  // A stored message wins over the texts below, whatever the kind of error.
  if (user_message_) return *user_message_;
  return std::visit(
      Overloaded{
          [](const e::CommandFailed& v) {
            // Without a classification the user sees the command's stderr as it is, which means an
            // empty message if the command printed nothing.
            return v.classification ? v.classification->user_message() : v.stderr_text;
          },
          [](const e::Cancelled&) { return std::string("Operation cancelled"); },
          [](const e::Timeout&) { return std::string("Operation timed out"); },
          [](const e::NotARepository&) { return std::string("This folder is not a Git repository"); },
          [](const e::BinaryNotFound& v) { return cat("Git not found: ", v.message); },
          [](const e::StateNotReady&) { return std::string("Please wait \u2014 loading project data"); },
          [](const e::NothingToCommit&) { return std::string("Nothing to commit \u2014 no staged changes"); },
          [](const e::DetachedHead&) {
            return std::string("Cannot operate in detached HEAD state. Checkout a branch first.");
          },
          [](const e::ConflictsInIndex&) {
            return std::string("There are unresolved conflicts in the index. Resolve them first.");
          },
          [](const e::MergeInProgress&) {
            return std::string("A merge is in progress. Resolve conflicts or abort the merge first.");
          },
          [](const e::RebaseInProgress&) {
            return std::string("A rebase is in progress. Complete or abort the rebase first.");
          },
          [](const e::Internal& v) { return v.text; },
          [](const e::NothingToDo& v) { return v.text; },
          [](const e::Io& v) { return cat("File system error: ", v.error.display()); },
          [](const e::AbortBlocked& v) {
            return cat("Abort blocked \u2014 working copy has changes that would be lost: ", v.stderr_text);
          },
          [](const e::ConeViolationNotApproved&) {
            return std::string("This operation would break cone mode. Approve the mode switch to continue.");
          },
          [](const e::ProtectedPath& v) {
            return cat("Path '", v.path, "' is protected and cannot be made sparse");
          },
          [](const e::PendingChangesInSparseTarget& v) {
            return cat("Cannot make sparse \u2014 ", num(v.count), " file(s) have pending changes");
          },
          [](const e::NotDownloaded& v) { return cat(v.path, " is not downloaded."); },
          [](const e::WorktreeGone& v) {
            return cat("The worktree folder ", v.path, " is gone, but Git still lists it.");
          },
          [](const e::MainWorktree& v) {
            return cat(v.path, " is the main working tree, which cannot be removed.");
          },
          [](const e::NotAWorktree& v) { return cat(v.path, " is not a worktree."); },
      },
      value_);
}

// Codes do not identify a kind: a merge and a rebase in progress share "repository_state", and
// WorktreeGone and NotAWorktree share "not_found". kind_name tells such kinds apart.
std::string_view VcsError::code() const {
  return std::visit(
      Overloaded{
          [](const e::CommandFailed& v) -> std::string_view {
            // A command failure without a classification has the code "unknown", whereas
            // error_class returns nothing for it.
            return v.classification ? v.classification->category() : std::string_view("unknown");
          },
          [](const e::Cancelled&) -> std::string_view { return "cancelled"; },
          [](const e::Timeout&) -> std::string_view { return "timeout"; },
          [](const e::NotARepository&) -> std::string_view { return "not_a_repository"; },
          [](const e::BinaryNotFound&) -> std::string_view { return "binary_not_found"; },
          [](const e::StateNotReady&) -> std::string_view { return "state_not_ready"; },
          [](const e::NothingToCommit&) -> std::string_view { return "nothing_to_commit"; },
          [](const e::DetachedHead&) -> std::string_view { return "detached_head"; },
          [](const e::ConflictsInIndex&) -> std::string_view { return "conflicts_in_index"; },
          [](const e::MergeInProgress&) -> std::string_view { return "repository_state"; },
          [](const e::RebaseInProgress&) -> std::string_view { return "repository_state"; },
          [](const e::Internal&) -> std::string_view { return "internal"; },
          [](const e::NothingToDo&) -> std::string_view { return "nothing_to_do"; },
          [](const e::Io&) -> std::string_view { return "io"; },
          [](const e::AbortBlocked&) -> std::string_view { return "abort_blocked"; },
          [](const e::ConeViolationNotApproved&) -> std::string_view { return "cone_violation"; },
          [](const e::ProtectedPath&) -> std::string_view { return "protected_path"; },
          [](const e::PendingChangesInSparseTarget&) -> std::string_view { return "pending_changes"; },
          [](const e::NotDownloaded&) -> std::string_view { return "not_downloaded"; },
          [](const e::WorktreeGone&) -> std::string_view { return "not_found"; },
          [](const e::MainWorktree&) -> std::string_view { return "invalid_args"; },
          [](const e::NotAWorktree&) -> std::string_view { return "not_found"; },
      },
      value_);
}

// Has a value only for a command failure with a classification. The category "lfs" is in the table
// and comes back as itself; "no_upstream" is not and comes back as "other". A timeout, a cancelled
// operation or an unclassified failure gives nullopt, so callers have to expect an absent class.
std::optional<std::string_view> VcsError::error_class() const {
  const auto* failed = std::get_if<e::CommandFailed>(&value_);
  if (failed == nullptr || !failed->classification) return std::nullopt;
  const std::string_view category = failed->classification->category();
  for (std::string_view known : kErrorClasses) {
    if (known == category) return known;  // the table's static text, not the classification's
  }
  return std::string_view("other");
}

// A timeout is retryable in itself. For a command failure the classification decides; without one
// the answer is no, as it is for the remaining kinds.
bool VcsError::is_retryable() const {
  if (is<e::Timeout>()) return true;
  if (const auto* failed = get_if<e::CommandFailed>(); failed != nullptr && failed->classification) {
    return failed->classification->is_retryable();
  }
  return false;
}

// Default details are returned both for other kinds of error and for a command failure without a
// classification, so they do not tell the two cases apart.
ErrorDetails VcsError::details() const {
  if (const auto* failed = get_if<e::CommandFailed>(); failed != nullptr && failed->classification) {
    return failed->classification->details();
  }
  return {};
}

// Looks the name up by position, so the table has to follow the order of the variant's
// alternatives. Its size comes from the variant: a kind added without a name still compiles and
// leaves the last entry empty, and one added in the middle gives the kinds after it the wrong
// names.
std::string_view VcsError::kind_name() const { return kKindNames[value_.index()]; }

// The pointer leads into this error, so it must not be used after the error is destroyed or
// assigned to. It is null for kinds other than Io.
const IoError* VcsError::source() const {
  const auto* io = get_if<e::Io>();
  return io != nullptr ? &io->error : nullptr;
}

namespace {

// For these three kinds the underlying text is reported instead of the friendly wording, so
// neither a classification nor a stored user message hides the cause. The remaining kinds go
// through user_message, where a stored message does take effect.
std::string telemetry_source(const VcsError& error) {
  if (const auto* v = error.get_if<e::CommandFailed>()) return v->stderr_text;
  if (const auto* v = error.get_if<e::BinaryNotFound>()) return v->message;
  if (const auto* v = error.get_if<e::Io>()) return v->error.display();
  return error.user_message();
}

}  // namespace

// The limit bounds the source text; redaction then runs on the kept part.
std::string VcsError::telemetry_text_full() const {
  // Cutting first bounds the scrubber's work, however much a command wrote to stderr.
  return logging::scrub_text(truncate_at_char_boundary(telemetry_source(*this), kTelemetryFullLimit));
}

// Starts from the same source as the full text, so before redaction the snippet is the beginning
// of that text.
std::string VcsError::telemetry_text_snippet() const {
  return logging::scrub_text(truncate_at_char_boundary(telemetry_source(*this), kTelemetrySnippetLimit));
}

// Keeps at most limit bytes without splitting a UTF-8 character and adds three dots, so the result
// can be limit + 3 bytes long; text that fits is returned without dots. Take the bytes 61 C3 A9
// and a limit of 2: text[2] is A9, which continues a character, so the search steps back to C3 at
// index 1 and the result is "a...".
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text.size() > limit, so text[limit] exists; a byte of the form 10xxxxxx
  // continues a character and is no place to cut.
  std::size_t keep = 0;
  // Tests the first byte that would be dropped: if it does not continue a character, the cut can
  // go right before it. With a limit of 0, or when each byte tried is a continuation, keep stays 0
  // and only the dots are returned.
  for (std::size_t b = limit; b >= 1; --b) {
    if ((static_cast<unsigned char>(text[b]) & 0xC0) != 0x80) {
      keep = b;
      break;
    }
  }
  std::string out(text.substr(0, keep));
  out += "...";
  return out;
}

}  // namespace tw2::vcs
