#pragma once
// How failures of other modules enter the repository and layer error sets,
// and which failures a caller may read as "nothing there".
//
// The sets themselves (their 45 kinds, codes and texts, the conversion that
// keeps kind, payload and trace, and `Internal` for what a set lacks) are
// the engine's error sets (error_set/error_sets.hpp). Only a real not-found
// is ever read as absent: an unreachable server, maintenance, slow-down and
// the identity failures (codes 16 and 17) are always returned, so a caller
// never acts on "absent" because it could not ask.

#include <expected>
#include <utility>
#include <optional>
#include <source_location>
#include <string_view>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::repository {

using error_set::LayerError;
using error_set::RepositoryError;

// The member of the boxed error's kind, payload moved and frames kept, or the
// box handed back unchanged for the caller to wrap as `Internal`. A box that
// holds an `Internal` source never matches, so that source is never wrapped
// twice.
inline std::expected<RepositoryError, error_set::ErasedTraced> coerce_error_into_repository_error_set(
    error_set::ErasedTraced boxed) {
  return error_set::coerce_error<RepositoryError>(std::move(boxed));
}
inline std::expected<LayerError, error_set::ErasedTraced> coerce_error_into_layer_error_set(
    error_set::ErasedTraced boxed) {
  return error_set::coerce_error<LayerError>(std::move(boxed));
}

// Pushes `frame` onto whichever member holds the error; past 16 frames the
// oldest goes and the trace is marked truncated.
inline void trace_repository_error(RepositoryError& error, error_set::Location frame) {
  error.push_frame(std::move(frame));
}
inline void trace_layer_error(LayerError& error, error_set::Location frame) { error.push_frame(std::move(frame)); }

// Whether an error of any set says that the thing asked for does not exist:
// `NotFound`, `AddressNotFound`, `PayloadNotFound`, `BranchNotFound` or
// `RevisionNotFound`.
template <error_set::AnyErrorSet Set>
bool is_real_not_found(const Set& error) {
  // By code: a set need not hold every one of these kinds.
  const std::int32_t code = error.code();
  return code == 79 || code == 80 || code == 81 || code == 87 || code == 88;
}

// The success value unchanged, or the error converted into `RepositoryError`
// (kind, payload and trace kept) with one new frame carrying `message`.
template <class T, class E>
std::expected<T, RepositoryError> with_repository_context(std::expected<T, E>&& result, std::string_view message,
                                                          std::source_location loc = std::source_location::current()) {
  return error_set::add_context<RepositoryError>(std::move(result), message, loc);
}

namespace errors_detail {
template <error_set::AnyErrorSet Target, class T, class E>
std::expected<std::optional<T>, Target> result_or_absent(std::expected<T, E>&& result, std::string_view message,
                                                         std::source_location loc) {
  if (result) return std::optional<T>(std::move(*result));
  if (is_real_not_found(result.error())) return std::optional<T>();
  Target converted(std::move(result).error());
  converted.push_frame(error_set::Location::with_context(message, loc));
  return std::unexpected(std::move(converted));
}
}  // namespace errors_detail

// Reading a layer's latest state: the value, absent for a real not-found,
// or any other failure as a `LayerError` whose last frame is `message`
// ("reading the local latest state", "reading the remote latest state").
template <class T, class E>
std::expected<std::optional<T>, LayerError> layer_result_or_absent(
    std::expected<T, E>&& result, std::string_view message,
    std::source_location loc = std::source_location::current()) {
  return errors_detail::result_or_absent<LayerError>(std::move(result), message, loc);
}

// The same rule for a remote revision lookup, into the state set
// ("connecting to the remote revision service").
template <class T, class E>
std::expected<std::optional<T>, error_set::StateError> revision_lookup_result_or_absent(
    std::expected<T, E>&& result, std::string_view message,
    std::source_location loc = std::source_location::current()) {
  return errors_detail::result_or_absent<error_set::StateError>(std::move(result), message, loc);
}

}  // namespace vossel::repository
