/*
 * Pins the JSON form of the two settings records: key order, null for absent values, the object
 * and array forms accepted on reading, and the exact error texts. Records turn into JSON by
 * nlohmann's implicit conversion and come back through the `*_from_json` functions, which return
 * either a record or a message. The error tests are tables of input and expected text, run in a
 * loop.
 */
#include "tw2/settings/settings_json.hpp"

#include <gtest/gtest.h>

namespace tw2::settings {
namespace {

using Json = nlohmann::ordered_json;

// The dump is compared as one string, so a moved, renamed or omitted key fails. The order matters
// for reading too, since the array form assigns values by position.
TEST(ApplicationSettingsJson, AbsentRecordHasEveryKeyInOrderAsNull) {
  const Json j = ApplicationSettings{};
  EXPECT_EQ(j.dump(),
            "{\"auto_clear_cache\":null,\"performance_optimizations\":null,"
            "\"enable_single_click_folder_navigation\":null,\"enable_single_click_file_open\":null,"
            "\"show_changed_files_page\":null,\"show_hidden_files\":null,\"clear_ignored_on_remove\":null,"
            "\"crash_reports\":null,\"questionnaire_shown\":null,\"telemetry\":null,\"install_id\":null,"
            "\"last_run_version\":null,\"vossel_user_name\":null,\"vossel_server_merge_on_push\":null,"
            "\"vossel_sync_after_submit\":null,\"video_auto_convert_max_mb\":null,\"ffmpeg_path\":null,"
            "\"keep_in_background\":null,\"open_on_startup\":null,\"show_notifications\":null,"
            "\"notification_style\":null,\"link_submodules\":null,\"tw_thumbnails\":null}");
}

TEST(ApplicationSettingsJson, RoundTripsAFullRecord) {
  ApplicationSettings s;
  s.auto_clear_cache = AutoClearCache::older_than_one_week;
  s.telemetry = false;
  s.install_id = "id-1";
  // This is the largest 64-bit unsigned value. A path through `double` would round it to
  // 18446744073709551616, so the digits are compared as text below.
  s.video_auto_convert_max_mb = 18446744073709551615ull;
  s.open_on_startup = OpenOnStartup::yes;
  s.notification_style = NotificationStyle::system;
  const Json j = s;
  EXPECT_EQ(j["auto_clear_cache"], "older_than_one_week");
  EXPECT_EQ(j["video_auto_convert_max_mb"].dump(), "18446744073709551615");
  EXPECT_EQ(application_settings_from_json(j), s);
  // The second pass goes through text, which also covers what the parser makes of the dumped
  // numbers and strings.
  EXPECT_EQ(application_settings_from_json(Json::parse(j.dump())), s);
}

TEST(ApplicationSettingsJson, ReadsObjectsAndArrays) {
  // Three reading rules in one input: an unknown key is ignored, an enum may be written as an
  // object with its variant as the single key and null as the value, and null means absent.
  auto r = application_settings_from_json(Json::parse(
      R"({"telemetry": true, "unknown": 5, "open_on_startup": {"minimized": null}, "install_id": null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->telemetry, true);
  EXPECT_EQ(r->open_on_startup, OpenOnStartup::minimized);
  EXPECT_FALSE(r->install_id.has_value());

  // The array form needs all 23 elements. Index 15 is the sixteenth key in the dump above,
  // `video_auto_convert_max_mb`.
  Json arr = Json::array();
  for (int i = 0; i < 23; ++i) arr.push_back(nullptr);
  arr[15] = 7;
  r = application_settings_from_json(arr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->video_auto_convert_max_mb, 7u);
}

// One input with the complete error text it must give; both point to string literals.
struct ErrorCase {
  const char* json;
  const char* error;
};

TEST(ApplicationSettingsJson, ReportsTheFirstFault) {
  // The number cases separate kinds of fault: -1 is an integer of the wrong value, while 2.0 is a
  // floating point number and is refused although it is whole. 18446744073709551616 is one past
  // the 64-bit range, so the parser stores it as a `double`, and the message shows that rounded
  // value. Too few and too many array elements have different texts, and `[true]` reports its
  // length rather than its element.
  const ErrorCase cases[] = {
      {R"({"auto_clear_cache": "sometimes"})",
       "unknown variant `sometimes`, expected one of `always`, `older_than_one_week`, `never`"},
      {R"({"notification_style": "System"})", "unknown variant `System`, expected `system` or `tarnwick`"},
      {R"({"open_on_startup": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"open_on_startup": {"yes": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"open_on_startup": {}})", "invalid value: map, expected map with a single key"},
      {R"({"telemetry": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"install_id": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"video_auto_convert_max_mb": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"video_auto_convert_max_mb": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"video_auto_convert_max_mb": 2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"video_auto_convert_max_mb": 1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {R"({"video_auto_convert_max_mb": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"video_auto_convert_max_mb": 1.5e-7})", "invalid type: floating point `0.00000015`, expected u64"},
      {R"({"ffmpeg_path": []})", "invalid type: sequence, expected a string"},
      {R"("settings")", "invalid type: string \"settings\", expected struct ApplicationSettings"},
      {"null", "invalid type: null, expected struct ApplicationSettings"},
      {"[true]", "invalid length 1, expected struct ApplicationSettings with 23 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null]",
       "invalid length 24, expected fewer elements in array"},
  };
  for (const ErrorCase& c : cases) {
    // Names the input in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.json);
    const auto r = application_settings_from_json(Json::parse(c.json));
    // This must be an ASSERT: calling `error()` on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Checks one partly filled and one empty record: absent fields are still written as null, and the
// list becomes a JSON array rather than a joined string.
TEST(ProjectSettingsJson, WritesEveryKeyInOrder) {
  ProjectSettings s;
  s.pull_merge_operation = PullMergeOperation::rebase_if_possible;
  s.declined_ignore_rules = std::vector<std::string>{"unity-library"};
  EXPECT_EQ(Json(s).dump(),
            "{\"pull_merge_operation\":\"rebase_if_possible\",\"fsmonitor\":null,\"default_branch\":null,"
            "\"vossel_default_branch\":null,\"declined_ignore_rules\":[\"unity-library\"],\"keep_locks\":null}");
  EXPECT_EQ(Json(ProjectSettings{}).dump(),
            "{\"pull_merge_operation\":null,\"fsmonitor\":null,\"default_branch\":null,"
            "\"vossel_default_branch\":null,\"declined_ignore_rules\":null,\"keep_locks\":null}");
  EXPECT_EQ(project_settings_from_json(Json(s)), s);
}

TEST(ProjectSettingsJson, ReadsTheArrayForm) {
  // Positions follow the key order of the dump above: index 1 is `fsmonitor` and index 5 is
  // `keep_locks`.
  const auto r = project_settings_from_json(Json::parse("[null, true, null, null, null, false]"));
  ASSERT_TRUE(r.has_value());
  ProjectSettings expected;
  expected.fsmonitor = true;
  expected.keep_locks = false;
  EXPECT_EQ(*r, expected);
}

TEST(ProjectSettingsJson, ReportsTheFirstFault) {
  // `{"squash": 1}` has two faults, an unknown name and a value that is not null, and the name is
  // the one reported. With the known name `rebase`, the value becomes the fault. In a list, one
  // element of the wrong type refuses the whole input.
  const ErrorCase cases[] = {
      {"[null, true, null, null, null]", "invalid length 5, expected struct ProjectSettings with 6 elements"},
      {"[null, true, null, null, null, null, null]", "invalid length 7, expected fewer elements in array"},
      {R"({"pull_merge_operation": "squash"})",
       "unknown variant `squash`, expected one of `merge`, `rebase`, `rebase_if_possible`"},
      {R"({"pull_merge_operation": {"squash": 1}})",
       "unknown variant `squash`, expected one of `merge`, `rebase`, `rebase_if_possible`"},
      {R"({"pull_merge_operation": {"rebase": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"declined_ignore_rules": "a,b"})", "invalid type: string \"a,b\", expected a sequence"},
      {R"({"declined_ignore_rules": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"keep_locks": null, "fsmonitor": {}})", "invalid type: map, expected a boolean"},
      {"3", "invalid type: integer `3`, expected struct ProjectSettings"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = project_settings_from_json(Json::parse(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tw2::settings
