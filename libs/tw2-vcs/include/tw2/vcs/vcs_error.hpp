#pragma once
// The one error type of every version-control operation, whichever back end
// runs it. A plain value: copy or move it between threads freely.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw2::vcs {

using ErrorDetails = std::map<std::string, std::string>;

// What a failed command run may carry after its standard error was classified
// (the Git runner's error kinds implement it). Immutable once built, so one
// instance may be shared by copies of an error on several threads.
class ErrorClassification {
 public:
  virtual ~ErrorClassification() = default;
  virtual std::string debug_text() const = 0;
  virtual std::string display_text() const = 0;
  // Static snake_case category, e.g. "network", "no_upstream".
  virtual std::string_view category() const = 0;
  virtual bool is_retryable() const = 0;
  virtual std::string user_message() const = 0;
  virtual ErrorDetails details() const = 0;
};

// An operating-system I/O error. `text` is its display text; when empty the
// error code's own message is shown.
struct IoError {
  std::error_code code;
  std::string text;
  std::string display() const { return text.empty() ? code.message() : text; }
};

// The 22 variants, in declaration order. (The standard error text is called
// `stderr_text` because `stderr` is a macro in C.)
namespace vcs_errors {
struct CommandFailed {
  std::int32_t exit_code = 0;
  std::string stderr_text;
  std::shared_ptr<const ErrorClassification> classification;
};
struct Cancelled {};
struct Timeout {};
struct NotARepository {};
struct BinaryNotFound { std::string message; };
struct StateNotReady {};
struct NothingToCommit {};
struct DetachedHead {};
struct ConflictsInIndex {};
struct MergeInProgress {};
struct RebaseInProgress {};
struct Internal { std::string text; };
struct NothingToDo { std::string text; };
struct Io { IoError error; };
struct AbortBlocked { std::string stderr_text; };
struct ConeViolationNotApproved {};
struct ProtectedPath { std::string path; };
struct PendingChangesInSparseTarget { std::size_t count = 0; };
struct NotDownloaded { std::string path; };
struct WorktreeGone { std::string path; };
struct MainWorktree { std::string path; };
struct NotAWorktree { std::string path; };
}  // namespace vcs_errors

class VcsError {
 public:
  using Value = std::variant<vcs_errors::CommandFailed, vcs_errors::Cancelled, vcs_errors::Timeout,
                             vcs_errors::NotARepository, vcs_errors::BinaryNotFound, vcs_errors::StateNotReady,
                             vcs_errors::NothingToCommit, vcs_errors::DetachedHead, vcs_errors::ConflictsInIndex,
                             vcs_errors::MergeInProgress, vcs_errors::RebaseInProgress, vcs_errors::Internal,
                             vcs_errors::NothingToDo, vcs_errors::Io, vcs_errors::AbortBlocked,
                             vcs_errors::ConeViolationNotApproved, vcs_errors::ProtectedPath,
                             vcs_errors::PendingChangesInSparseTarget, vcs_errors::NotDownloaded,
                             vcs_errors::WorktreeGone, vcs_errors::MainWorktree, vcs_errors::NotAWorktree>;

  VcsError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant payload
  // Implicit from one payload type, e.g. `VcsError e = vcs_errors::Timeout{};`.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && !std::is_same_v<std::remove_cvref_t<T>, VcsError> &&
             std::is_constructible_v<Value, T &&>)
  VcsError(T&& payload) : value_(std::forward<T>(payload)) {}  // NOLINT: implicit on purpose

  static VcsError internal(std::string text) { return VcsError(vcs_errors::Internal{std::move(text)}); }
  static VcsError io(std::error_code code, std::string text = {}) {
    return VcsError(vcs_errors::Io{IoError{code, std::move(text)}});
  }

  const Value& value() const { return value_; }
  template <class T> bool is() const { return std::holds_alternative<T>(value_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&value_); }

  // The short lower-case text ("operation cancelled", "command failed (exit 1): ...").
  std::string display() const;
  // The sentence shown to the user.
  std::string user_message() const;
  // The same error (code, details, short text) told to the user in other
  // words, e.g. rewritten for the project around the repository it came from.
  VcsError with_user_message(std::string message) && {
    user_message_ = std::move(message);
    return std::move(*this);
  }
  // snake_case code; for a classified command failure, the classification's category.
  std::string_view code() const;
  // Only for a classified command failure: its category when that is one of the
  // front end's 13 classes ("authentication", "network", "file_conflict",
  // "push_rejection", "submodules", "uncommitted_changes", "lfs", "file_system",
  // "structural", "signing", "repository_state", "server", "unknown"), compared
  // exactly; any other category (e.g. "no_upstream") is "other".
  std::optional<std::string_view> error_class() const;
  bool is_retryable() const;
  ErrorDetails details() const;
  // The variant's name ("CommandFailed", ..., "NotAWorktree").
  std::string_view kind_name() const;
  // The inner I/O error of `Io`; null otherwise.
  const IoError* source() const;
  // Source text cut to 65,536 bytes at a character boundary ("..." appended when cut), then redacted.
  std::string telemetry_text_full() const;
  // The same, cut to 500 bytes.
  std::string telemetry_text_snippet() const;

 private:
  Value value_;
  std::optional<std::string> user_message_;
};

// Cuts `text` to at most `limit` bytes at a UTF-8 character boundary, appending
// "..." when anything was cut.
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace tw2::vcs
