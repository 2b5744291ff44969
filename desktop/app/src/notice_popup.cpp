// The notice popup window and the routes of clicked notices. Window work runs
// on the main thread, one closure at a time, which also keeps a dismissal and
// a fit from interleaving.
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/desktop/system_notifications.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {

using nlohmann::json;

namespace {
// One window shows the whole list, so this label alone tells whether to create the popup or update
// it.
constexpr const char* kPopup = "tw-notice-popup";
}  // namespace

// The size is read before the append so that the window code can see the list grow. The route is
// stored before the notice is shown, so a quick click finds it, and before the move, which gives
// the notice away.
void DesktopApp::post_notice(Notice notice, std::optional<Route> route) {
  std::size_t before = notice_popup_.size();
  notice_routes_.push(notice.id, std::move(route));
  notice_popup_.append(std::move(notice));
  manage_notice_popup_window(std::nullopt, before);
}

// Brings the window in line with the list. With an id it removes that notice first and takes the
// old count from the dismissal, so previous_count matters only without one. An empty list destroys
// the window, a longer one places it again, and a shorter one only sends the new list.
void DesktopApp::manage_notice_popup_window(std::optional<std::uint32_t> dismiss, std::size_t previous_count) {
  std::vector<Notice> after;
  std::size_t before_count = previous_count;
  if (dismiss) {
    auto [before, now] = notice_popup_.dismiss(*dismiss);
    // The id was not in the list, for instance because the notice was dismissed earlier: window
    // and page stay as they are.
    if (before == now) return;
    before_count = before.size();
    after = std::move(now);
  } else {
    after = notice_popup_.snapshot();
  }
  if (after.empty()) {
    if (shell_->has_window(kPopup) && !shell_->destroy(kPopup))
      tw2::logging::log(tw2::logging::Level::Warn, "app", "closing the notification popup failed");
    return;
  }
  if (!shell_->has_window(kPopup)) {
    web_shell::WindowOptions o;
    o.label = kPopup;
    o.page = "/notice-popup.html";
    o.title = "Tarnwick";
    // The same logical width as in place_notice_popup; change both together.
    o.width = 416;
    o.height = notice_popup_height(after.size());
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    // The popup must not take the keyboard from the window the user is typing in.
    o.focus = false;
    // Created hidden: place_popup shows it once it has its size and corner, so it is not seen
    // jumping there.
    o.visible = false;
    if (auto created = shell_->create_window(o); !created) {
      tw2::logging::log(tw2::logging::Level::Warn, "app", "opening the notification popup failed",
                        {{"error", created.error()}});
      return;
    }
    // The page has not listened yet; it reads the list itself once loaded.
    shell_->listen(kPopup, "notice-popup://changed");
  }
  // Going from one notice to two places the popup at a height of 392. Going back to one leaves
  // size and position untouched here.
  if (after.size() > before_count) place_popup(notice_popup_height(after.size()));
  // The notices keep the member order that notice_popup_list gives them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : after) list.push_back(to_json(n));
  // A text that is not UTF-8 cannot reach the page; say so under the popup's name.
  std::string text;
  try {
    text = list.dump();
  } catch (const json::exception& e) {
    tw2::logging::log(tw2::logging::Level::Warn, "app", "updating the notification popup failed",
                      {{"error", e.what()}});
    return;
  }
  // The plain json sorts its keys (action, body, id, title), while the text keeps id, title, body,
  // action; hence both are passed.
  emit_text("notice-popup://changed", json(list), std::move(text), std::string(kPopup));
}

// Scales the work area to physical pixels, places the popup there and divides the result back. At
// scale 2, a 1920 by 1040 area at 0,0 and height 200 give 2992,1664 and 832 by 400 physical, which
// is 1496,832 and 416 by 200 logical. Without a primary monitor it returns early, and a new popup
// stays hidden.
void DesktopApp::place_popup(double logical_height) {
  auto primary = web_shell::primary_monitor(shell_->monitors());
  if (!primary) return;
  const auto& m = *primary;
  double s = m.scale_factor;
  auto p = place_notice_popup(static_cast<int>(m.workarea_x * s), static_cast<int>(m.workarea_y * s),
                              static_cast<int>(m.workarea_width * s), static_cast<int>(m.workarea_height * s), s,
                              logical_height);
  // GTK positions windows in logical pixels.
  shell_->move_resize(kPopup, {static_cast<int>(p.x / s), static_cast<int>(p.y / s), static_cast<int>(p.width / s),
                               static_cast<int>(p.height / s)});
  shell_->show(kPopup);
}

// Taking the route removes it, so a second click on the same notice only shows the main window. An
// unknown id, a notice without a route and a route kind without a payload end the same way.
void DesktopApp::open_notice_route(std::optional<std::uint32_t> id) {
  std::optional<Route> route;
  if (id)
    if (auto taken = notice_routes_.take(*id)) route = std::move(*taken);
  auto primary = show_main_window();
  if (!route) return;
  auto payload = route_payload(*route);
  if (!payload) return;
  // With a main window the event goes to that window alone and names it as origin; otherwise it is
  // sent without a target or an origin.
  if (primary && shell_->has_window(*primary)) {
    (*payload)["origin"] = *primary;
    emit("app://open-route", *payload, *primary);
  } else {
    emit("app://open-route", *payload);
  }
}

void DesktopApp::popup_server_notice(const json& payload) {
  // A person at the window reads the notice in its header.
  for (const auto& label : shell_->labels())
    if (is_user_window(label) && shell_->is_visible(label) && shell_->is_focused(label)) return;
  std::string project_id = payload.is_object() ? payload.value("projectId", std::string()) : std::string();
  std::string name;
  // If no name can be found it stays empty, and the notice is worded without one.
  if (commands_.db && !project_id.empty())
    if (auto row = commands_.db->get_project_by_id(project_id); row && *row) name = (*row)->name;
  auto made = server_push_notice(payload, name, static_cast<std::uint32_t>(next_notification_id()));
  if (!made) return;
  // The newer notice is added first, so the popup stays open while the older one goes.
  std::optional<std::uint32_t> older;
  if (auto it = server_notice_ids_.find(project_id); it != server_notice_ids_.end()) older = it->second;
  // One notice id is kept per project, so a newer push replaces the older notice instead of adding
  // to it.
  server_notice_ids_[project_id] = made->first.id;
  post_notice(std::move(made->first), std::move(made->second));
  if (older) {
    notice_routes_.take(*older);
    // The count of 0 is a filler: a dismissal works out its own.
    manage_notice_popup_window(*older, 0);
  }
}

// Removes a project's server notice once a sync of it finishes. The start event links the
// operation id to the project, since later events are matched by id alone. An operation that ends
// in another way is forgotten, but its notice stays.
void DesktopApp::follow_sync_for_notices(const std::string& event, const json& payload) {
  if (!payload.is_object()) return;
  const std::string id = payload.value("id", std::string());
  if (id.empty()) return;
  if (event == "op:started") {
    const std::string kind = payload.value("kind", std::string());
    const auto project = payload.find("projectId");
    if ((kind == "sync_working_copy" || kind == "sync") && project != payload.end() && project->is_string())
      running_syncs_[id] = project->get<std::string>();
    return;
  }
  const auto it = running_syncs_.find(id);
  if (it == running_syncs_.end() || event == "op:progress") return;
  // Copied before the erase, which destroys the string the iterator points to.
  const std::string project_id = it->second;
  running_syncs_.erase(it);
  if (event != "op:finished") return;
  const auto notice = server_notice_ids_.find(project_id);
  if (notice == server_notice_ids_.end()) return;
  const std::uint32_t notice_id = notice->second;
  server_notice_ids_.erase(notice);
  notice_routes_.take(notice_id);
  manage_notice_popup_window(notice_id, 0);
}

void DesktopApp::send_system_notification(const std::string& title, const std::string& body,
                                          std::optional<Route> route) {
  if (!commands_.application_settings->switches().show_notifications || !notification_center_) return;
  // Popup notices draw their ids from the same source, because the routes of both kinds share
  // notice_routes_.
  const std::int32_t id = next_notification_id();
  notice_routes_.push(static_cast<std::uint32_t>(id), std::move(route));
  if (auto sent = notification_center_->send(notification_identifier(notification_process_tag(), id), title, body);
      !sent) {
    // Only the first failure in the process is logged as a warning; later ones go to debug, so a
    // lasting fault does not flood the log.
    static std::atomic<bool> warned{false};
    auto level = warned.exchange(true) ? tw2::logging::Level::Debug : tw2::logging::Level::Warn;
    tw2::logging::log(level, "app", "sending a notification failed", {{"error", sent.error()}});
  }
}

// Changes a copy of all switches and puts it back whole, so the others keep their values.
void DesktopApp::set_show_notifications(bool on) {
  auto next = commands_.application_settings->switches();
  next.show_notifications = on;
  commands_.application_settings->replace_switches(next);
}

bool DesktopApp::notifications_native() const { return notification_center_ && notification_center_->native(); }

}  // namespace tw2::desktop
