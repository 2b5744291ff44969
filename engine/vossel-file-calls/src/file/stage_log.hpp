#pragma once
// Information lines of the staging calls, built only when info is logged.

#include <string>
#include <string_view>

#include "vossel/base/log_sink.hpp"

namespace vossel::file {

inline void log_stage_info(std::string_view target, const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, target, message);
}

}  // namespace vossel::file
