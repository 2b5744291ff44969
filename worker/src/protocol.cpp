#include "tw2/thumb_worker/protocol.hpp"

#include <cstdio>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "vossel/error_set/utf8.hpp"

namespace tw2::thumb_worker {
namespace {

constexpr std::string_view kMalformed = "malformed request";

// Integer keys are looked up in the raw line, so a request whose other keys
// cannot be decoded still gets its own id back, and only the leading integer
// of a number counts ("300.5" gives 300, "3e2" gives 3): the first quoted key,
// its colon, blanks, then an optionally signed decimal integer; a missing or
// oversized number keeps the default.
void raw_integer(std::string_view line, std::string_view key, std::int64_t& value) {
  const std::string needle = "\"" + std::string(key) + "\"";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return;
  auto colon = line.find(':', at + needle.size());
  if (colon == std::string_view::npos) return;
  std::size_t i = colon + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r' ||
                             line[i] == '\f' || line[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t read = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    int digit = line[i] - '0';
    if (read < (lowest + digit) / 10) return;
    read = read * 10 - digit;
  }
  if (!negative) {
    if (read == lowest) return;
    read = -read;
  }
  value = read;
}

bool read_string(const nlohmann::json& object, const char* key, std::string& value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

// Paths go on as C strings, which would end at a NUL and name another file.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Parses the line as JSON, keeping the first of repeated top-level keys as
// the integer look-ups do, so one line never names two sources.
nlohmann::json parse_first_keys(std::string_view line) {
  std::set<std::string> seen;
  auto first_only = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth != 1 || event != nlohmann::json::parse_event_t::key) return true;
    return seen.insert(parsed.get<std::string>()).second;
  };
  return nlohmann::json::parse(line, first_only, /*allow_exceptions=*/false);
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view line) {
  Request request;
  raw_integer(line, "id", request.id);
  // nlohmann rejects invalid UTF-8 and lone surrogates and joins pairs.
  nlohmann::json object = parse_first_keys(line);
  if (!object.is_object()) return std::unexpected(RequestError{request.id, std::string(kMalformed)});
  if (!read_string(object, "src", request.src) || !read_string(object, "out", request.out))
    return std::unexpected(RequestError{request.id, std::string(kMalformed)});
  raw_integer(line, "size", request.size);
  read_string(object, "hdri", request.hdri);
  if (holds_nul(request.src) || holds_nul(request.out) || holds_nul(request.hdri))
    return std::unexpected(RequestError{request.id, std::string(kMalformed)});
  read_string(object, "kind", request.kind);
  return request;
}

std::string escape_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    auto byte = static_cast<unsigned char>(ch);
    // The reader takes only UTF-8: a stray byte (a file name, a library's
    // message) becomes U+FFFD rather than a reply it cannot parse.
    if (byte >= 0x80) {
      // Each byte of a broken sequence is replaced on its own.
      const auto sequence = vossel::error_set::decode_utf8_at(text, i);
      if (!sequence.valid) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, sequence.length));
        i += sequence.length - 1;
      }
      continue;
    }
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
