/*
 * Tests loading, saving and updating of the application settings against real files in a temporary
 * folder. Most save tests compare the complete file text, so a change in spacing, section order or
 * line endings fails them as surely as a wrong value. Loading is expected to be lenient, with bad
 * values coming back absent, while saving is strict: it refuses and leaves the file as it was.
 * Tests of refusals therefore check both the error and the untouched bytes.
 */
#include "tw2/settings/application_settings.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace tw2::settings {
namespace {

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// Replaces application.ini on each call, which lets one folder serve many cases in turn.
ApplicationSettings load_text(const TempFolder& dir, std::string_view text) {
  write_file(dir / "application.ini", text);
  return load_application_settings(dir / "application.ini");
}

// A missing file is no error: the result equals a default record, and callers choose their own
// defaults with value_or.
TEST(LoadApplicationSettings, MissingFileGivesEveryFieldAbsent) {
  TempFolder dir;
  const ApplicationSettings s = load_application_settings(dir / "application.ini");
  EXPECT_EQ(s, ApplicationSettings{});
  EXPECT_TRUE(s.crash_reports.value_or(true));  // absent counts as enabled
}

TEST(LoadApplicationSettings, DamagedFileGivesEveryFieldAbsent) {
  TempFolder dir;
  // The byte FF never occurs in UTF-8. It spoils the whole file, so the valid crash_reports line
  // above it must not come through either.
  EXPECT_EQ(load_text(dir, "[app]\ncrash_reports = false\nx = \xFF\n"), ApplicationSettings{});
}

// Runs small files through the loader, one per rule. An expected {} means that the text was read
// but its value was not accepted, so the field stays absent.
TEST(LoadApplicationSettings, ConvertsEachKindOfValue) {
  TempFolder dir;
  struct Case {
    const char* text;
    ApplicationSettings expected;
  };
  // Builds a record with exactly one field set. Taking the member as a pointer lets one lambda
  // serve fields of different types.
  auto with = [](auto member, auto value) {
    ApplicationSettings s;
    s.*member = value;
    return s;
  };
  // Pairs of neighbours mark the limits: 18446744073709551615 is the largest 64-bit number and
  // loads, one more does not. An empty ffmpeg_path counts as absent, but an empty install_id is
  // kept as an empty string. The last cases cover the older [git] key, which is used only when the
  // [ui] key is missing altogether.
  const Case cases[] = {
      {"[app]\ncrash_reports = FALSE\n", with(&ApplicationSettings::crash_reports, false)},
      {"[app]\ncrash_reports = True ; why\n", with(&ApplicationSettings::crash_reports, true)},
      {"[app]\ncrash_reports = no\n", {}},
      {"[app]\ncrash_reports =\n", {}},
      {"[app]\nopen_on_startup = Minimized\n", with(&ApplicationSettings::open_on_startup, OpenOnStartup::minimized)},
      {"[app]\nopen_on_startup = maybe\n", {}},
      {"[app]\nnotification_style = TARNWICK\n",
       with(&ApplicationSettings::notification_style, NotificationStyle::tarnwick)},
      {"[git]\nauto_clear_cache = Older_Than_One_Week\n",
       with(&ApplicationSettings::auto_clear_cache, AutoClearCache::older_than_one_week)},
      {"[video]\nauto_convert_max_mb = +250\n", with(&ApplicationSettings::video_auto_convert_max_mb, 250ull)},
      {"[video]\nauto_convert_max_mb = 18446744073709551615\n",
       with(&ApplicationSettings::video_auto_convert_max_mb, 18446744073709551615ull)},
      {"[video]\nauto_convert_max_mb = 18446744073709551616\n", {}},
      {"[video]\nauto_convert_max_mb = 123456789012345678901\n", {}},
      {"[video]\nauto_convert_max_mb = -5\n", {}},
      {"[video]\nauto_convert_max_mb = 2.5\n", {}},
      {"[video]\nauto_convert_max_mb = +\n", {}},
      {"[video]\nauto_convert_max_mb =\n", {}},
      {"[video]\nffmpeg_path =\n", {}},
      {"[video]\nffmpeg_path = /usr/bin/ffmpeg  \n", with(&ApplicationSettings::ffmpeg_path, std::string("/usr/bin/ffmpeg"))},
      {"[app]\ninstall_id =\n", with(&ApplicationSettings::install_id, std::string())},
      {"[vossel]\nuser_name = Ann Lee\n", with(&ApplicationSettings::vossel_user_name, std::string("Ann Lee"))},
      {"[tw]\nthumbnails = false\n", with(&ApplicationSettings::tw_thumbnails, false)},
      {"[git]\nenable_single_click_navigation = true\n",
       with(&ApplicationSettings::enable_single_click_folder_navigation, true)},
      {"[ui]\nenable_single_click_folder_navigation = false\n[git]\nenable_single_click_navigation = true\n",
       with(&ApplicationSettings::enable_single_click_folder_navigation, false)},
      // The new key present but unreadable does not fall back.
      {"[ui]\nenable_single_click_folder_navigation = hmm\n[git]\nenable_single_click_navigation = true\n", {}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the line breaks, so a failing case is named on one line.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    // Compares whole records, so a value that lands in a wrong field fails too.
    EXPECT_EQ(load_text(dir, c.text), c.expected);
  }
}

// Gives each field a value, so that the round trip below would notice one that is not written or
// not read. A new setting needs a line here and one in the expected file text.
ApplicationSettings every_field_set() {
  ApplicationSettings s;
  // A stored choice like any other, not the same as an absent field.
  s.auto_clear_cache = AutoClearCache::never;
  s.performance_optimizations = true;
  s.enable_single_click_folder_navigation = false;
  s.enable_single_click_file_open = true;
  s.show_changed_files_page = false;
  s.show_hidden_files = true;
  s.clear_ignored_on_remove = false;
  s.crash_reports = true;
  s.questionnaire_shown = true;
  s.telemetry = false;
  s.install_id = "0b6f6c1e-1111-4222-8333-944444444444";
  s.last_run_version = "2.4.1";
  s.vossel_user_name = "Ann Lee";
  s.vossel_server_merge_on_push = true;
  s.vossel_sync_after_submit = false;
  s.video_auto_convert_max_mb = 250;
  s.ffmpeg_path = "/opt/ffmpeg/bin/ffmpeg";
  s.keep_in_background = false;
  s.open_on_startup = OpenOnStartup::minimized;
  s.show_notifications = true;
  s.notification_style = NotificationStyle::tarnwick;
  s.link_submodules = true;
  s.tw_thumbnails = false;
  return s;
}

TEST(SaveApplicationSettings, FreshFileHasTheFixedSectionOrder) {
  TempFolder dir;
  // The data folder is not created by the test, so saving has to create it.
  const auto path = dir / "data" / "application.ini";
  ASSERT_TRUE(save_application_settings(every_field_set(), path).has_value());
  // The order of sections and keys is fixed by the writer and differs from that of the JSON form:
  // link_submodules, for instance, stands in [git] near the top.
  EXPECT_EQ(read_file(path),
            "[git]\n"
            "auto_clear_cache = never\n"
            "performance_optimizations = true\n"
            "link_submodules = true\n"
            "\n"
            "[ui]\n"
            "enable_single_click_folder_navigation = false\n"
            "enable_single_click_file_open = true\n"
            "show_changed_files_page = false\n"
            "show_hidden_files = true\n"
            "clear_ignored_on_remove = false\n"
            "\n"
            "[app]\n"
            "crash_reports = true\n"
            "telemetry = false\n"
            "install_id = 0b6f6c1e-1111-4222-8333-944444444444\n"
            "last_run_version = 2.4.1\n"
            "keep_in_background = false\n"
            "open_on_startup = minimized\n"
            "show_notifications = true\n"
            "notification_style = tarnwick\n"
            "\n"
            "[onboarding]\n"
            "questionnaire_shown = true\n"
            "\n"
            "[vossel]\n"
            "user_name = Ann Lee\n"
            "server_merge_on_push = true\n"
            "sync_after_submit = false\n"
            "\n"
            "[video]\n"
            "auto_convert_max_mb = 250\n"
            "ffmpeg_path = /opt/ffmpeg/bin/ffmpeg\n"
            "\n"
            "[tw]\n"
            "thumbnails = false\n");
  // Reading the file back must give the same record, which ties the writer's keys to the reader's.
  EXPECT_EQ(load_application_settings(path), every_field_set());
}

// With no file and nothing to store, saving succeeds without leaving an empty file behind.
TEST(SaveApplicationSettings, AllAbsentIntoNoFileCreatesNothing) {
  TempFolder dir;
  ASSERT_TRUE(save_application_settings({}, dir / "application.ini").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "application.ini"));
}

// Everything but the program's own keys survives byte for byte: comments,
// unknown keys and sections, CRLF endings, a missing final newline fixed.
TEST(SaveApplicationSettings, KeepsEverythingItDoesNotOwn) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  // Mixes what an edited file may hold: a repeated key, a value in other case with a comment
  // behind it, an unknown key and section, and one line ending in a bare line feed among CRLF
  // lines.
  const std::string before =
      "; hand-edited\r\n"
      "[app]\r\n"
      "# keep my comment\r\n"
      "telemetry = true\r\n"
      "telemetry = true\r\n"
      "open_on_startup = Minimized   ; launch quietly\r\n"
      "unknown_app_key = 7\r\n"
      "\r\n"
      "[custom]\n"
      "x = 1\r\n"
      "[git]\r\n"
      "enable_single_click_navigation = true\r\n";
  write_file(path, before);
  ApplicationSettings s = load_application_settings(path);
  EXPECT_EQ(s.open_on_startup, OpenOnStartup::minimized);
  // The value comes from the older [git] key, since the file has no [ui] section yet.
  EXPECT_EQ(s.enable_single_click_folder_navigation, true);
  // An absent field removes its key on saving, and both telemetry lines have to go.
  s.telemetry.reset();
  ASSERT_TRUE(save_application_settings(s, path).has_value());
  // The older key stays, and its value is also written under the new name in an added [ui]
  // section. New lines take CRLF, while the bare line feed after [custom] is left alone. Minimized
  // becomes lower case, yet the comment behind it keeps its spacing.
  EXPECT_EQ(read_file(path),
            "; hand-edited\r\n"
            "[app]\r\n"
            "# keep my comment\r\n"
            "open_on_startup = minimized   ; launch quietly\r\n"
            "unknown_app_key = 7\r\n"
            "\r\n"
            "[custom]\n"
            "x = 1\r\n"
            "[git]\r\n"
            "enable_single_click_navigation = true\r\n"
            "\r\n"
            "[ui]\r\n"
            "enable_single_click_folder_navigation = true\r\n");
  // A second save with the loaded record changes nothing.
  ASSERT_TRUE(save_application_settings(load_application_settings(path), path).has_value());
  // Taken after a further save, so the comparison below shows that saving has settled and does not
  // keep adding lines.
  const std::string once = read_file(path);
  ASSERT_TRUE(save_application_settings(load_application_settings(path), path).has_value());
  EXPECT_EQ(read_file(path), once);
}

