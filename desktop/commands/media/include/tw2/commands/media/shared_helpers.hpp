#pragma once
// Small helpers that commands of other groups share: the repository root a
// path lies under, a relative path joined under a folder without escaping
// it, the availability of a history action with its reason, the analytics
// event of a created or joined project, and the log folder. Pure.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw2::commands::media {

struct RootedPath {
  std::string root;  // empty when no root applies
  std::string relative;
};
// The root with the most '/'-separated parts that the path lies strictly
// under (a later root wins a tie); the empty root and the whole path else.
RootedPath split_path_by_roots(const std::vector<std::string>& roots, std::string_view path);

// `relative` under `base` when every component is a name or "."; else
// "invalid path: {relative}". The text is joined as given.
std::expected<std::filesystem::path, std::string> join_under_folder(const std::filesystem::path& base,
                                                                    const std::filesystem::path& relative);

struct ActionAvailability {
  std::optional<std::string> reason;
  bool first = false, second = false, third = false;
};
// `state`: three flags (0 or 1), then the blocking reason (0 local work not
// yet sent, 1 on no branch, 2 none).
ActionAvailability history_action_availability(std::array<std::uint8_t, 4> state, bool local_work_is_revisions);

struct ProjectEvent {
  std::string name;
  std::vector<std::string> list;
  std::map<std::string, std::string> properties;
};
inline constexpr std::pair<std::string_view, std::string_view> kProjectCreatedEvents{"git_project_created",
                                                                                      "vossel_project_created"};
inline constexpr std::pair<std::string_view, std::string_view> kProjectJoinedEvents{"git_project_joined",
                                                                                     "vossel_project_joined"};
ProjectEvent new_project_event(std::pair<std::string_view, std::string_view> names, bool is_vossel);

// "logs" in the data folder.
std::filesystem::path log_folder(const std::filesystem::path& data_dir);

}  // namespace tw2::commands::media
