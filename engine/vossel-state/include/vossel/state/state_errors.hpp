#pragma once
// The error set of the state tree: every kind of the engine's one table
// (vossel-error-set); this header only names the set the state code returns
// and the two conversions to and from a traced dynamic error.

#include <expected>
#include <source_location>
#include <string>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::state {

using StateErrorSet = error_set::StateError;

template <class T>
using StateResult = std::expected<T, StateErrorSet>;

// The held kind as a dynamic error that keeps its type identity, with the
// trace unchanged.
error_set::ErasedTraced engine_error_to_traced_dyn(StateErrorSet error);

// Back into the set by kind, trace kept; an erased `Internal` becomes the
// set's `Internal` with the same source. A dynamic error of no engine kind
// comes back unchanged.
std::expected<StateErrorSet, error_set::ErasedTraced> downcast_into_state_error_set(error_set::ErasedTraced error);

// `Internal` with a plain message, raised at the caller's location.
inline StateErrorSet internal_error(std::string message,
                                    std::source_location loc = std::source_location::current()) {
  return StateErrorSet::internal(std::move(message), loc);
}

// Log target of the state tree's messages.
inline constexpr const char* kStateLogTarget = "vossel_revision::state";

// The error of a spawned task that ended without a result (it threw or was
// cancelled before it could report).
inline StateErrorSet task_failure() { return internal_error("the task ended abnormally").context("Task failure"); }

}  // namespace vossel::state
