#include "tw2/repo_key/repo_key.hpp"

#include <array>
#include <cstddef>

namespace tw2::repo_key {
namespace {

// UTF-8 encodings of the white-space characters beyond ASCII; remotes pasted
// from documents may carry them at either end.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (is_ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (is_ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Removes `prefix` (ASCII case ignored) from the front of `text`.
bool strip_scheme(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "/group/repo.git/" and "group/repo" name the same repository; letter case
// and inner "//" stay, because servers may treat them as significant.
std::string normalise_path(std::string_view path) {
  path = trim_slashes(path);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  return std::string(trim_slashes(path));
}

// Unsigned 16-bit decimal with an optional leading "+"; anything else is no port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct Authority {
  std::string host;  // lower case
  std::optional<std::uint16_t> port;
  std::string path;  // normalised
};

std::optional<Authority> parse_authority(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  Authority out;
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    out.port = parse_port(authority.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  out.host = to_ascii_lower(host);
  out.path = normalise_path(path);
  return out;
}

constexpr std::array<std::string_view, 4> kVosselSchemes = {"vossel://", "vossels://", "grpc://", "grpcs://"};
constexpr std::array<std::string_view, 4> kGitSchemes = {"https://", "http://", "ssh://", "git://"};

}  // namespace

std::optional<RepoKey> repo_key_from_remote(std::string_view remote) {
  std::string_view text = trim_space(remote);
  if (text.empty()) return std::nullopt;

  for (auto scheme : kVosselSchemes) {
    std::string_view rest = text;
    if (!strip_scheme(rest, scheme)) continue;
    auto a = parse_authority(rest);
    if (!a) return std::nullopt;
    return RepoKey{RepoKey::Vossel{std::move(a->host), a->port, std::move(a->path)}};
  }
  for (auto scheme : kGitSchemes) {
    std::string_view rest = text;
    if (!strip_scheme(rest, scheme)) continue;
    auto a = parse_authority(rest);
    if (!a) return std::nullopt;
    return RepoKey{RepoKey::Git{std::move(a->host), std::move(a->path)}};
  }
  if (std::string_view rest = text; strip_scheme(rest, "file://")) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return RepoKey{RepoKey::Git{std::string(), normalise_path(rest)}};
  }
  if (text.find("://") != std::string_view::npos) return std::nullopt;

  // Short ssh form: [user@]host:path.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return std::nullopt;
  // "C:\repo" or "C:/repo" is a local path, not host "c".
  if (host.size() == 1 && is_ascii_letter(host.front()) && at == std::string_view::npos) return std::nullopt;
  return RepoKey{RepoKey::Git{to_ascii_lower(host), normalise_path(text.substr(colon + 1))}};
}

}  // namespace tw2::repo_key
