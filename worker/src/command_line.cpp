/*
 * Recognises the one-shot form "cineware A B [--size N]" and turns it into arguments, giving
 * nullopt when the first word differs or fewer than three are present.
 */
#include "tw2/thumb_worker/command_line.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace tw2::thumb_worker {

std::optional<OneShotArguments> parse_one_shot(std::span<const char* const> args) {
  if (args.size() < 3 || std::string_view(args[0]) != "cineware") return std::nullopt;
  OneShotArguments parsed{args[1], args[2], 256};
  // The bound leaves room for a value, so a trailing --size keeps 256.
  for (std::size_t i = 3; i + 1 < args.size(); ++i) {
    if (std::string_view(args[i]) == "--size") {
      errno = 0;
      long long value = std::strtoll(args[i + 1], nullptr, 10);
      // The extraction ignores the size; only its low 32 bits are kept.
      parsed.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      break;
    }
  }
  return parsed;
}

}  // namespace tw2::thumb_worker
