#pragma once
// The crash-report service's address: "<scheme>://<public key>@<host>[:port]/<project id>".
// Plain functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::crash {

struct Dsn {
  std::string scheme;      // "https", or "http" for a loopback host only
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // with ":port" when given
  std::string project_id;  // decimal digits
  // Where envelopes are posted: "<scheme>://<host>/api/<project id>/envelope/".
  std::string envelope_url() const;
  // True for a host on this machine (localhost, [::1] or a numeric 127.x).
  bool loopback() const;
};

// Parses a trimmed DSN; the error says what is wrong.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// The DSN this build reports to, trimmed: the build configuration's value; in
// the test environment `TW2_CRASH_DSN` may replace it, so tests can report to
// a loopback stand-in. Empty when crash reporting has no address.
std::string configured_dsn();

// "tw2-desktop@1.0.0".
const std::string& release_name();

}  // namespace tw2::crash
