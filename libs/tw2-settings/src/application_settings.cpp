#include "tw2/settings/application_settings.hpp"

#include "enum_names.hpp"
#include "field_codec.hpp"
#include "record_file.hpp"
#include "tw2/settings/ini_file.hpp"

namespace tw2::settings {
namespace {

using namespace detail;

template <std::size_t N, typename Enum>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view{};
}

ApplicationSettings read_record(const IniDocument& doc) {
  ApplicationSettings s;
  s.auto_clear_cache = read_enum<AutoClearCache>(doc, "git", "auto_clear_cache", kAutoClearCacheNames);
  s.performance_optimizations = read_bool(doc, "git", "performance_optimizations");
  // The key moved from `git` to `ui`; the old spelling is still honoured on
  // read but never written or removed.
  if (doc.get("ui", "enable_single_click_folder_navigation")) {
    s.enable_single_click_folder_navigation = read_bool(doc, "ui", "enable_single_click_folder_navigation");
  } else {
    s.enable_single_click_folder_navigation = read_bool(doc, "git", "enable_single_click_navigation");
  }
  s.enable_single_click_file_open = read_bool(doc, "ui", "enable_single_click_file_open");
  s.show_changed_files_page = read_bool(doc, "ui", "show_changed_files_page");
  s.show_hidden_files = read_bool(doc, "ui", "show_hidden_files");
  s.clear_ignored_on_remove = read_bool(doc, "ui", "clear_ignored_on_remove");
  s.crash_reports = read_bool(doc, "app", "crash_reports");
  s.questionnaire_shown = read_bool(doc, "onboarding", "questionnaire_shown");
  s.telemetry = read_bool(doc, "app", "telemetry");
  s.install_id = read_text(doc, "app", "install_id");
  s.last_run_version = read_text(doc, "app", "last_run_version");
  s.vossel_user_name = read_text(doc, "vossel", "user_name");
  s.vossel_server_merge_on_push = read_bool(doc, "vossel", "server_merge_on_push");
  s.vossel_sync_after_submit = read_bool(doc, "vossel", "sync_after_submit");
  if (auto v = doc.get("video", "auto_convert_max_mb")) s.video_auto_convert_max_mb = parse_u64(trim(*v));
  s.ffmpeg_path = read_nonblank(doc, "video", "ffmpeg_path");
  s.keep_in_background = read_bool(doc, "app", "keep_in_background");
  s.open_on_startup = read_enum<OpenOnStartup>(doc, "app", "open_on_startup", kOpenOnStartupNames);
  s.show_notifications = read_bool(doc, "app", "show_notifications");
  s.notification_style =
      read_enum<NotificationStyle>(doc, "app", "notification_style", kNotificationStyleNames);
  s.link_submodules = read_bool(doc, "git", "link_submodules");
  s.tw_thumbnails = read_bool(doc, "tw", "thumbnails");
  return s;
}

// The order fixes where new sections land in a fresh file: git, ui, app,
// onboarding, vossel, video, tw.
std::expected<void, SettingsError> write_record(IniDocument& doc, const ApplicationSettings& s) {
  std::optional<std::string> max_mb;
  if (s.video_auto_convert_max_mb) max_mb = std::to_string(*s.video_auto_convert_max_mb);
  // Stops at the first refused value; the caller then discards the document.
  std::expected<void, SettingsError> r;
  (void)((r = put_enum(doc, "git", "auto_clear_cache", s.auto_clear_cache, kAutoClearCacheNames)) &&
      (r = put_bool(doc, "git", "performance_optimizations", s.performance_optimizations)) &&
      (r = put_bool(doc, "ui", "enable_single_click_folder_navigation",
                    s.enable_single_click_folder_navigation)) &&
      (r = put_bool(doc, "ui", "enable_single_click_file_open", s.enable_single_click_file_open)) &&
      (r = put_bool(doc, "ui", "show_changed_files_page", s.show_changed_files_page)) &&
      (r = put_bool(doc, "ui", "show_hidden_files", s.show_hidden_files)) &&
      (r = put_bool(doc, "ui", "clear_ignored_on_remove", s.clear_ignored_on_remove)) &&
      (r = put_bool(doc, "app", "crash_reports", s.crash_reports)) &&
      (r = put_bool(doc, "app", "telemetry", s.telemetry)) &&
      (r = put_bool(doc, "onboarding", "questionnaire_shown", s.questionnaire_shown)) &&
      (r = put_text(doc, "app", "install_id", s.install_id)) &&
      (r = put_text(doc, "app", "last_run_version", s.last_run_version)) &&
      (r = put_text(doc, "vossel", "user_name", s.vossel_user_name)) &&
      (r = put_bool(doc, "vossel", "server_merge_on_push", s.vossel_server_merge_on_push)) &&
      (r = put_bool(doc, "vossel", "sync_after_submit", s.vossel_sync_after_submit)) &&
      (r = put_text(doc, "video", "auto_convert_max_mb", max_mb)) &&
      (r = put_text(doc, "video", "ffmpeg_path", s.ffmpeg_path)) &&
      (r = put_bool(doc, "app", "keep_in_background", s.keep_in_background)) &&
      (r = put_enum(doc, "app", "open_on_startup", s.open_on_startup, kOpenOnStartupNames)) &&
      (r = put_bool(doc, "app", "show_notifications", s.show_notifications)) &&
      (r = put_enum(doc, "app", "notification_style", s.notification_style, kNotificationStyleNames)) &&
      (r = put_bool(doc, "git", "link_submodules", s.link_submodules)) &&
      (r = put_bool(doc, "tw", "thumbnails", s.tw_thumbnails)));
  return r;
}

}  // namespace

std::string_view variant_name(AutoClearCache value) {
  return name_of(value, kAutoClearCacheNames);
}
std::string_view variant_name(OpenOnStartup value) {
  return name_of(value, kOpenOnStartupNames);
}
std::string_view variant_name(NotificationStyle value) {
  return name_of(value, kNotificationStyleNames);
}

ApplicationSettings load_application_settings(const std::filesystem::path& ini_path) {
  return read_record(load_ini(ini_path));
}

std::expected<void, SettingsError> save_application_settings(const ApplicationSettings& settings,
                                                             const std::filesystem::path& ini_path) {
  return detail::save_record_file(ini_path, settings, detail::RecordCodec<ApplicationSettings>{read_record, write_record});
}

std::expected<ApplicationSettings, SettingsError> update_application_settings(
    const std::filesystem::path& ini_path, const std::function<void(ApplicationSettings&)>& change) {
  return detail::update_record_file(ini_path, change, detail::RecordCodec<ApplicationSettings>{read_record, write_record});
}

}  // namespace tw2::settings
