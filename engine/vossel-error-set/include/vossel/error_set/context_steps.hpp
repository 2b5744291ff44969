#pragma once
// Context steps: how an engine operation annotates a failure where it crosses
// from a step it called into its own error set. Every step leaves a success
// untouched (nothing formatted, nothing allocated), never loses the incoming
// error (what the target set does not name becomes `Internal` with the
// incoming error as its source) and retries and logs nothing; the one step
// that logs is `with_logged_context` in vossel/base/token_expiry_context.hpp.
//
// Steps run on whichever thread holds the failed result and touch only that
// value; no lock.

#include <concepts>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/context_message.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

// What a step accepts as an incoming error: a value of any error set, a bare
// traced kind, or a foreign error without a trace (an operating-system error
// or a shared dynamic error: a failed background task, a decoding error).
template <class E>
concept IncomingError =
    AnyErrorSet<E> || is_traced<E>::value || std::same_as<E, std::error_code> || std::same_as<E, SharedDynError>;

// The display text of an incoming error.
template <IncomingError E>
std::string display_of(const E& error) {
  if constexpr (std::same_as<E, std::error_code>) {
    return IoError(error).display();
  } else if constexpr (std::same_as<E, SharedDynError>) {
    return error ? error->display() : std::string();
  } else {
    return error.display();
  }
}

// A whole error value (kind and trace) held as a dynamic error, so that it can
// become the source of a new `Internal`. It reports no engine kind: it is
// never taken apart again.
template <class V>
class WholeError final : public DynError {
 public:
  explicit WholeError(V value) : value_(std::move(value)) {}
  std::string display() const override { return value_.display(); }
  DebugValue debug_value() const override { return value_.debug_value(); }
  const DynError* source() const override { return value_.source(); }
  const V& value() const { return value_; }

 private:
  V value_;
};

// `error` as a shared dynamic error, kept whole.
template <IncomingError E>
SharedDynError share_whole_error(E error) {
  if constexpr (std::same_as<E, std::error_code>) {
    return make_io_error(error);
  } else if constexpr (std::same_as<E, SharedDynError>) {
    return error;
  } else {
    return std::make_shared<const WholeError<E>>(std::move(error));
  }
}

namespace context_detail {

// Converts `error` into `Target` and appends `frame`. A foreign error becomes
// `Internal` whose new trace (room for 8 frames) holds just `frame`.
template <AnyErrorSet Target, class E>
Target attach(E&& error, Location frame) {
  using Plain = std::remove_cvref_t<E>;
  static_assert(IncomingError<Plain>, "a context step needs an engine error or a foreign error");
  if constexpr (std::same_as<Plain, std::error_code> || std::same_as<Plain, SharedDynError>) {
    return Target(Traced<Internal>{Internal{share_whole_error<Plain>(std::forward<E>(error))},
                                   Trace::starting_with(std::move(frame))});
  } else {
    Target converted(std::forward<E>(error));
    converted.push_frame(std::move(frame));
    return converted;
  }
}

// The success of `result` as a result of `Target`; moves the value.
template <class Target, class T, class E>
std::expected<T, Target> pass_success(std::expected<T, E>& result) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::expected<T, Target>(std::in_place, std::move(*result));
  }
}

template <class Area, class Target>
constexpr void check_target() {
  static_assert(area_converts_into<Area, Target>, "this area's context steps do not convert into that error set");
}

}  // namespace context_detail

// --- Set and foreign context steps -----------------------------------------

// `error` converted into `Target` with one frame {loc, message} appended.
template <AnyErrorSet Target, ContextArea Area, class E>
Target context_error(E&& error, ContextMessage<Area> message,
                     std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  return context_detail::attach<Target>(std::forward<E>(error), Location::with_context(message.text, loc));
}

// As above for a template message; formatted here, so only on failure.
template <AnyErrorSet Target, ContextArea Area, class E, class... Args>
Target context_error(E&& error, const BoundContext<Area, Args...>& message,
                     std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  const std::string text = message.render();
  return context_detail::attach<Target>(std::forward<E>(error), Location::with_context(text, loc));
}

