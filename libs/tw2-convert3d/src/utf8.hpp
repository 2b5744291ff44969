#pragma once
// Text helpers of the readers.

#include <cctype>
#include <charconv>
#include <cstdint>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw2::convert3d {

inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const std::uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Each byte that does not start a valid sequence becomes U+FFFD.
inline std::string utf8_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= in.size() && valid_utf8(in.substr(i, n))) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

inline void split_whitespace(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t s = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
  }
}

// A decimal float, or inf / infinity / nan in any case, with optional sign.
template <class T>
std::optional<T> parse_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  if (lower == "nan") return std::numeric_limits<T>::quiet_NaN();
  // from_chars would also take "nan(...)"; past the words above a number
  // starts with a digit or the point.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range: what a standard parser gives (infinity or zero).
    // In the "C" locale: a decimal comma locale would stop at the point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // Parsed at the target width: a double beyond float's range does not
    // convert to float.
    if constexpr (std::is_same_v<T, float>)
      v = strtof_l(std::string(body).c_str(), nullptr, c_locale);
    else
      v = strtod_l(std::string(body).c_str(), nullptr, c_locale);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

inline std::optional<float> parse_float(std::string_view t) { return parse_number<float>(t); }
inline std::optional<double> parse_double(std::string_view t) { return parse_number<double>(t); }

}  // namespace tw2::convert3d