// A loaded value is written back in the program's own spelling, even though its meaning did not
// change.
TEST(SaveApplicationSettings, NumbersAndEmptyTextsAreWrittenCanonically) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  // Has [video] before [app], the reverse of the order in a fresh file; the existing order must
  // win.
  write_file(path, "[video]\nauto_convert_max_mb = +250\n[app]\ninstall_id =\n");
  const ApplicationSettings s = load_application_settings(path);
  ASSERT_EQ(s.video_auto_convert_max_mb, 250u);
  ASSERT_EQ(s.install_id, "");
  ASSERT_TRUE(save_application_settings(s, path).has_value());
  // The plus sign is gone, and the empty text is written with the usual blank after the equals
  // sign.
  EXPECT_EQ(read_file(path), "[video]\nauto_convert_max_mb = 250\n[app]\ninstall_id = \n");
}

TEST(SaveApplicationSettings, RefusesALineBreakAndWritesNothing) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  const std::string before = "[app]\ntelemetry = true\n";
  write_file(path, before);
  // The first text would add a section and a key of its own if it were written; the others check a
  // lone carriage return and a value that is nothing but a line break.
  for (const char* bad : {"x\n[app]\ntelemetry = false", "x\ry", "\n"}) {
    ApplicationSettings s;
    // A valid change next to the bad one: had the save been partial, telemetry would read false in
    // the file.
    s.telemetry = false;
    s.vossel_user_name = bad;
    const auto r = save_application_settings(s, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SettingsError::Kind::InvalidValue);
    // The detail names section and key as in the file, not the C++ member.
    EXPECT_EQ(r.error().detail, "vossel.user_name");
    EXPECT_EQ(read_file(path), before);
  }
}

