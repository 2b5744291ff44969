/*
 * Hands out notification ids and converts an id to a text identifier and back. The text also
 * carries a random tag drawn once per process, and parsing refuses a text whose tag differs from
 * the one passed in, so an identifier left by another run is not mistaken for one of this run's
 * ids.
 */
#include "tw2/desktop/system_notifications.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <random>

namespace tw2::desktop {

// The atomic counter gives concurrent callers different ids, starting at 1.
std::int32_t next_notification_id() {
  static std::atomic<std::int32_t> next{1};
  return next.fetch_add(1);
}

std::uint32_t notification_process_tag() {
  static const std::uint32_t tag = [] {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}();
    return v;
  }();
  return tag;
}

std::string notification_identifier(std::uint32_t process_tag, std::int32_t id) {
  return "tarnwick-" + std::to_string(process_tag) + "-" + std::to_string(id);
}

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text, bool sign_allowed) {
  // One sign at most: from_chars reads a '-' itself but never a '+', so a
  // stripped '+' must not leave a second sign behind.
  std::string_view digits = text;
  // For "+-5" the '+' is dropped here and the next check then meets '-', so the text is refused.
  if (digits.starts_with('+') || (sign_allowed && digits.starts_with('-'))) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses a value too large for T as well as trailing characters: "12x" stops before the 'x'.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int32_t> parse_notification_identifier(std::string_view identifier, std::uint32_t process_tag) {
  constexpr std::string_view prefix = "tarnwick-";
  if (!identifier.starts_with(prefix)) return std::nullopt;
  identifier.remove_prefix(prefix.size());
  // The first dash ends the tag, so a negative id keeps its sign: "tarnwick-7--3" splits into tag
  // 7 and id -3.
  auto dash = identifier.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto tag = parse_number<std::uint32_t>(identifier.substr(0, dash), false);
  if (!tag || *tag != process_tag) return std::nullopt;
  return parse_number<std::int32_t>(identifier.substr(dash + 1), true);
}

}  // namespace tw2::desktop
