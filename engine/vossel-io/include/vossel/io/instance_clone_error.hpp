#pragma once
// Failures of instance cloning as the file-system provider reports them: a
// `FilesystemProviderError` (kind `Internal`) whose source is a
// `CloneStepError` with the step's context, ": ", and the system error as its
// text, and a kind that follows the system error's kind.

#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io {

enum class CloneStepErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  OutOfSpace,  // storage full, quota exceeded, file too large
  Unsupported,
  Io,          // every other kind
};

// Immutable once built; shared between threads as a dynamic error.
class CloneStepError final : public error_set::DynError {
 public:
  CloneStepError(CloneStepErrorKind kind, std::string message, int os_error);
  std::string display() const override { return message_; }
  error_set::DebugValue debug_value() const override;
  // The system error behind it, when there was an error number.
  const error_set::DynError* source() const override { return os_source_.get(); }

  CloneStepErrorKind step_kind() const { return kind_; }
  int os_error() const { return os_error_; }

 private:
  CloneStepErrorKind kind_;
  std::string message_;
  int os_error_;
  error_set::SharedDynError os_source_;  // an IoError when os_error_ != 0
};

CloneStepErrorKind clone_step_error_kind(WalkErrorKind kind);

// The provider error for `error` met in the step described by `context`; its
// one trace frame is the caller's location.
error_set::FilesystemProviderError classify_clone_error(
    const WalkError& error, std::string_view context, std::source_location loc = std::source_location::current());

// The `CloneStepError` inside a provider error made by classify_clone_error;
// null for any other provider error.
const CloneStepError* clone_step_error(const error_set::FilesystemProviderError& error);

// The context texts of the probe's steps.
inline constexpr std::string_view kProbeContext = "probing how the instance can be cloned";
inline constexpr std::string_view kFreeSpaceContext = "reading the destination's free space";
inline constexpr std::string_view kMeasureContext = "measuring the instance";
inline constexpr std::string_view kNestedSearchContext = "finding the repositories nested in the instance";

}  // namespace vossel::io
