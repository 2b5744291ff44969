#include "tw2/crash/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tw2::crash {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

bool is_loopback(std::string_view host) {
  auto name = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  // Only a numeric 127.x address: a name such as "127.example.org" resolves
  // wherever its owner likes.
  const bool numeric_127 = name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string_view::npos;
  return name == "localhost" || name == "[::1]" || numeric_127;
}

}  // namespace

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project_id + "/envelope/"; }

bool Dsn::loopback() const { return is_loopback(host); }

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("no scheme");
  d.scheme = std::string(text.substr(0, sep));
  text.remove_prefix(sep + 3);
  auto at = text.find('@');
  if (at == std::string_view::npos) return std::unexpected("no public key");
  d.public_key = std::string(text.substr(0, at));
  text.remove_prefix(at + 1);
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected("no project id");
  d.host = std::string(text.substr(0, slash));
  d.project_id = std::string(text.substr(slash + 1));
  if (d.public_key.size() != 32 || !all_of(d.public_key, isxdigit)) return std::unexpected("the public key is not 32 hexadecimal digits");
  if (d.host.empty() || d.host.find_first_of("/@?# ") != std::string::npos) return std::unexpected("bad host");
  if (!all_of(d.project_id, isdigit)) return std::unexpected("the project id is not a number");
  // Reports carry logs and dumps: only a loopback stand-in may take them in the clear.
  if (d.scheme != "https" && !(d.scheme == "http" && is_loopback(d.host)))
    return std::unexpected("unsupported scheme " + d.scheme);
  return d;
}

std::string configured_dsn() {
  std::string_view dsn;
#ifdef TW2_CRASH_DSN
  dsn = TW2_CRASH_DSN;
#endif
  auto env_set = [](const char* name) { return std::getenv(name) != nullptr; };
  if (env_set("TW2_DATA_DIR") || env_set("TW2_TEST_PORT"))
    if (const char* test = std::getenv("TW2_CRASH_DSN")) dsn = test;
  return std::string(trim(dsn));
}

const std::string& release_name() {
  static const std::string name = "tw2-desktop@1.0.0";
  return name;
}

}  // namespace tw2::crash
