#pragma once
// Small helpers that commands of several groups share: the repository root a
// path lies under, a relative path joined under a folder without escaping
// it, the availability of the history actions with the reason checkout is
// refused, and the analytics event of a created or joined project. Pure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw2::command_helpers {

struct RootedPath {
  std::string root;  // empty when no root applies
  std::string relative;
};
// The root with the most '/'-separated parts that the path lies strictly
// under (a later root wins a tie); the empty root and the whole path else.
RootedPath split_path_by_roots(const std::vector<std::string>& roots, std::string_view path);

// `relative` under `base` when every component is a name or "."; else
// "invalid path: {relative}". The text is joined as given; an empty
// `relative` is `base` itself.
std::expected<std::filesystem::path, std::string> join_under_folder(const std::filesystem::path& base,
                                                                    const std::filesystem::path& relative);

// What keeps the history actions from checking out a commit.
enum class HistoryBlocker : std::uint8_t { LocalWork, NoBranch, None };
struct HistoryActionState {
  bool can_dissolve = false, can_undo = false, can_checkout = false;
  HistoryBlocker blocker = HistoryBlocker::None;
};
struct ActionAvailability {
  std::optional<std::string> reason;  // why checkout is refused, as the page shows it
  bool can_dissolve = false, can_undo = false, can_checkout = false;
};
// The flags pass through; the reason names the blocker, local work being
// "revisions" in a Vossel project and "commits" in a Git one.
ActionAvailability history_action_availability(const HistoryActionState& state, bool local_work_is_revisions);

struct ProjectEvent {
  std::string name;
  std::vector<std::string> list;
  std::map<std::string, std::string> properties;
};
// (Git project's event, Vossel project's event).
inline constexpr std::pair<std::string_view, std::string_view> kProjectCreatedEvents{"git_project_created",
                                                                                      "vossel_project_created"};
inline constexpr std::pair<std::string_view, std::string_view> kProjectJoinedEvents{"git_project_joined",
                                                                                     "vossel_project_joined"};
ProjectEvent new_project_event(std::pair<std::string_view, std::string_view> names, bool is_vossel);

}  // namespace tw2::command_helpers
