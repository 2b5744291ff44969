// The pages that need no repository, in the real window: settings written
// through their form (switches left unset stay unset), the log followed live,
// a running operation
// shown with its progress and gone when it ends, a question of an
// operation shown in its dialog, and the words of a start step or a
// notice's route that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_bus.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

class PagesWindowTest : public test::WindowTestBase {
 protected:
  PagesWindowTest() : WindowTestBase(90) {}

  void start() {
    start_program();
  }
  void until(const std::string& condition) { EXPECT_TRUE(wait_for(condition, "")); }
};

TEST_F(PagesWindowTest, SettingsLogOperationsAndQuestions) {
  start();
  // Settings: the form shows the stored values; Save writes what changed and
  // keeps what the form does not show, though the commands save whole records.
  const json hidden = {{"install_id", "kept-id"}, {"telemetry", false}};
  ASSERT_EQ(invoke_from_page("set_application_settings", {{"settings", hidden}})["ok"], true);
  ASSERT_EQ(invoke_from_page("set_user_settings", {{"settings", {{"fsmonitor", true}}}})["ok"], true);
  js("document.querySelector('nav button[data-page=settings]').click();");
  until("document.querySelector('#user-settings [data-key=pull_merge_operation]')");
  js("document.querySelector('#application-settings [data-key=show_hidden_files]').click();"
     "document.querySelector('#application-settings [data-key=link_submodules]').click();"
     "document.querySelector('#user-settings [data-key=pull_merge_operation]').value = 'rebase';"
     "document.getElementById('settings-save').click();");
  until("document.getElementById('settings-status').textContent === 'Saved.'");
  auto app_settings = invoke_from_page("get_application_settings");
  EXPECT_EQ(app_settings["value"]["show_hidden_files"], true) << app_settings.dump();
  auto user_settings = invoke_from_page("get_user_settings");
  EXPECT_EQ(user_settings["value"]["pull_merge_operation"], "rebase");
  EXPECT_TRUE(app_settings["value"]["performance_optimizations"].is_null()) << "an unset switch was written";
  EXPECT_EQ(app_settings["value"]["install_id"], "kept-id") << app_settings.dump();
  EXPECT_EQ(app_settings["value"]["telemetry"], false);
  EXPECT_EQ(app_settings["value"]["link_submodules"], true);
  EXPECT_EQ(user_settings["value"]["fsmonitor"], true) << user_settings.dump();

  // Log: a record written now reaches the open page.
  js("document.querySelector('nav button[data-page=log]').click();");
  until("document.body.dataset.page === 'log'");
  for (int i = 0; js("return document.getElementById('log-lines').textContent.includes('a line for the log page');") != true; ++i) {
    // Straight onto the program's log bus: the router that feeds it in the
    // program is not installed in this test process.
    if (i % 10 == 0) {
      const std::vector<logging::Field> fields = {{"message", std::string("a line for the log page")}};
      logging::LogBus::global().publish(logging::Event{logging::Level::Warn, "app", fields});
    }
    const auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    web_shell::Shell::run_until([&] { return std::chrono::steady_clock::now() > turn; });
  }

  // Operations: shown while running, gone when finished.
  auto started = invoke_from_page("preview_op_start", {{"projectId", "6f1c2a4e-0000-4000-8000-0000000000c3"},
                                                        {"title", "Rendering previews"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  until("document.getElementById('operations').textContent.includes('Rendering previews')");
  EXPECT_EQ(js("return document.getElementById('operations').hidden;"), false);
  ASSERT_EQ(invoke_from_page("preview_op_finish", {{"id", started["value"]}})["ok"], true);
  until("document.getElementById('operations').hidden");

  // A question: its dialog, then the answer's error in words (no such project).
  app_->emit("vcs://prompt", {{"projectId", "6f1c2a4e-0000-4000-8000-0000000000c3"},
                              {"id", "q1"},
                              {"prompt", {{"type", "confirm"}, {"title", "Remove worktree?"}, {"description", "It has changes."}}}});
  until("!document.getElementById('prompt').hidden");
  EXPECT_EQ(js("return document.querySelector('#prompt .prompt-title').textContent;"), "Remove worktree?");
  js("document.querySelector('#prompt .prompt-abort').click();");
  until("!document.querySelector('#prompt .prompt-error').hidden || document.getElementById('prompt').hidden");
}

// Whole numbers past 2^53 that a page writes out in digits reach the command
// as written: kept when the argument holds them, refused in their own digits
// when it does not.
TEST_F(PagesWindowTest, ArgumentDigitsPastDoublePrecisionReachTheCommandAsSent) {
  start();
  struct Case {
    const char* args;  // the arguments as the page's message carries them
    const char* refusal;  // null: accepted, and the setting reads back as sent
  };
  const Case cases[] = {
      {R"({"settings":{"video_auto_convert_max_mb":9007199254740993}})", nullptr},
      {R"({"settings":{"video_auto_convert_max_mb":18446744073709551615}})", nullptr},
      {R"({"settings":{"video_auto_convert_max_mb":18446744073709551616}})",
       "invalid args `settings` for command `set_application_settings`: invalid type: floating point "
       "`18446744073709552000.0`, expected u64"},
      {R"({"id":9007199254740993})",
       "invalid args `id` for command `notice_popup_close`: invalid value: integer `9007199254740993`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json args = json::parse(c.args);
    const std::string command = args.contains("settings") ? "set_application_settings" : "notice_popup_close";
    const std::string message = R"({"cmd":")" + command + R"(","args":)" + c.args + "}";
    const std::string post =
        "return await window.webkit.messageHandlers.tw2.postMessage(" + json(message).dump() + ");";
    const json reply = json::parse(js(post).get<std::string>());
    if (c.refusal) {
      EXPECT_EQ(reply, json({{"ok", false}, {"error", c.refusal}}));
      continue;
    }
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(invoke_from_page("get_application_settings")["value"]["video_auto_convert_max_mb"].dump(),
              args["settings"]["video_auto_convert_max_mb"].dump());
  }
}

// The one number setting, past what a JavaScript number holds exactly: the
// settings form shows its digits, Save writes an untouched one back as it was
// stored (the record goes back whole), and one the user types as typed.
TEST_F(PagesWindowTest, WholeNumbersPastDoublePrecisionKeepTheirDigitsThroughTheSettingsForm) {
  start();
  struct Case {
    json stored;
    const char* typed;  // null: the field is left as shown
    json saved;
  };
  const Case cases[] = {
      {json(18446744073709551615ull), nullptr, json(18446744073709551615ull)},
      {json(9007199254740993ull), nullptr, json(9007199254740993ull)},
      {json(250), "18446744073709551615", json(18446744073709551615ull)},
      {json(nullptr), "9007199254740993", json(9007199254740993ull)},
      {json(9007199254740993ull), "300", json(300)},
  };
  const std::string field = "document.querySelector('#application-settings [data-key=video_auto_convert_max_mb]')";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump() + (c.typed ? std::string(" typed ") + c.typed : std::string()));
    const json record = {{"video_auto_convert_max_mb", c.stored}};
    const auto stored = invoke_from_page("set_application_settings", {{"settings", record}});
    ASSERT_EQ(stored["ok"], true) << stored.dump();
    // The form is filled afresh on each visit; the old field is marked so the
    // wait sees the new one.
    js("const f = " + field + "; if (f) f.dataset.stale = '1';"
       "document.querySelector('nav button[data-page=log]').click();");
    until("document.body.dataset.page === 'log'");
    js("document.querySelector('nav button[data-page=settings]').click();");
    until(field + " && !" + field + ".dataset.stale");
    EXPECT_EQ(js("return " + field + ".value;"), c.stored.is_null() ? "" : c.stored.dump());
    if (c.typed) js(field + ".value = " + json(c.typed).dump() + ";");
    js("document.querySelector('#application-settings [data-key=show_hidden_files]').click();"
       "document.getElementById('settings-save').click();");
    until("document.getElementById('settings-status').textContent !== ''");
    EXPECT_EQ(text_of("#settings-status"), "Saved.");
    auto after = invoke_from_page("get_application_settings");
    EXPECT_EQ(after["value"]["video_auto_convert_max_mb"].dump(), c.saved.dump()) << after.dump();
  }
}

// A command of the page's start refused: the refusal shows in words on the
// page the window starts on, not only in the page's console.
TEST_F(PagesWindowTest, ARefusedStartStepIsShownInWords) {
  struct Case {
    const char* command;
    const char* refusal;
    const char* shown_in;
    const char* words;
  };
  const Case cases[] = {
      {"list_operations", "The operations cannot be read.", "#operations .op-error", "The operations cannot be read."},
      {"log_frontend", "The log is closed.", "#projects-error", "The window did not start fully: The log is closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    record_page_log();
    std::atomic<bool> asked{false};
    app_->dispatcher().set_body(c.command, [&asked, &c](const dispatch::CommandArgs&) -> dispatch::CommandResult {
      asked = true;
      return std::unexpected(json(c.refusal));
    });
    web_shell::Shell::run_until([&] { return asked.load(); });
    ASSERT_TRUE(wait_for(std::string("document.querySelector('") + c.shown_in + "') && !document.querySelector('" +
                             c.shown_in + "').hidden",
                         "", std::chrono::seconds(30), "return document.querySelector('main').innerText;"));
    EXPECT_EQ(text_of(c.shown_in), c.words);
    EXPECT_EQ(js("return document.getElementById('page-projects').hidden;"), false);
    app_.reset();
  }
}

// Commit and branch times at the edges, as the history, version and branch
// rows draw them: seconds read as seconds however large, the date a Date can
// hold shown as that date, 0 and what a Date cannot hold left blank.
TEST_F(PagesWindowTest, TimesAtTheEdgesAreShownAsTheirDates) {
  start();
  struct Case {
    std::int64_t seconds;
    std::optional<double> shown_ms;  // none: no text
  };
  const Case cases[] = {
      {0, std::nullopt},
      {-100, -100'000},
      {4'102'444'800, 4'102'444'800'000},      // 2100
      {253'402'300'799, 253'402'300'799'000},  // the last second of 9999
      {2'000'000'000'000, 2e15},               // the year 65347, not 2033
      {8'640'000'000'000, 8.64e15},            // the last moment a Date holds
      {8'640'000'000'001, std::nullopt},
      {9'223'372'036'854'775, std::nullopt},   // the largest signed milliseconds, in seconds
      {-9'223'372'036'854'776, std::nullopt},
  };
  // The page's own module, under the name the packed front end gives it.
  std::string words;
  for (const auto& asset : frontend_assets::asset_table().list_assets())
    if (asset.key.starts_with("/assets/words-") && asset.key.ends_with(".js")) words = std::string(asset.key);
  ASSERT_FALSE(words.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::string expected =
        c.shown_ms ? "new Date(" + json(*c.shown_ms).dump() + ").toLocaleString()" : std::string("''");
    const json shown = js("const { timeInWords } = await import(new URL(" + json(words).dump() +
                          ", location.href).href); return [timeInWords(" + json(c.seconds).dump() + "), " +
                          expected + "];");
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    EXPECT_EQ(shown[0], shown[1]);
    EXPECT_EQ(shown[0].get<std::string>().find("Invalid"), std::string::npos);
  }
}

// A clicked notice whose project cannot be opened leaves the person on the
// projects page with the reason, not on the page they were at with nothing.
TEST_F(PagesWindowTest, ANoticeThatCannotBeOpenedSaysWhy) {
  start();
  struct Case {
    bool refuse_the_list;
    const char* words;
  };
  const Case cases[] = {
      {false, "This notice cannot be opened: its project is no longer in the list."},
      {true, "This notice cannot be opened: The project list cannot be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    if (c.refuse_the_list)
      app_->dispatcher().set_body("list_projects", [](const dispatch::CommandArgs&) -> dispatch::CommandResult {
        return std::unexpected(json("The project list cannot be read."));
      });
    js("document.querySelector('nav button[data-page=settings]').click();");
    until("document.body.dataset.page === 'settings'");
    app_->emit("app://open-route", {{"kind", "open_project"}, {"projectId", "6f1c2a4e-0000-4000-8000-0000000000c9"}});
    ASSERT_TRUE(wait_for("document.body.dataset.page === 'projects' && !document.getElementById('projects-error').hidden && "
                         "document.getElementById('projects-error').textContent === " + json(c.words).dump(),
                         "", std::chrono::seconds(30), "return document.getElementById('projects-error').textContent;"));
  }
}

}  // namespace
}  // namespace tw2::desktop
