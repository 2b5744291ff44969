/*
 * Expands a compact table of command names into permission manifests and answers which commands a
 * permission opens. Each row becomes an allow- and a deny- permission per command plus a default
 * set, which is stored as names and not checked at build time. granted_commands resolves those
 * names later, following references from one manifest's default set into another. It needs the
 * complete map, so the manifests must be built before the first query.
 */
#include "tw2/app_context/permissions.hpp"

#include <algorithm>
#include <sstream>

namespace tw2::app_context {
namespace {

// One row of the table, with names separated by blanks. Commands keep their underscores, while
// members of the default set are permission identifiers with hyphens, so a new command that should
// be open by default has to be added in both spellings.
struct ManifestSource {
  const char* plugin;
  const char* commands;     // byte order
  const char* default_set;  // stored order
};

// clang-format off
constexpr ManifestSource kSources[] = {
  {"clipboard-manager", "clear read_image read_text write_html write_image write_text", ""},
  {"core", "",
   "core:path:default core:event:default core:window:default core:webview:default core:app:default "
   "core:image:default core:resources:default core:menu:default core:tray:default"},
  {"core:app",
   "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers identifier name "
   "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility shell_version "
   "supports_multiple_windows version",
   "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type allow-register-listener "
   "allow-remove-listener allow-supports-multiple-windows"},
  {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
  {"core:image", "from_bytes from_path new rgba size",
   "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
  {"core:menu",
   "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
   "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
   "set_checked set_enabled set_icon set_text text",
   "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
   "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text "
   "allow-is-enabled allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
   "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon"},
  {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
   "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname allow-basename "
   "allow-is-absolute"},
  {"core:resources", "close", "allow-close"},
  {"core:tray",
   "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
   "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
   "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip allow-set-title "
   "allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template allow-set-icon-with-as-template "
   "allow-set-show-menu-on-left-click"},
  {"core:webview",
   "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools print "
   "reparent set_webview_auto_resize set_webview_background_color set_webview_focus set_webview_position "
   "set_webview_size set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
   "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
  {"core:window",
   "activity_name available_monitors center close create current_monitor cursor_position destroy get_all_windows "
   "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
   "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
   "maximize minimize monitor_from_point outer_position outer_size primary_monitor request_user_attention "
   "scale_factor scene_identifier set_always_on_bottom set_always_on_top set_background_color set_badge_count "
   "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
   "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
   "set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
   "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
   "set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
   "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
   "toggle_maximize unmaximize unminimize",
   "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
   "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
   "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
   "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
   "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme allow-is-always-on-top "
   "allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
  {"dialog", "ask confirm message open save", "allow-ask allow-confirm allow-message allow-save allow-open"},
  {"drag", "start_drag", "allow-start-drag"},
  {"notification",
   "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
   "list_channels notify permission_state register_action_types register_listener remove_active "
   "remove_listener request_permission show",
   "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
   "allow-register-listener allow-remove-listener allow-cancel allow-get-pending allow-remove-active "
   "allow-get-active allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
   "allow-create-channel allow-permission-state"},
  {"opener", "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
  {"process", "exit restart", "allow-exit allow-restart"},
  {"sentry", "breadcrumb envelope event", "allow-envelope allow-breadcrumb"},
  {"updater", "check download download_and_install install",
   "allow-check allow-download allow-install allow-download-and-install"},
  {"window-state", "filename restore_state save_window_state",
   "allow-filename allow-restore-state allow-save-window-state"},
};
// clang-format on

std::vector<std::string> words(const char* text) {
  // Extraction skips any run of blanks, so the spaces where the table's string pieces join do no
  // harm, and an empty text gives an empty list.
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Turns a command into the tail of its permission identifiers: "set_badge_label" becomes
// "set-badge-label". The parameter is a copy, so the caller's command keeps its underscores.
std::string hyphenated(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

}  // namespace

PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  for (const auto& source : kSources) {
    PermissionManifest m;
    m.commands = words(source.commands);
    // The command "read_text" yields "allow-read-text" and "deny-read-text", both naming the
    // command in its underscore form. A row without commands, such as "core", gets no permissions
    // here and consists of its default set alone.
    for (const auto& command : m.commands) {
      std::string allow = "allow-" + hyphenated(command);
      std::string deny = "deny-" + hyphenated(command);
      // Indexing creates the record in place. Adding the deny record below does not move it,
      // because map elements keep their addresses.
      Permission& allowing = m.permissions[allow];
      allowing.identifier = allow;
      allowing.allow_commands = {command};
      Permission& denying = m.permissions[deny];
      denying.identifier = deny;
      denying.deny_commands = {command};
    }
    // The row holds a plain character pointer, so the view is needed to compare the text instead
    // of two addresses.
    if (std::string_view(source.plugin) == "opener") {
      // This permission carries only a scope and no commands, so the loop over the commands cannot
      // produce it. The opener's default set lists it by name, and the access table fetches its
      // URL patterns from here.
      Permission urls;
      urls.identifier = "allow-default-urls";
      urls.scope.allow = std::vector<nlohmann::ordered_json>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      m.permissions[urls.identifier] = urls;
    }
    // The default set exists even when the row lists no members. For "clipboard-manager" it is
    // empty, so granting that default opens nothing and reading or writing text has to be granted
    // by name.
    m.default_set.emplace();
    m.default_set->identifier = "default";
    m.default_set->permissions = words(source.default_set);
    // The manifest is moved into the map under its full identifier, such as "core:window"; the
    // "core:" part is needed here because default sets refer to it.
    manifests[source.plugin] = std::move(m);
  }
  return manifests;
}

// Resolves one identifier to pairs of plugin and command, recursively for a default set. The pairs
// follow the stored order and repeats are kept. The recursion ends because the core's set points
// to other manifests whose members are bare identifiers; a new reference must not form a loop.
std::vector<std::pair<std::string, std::string>> granted_commands(const PermissionManifests& manifests,
                                                                   const std::string& plugin,
                                                                   const std::string& identifier) {
  std::vector<std::pair<std::string, std::string>> out;
  auto manifest = manifests.find(plugin);
  if (manifest == manifests.end()) return out;
  // The default set is stored apart from the permissions, so its name has to be handled before the
  // lookup below, which would not find it.
  if (identifier == "default") {
    if (!manifest->second.default_set) return out;
    for (const auto& member : manifest->second.default_set->permissions) {
      // "<plugin>:<id>" where the plugin itself may hold a colon ("core:path:default").
      auto colon = member.rfind(':');
      // Splitting at the last colon turns "core:path:default" into plugin "core:path" and
      // identifier "default"; the first colon would give the plugin "core", which has no
      // "path:default". A member without a colon, such as "allow-join", is looked up in the
      // current manifest.
      auto more = colon == std::string::npos
                      ? granted_commands(manifests, plugin, member)
                      : granted_commands(manifests, member.substr(0, colon), member.substr(colon + 1));
      // The results are joined in member order, so granting "core" "default" starts with the path
      // commands, first of all resolve_directory.
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  // A set member that matches no permission contributes nothing, so a misspelt name in the table
  // shows up only as a command that stays closed.
  auto permission = manifest->second.permissions.find(identifier);
  if (permission == manifest->second.permissions.end()) return out;
  // Only the allow list is read: "allow-restart" of "process" gives the pair "process" and
  // "restart", while "deny-restart" has an empty allow list and gives no pair.
  for (const auto& command : permission->second.allow_commands) out.emplace_back(plugin, command);
  return out;
}

}  // namespace tw2::app_context
