#pragma once
// How branch code turns the failures of the steps it calls into `BranchError`
// (and the branch info call's failures into `BranchInfoError`). Converting
// keeps the kind when the set has it (every kind is a member here), keeps the
// trace and pushes one frame with the step's context; a foreign failure
// becomes `Internal` without nesting one `Internal` in another.
//
// Optional remote steps. A step that asks the server for something the
// repository can also do without treats only a real answer of "not there"
// (the service's `NotFound`, a `BranchNotFound`, no remote configured) as
// absent. Every other failure, the two sign-in kinds (codes 16 and 17) and
// every transport failure (Disconnected, NotConnected, Maintenance,
// SlowDown, ...) included, is returned with the step's context: an outage
// must never read as a missing branch.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

using error_set::BranchInfoError;

// The kind code of the held variant (all bits set for `Internal`).
std::uint32_t branch_error_kind_code(const BranchError& error);

// Codes 16 (`NotAuthenticated`) and 17 (`NotAuthorized`).
inline bool is_access_failure(std::uint32_t code) { return code == 16 || code == 17; }

// True for the answers that mean "not there": `NotFound`, `BranchNotFound`,
// `NoRemote`.
template <error_set::AnyErrorSet E>
bool is_absent_answer(const E& error) {
  const error_set::KindId kind = error.kind();
  return kind == error_set::KindId::NotFound || kind == error_set::KindId::BranchNotFound ||
         kind == error_set::KindId::NoRemote;
}

// Conversion A: any failure into `BranchError` with one frame.
template <error_set::AnyErrorSet E>
BranchError with_branch_context(E error, std::string_view context,
                                std::source_location loc = std::source_location::current()) {
  return BranchError(std::move(error)).context(context, loc);
}

// An optional remote step: the value, absent for a "not there" answer, else
// the failure with `context`. With `outage_is_absent` (for steps about a
// branch already placed, whose result only adds to what is known here) every
// failure but the two sign-in kinds counts as absent too.
template <class T, error_set::AnyErrorSet E>
BranchResult<std::optional<T>> optional_remote_step(std::expected<T, E> result, std::string_view context,
                                                    bool outage_is_absent = false,
                                                    std::source_location loc = std::source_location::current()) {
  if (result) return std::optional<T>(std::move(*result));
  if (is_absent_answer(result.error())) return std::optional<T>();
  if (outage_is_absent && !is_access_failure(static_cast<std::uint32_t>(result.error().code())))
    return std::optional<T>();
  return std::unexpected(with_branch_context(std::move(result).error(), context, loc));
}

// Conversion D: a failed branch information query of `branch`. The service's
// `NotFound` becomes a new `BranchNotFound` with the id in hex; any other
// kind keeps its kind and carries "Failed to get information from remote"
// twice (the caller's place and this conversion's); a foreign failure is
// `Internal` with one such frame.
BranchError remote_branch_info_error_into_branch_error(error_set::TransportError error, const BranchId& branch,
                                                       std::source_location loc = std::source_location::current());

// Conversion E: a failed remote branch query of `branch`. The service's
// `NotFound` is `BranchNotFound` with the id in hex (a new trace); every other
// failure keeps its kind with `context` (passed through, never absent).
BranchError remote_branch_query_error_into_branch_error(error_set::TransportError error, const BranchId& branch,
                                                        std::string_view context,
                                                        std::source_location loc = std::source_location::current());

// A failure of the branch info call's steps, with "resolving branch info".
template <error_set::AnyErrorSet E>
BranchInfoError convert_branch_info_error(E error, std::source_location loc = std::source_location::current()) {
  return BranchInfoError(std::move(error)).context("resolving branch info", loc);
}

// A failed read of a branch value, with "reading a value of a branch".
template <class T>
BranchResult<T> convert_branch_value_read_error(BranchResult<T> result,
                                                std::source_location loc = std::source_location::current()) {
  if (result) return result;
  return std::unexpected(std::move(result).error().context("reading a value of a branch", loc));
}

}  // namespace vossel::branch
