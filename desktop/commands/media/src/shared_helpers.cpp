/*
 * Holds small helpers shared by the media commands: splitting and joining paths, and filling in
 * action states, event names and the log folder.
 */
#include "tw2/commands/media/shared_helpers.hpp"

#include <algorithm>

namespace tw2::commands::media {

namespace {

// Repeated and trailing slashes do not count: "/a//b/" has two parts.
std::size_t count_path_parts(std::string_view path) {
  std::size_t parts = 0;
  bool in_part = false;
  for (char c : path) {
    if (c == '/') {
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      ++parts;
    }
  }
  return parts;
}

}  // namespace

// The matching root with the most parts wins, and the later one on a tie. With roots "/a" and
// "/a/b", the path "/a/b/c.txt" gives "/a/b" and "c.txt". A path equal to a root does not match
// that root, and no match gives an empty root with the path unchanged.
RootedPath split_path_by_roots(const std::vector<std::string>& roots, std::string_view path) {
  const std::string* best = nullptr;
  std::size_t best_parts = 0;
  for (const auto& root : roots) {
    if (root.empty() || path.size() <= root.size() || !path.starts_with(root)) continue;
    const std::size_t parts = count_path_parts(root);
    if (!best || parts >= best_parts) {
      best = &root;
      best_parts = parts;
    }
  }
  if (!best) return {"", std::string(path)};
  // Inside the root only at a component boundary.
  std::string_view rest = path.substr(best->size());
  if (!best->ends_with("/")) {
    if (!rest.starts_with("/")) return {"", std::string(path)};
    rest.remove_prefix(1);
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  return {*best, std::string(rest)};
}

std::expected<std::filesystem::path, std::string> join_under_folder(const std::filesystem::path& base,
                                                                    const std::filesystem::path& relative) {
  // Joining a rooted path with the / operator would discard base, so such paths are refused first.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return std::unexpected("invalid path: " + relative.string());
  // A ".." is refused wherever it stands, even in "a/../b", which would stay inside the folder.
  for (const auto& part : relative)
    if (part == "..") return std::unexpected("invalid path: " + relative.string());
  return base / relative;
}

// The first three bytes switch the actions, and the fourth selects the reason: 1 means no branch,
// 2 gives no reason, and other values blame local work. So {1, 0, 1, 2} allows the first and third
// actions without a reason.
ActionAvailability history_action_availability(std::array<std::uint8_t, 4> state, bool local_work_is_revisions) {
  ActionAvailability out;
  out.first = state[0] != 0;
  out.second = state[1] != 0;
  out.third = state[2] != 0;
  if (state[3] == 1)
    out.reason = "Not available while the repository is on no branch";
  else if (state[3] != 2)
    out.reason = std::string("Not available while you have local ") + (local_work_is_revisions ? "revisions" : "commits");
  return out;
}

ProjectEvent new_project_event(std::pair<std::string_view, std::string_view> names, bool is_vossel) {
  return ProjectEvent{std::string(is_vossel ? names.second : names.first), {}, {}};
}

std::filesystem::path log_folder(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

}  // namespace tw2::commands::media
