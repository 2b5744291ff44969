#pragma once
// The user's application-wide preferences, stored in `application.ini` in the
// data folder.
//
// Every field is optional: absent means the user never chose a value and the
// consumer applies its own default (`crash_reports` and `telemetry` absent
// count as on, `notification_style` absent as `system`). There is no cached
// copy; every user loads the file afresh. Saves go through the line-preserving
// editor, so comments and keys the program does not know survive.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/settings/settings_error.hpp"
#include "tw2/settings/settings_file_lock.hpp"

namespace tw2::settings {

enum class AutoClearCache : std::uint8_t { always = 0, older_than_one_week = 1, never = 2 };
enum class OpenOnStartup : std::uint8_t { no = 0, yes = 1, minimized = 2 };
enum class NotificationStyle : std::uint8_t { system = 0, tarnwick = 1 };

// The lower-case variant names used in the file and in JSON.
std::string_view variant_name(AutoClearCache value);
std::string_view variant_name(OpenOnStartup value);
std::string_view variant_name(NotificationStyle value);

// Field order is the order of the JSON object; the field names are the JSON
// names. The INI (section, key) of each field is fixed in the source.
struct ApplicationSettings {
  std::optional<AutoClearCache> auto_clear_cache;
  std::optional<bool> performance_optimizations;
  std::optional<bool> enable_single_click_folder_navigation;
  std::optional<bool> enable_single_click_file_open;
  std::optional<bool> show_changed_files_page;
  std::optional<bool> show_hidden_files;
  std::optional<bool> clear_ignored_on_remove;
  std::optional<bool> crash_reports;
  std::optional<bool> questionnaire_shown;
  std::optional<bool> telemetry;
  std::optional<std::string> install_id;
  std::optional<std::string> last_run_version;
  std::optional<std::string> vossel_user_name;
  std::optional<bool> vossel_server_merge_on_push;
  std::optional<bool> vossel_sync_after_submit;
  std::optional<std::uint64_t> video_auto_convert_max_mb;
  std::optional<std::string> ffmpeg_path;
  std::optional<bool> keep_in_background;
  std::optional<OpenOnStartup> open_on_startup;
  std::optional<bool> show_notifications;
  std::optional<NotificationStyle> notification_style;
  std::optional<bool> link_submodules;
  std::optional<bool> tw_thumbnails;

  bool operator==(const ApplicationSettings&) const = default;
};

// "application.ini": the file's name inside the data folder.
inline constexpr std::string_view kApplicationIniName = "application.ini";

// Never fails: a missing, unreadable or damaged file, or a value that does not
// convert, leaves the field absent. Takes no lock.
ApplicationSettings load_application_settings(const std::filesystem::path& ini_path);

// Writes all 23 fields (absent ones remove every line of their key) and keeps
// every other line. Takes the settings-file lock (re-entrant, so a caller may
// already hold it around its own load). Nothing is written when the existing
// file cannot be read or a text value holds a line break, or a ";" or "#"
// after a blank (it would load back cut there).
std::expected<void, SettingsError> save_application_settings(const ApplicationSettings& settings,
                                                             const std::filesystem::path& ini_path);

// Load-modify-save under one hold of the settings-file lock: `change` edits
// the record read from the file, which is then saved. Concurrent updates of
// different fields therefore all land. Returns the record as saved. An
// existing file that cannot be read is an error and is left alone.
std::expected<ApplicationSettings, SettingsError> update_application_settings(
    const std::filesystem::path& ini_path, const std::function<void(ApplicationSettings&)>& change);

}  // namespace tw2::settings
