#pragma once
// The worker side of the thumbnail worker protocol: one JSON object per input
// line, one reply line per non-empty input line, in order. The image never
// crosses the pipe; the worker writes it at the request's output path.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tw2::thumb_worker {

inline constexpr std::string_view kReadyLine = "{\"ready\":true}\n";
inline constexpr std::int64_t kDefaultSize = 256;
// The size is used as the low 32 bits of the number sent, as a signed value,
// and the range below applies to that: larger sizes would ask the Spine
// canvas for 16·(4·size)² bytes; smaller ones have no picture to draw.
inline constexpr std::int64_t kMinSize = 1;
inline constexpr std::int64_t kMaxSize = 4096;

struct Request {
  std::int64_t id = -1;
  std::string src;
  std::string out;
  std::int64_t size = kDefaultSize;
  std::string hdri;  // empty: no environment image
  std::string kind;  // "cineware" selects the Cinema 4D preview
};

struct RequestError {
  std::int64_t id = -1;  // the request's id when it could be read
  std::string text;
};

// Parses one line. Keys may come in any order, unknown keys are ignored.
// `id` and `size` that are not numbers keep their defaults (-1, 256); of a
// number only its leading integer counts (300.5 gives 300, 3e2 gives 3), and
// the first `id` or `size` in the line is the one read, and of a key the
// object repeats, its first value. Errors: "malformed request" when the
// line is not a JSON object or `src`/`out` are missing or not strings; the
// error carries the line's `id` even when the rest cannot be decoded.
// The size range is checked by the request handler, not here.
std::expected<Request, RequestError> parse_request(std::string_view line);

// `{"id":N,"ok":true,"rss":M}` or `{"id":N,"ok":false,"error":"...","rss":M}`
// followed by a line feed. The error text is escaped byte by byte so the
// reply stays on one line; bytes of 0x7F and above pass unchanged.
std::string reply(std::int64_t id, bool ok, std::string_view error, std::uint64_t rss);

// The escaping used by `reply`.
std::string escape_error_text(std::string_view text);

}  // namespace tw2::thumb_worker
