#pragma once
// The staging code's error set (`StageError`, every engine kind) and the steps
// its callers use: coercion of a callee's failure by kind, the frame push, the
// erasure of an engine error into a dynamic error, and the invalid-path step
// of path lookups. Plain functions over caller-owned values; no locks.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {

// The staging member of the same kind, trace kept, or `erased` back.
inline std::expected<StageError, ErasedTraced> coerce_error_into_stage_error_set(ErasedTraced erased) {
  return coerce_error<StageError>(std::move(erased));
}

// Appends `frame` to the trace of whichever member `error` holds.
inline void trace_stage_error(StageError& error, Location frame) { error.push_frame(std::move(frame)); }

// An engine error as a dynamic error of its kind's type, trace unchanged; the
// first step of every coercion into another set.
inline ErasedTraced vossel_error_kind_into_boxed_error(VosselErrorKind error) { return erase_error(std::move(error)); }

// A failed path lookup as a staging error with the frame "Invalid path " +
// `path`: a kind the staging set names keeps its member and gains the frame,
// anything else becomes `Internal` around the failure. Success passes through
// and formats nothing.
template <class T, class E>
std::expected<T, StageError> invalid_path_into_stage_error(std::expected<T, E>&& result, std::string_view path,
                                                           std::source_location loc = std::source_location::current()) {
  return add_context_with<StageError>(
      std::move(result), [path] { return "Invalid path " + std::string(path); }, loc);
}

}  // namespace vossel::error_set
