#pragma once
// The file browser's page request as the command reads it, and an entry of
// a project's tree.

#include <cstdint>
#include <string>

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
  std::uint64_t offset = 0, limit = 0;  // over the files (folders are not paged)
};

}  // namespace tw2::command_helpers
