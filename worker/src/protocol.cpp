#include "tw2/thumb_worker/protocol.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace tw2::thumb_worker {
namespace {

constexpr std::string_view kMalformed = "malformed request";

// Integer keys accept JSON integers and cut fractional numbers toward zero;
// anything else (strings, out-of-range values) leaves the default.
void read_integer(const nlohmann::json& object, const char* key, std::int64_t& value) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    value = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      value = static_cast<std::int64_t>(u);
  } else if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) value = static_cast<std::int64_t>(d);
  }
}

// The id is looked up in the raw line, so a request whose other keys cannot be
// decoded still gets its own id back: the first `"id"`, its colon, blanks,
// then an optionally signed decimal integer; a missing or oversized number
// keeps the default.
std::int64_t raw_id(std::string_view line) {
  constexpr std::string_view needle = "\"id\"";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return -1;
  auto colon = line.find(':', at + needle.size());
  if (colon == std::string_view::npos) return -1;
  std::size_t i = colon + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r' ||
                             line[i] == '\f' || line[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return -1;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    int digit = line[i] - '0';
    if (value < (lowest + digit) / 10) return -1;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == lowest) return -1;
    value = -value;
  }
  return value;
}

bool read_string(const nlohmann::json& object, const char* key, std::string& value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view line) {
  Request request;
  request.id = raw_id(line);
  // nlohmann rejects invalid UTF-8 and lone surrogates and joins pairs.
  nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::unexpected(RequestError{request.id, std::string(kMalformed)});
  if (!read_string(object, "src", request.src) || !read_string(object, "out", request.out))
    return std::unexpected(RequestError{request.id, std::string(kMalformed)});
  read_integer(object, "size", request.size);
  read_string(object, "hdri", request.hdri);
  read_string(object, "kind", request.kind);
  return request;
}

std::string escape_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", byte);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string reply(std::int64_t id, bool ok, std::string_view error, std::uint64_t rss) {
  std::string line = "{\"id\":" + std::to_string(id);
  if (ok) {
    line += ",\"ok\":true,\"rss\":";
  } else {
    line += ",\"ok\":false,\"error\":\"";
    line += escape_error_text(error);
    line += "\",\"rss\":";
  }
  line += std::to_string(rss);
  line += "}\n";
  return line;
}

}  // namespace tw2::thumb_worker
