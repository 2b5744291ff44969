#pragma once
// Interprets one Gerber layer file (RS-274X and the older forms that still
// occur) into drawn objects in millimetres plus a bounded list of messages
// that say, with line numbers, what was ignored, assumed or drawn
// differently. Never fails: any input gives a layer, possibly empty.
//
// Work is bounded whatever the file holds: at most 2,000,000 objects and
// 20,000,000 path points per layer, 32 nested aperture blocks, 10,000
// statements per macro, 100 stored messages, and the reader's size limits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::size_t kMaxStoredMessages = 100;
inline constexpr std::size_t kMaxBlockDepth = 32;

struct GerberMessage {
  std::string text;
  std::uint32_t line = 1;
  // 0: a note (the picture still shows what the file means);
  // 1: something the file asks for is missing or drawn differently.
  std::uint8_t severity = 0;
};

struct GerberLayer {
  std::vector<DrawObject> objects;  // in drawing order
  std::vector<GerberMessage> messages;  // the first 100
  std::optional<std::string> file_function;  // first non-empty TF.FileFunction
  std::uint64_t message_total = 0;  // all messages, also those not stored
  std::uint64_t loss_total = 0;     // severity-1 messages
  bool negative = false;            // IPNEG
  bool stopped = false;             // drawing stopped early
  std::uint8_t file_polarity = 2;   // TF.FilePolarity: 0 positive, 1 negative, 2 not given
};

// Pure; safe on any thread.
GerberLayer interpret_gerber_file(std::span<const std::uint8_t> bytes);
inline GerberLayer interpret_gerber_file(std::string_view text) {
  return interpret_gerber_file(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tw2::file_metadata::gerber