// The file has no escape for a comment mark: written as it is, the value
// would come back cut at the mark, an ffmpeg path naming another file.
TEST(SaveApplicationSettings, RefusesATextThatWouldReadBackCutAtAComment) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  const std::string before = "[app]\ntelemetry = true\n";
  // Points at the text field to fill, so one loop can cover several settings.
  struct Case {
    std::optional<std::string> ApplicationSettings::* field;
    const char* value;
    const char* detail;
  };
  // Covers both marks and both blanks, a space and a tab.
  const Case cases[] = {
      {&ApplicationSettings::ffmpeg_path, "/opt/Tools #2/ffmpeg", "video.ffmpeg_path"},
      {&ApplicationSettings::ffmpeg_path, "/opt/a\t;b/ffmpeg", "video.ffmpeg_path"},
      {&ApplicationSettings::vossel_user_name, "Dev ;ops", "vossel.user_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Restores the file for each case, so one failure cannot spill over into the next.
    write_file(path, before);
    ApplicationSettings s;
    s.*c.field = c.value;
    const auto r = save_application_settings(s, path);
    // The text after << is evaluated only on failure and then shows what the accepted value turned
    // into.
    ASSERT_FALSE(r.has_value()) << "reads back as " << (load_application_settings(path).*c.field).value_or("");
    EXPECT_EQ(r.error().kind, SettingsError::Kind::CutByComment);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_EQ(r.error().message(), "settings value for " + std::string(c.detail) +
                                       " holds \";\" or \"#\" after a blank, which the file reads as a comment;"
                                       " nothing was saved");
    EXPECT_EQ(read_file(path), before);
  }
  // A mark that follows another character stays part of the value.
  ApplicationSettings kept;
  // Here # follows a letter and ; follows a digit, so neither starts a comment.
  kept.ffmpeg_path = "/opt/Tools#2;x/ffmpeg";
  // In the file this mark does follow a blank, the one after the equals sign, yet the value must
  // come back whole.
  kept.vossel_user_name = "#dev";
  ASSERT_TRUE(save_application_settings(kept, path).has_value());
  EXPECT_EQ(load_application_settings(path).ffmpeg_path, kept.ffmpeg_path);
  EXPECT_EQ(load_application_settings(path).vossel_user_name, kept.vossel_user_name);
}

