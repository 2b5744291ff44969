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

bool read_string(const nlohmann::json& object, const char* key, std::string& value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view line) {
  // nlohmann rejects invalid UTF-8 and lone surrogates and joins pairs.
  nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::unexpected(RequestError{-1, std::string(kMalformed)});
  Request request;
  read_integer(object, "id", request.id);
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
