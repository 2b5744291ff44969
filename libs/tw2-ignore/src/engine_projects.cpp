#include "tw2/ignore/engine_projects.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tw2::ignore {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 4;

// Build output and caches never hold an engine project worth finding, and
// walking them can be slow.
constexpr std::array<std::string_view, 13> kSkippedFolders{
    "Library", "Temp",         "Logs",         "obj",          "Build",       "Builds",  "Saved",
    "Intermediate", "DerivedDataCache", "Binaries", "UserSettings", "node_modules", "target"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

bool is_skipped(std::string_view name) {
  if (name.starts_with('.')) return true;
  return std::ranges::any_of(kSkippedFolders, [&](std::string_view s) { return iequals_ascii(name, s); });
}

bool has_kproject(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (ends_with_ascii_ci(it->path().filename().native(), ".kproject")) return true;
  }
  return false;
}

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void search(const fs::path& folder, const std::string& rel, int depth, std::vector<EngineProject>& out) {
  bool found = false;
  if (has_kproject(folder)) {
    out.push_back({rel, EngineKind::Kestrine});
    found = true;
  }
  if (exists_quiet(folder / "ProjectSettings" / "ProjectVersion.txt")) {
    out.push_back({rel, EngineKind::Unity});
    found = true;
  }
  if (is_regular_quiet(folder / "project.godot")) {
    out.push_back({rel, EngineKind::Godot});
    found = true;
  }
  if (found || depth >= kMaxDepth) return;

  std::vector<std::string> children;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // A link may lead out of the project, where no path of it can be matched.
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // No ignore line can name such a folder: its name would split the line and
    // write text of the repository's choosing into the ignore file.
    if (is_skipped(name) || name.find('\n') != std::string::npos) continue;
    children.push_back(std::move(name));
  }
  std::ranges::sort(children);
  for (const std::string& name : children) {
    search(folder / name, rel.empty() ? name : rel + "/" + name, depth + 1, out);
  }
}

}  // namespace

std::vector<EngineProject> detect_engine_projects(const fs::path& project_folder) {
  std::vector<EngineProject> out;
  search(project_folder, std::string(), 0, out);
  // As paths, component by component: "G/Client" sorts with "G", ahead of
  // "G-Tools", which a plain string order would put first. Stable, so a folder
  // that is two kinds of project keeps Kestrine, Unity, Godot order.
  std::ranges::stable_sort(out, [](const EngineProject& a, const EngineProject& b) {
    return fs::path(a.path) < fs::path(b.path);
  });
  return out;
}

}  // namespace tw2::ignore