// Loading such a file gives an empty record, so a save that started from it would wipe the user's
// content. Both saving and updating have to stop with a read error instead.
TEST(SaveApplicationSettings, NeverOverwritesAFileItCouldNotRead) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  // E9 announces a three-byte UTF-8 sequence, but only a line feed follows, so the text is not
  // valid UTF-8.
  const std::string damaged = "[app]\ntelemetry = true\ncomment = caf\xE9\n";
  write_file(path, damaged);
  ApplicationSettings s;
  s.telemetry = false;
  const auto r = save_application_settings(s, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Read);
  EXPECT_EQ(read_file(path), damaged);

  // Updating also reads the file first and must report the failure rather than apply the change to
  // an empty record.
  const auto u = update_application_settings(path, [](ApplicationSettings& a) { a.telemetry = false; });
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, SettingsError::Kind::Read);
  EXPECT_EQ(read_file(path), damaged);
}

TEST(UpdateApplicationSettings, ChangesOneFieldAndKeepsTheRest) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  // Has no [git] section, and ends in a section the program does not know.
  write_file(path, "[app]\ninstall_id = abc\n# note\n[mine]\nz = 1\n");
  const auto r = update_application_settings(path, [](ApplicationSettings& s) { s.link_submodules = false; });
  ASSERT_TRUE(r.has_value());
  // The returned record holds the values read from the file together with the change.
  EXPECT_EQ(r->install_id, "abc");
  EXPECT_EQ(r->link_submodules, false);
  // The new section goes to the end after a blank line; the lines before it, note and foreign
  // section included, stay the same.
  EXPECT_EQ(read_file(path), "[app]\ninstall_id = abc\n# note\n[mine]\nz = 1\n\n[git]\nlink_submodules = false\n");
}

// Checks one name per enum; these are the spellings the saved files use.
TEST(ApplicationSettingsEnums, VariantNames) {
  EXPECT_EQ(variant_name(AutoClearCache::older_than_one_week), "older_than_one_week");
  EXPECT_EQ(variant_name(OpenOnStartup::no), "no");
  EXPECT_EQ(variant_name(NotificationStyle::tarnwick), "tarnwick");
}

}  // namespace
}  // namespace tw2::settings
