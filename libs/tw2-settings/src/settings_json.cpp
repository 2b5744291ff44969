/*
 * Converts the application and project records to JSON and back, each through one static field
 * table. The to_json overloads pass their table to write_record; the from_json functions pass the
 * same table to read_record inside guarded, which turns exceptions into error texts.
 * plain_float_text stands apart: describe uses it to show floating point numbers in those texts.
 */
#include "tw2/settings/settings_json.hpp"

#include "enum_names.hpp"
#include "json_fields.hpp"

namespace tw2::settings {
namespace {

using namespace detail;
using App = ApplicationSettings;
using Proj = ProjectSettings;

// The order here is the element order of the array form, so inserting or moving an entry changes
// how existing arrays are read. It is independent of the section order in the INI file.
const std::vector<Field<App>>& application_fields() {
  // Built once, on the first call; C++ makes that initialization thread-safe, and later calls
  // share the table.
  static const std::vector<Field<App>> fields = {
      make_variant_field("auto_clear_cache", &App::auto_clear_cache, kAutoClearCacheNames),
      make_field("performance_optimizations", &App::performance_optimizations, json_bool),
      make_field("enable_single_click_folder_navigation", &App::enable_single_click_folder_navigation,
                 json_bool),
      make_field("enable_single_click_file_open", &App::enable_single_click_file_open, json_bool),
      make_field("show_changed_files_page", &App::show_changed_files_page, json_bool),
      make_field("show_hidden_files", &App::show_hidden_files, json_bool),
      make_field("clear_ignored_on_remove", &App::clear_ignored_on_remove, json_bool),
      make_field("crash_reports", &App::crash_reports, json_bool),
      make_field("questionnaire_shown", &App::questionnaire_shown, json_bool),
      make_field("telemetry", &App::telemetry, json_bool),
      make_field("install_id", &App::install_id, json_string),
      make_field("last_run_version", &App::last_run_version, json_string),
      make_field("vossel_user_name", &App::vossel_user_name, json_string),
      make_field("vossel_server_merge_on_push", &App::vossel_server_merge_on_push, json_bool),
      make_field("vossel_sync_after_submit", &App::vossel_sync_after_submit, json_bool),
      make_field("video_auto_convert_max_mb", &App::video_auto_convert_max_mb, json_u64),
      make_field("ffmpeg_path", &App::ffmpeg_path, json_string),
      make_field("keep_in_background", &App::keep_in_background, json_bool),
      make_variant_field("open_on_startup", &App::open_on_startup, kOpenOnStartupNames),
      make_field("show_notifications", &App::show_notifications, json_bool),
      make_variant_field("notification_style", &App::notification_style, kNotificationStyleNames),
      make_field("link_submodules", &App::link_submodules, json_bool),
      make_field("tw_thumbnails", &App::tw_thumbnails, json_bool),
  };
  return fields;
}

const std::vector<Field<Proj>>& project_fields() {
  static const std::vector<Field<Proj>> fields = {
      make_variant_field("pull_merge_operation", &Proj::pull_merge_operation, kPullMergeOperationNames),
      make_field("fsmonitor", &Proj::fsmonitor, json_bool),
      make_field("default_branch", &Proj::default_branch, json_string),
      make_field("vossel_default_branch", &Proj::vossel_default_branch, json_string),
      make_field("declined_ignore_rules", &Proj::declined_ignore_rules, json_string_list),
      make_field("keep_locks", &Proj::keep_locks, json_bool),
  };
  return fields;
}

// Library errors (such as allocation failure) must not cross the interface.
template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    // Converts to the expected type that fn returns, which is why the return type is spelled out
    // with decltype.
    return std::unexpected(std::string("JSON error: ") + e.what());
  }
}

}  // namespace

// nlohmann finds this overload by argument type, so assigning a record to an ordered_json calls
// it.
void to_json(nlohmann::ordered_json& out, const ApplicationSettings& settings) {
  out = write_record(application_fields(), settings);
}

void to_json(nlohmann::ordered_json& out, const ProjectSettings& settings) {
  out = write_record(project_fields(), settings);
}

std::expected<ApplicationSettings, std::string> application_settings_from_json(
    const nlohmann::ordered_json& json) {
  return guarded([&] { return read_record(application_fields(), "ApplicationSettings", json); });
}

std::expected<ProjectSettings, std::string> project_settings_from_json(const nlohmann::ordered_json& json) {
  return guarded([&] { return read_record(project_fields(), "ProjectSettings", json); });
}

// Moves the decimal point by hand when dump used an exponent. For 1.5e-07 the digits are 15 and
// the point is 1 - 7 = -6, giving "0.", six zeros and 15: 0.00000015. For 1.5e+20 the point is 21,
// so 19 zeros follow the 15, and ".0" is added last.
std::string plain_float_text(double v) {
  std::string s = nlohmann::json(v).dump();
  if (const auto e = s.find_first_of("eE"); e != std::string::npos) {
    // stoi accepts the sign and the leading zero, so "+20" and "-07" both parse.
    const int exponent = std::stoi(s.substr(e + 1));
    const std::string sign = s.front() == '-' ? "-" : "";
    // The sign is set aside so that point counts digits only.
    std::string digits = s.substr(sign.size(), e - sign.size());
    // Without a dot, as in 1e+20, the point sits behind the last digit.
    auto point = static_cast<long>(digits.size());
    if (const auto dot = digits.find('.'); dot != std::string::npos) {
      digits.erase(dot, 1);
      point = static_cast<long>(dot);
    }
    point += exponent;
    const auto size = static_cast<long>(digits.size());
    // Three cases: the point lies before the digits, behind them, or among them, where digits
    // 12345 with point 3 give 123.45.
    if (point <= 0) s = sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= size) s = sign + digits + std::string(static_cast<std::size_t>(point - size), '0');
    else s = sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Keeps a whole number recognizable as floating point: 5 becomes 5.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace tw2::settings
