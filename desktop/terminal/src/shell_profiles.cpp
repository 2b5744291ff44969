#include "tw2/terminal/shell_profiles.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tw2::terminal {
namespace fs = std::filesystem;

namespace {

// Same shell: same resolved path and the same file name as written.
struct IdentityKey {
  fs::path resolved;
  std::optional<std::string> name;
  auto operator<=>(const IdentityKey&) const = default;
};

std::optional<std::string> file_name(std::string_view path) {
  fs::path p(path);
  auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

IdentityKey identity(std::string_view path) {
  std::error_code ec;
  auto resolved = fs::canonical(fs::path(path), ec);
  return {ec ? fs::path(path) : resolved, file_name(path)};
}

bool exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);  // follows links: a dangling one is missing
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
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
  if (const char* shell = std::getenv("SHELL")) s.shell = shell;
  return s;
}

std::vector<ShellProfile> detect_shell_profiles(const ProfileSources& sources) {
  static const std::set<std::string, std::less<>> excluded = {"sh", "dash", "csh", "tcsh", "ksh", "rbash"};
  std::vector<ShellProfile> out;
  std::set<IdentityKey> seen;
  std::ifstream in(sources.shells_file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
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

}  // namespace tw2::terminal
