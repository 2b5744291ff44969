#pragma once
// The error-set routines that context steps call, in one generic form for
// every set: erase a set value into a traced dynamic error, coerce a traced
// dynamic error into a set by kind (or report no match), wrap it as a set's
// `Internal`, and push a frame onto whichever variant a value holds. The
// engine's subsystems own their sets; these routines are the same for all.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

// Erase: the held variant's kind becomes a dynamic error that keeps its type
// identity (an `Internal` hands over its shared source); the trace is kept.
template <AnyErrorSet Set>
ErasedTraced erase_error(Set value) {
  return error_set::visit([](auto&& traced) { return erase_inner(std::move(traced)); }, std::move(value).value());
}

namespace conversion_detail {

template <class Set>
struct SetKinds;
template <class Tag, class... Kinds>
struct SetKinds<ErrorSet<Tag, Kinds...>> {
  // The first member (in the set's order) whose kind `erased` carries, or
  // nullopt; `Internal` never matches, it has its own routine.
  static std::optional<ErrorSet<Tag, Kinds...>> match(ErasedTraced& erased) {
    std::optional<ErrorSet<Tag, Kinds...>> out;
    if (erased.from_internal) return out;
    const auto try_kind = [&]<class K>(std::type_identity<K>) {
      if constexpr (!std::is_same_v<K, Internal>) {
        if (out.has_value()) return;
        if (const K* kind = downcast_kind<K>(erased.error.get())) {
          out.emplace(Traced<K>{*kind, std::move(erased.trace)});
        }
      }
    };
    (try_kind(std::type_identity<Kinds>{}), ...);
    return out;
  }
};

}  // namespace conversion_detail

// Coercion: the member of `Target` of the same kind with the same trace, or
// `erased` back unchanged when `Target` has no such member.
template <AnyErrorSet Target>
std::expected<Target, ErasedTraced> coerce_error(ErasedTraced erased) {
  if (auto matched = conversion_detail::SetKinds<Target>::match(erased)) return std::move(*matched);
  return std::unexpected(std::move(erased));
}

// `Internal` wrap: `erased` as `Target`'s `Internal`. A source that came from
// an `Internal` is taken over as it is; any other kind becomes the source.
template <AnyErrorSet Target>
Target wrap_internal_error(ErasedTraced erased) {
  return Target(Traced<Internal>{Internal{std::move(erased.error)}, std::move(erased.trace)});
}

// The trace of whichever variant `error` holds, or of a bare traced value.
template <class E>
  requires(AnyErrorSet<E> || is_traced<E>::value)
const Trace& trace_of(const E& error) {
  if constexpr (AnyErrorSet<E>) {
    return error.trace();
  } else {
    return error.trace;
  }
}

// Push-frame: appends `frame` to the trace of whichever variant `value` holds.
template <AnyErrorSet Set>
void push_frame_onto_error(Set& value, Location frame) {
  value.push_frame(std::move(frame));
}

}  // namespace vossel::error_set
