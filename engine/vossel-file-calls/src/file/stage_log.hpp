#pragma once
// Information lines of the staging calls, built only when info is logged.

#include <concepts>
#include <string_view>
#include <utility>

#include "vossel/base/log_sink.hpp"

namespace vossel::file {

// `make_message()` gives the line's text; it runs only when info is logged,
// so a filtered line costs no formatting (one runs per staged layer path).
template <std::invocable MakeMessage>
void log_stage_info(std::string_view target, MakeMessage&& make_message) {
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, target, std::forward<MakeMessage>(make_message)());
}

}  // namespace vossel::file
