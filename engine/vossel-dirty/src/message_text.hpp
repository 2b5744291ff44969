#pragma once
// Messages of dirty marking with "{}" placeholders, filled the way error
// contexts are (error_set::append_context_argument).

#include <string>
#include <string_view>

#include "vossel/error_set/context_message.hpp"

namespace vossel::dirty {

template <class... Args>
std::string fill_message(std::string_view pattern, const Args&... args) {
  std::string out;
  std::size_t next = 0;
  const auto emit = [&](const auto& arg) {
    const std::size_t at = pattern.find("{}", next);
    out.append(pattern.substr(next, at - next));
    error_set::append_context_argument(out, arg);
    next = at + 2;
  };
  (emit(args), ...);
  out.append(pattern.substr(next));
  return out;
}

}  // namespace vossel::dirty
