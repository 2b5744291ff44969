#pragma once
// A whole error-set value (kind and trace) held as a dynamic error, so that it
// can become the shared source of another error's `Internal` and keep its own
// frames and overflow flag there.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::storage {

// Immutable once built; may be shared across threads.
template <error_set::AnyErrorSet Set>
class ErrorSetSource final : public error_set::DynError {
 public:
  explicit ErrorSetSource(Set error) : error_(std::move(error)) {}

  // The set's own display text (for `Internal`: its newest context, ": ", its source).
  std::string display() const override { return error_.display(); }
  error_set::DebugValue debug_value() const override { return error_.debug_value(); }
  // The wrapped error's own source (null unless it is an `Internal`).
  const error_set::DynError* source() const override { return error_.source(); }
  // Never an engine kind: the value is a whole set member with a trace, not a
  // bare kind, so kind downcasts must not see it.
  std::optional<error_set::KindId> kind() const override { return std::nullopt; }

  const Set& error() const { return error_; }

 private:
  Set error_;
};

template <error_set::AnyErrorSet Set>
error_set::SharedDynError make_error_set_source(Set error) {
  return std::make_shared<const ErrorSetSource<Set>>(std::move(error));
}

}  // namespace vossel::storage
