/*
 * Keeps the popup's notices and the routes behind them, and works out the popup's size, position
 * and wording. The two stores have separate mutexes and are linked only by notice id, so a caller
 * that drops a notice must drop its route itself. The remaining functions depend on their
 * arguments alone.
 */
#include "tw2/desktop/notices.hpp"

#include <algorithm>
#include <cmath>

namespace tw2::desktop {

nlohmann::ordered_json to_json(const Notice& n) {
  nlohmann::ordered_json j;
  j["id"] = n.id;
  j["title"] = n.title;
  j["body"] = n.body;
  // A notice without an action carries an explicit null, so the key is present either way.
  j["action"] = n.action ? nlohmann::ordered_json(*n.action) : nlohmann::ordered_json(nullptr);
  return j;
}

std::vector<Notice> NoticePopupState::snapshot() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void NoticePopupState::append(Notice n) {
  std::lock_guard lock(mutex_);
  notices_.push_back(std::move(n));
}

// Both lists are copied under one lock, so they differ only by this dismissal; equal lists mean
// the id was not there.
std::pair<std::vector<Notice>, std::vector<Notice>> NoticePopupState::dismiss(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto before = notices_;
  std::erase_if(notices_, [id](const Notice& n) { return n.id == id; });
  return {std::move(before), notices_};
}

std::size_t NoticePopupState::size() const {
  std::lock_guard lock(mutex_);
  return notices_.size();
}

void NoticeRouteState::push(std::uint32_t id, std::optional<Route> route) {
  std::lock_guard lock(mutex_);
  // When full, the oldest route makes room, and a click on its notice then finds none.
  if (ring_.size() == kCapacity) ring_.pop_front();
  ring_.emplace_back(id, std::move(route));
}

// The outer optional tells whether the id was known, the inner one whether that notice had a
// route. A route can be taken once.
std::optional<std::optional<Route>> NoticeRouteState::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(ring_.begin(), ring_.end(), [id](const auto& e) { return e.first == id; });
  if (it == ring_.end()) return std::nullopt;
  auto route = std::move(it->second);
  ring_.erase(it);
  return route;
}

// Each notice takes 184, with 8 between neighbours and 16 added once: 200 for one, 392 for two,
// 584 for three.
int notice_popup_height(std::size_t count) {
  if (count == 0) return 0;
  int n = static_cast<int>(count);
  return 184 * n + 8 * (n - 1) + 16;
}

// Puts the popup in the bottom right corner of the work area, a margin away from both edges. The
// area is in physical pixels, the height in logical ones. At scale 1.5, a 1920 by 1040 area at 0,0
// and height 200 give 624 by 300 with a margin of 12, so 1284,728.
PopupPlacement place_notice_popup(int work_x, int work_y, int work_width, int work_height, double scale,
                                  double logical_height) {
  // std::lround rounds halves away from zero.
  int w = static_cast<int>(std::lround(416 * scale));
  int h = static_cast<int>(std::lround(logical_height * scale));
  int m = static_cast<int>(std::lround(8 * scale));
  return {work_x + work_width - w - m, work_y + work_height - h - m, w, h};
}

// Keeps the requested height between 16 and the full height for the count: with two notices 10
// becomes 16, 250 stays and 900 becomes 392. NaN and infinity are refused before the comparisons.
std::optional<double> fit_height(double requested, std::size_t count) {
  if (count == 0 || !std::isfinite(requested)) return std::nullopt;
  return std::min(std::max(requested, 16.0), static_cast<double>(notice_popup_height(count)));
}

// The kind decides the key its value is sent under; a new kind needs a line here, or its route
// opens nothing.
std::optional<nlohmann::json> route_payload(const Route& route) {
  if (route.kind == "open_locks") return nlohmann::json{{"kind", "open_locks"}, {"projectId", route.value}};
  if (route.kind == "open_settings") return nlohmann::json{{"kind", "open_settings"}, {"page", route.value}};
  if (route.kind == "open_project") return nlohmann::json{{"kind", "open_project"}, {"projectId", route.value}};
  return std::nullopt;
}

// Makes a notice only for a branch_pushed event that names a project and is not marked as the
// user's own. An own field that is not a boolean counts as unmarked.
std::optional<std::pair<Notice, Route>> server_push_notice(const nlohmann::json& payload,
                                                           const std::string& project_name, std::uint32_t id) {
  if (!payload.is_object() || payload.value("kind", std::string()) != "branch_pushed") return std::nullopt;
  const auto own = payload.find("own");
  if (own != payload.end() && own->is_boolean() && own->get<bool>()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string project_id = text("projectId");
  if (project_id.empty()) return std::nullopt;
  std::string who = text("user");
  if (who.empty()) who = "Someone";
  std::string what = "new work";
  // Only a positive integer is quoted: 42 gives "revision 42", while 0, a fraction or a missing
  // number leaves "new work".
  if (const auto n = payload.find("revisionNumber"); n != payload.end() && n->is_number_integer() && n->get<long long>() > 0)
    what = "revision " + std::to_string(n->get<long long>());
  const std::string where = project_name.empty() ? "" : " of " + project_name;
  // With no user, revision 42 and a project called Harbor, the body reads "Someone pushed revision
  // 42 of Harbor. Sync to take it in."
  Notice notice{id, project_name.empty() ? "New work on the server" : "New work on " + project_name,
                who + " pushed " + what + where + ". Sync to take it in.", "Open"};
  return std::pair{std::move(notice), Route{"open_project", project_id}};
}

}  // namespace tw2::desktop
