#include "tw2/terminal/shell_profiles.hpp"

#include "utf8_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tw2::terminal {
namespace fs = std::filesystem;

namespace {

// Same shell: same resolved path and the same file name as written. The
// path is kept as its components so that a path left unresolved still equals
// its spelling with extra separators or "." components ("/bin/./zsh/").
struct IdentityKey {
  std::vector<std::string> resolved;
  std::optional<std::string> name;
  auto operator<=>(const IdentityKey&) const = default;
};

// An empty element (a trailing separator) and a "." after the first
// component change nothing about where a path points.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty() && (out.empty() || part != ".")) out.push_back(part.string());
  return out;
}

// The last component of the path. Separators at the end and "." components
// after the first are not components: "/usr/bin/" and "fish/." end in "bin"
// and "fish"; "/", "." and "a/.." have no file name.
std::optional<std::string> file_name(std::string_view path) {
  std::optional<std::string> last;
  bool first = true;
  for (const auto& part : fs::path(path)) {
    const bool skipped = part.empty() || (!first && part == ".");
    first = false;
    if (!skipped) last = part.string();
  }
  if (!last || last->find_first_not_of('/') == std::string::npos || *last == "." || *last == "..") return std::nullopt;
  return last;
}

IdentityKey identity(std::string_view path) {
  std::error_code ec;
  auto resolved = fs::canonical(fs::path(path), ec);
  return {components(ec ? fs::path(path) : resolved), file_name(path)};
}

bool exists(std::string_view path) {
  // The system call would stop at a NUL and check a shorter path than the
  // profile would carry; no file has such a name.
  if (path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(path), ec);  // follows links: a dangling one is missing
}

// Length of the Unicode white-space character at the front of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

ShellProfile new_shell_profile(std::string_view path) {
  ShellProfile p;
  p.id = std::string(path);
  p.path = std::string(path);
  p.label = file_name(path).value_or("shell");
  return p;
}

ProfileSources ProfileSources::from_environment() {
  ProfileSources s;
  // A value that is not UTF-8 text names no shell the front end could show.
  if (const char* shell = std::getenv("SHELL"); shell && valid_utf8(shell)) s.shell = shell;
  return s;
}

std::vector<ShellProfile> detect_shell_profiles(const ProfileSources& sources) {
  static const std::set<std::string, std::less<>> excluded = {"sh", "dash", "csh", "tcsh", "ksh", "rbash"};
  std::vector<ShellProfile> out;
  std::set<IdentityKey> seen;
  std::ifstream in(sources.shells_file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // A file that is not UTF-8 text is not a list of shells.
  if (!valid_utf8(text.view())) text.str({});
  for (std::string line; std::getline(text, line);) {
    std::string_view entry = trim(line);
    if (entry.empty() || entry.starts_with('#') || !exists(entry)) continue;
    if (auto name = file_name(entry); name && excluded.contains(*name)) continue;
    if (!seen.insert(identity(entry)).second) continue;
    out.push_back(new_shell_profile(entry));
  }
  if (sources.shell && exists(*sources.shell) && seen.insert(identity(*sources.shell)).second)
    out.push_back(new_shell_profile(*sources.shell));
  return out;
}

std::optional<std::string> default_shell_profile_id(const std::vector<ShellProfile>& profiles,
                                                    const std::optional<std::string>& shell) {
  if (profiles.empty()) return std::nullopt;
  if (shell) {
    auto key = identity(*shell);
    for (const auto& p : profiles)
      if (identity(p.path) == key) return p.id;
  }
  return profiles.front().id;
}

const std::vector<ShellProfile>& ProfileCache::get(const ProfileSources& sources) {
  std::call_once(once_, [&] { profiles_ = detect_shell_profiles(sources); });
  return profiles_;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace tw2::terminal
