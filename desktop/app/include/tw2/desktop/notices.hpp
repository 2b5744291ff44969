#pragma once
// Notices: the popup's list (shown in the "tw-notice-popup" window) and the
// routes that clicking a notice opens. Both states are shared between the
// commands (task runtime) and the main thread; each has one mutex, held only
// to copy or edit its list, never across a window operation.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::desktop {

struct Notice {
  std::uint32_t id = 0;
  std::string title;
  std::string body;
  std::optional<std::string> action;
  bool operator==(const Notice&) const = default;
};

nlohmann::ordered_json to_json(const Notice& n);

class NoticePopupState {
 public:
  std::vector<Notice> snapshot() const;
  void append(Notice n);
  // Removes every notice with `id`; returns the lists before and after.
  std::pair<std::vector<Notice>, std::vector<Notice>> dismiss(std::uint32_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

// Where clicking a notice leads: "show", "open_locks" (projectId),
// "open_settings" (page) or "open_project" (projectId).
struct Route {
  std::string kind;
  std::string value;
};

class NoticeRouteState {
 public:
  static constexpr std::size_t kCapacity = 100;
  // Drops the oldest entry when the ring is full.
  void push(std::uint32_t id, std::optional<Route> route);
  // The oldest entry with `id`, removed; nothing when absent.
  std::optional<std::optional<Route>> take(std::uint32_t id);

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint32_t, std::optional<Route>>> ring_;
};

// The popup's full logical height for `count` notices (0 for none).
int notice_popup_height(std::size_t count);

struct PopupPlacement {
  int x, y, width, height;  // physical pixels
};

// Bottom-right corner of the work area (physical pixels), 8 logical pixels
// from its right and bottom edges, 416 logical pixels wide.
PopupPlacement place_notice_popup(int work_x, int work_y, int work_width, int work_height, double scale,
                                  double logical_height);

// The height a fit request asks for: at least 16, at most the full height
// for `count` notices; nothing for an empty list or a non-finite request.
std::optional<double> fit_height(double requested, std::size_t count);

// The "app://open-route" payload of a route; nothing for "show".
std::optional<nlohmann::json> route_payload(const Route& route);

// The popup's notice of a server notification ("vossel-notification"
// payload) about the project called `project_name` (may be empty): another
// person's push, in the words the window's header uses, opening the project.
// Nothing for the person's own pushes and for the other kinds.
std::optional<std::pair<Notice, Route>> server_push_notice(const nlohmann::json& payload,
                                                           const std::string& project_name, std::uint32_t id);

}  // namespace tw2::desktop
