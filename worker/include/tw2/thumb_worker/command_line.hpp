#pragma once
// The worker's two modes. One-shot mode: `cineware <src> <out> [... --size N ...]`
// with at least three arguments after the program name; anything else is
// server mode, whose arguments are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tw2::thumb_worker {

struct OneShotArguments {
  std::string src;
  std::string out;
  std::int32_t size = 256;
};

// `args` excludes the program name. "--size" is looked for from the fourth
// argument to the next-to-last; its value is a leading, optionally signed
// decimal integer after blanks (0 when there is none).
std::optional<OneShotArguments> parse_one_shot(std::span<const char* const> args);

}  // namespace tw2::thumb_worker