// The step on a result: a success passes through unchanged; a failure is
// converted into `Target` and gains the frame {loc, message}.
template <AnyErrorSet Target, ContextArea Area, class T, class E>
std::expected<T, Target> with_context(std::expected<T, E>&& result, ContextMessage<Area> message,
                                      std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  if (result.has_value()) return context_detail::pass_success<Target>(result);
  return std::unexpected(context_error<Target>(std::move(result).error(), message, loc));
}

template <AnyErrorSet Target, ContextArea Area, class T, class E, class... Args>
std::expected<T, Target> with_context(std::expected<T, E>&& result, const BoundContext<Area, Args...>& message,
                                      std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  if (result.has_value()) return context_detail::pass_success<Target>(result);
  return std::unexpected(context_error<Target>(std::move(result).error(), message, loc));
}

// --- Replacing step -----------------------------------------------------------

// A new error of `kind` that continues `old`'s history: a copy of its trace
// (frames and `overflow`, context texts shared) with {loc, message} appended.
// `old` is released.
template <ErrorKind K, class E>
  requires(AnyErrorSet<E> || is_traced<E>::value)
Traced<K> replace_error(E old, K kind, std::string_view message,
                        std::source_location loc = std::source_location::current()) {
  Trace trace = trace_of(old).copy();
  push_trace_frame(trace, Location::with_context(message, loc));
  return Traced<K>{std::move(kind), std::move(trace)};
}

// The replacing step on a result. `make_kind` builds the new kind, only on
// failure; it is called with no argument or with the old error.
template <AnyErrorSet Target, ContextArea Area, class T, class E, class MakeKind>
std::expected<T, Target> with_replacing_context(std::expected<T, E>&& result, ReplacingMessage<Area> message,
                                                MakeKind&& make_kind,
                                                std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  if (result.has_value()) return context_detail::pass_success<Target>(result);
  E old = std::move(result).error();
  auto kind = [&] {
    if constexpr (std::invocable<MakeKind>) {
      return std::forward<MakeKind>(make_kind)();
    } else {
      return std::forward<MakeKind>(make_kind)(std::as_const(old));
    }
  }();
  using K = decltype(kind);
  static_assert(Target::template has_kind<K>, "the replacing kind must be a member of the target set");
  return std::unexpected(Target(replace_error(std::move(old), std::move(kind), message.text, loc)));
}

// --- Revision-specifier resolution ------------------------------------------

// A failed branch lookup while resolving `specifier`: `BranchNotFound` is
// dropped with its frames and replaced by `make_kind(specifier)` whose only
// frame is `loc`, without a message; `Internal` stays `Internal` and any other
// kind is converted by kind, both keeping their frames and gaining {loc,
// message}.
template <AnyErrorSet Target, ContextArea Area, class T, AnyErrorSet E, class MakeKind>
std::expected<T, Target> with_specifier_context(std::expected<T, E>&& result, SpecifierMessage<Area> message,
                                                std::string_view specifier, MakeKind&& make_kind,
                                                std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  if (result.has_value()) return context_detail::pass_success<Target>(result);
  if constexpr (E::template has_kind<BranchNotFound>) {
    if (result.error().template is<BranchNotFound>()) {
      return std::unexpected(Target(new_traced(std::forward<MakeKind>(make_kind)(std::string(specifier)), loc)));
    }
  }
  return std::unexpected(
      context_detail::attach<Target>(std::move(result).error(), Location::with_context(message.text, loc)));
}

// --- Message as source --------------------------------------------------------

// A new `Internal` error of `Target` whose source is the message itself, with
// one frame: the caller's location, no context.
template <AnyErrorSet Target, ContextArea Area>
Target internal_from_message(SourceMessage<Area> message, std::source_location loc = std::source_location::current()) {
  context_detail::check_target<Area, Target>();
  return Target::internal(std::string(message.text), loc);
}

}  // namespace vossel::error_set
