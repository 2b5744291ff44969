#pragma once
// The token exchange's context step that logs: the incoming error is logged
// at level error under the message's log target (when that level is enabled),
// then kept whole as the source of a new `Internal` whose new trace has one
// frame {caller's location, message}. It lives beside the engine log sink;
// every other context step is in vossel/error_set/context_steps.hpp.

#include <expected>
#include <source_location>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"

namespace vossel::base {

// A success passes through unchanged; nothing is logged or allocated.
template <error_set::AnyErrorSet Target, error_set::ContextArea Area, class T, class E>
std::expected<T, Target> with_logged_context(std::expected<T, E>&& result, error_set::LoggedMessage<Area> message,
                                             std::source_location loc = std::source_location::current()) {
  static_assert(error_set::area_converts_into<Area, Target>,
                "this area's context steps do not convert into that error set");
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::expected<T, Target>(std::in_place, std::move(*result));
    }
  }
  E incoming = std::move(result).error();
  VOSSEL_LOG(kLogError, message.log_target, error_set::display_of(incoming));
  return std::unexpected(
      Target(error_set::wrap_foreign(error_set::share_whole_error(std::move(incoming)), message.text, loc)));
}

}  // namespace vossel::base
