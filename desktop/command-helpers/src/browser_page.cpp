/*
 * Turns a flat list of tree entries into one page of a folder view, and the page into JSON.
 * browse_page walks the tree once, dropping entries by place, then by name filter, then by hidden
 * segments, and splits the survivors into folders and files. Each list is sorted by its own field
 * and direction, the totals are taken, and only then is the requested window moved into the page.
 * An unknown sort field or direction ends the request with an error text.
 */
#include "tw2/command_helpers/browser_page.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>

namespace tw2::command_helpers {
namespace {

std::string_view name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Folds A to Z only; bytes of non-ASCII UTF-8 text pass unchanged, so "É" and "é" stay different
// in both the filter and the name sort.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The part of `path` below `folder`, or nothing when it is not below.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return path.empty() ? std::nullopt : std::optional(path);
  // The length test comes first so that the index at folder.size() is in range. With folder "src",
  // "src/a.txt" gives "a.txt", while "src", "src/" and "srcs/a.txt" give nothing.
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') return std::nullopt;
  return path.substr(folder.size() + 1);
}

bool any_hidden_segment(std::string_view rest) {
  for (std::size_t at = 0; at < rest.size();) {
    auto slash = rest.find('/', at);
    if (rest[at] == '.') return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

using Less = bool (*)(const BrowserEntry&, const BrowserEntry&);

std::expected<Less, std::string> comparer(const std::string& field) {
  if (field == "name")
    return +[](const BrowserEntry& a, const BrowserEntry& b) {
      return lower(name_of(a.path)) < lower(name_of(b.path));
    };
  if (field == "size") return +[](const BrowserEntry& a, const BrowserEntry& b) { return a.size < b.size; };
  if (field == "modified") return +[](const BrowserEntry& a, const BrowserEntry& b) { return a.mtime < b.mtime; };
  return std::unexpected("unknown sort field " + field);
}

std::expected<void, std::string> sort_entries(std::vector<BrowserEntry>& entries, const std::string& field,
                                              const std::string& direction) {
  auto less = comparer(field);
  if (!less) return std::unexpected(less.error());
  if (direction != "asc" && direction != "desc") return std::unexpected("unknown sort direction " + direction);
  const bool desc = direction == "desc";
  // Ties fall back to the path so that pages never overlap.
  std::stable_sort(entries.begin(), entries.end(), [&](const BrowserEntry& a, const BrowserEntry& b) {
    // Descending order swaps the two answers instead of negating the comparison, which keeps the
    // ordering strict for equal keys. Sizes 5 and 9 under "desc" yield false for (5, 9) and true
    // for (9, 5). The path tie-break stays ascending either way.
    if ((*less)(a, b)) return !desc;
    if ((*less)(b, a)) return desc;
    return a.path < b.path;
  });
  return {};
}

}  // namespace

std::expected<BrowserPage, std::string> browse_page(std::span<const BrowserEntry> tree, const BrowserQuery& q) {
  std::string_view folder = q.path;
  while (folder.ends_with('/')) folder.remove_suffix(1);
  const std::string filter = lower(q.filter_text);
  BrowserPage page;
  std::vector<BrowserEntry> folders, files;
  for (const auto& e : tree) {
    auto rest = below(e.path, folder);
    if (!rest) continue;
    const bool direct = rest->find('/') == std::string_view::npos;
    // A drill-down takes files at any depth and skips folders; a plain view takes only direct
    // children of both kinds.
    if (e.is_folder ? (q.drill_down || !direct) : (!q.drill_down && !direct)) continue;
    if (!filter.empty() && lower(name_of(e.path)).find(filter) == std::string::npos) continue;
    // Tests only the part below the opened folder, so opening ".config" still lists its "a.txt".
    // The name filter has run already, so the hidden counts cover matching entries only.
    if (q.hide_hidden && any_hidden_segment(*rest)) {
      ++(e.is_folder ? page.hidden_folder_count : page.hidden_file_count);
      continue;
    }
    (e.is_folder ? folders : files).push_back(e);
  }
  // Runs even on an empty list, so a bad folder sort is reported during a drill-down too.
  if (auto s = sort_entries(folders, q.folder_sort_field, q.folder_sort_direction); !s)
    return std::unexpected(s.error());
  if (auto s = sort_entries(files, q.file_sort_field, q.file_sort_direction); !s) return std::unexpected(s.error());
  page.total_folder_count = folders.size();
  page.total_file_count = files.size();
  // Limit 0 means no end. The addition saturates: a limit larger than the room left above the
  // offset is cut to that room, so the sum cannot wrap round to a small end.
  const std::uint64_t end = q.limit == 0 ? UINT64_MAX : q.offset + std::min(q.limit, UINT64_MAX - q.offset);
  for (std::uint64_t i = q.offset; i < end && i < folders.size() + files.size(); ++i) {
    if (i < folders.size())
      page.folders.push_back(std::move(folders[i]));
    else
      page.files.push_back(std::move(files[i - folders.size()]));
  }
  return page;
}

nlohmann::json browser_page_json(const BrowserPage& page) {
  auto entries = [](const std::vector<BrowserEntry>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : list)
      out.push_back({{"path", e.path},
                     {"name", std::string(name_of(e.path))},
                     {"is_folder", e.is_folder},
                     {"size", e.size},
                     {"mtime", e.mtime}});
    return out;
  };
  return {{"folders", entries(page.folders)},
          {"files", entries(page.files)},
          {"total_file_count", page.total_file_count},
          {"total_folder_count", page.total_folder_count},
          {"hidden_file_count", page.hidden_file_count},
          {"hidden_folder_count", page.hidden_folder_count}};
}

}  // namespace tw2::command_helpers
