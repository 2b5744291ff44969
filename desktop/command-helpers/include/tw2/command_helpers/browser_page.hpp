#pragma once
// One page of the file browser over a project's tree: a folder's entries (or
// every file below it), filtered, sorted, with hidden entries left out on
// request, counted before paging. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::command_helpers {

struct BrowserEntry {
  std::string path;  // "/"-separated, relative to the project
  bool is_folder = false;
  std::uint64_t size = 0;   // bytes; folders 0
  std::int64_t mtime = 0;   // milliseconds since the epoch
  bool operator==(const BrowserEntry&) const = default;
};

struct BrowserQuery {
  std::string path;         // the folder shown; "" is the project itself
  bool drill_down = false;  // every file below `path` and no folders
  std::string folder_sort_field = "name", folder_sort_direction = "asc";
  std::string file_sort_field = "name", file_sort_direction = "asc";
  std::string filter_text;  // case-insensitive part of the name; "" keeps all
  bool hide_hidden = false; // names beginning with "." and everything inside them
  std::uint64_t offset = 0, limit = 0;  // over folders then files; limit 0 means no limit
};

struct BrowserPage {
  std::vector<BrowserEntry> folders, files;
  std::uint64_t total_file_count = 0, total_folder_count = 0;
  std::uint64_t hidden_file_count = 0, hidden_folder_count = 0;
};

// Sort fields "name", "size" and "modified"; directions "asc" and "desc".
// Errors: "unknown sort field <f>", "unknown sort direction <d>".
std::expected<BrowserPage, std::string> browse_page(std::span<const BrowserEntry> tree, const BrowserQuery& query);

// The reply object: "folders", "files" (each {path, name, is_folder, size,
// mtime}) and the four counts under their snake_case names.
nlohmann::json browser_page_json(const BrowserPage& page);

}  // namespace tw2::command_helpers
