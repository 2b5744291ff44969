/*
 * Reads UUIDs in plain, hyphenated, braced and urn:uuid: form, and makes new random ones.
 * parse_uuid_text strips the wrapper, checks characters before lengths, and returns either the
 * UUID or a message saying what is wrong with it. Both it and new_uuid_v4 finish in hyphenate, so
 * results share one lower-case form with groups of 8, 4, 4, 4 and 12 digits.
 */
#include "tw2/vcs/uuid_text.hpp"

#include <array>
#include <cctype>
#include <random>

#include <sys/random.h>

namespace tw2::vcs {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects 32 hex digits and does not check them; its callers see to that.
std::string hyphenate(std::string_view hex32) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex32.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex32[i]))));
  }
  return out;
}

// The whole UTF-8 sequence that starts at `at`: the reply quotes it, and
// half a character would make the reply itself unwritable.
std::string_view character_at(std::string_view text, std::size_t at) {
  // The lead byte gives the length to look for, but the loop stops early at the end of the text or
  // at a byte that continues nothing, so malformed text yields a shorter piece.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  std::size_t end = at + 1;
  while (end < text.size() && end < at + length && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  return text.substr(at, end - at);
}

}  // namespace

std::expected<std::string, std::string> parse_uuid_text(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  constexpr std::string_view urn = "urn:uuid:";
  if (body.size() >= urn.size() && body.substr(0, urn.size()) == urn) {
    body.remove_prefix(urn.size());
    offset = urn.size();
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  // Takes an index into body and reports a byte position counted from one in the caller's text.
  // For "{xyz}" the x has index 0 and offset is 1, so the message says 2.
  auto bad_char = [&](std::size_t at) {
    return std::unexpected(std::string("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                                       "[0-9a-fA-F-], found `") +
                           std::string(character_at(body, at)) + "` at " + std::to_string(at + offset + 1));
  };
  // Braces and the prefix wrap only the hyphenated form.
  if (offset == 0 && body.find('-') == std::string_view::npos) {
    // Characters are checked before the length, so a short text with a wrong letter is reported
    // for the letter. Empty text passes the loop and gets the length message with 0.
    for (std::size_t i = 0; i < body.size(); ++i)
      if (!is_hex(body[i])) return bad_char(i);
    if (body.size() != 32)
      return std::unexpected("invalid length: expected length 32 for simple format, found " +
                             std::to_string(body.size()));
    return hyphenate(body);
  }
  constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') ++groups;
    else if (!is_hex(body[i])) return bad_char(i);
  }
  // The loop below relies on five groups: with fewer, start would move past the end of body and
  // end - start would wrap. "{}" leaves an empty body, which counts as one group and is refused
  // here.
  if (groups != 5) return std::unexpected("invalid group count: expected 5, found " + std::to_string(groups));
  std::string hex;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = body.find('-', start);
    if (end == std::string_view::npos) end = body.size();
    std::size_t len = end - start;
    if (len != lengths[g])
      return std::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                             std::to_string(lengths[g]) + ", found " + std::to_string(len));
    hex.append(body.substr(start, len));
    start = end + 1;
  }
  return hyphenate(hex);
}

// Drawn from the system's source on every call: a seeded engine has only its
// seed's few bits of chance and repeats itself in a forked copy.
std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  // A non-zero result means failure; random_device then fills the array with four draws of four
  // bytes each.
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    std::random_device device;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const auto v = device();
      for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
  }
  // The top four bits of byte 6 hold the version, 4, and the top two bits of byte 8 hold the
  // variant, binary 10. For example 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
  }
  return hyphenate(hex);
}

}  // namespace tw2::vcs
