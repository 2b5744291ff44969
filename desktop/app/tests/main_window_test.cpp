// Bringing the program's windows back into view on a real (virtual) display:
// which windows are shown and focused, the hidden-window set, the unseen
// notices, and quitting.
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "analytics_stand_in.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
using Labels = std::vector<std::string>;

// Drives a DesktopApp on a display and checks that its windows, the set of hidden windows, the
// unseen count and the badge stay in step as windows are shown, hidden, closed or destroyed by a
// quit. The fixture starts an app with a chosen list of labels, all out of view, and records the
// events it emits. Showing a window takes its label out of the hidden set, and that removal raises
// a signal for waiting work, which the first taker consumes. The registry tests at the end check
// those signal and forget rules without an app.
constexpr std::chrono::seconds kEventLimit{20};

TEST(MainWindowLabels, UserWindowsAndThePrimaryOne) {
  struct Label {
    const char* label;
    bool user;
  };
  // The popup is matched by its whole label, so "tw-notice-popup2" counts as a user window.
  // Screenshots are matched by the prefix "tw-screenshot-", dash included, so the bare
  // "tw-screenshot" is a user window as well.
  const Label labels[] = {
      {"main", true},           {"", true},
      {"tw-notice-popup", false}, {"tw-notice-popup2", true},
      {"tw-notice-pop", true},  {"tw-screenshot-", false},
      {"tw-screenshot-7", false}, {"tw-screenshot", true},
      {"project-castle", true},
  };
  for (const auto& l : labels) EXPECT_EQ(is_user_window(l.label), l.user) << l.label;

  struct Primary {
    Labels labels;
    std::optional<std::string> primary;
  };
  // "main" wins wherever it stands in the list. Without it the first user window in the given
  // order is taken, not the first by name: "project-b" beats "project-a" here because it comes
  // earlier.
  const Primary cases[] = {
      {{}, std::nullopt},
      {{"tw-notice-popup", "tw-screenshot-1"}, std::nullopt},
      {{"project-a", "main", "tw-notice-popup"}, "main"},
      {{"tw-screenshot-1", "project-b", "project-a"}, "project-b"},
      {{"tw-notice-popup", "main"}, "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_window(c.labels), c.primary) << json(c.labels).dump();
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A lost window event ends the run instead of hanging it.
    guard_ = g_timeout_add_seconds(120, [](gpointer) -> gboolean {
      ADD_FAILURE() << "the main-window test did not finish within 120 s";
      // Returning would leave the test blocked in its loop, so the whole process ends here.
      std::abort();
    }, nullptr);
  }
  void TearDown() override {
    // The timeout belongs to GLib's main context, not to the fixture, and would otherwise fire
    // during a later test.
    g_source_remove(guard_);
    // The app's observer writes to events_, which is declared after app_ and so destroyed before
    // it. Resetting here makes sure the app goes first.
    app_.reset();
  }

  // A program whose configuration has exactly the windows `labels` (each
  // with the main page), started minimized: none of them is shown yet.
  DesktopApp& start(const Labels& labels) {
    // The old app goes before its events are cleared and before a new one opens the same data
    // directory.
    app_.reset();
    events_.clear();
    auto ctx = app_context::generate_app_context(frontend_assets::asset_table(), {}, {});
    // This has to be a copy, since clearing the list below destroys the element it came from.
    const auto model = ctx.configuration.windows.front();
    ctx.configuration.windows.clear();
    for (const auto& label : labels) {
      auto window = model;
      window.label = label;
      ctx.configuration.windows.push_back(window);
    }
    auto app = DesktopApp::create(test_options(data_.path(), /*minimized=*/true), std::move(ctx));
    EXPECT_TRUE(app) << (app ? "" : app.error());
    app_ = std::move(*app);
    // Attached only after creation, so events emitted while the app is being created are not
    // recorded.
    app_->set_event_observer([this](const std::string& e, const json&) { events_.push_back(e); });
    return *app_;
  }

  long shown_events() const { return std::count(events_.begin(), events_.end(), "app://window-shown"); }

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::string> events_;
  guint guard_ = 0;
};

TEST_F(MainWindow, ShowsTheUserWindowsAndFocusesThePrimaryOne) {
  struct Case {
    const char* name;
    Labels windows;
    Labels shown;
    std::optional<std::string> focused;
  };
  const Case cases[] = {
      {"only the popup and a screenshot", {"tw-notice-popup", "tw-screenshot-1"}, {}, std::nullopt},
      {"main and another", {"project-b", "main", "tw-notice-popup"}, {"main", "project-b"}, "main"},
      // The shell lists its windows by label: "project-a" is met first.
      {"no main", {"project-b", "project-a", "tw-screenshot-2"}, {"project-a", "project-b"}, "project-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& app = start(c.windows);
    for (const auto& label : c.windows) {
      ASSERT_FALSE(app.shell().is_visible(label));
      // Every label is marked, the popup and screenshots included, so the checks below can tell
      // windows that left the set from those that were passed over.
      app.set_window_hidden(label, true);
    }
    EXPECT_FALSE(app.app_state().auto_fetch.take_signal()) << "hiding signals nothing";

    EXPECT_EQ(app.show_main_window(), c.focused);
    for (const auto& label : c.windows) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), label) != c.shown.end();
      EXPECT_EQ(app.shell().is_visible(label), shown) << label;
      EXPECT_EQ(app.app_state().auto_fetch.is_hidden(label), !shown) << label;
    }
    // Two windows shown together still leave one signal. In the "main and another" case this
    // single take uses it up, and the take after the second show finds nothing.
    EXPECT_EQ(app.app_state().auto_fetch.take_signal(), !c.shown.empty())
        << "a window shown again wakes the work waiting for it";
    EXPECT_EQ(shown_events(), 1) << "told also when there was nothing to show";
    if (c.focused) {
      // Focus is granted by the display some time after the call, so the loop has to turn until it
      // arrives.
      EXPECT_TRUE(web_shell::Shell::run_until([&] { return app.shell().is_focused(*c.focused); }, kEventLimit));
    }

    // Shown windows are no longer in the set: showing them again wakes nothing.
    app.show_main_window();
    EXPECT_FALSE(app.app_state().auto_fetch.take_signal());
    EXPECT_EQ(shown_events(), 2);
  }
}

TEST_F(MainWindow, AWindowThatCannotBeShownStaysInTheHiddenSet) {
  auto& app = start({"main", "project-b"});
  for (const auto* label : {"main", "project-b"}) app.set_window_hidden(label, true);
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  // The window goes between the snapshot and its show.
  const auto snapshot = app.shell().labels();
  ASSERT_TRUE(app.shell().destroy("project-b"));
  EXPECT_FALSE(app.app_state().auto_fetch.is_hidden("project-b")) << "a destroyed window is forgotten";
  // Destroying the window removed its label, so it is put back by hand. Only then can the test see
  // that a failed show leaves the entry alone.
  app.set_window_hidden("project-b", true);
  // One window failing does not stop the rest: "main" is still shown and returned as the focused
  // one.
  EXPECT_EQ(app.show_windows(snapshot), "main");
  tw2::logging::uninstall_collector(logs.get());

  EXPECT_TRUE(app.shell().is_visible("main"));
  EXPECT_FALSE(app.app_state().auto_fetch.is_hidden("main"));
  EXPECT_TRUE(app.app_state().auto_fetch.is_hidden("project-b"));
  const auto records = logs->records();
  auto warning = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.fields.at("message") == "showing a window failed"; });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, tw2::logging::Level::Warn);
  EXPECT_EQ(warning->fields.at("label"), "project-b");
  // The pages are told once per call, even when one of the windows failed.
  EXPECT_EQ(shown_events(), 1);
}

TEST_F(MainWindow, ShowingClearsTheUnseenNotices) {
  struct Case {
    std::uint32_t unseen;
    std::optional<std::uint32_t> badge_before;  // what the badge shows before
    std::optional<std::uint32_t> badge_after;
  };
  // With nothing unseen the badge is not refreshed: a count set by hand stays.
  const Case cases[] = {{0, 5, 5}, {3, 3, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unseen);
    auto& app = start({"main"});
    for (std::uint32_t i = 0; i < c.unseen; ++i) app.add_unseen_notice();
    if (c.unseen == 0) {
      // The badge is set directly and the unseen count stays 0, so a 5 that survives the show
      // proves that no refresh took place.
      app.shell().set_badge_count("main", c.badge_before);
    } else {
      app.update_dock_badge();
    }
    ASSERT_EQ(app.shell().badge_count(), c.badge_before);
    app.show_main_window();
    // With 3 unseen the badge is removed altogether (no value) rather than set to 0.
    EXPECT_EQ(app.shell().badge_count(), c.badge_after);
    // The count starts again from 0.
    app.add_unseen_notice();
    app.update_dock_badge();
    // In the second case a count that had not been reset would give 3 + 1 = 4 here.
    EXPECT_EQ(app.shell().badge_count(), 1u);
  }
}

TEST_F(MainWindow, ResetsFromOtherThreadsRefreshTheBadgeOnTheMainThread) {
  auto& app = start({"main"});
  for (int i = 0; i < 4; ++i) app.add_unseen_notice();
  app.update_dock_badge();
  ASSERT_EQ(app.shell().badge_count(), 4u);
  // Resets from other threads: one of them takes the count, the badge is
  // refreshed on the main thread.
  std::vector<std::thread> resetters;
  for (int i = 0; i < 3; ++i) resetters.emplace_back([&app] { app.clear_unseen_notices_on_focus(); });
  for (auto& t : resetters) t.join();
  // The threads are joined but the loop has not turned since, so the refresh can only be waiting
  // in the queue.
  EXPECT_EQ(app.shell().badge_count(), 4u) << "not touched from the resetting threads";
  EXPECT_TRUE(web_shell::Shell::run_until([&] { return !app.shell().badge_count(); }, kEventLimit));
}

TEST_F(MainWindow, QuittingShowsTheWindowWithoutTellingThePages) {
  // Started minimized: no window was ever shown, and the quit still closes them.
  auto& app = start({"main", "project-b", "tw-notice-popup"});
  auto drained = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which lets the drain callback hold its own copy.
  auto drain = drained->get_future().share();
  // The drain ends when the test says so; until then the quit waits, and is
  // announced only if the test hangs.
  app.set_quit_settings({[drain] { drain.wait(); }, std::chrono::seconds(100), std::chrono::seconds(110)});
  // The starting values are the failing ones, told = true included, so the checks fail if the
  // posted work never runs.
  std::optional<std::string> shown;
  bool others_gone = false, main_kept = false, shown_again = false, told = true;
  // Runs once run() turns the loop. The results are kept in locals because every window is gone by
  // the time run() returns.
  web_shell::Shell::post([&] {
    app.handle_menu_event("quit-tarnwick");
    others_gone = !app.shell().has_window("project-b") && !app.shell().has_window("tw-notice-popup");
    main_kept = app.shell().has_window("main");
    app.shell().hide("main");
    // Drops what was recorded so far, so that told reflects only the show on the next line.
    events_.clear();
    shown = app.show_main_window();
    shown_again = app.shell().is_visible("main");
    told = shown_events() != 0;
    // Releases the drain. Until this the quit cannot finish and run() does not return.
    drained->set_value();
  });
  app.run();
  EXPECT_TRUE(others_gone) << "the quit item destroys every window but the primary one";
  EXPECT_TRUE(main_kept) << "the primary window's close starts the quit instead";
  EXPECT_EQ(shown, "main");
  EXPECT_TRUE(shown_again) << "the hidden window is back in view for the flush";
  EXPECT_FALSE(told) << "no \"app://window-shown\" while quitting";
  EXPECT_EQ(app.quit_sequences_started(), 1);
  EXPECT_TRUE(app.shell().labels().empty());
}

TEST_F(MainWindow, TheQuitItemWithoutAUserWindowEndsTheLoop) {
  // Neither label is a user window, so there is no primary window whose close could start the quit
  // sequence.
  auto& app = start({"tw-notice-popup", "tw-screenshot-1"});
  app.set_quit_settings({[] {}, std::chrono::seconds(100), std::chrono::seconds(110)});
  auto project = std::make_shared<commands::OpenProject>();
  project->id = "6f1c2a4e-0000-4000-8000-0000000000f3";
  project->root = data_.path() / "film";
  project->kind = commands::ProjectKind::Vossel;
  project->vossel = std::make_shared<commands::testing::FakeVosselService>();
  app.app_state().projects->replace(project);
  web_shell::Shell::post([&] { app.handle_menu_event("quit-tarnwick"); });
  app.run();  // returns once the loop has ended
  EXPECT_EQ(app.quit_sequences_started(), 0) << "no window to close: the program exits at once";
  // The state file is named after the project's id and must exist as soon as run() returns.
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "vcs-cache" / (project->id + "-vossel.snap")))
      << "the open project's state is still kept for the next start";
  // The loop ends without destroying the windows, unlike a quit that goes through the primary
  // window.
  EXPECT_TRUE(app.shell().has_window("tw-notice-popup"));
}

// This process's windows titled as the program's that the X server shows,
// asked of the server itself, not of the toolkit.
int windows_on_screen_of_this_process() {
  // With --all a window has to match both the process id and the title, so one of the same name
  // from another process is not counted. The anchors in the pattern demand the whole title.
  const std::string search = "xdotool search --all --onlyvisible --pid " + std::to_string(::getpid()) +
                             " --name '^Tarnwick for Vossel$'";
  FILE* out = ::popen(search.c_str(), "r");
  // No caller expects -1, so a search that could not be started fails the test instead of passing
  // for an empty screen.
  if (out == nullptr) return -1;
  int windows = 0;
  char line[64];
  while (std::fgets(line, sizeof line, out) != nullptr) ++windows;
  ::pclose(out);
  return windows;
}

TEST_F(MainWindow, ItsWindowsLeaveTheScreenWithTheProgram) {
  auto& app = start({"main", "project-b"});
  app.show_main_window();
  const auto end = std::chrono::steady_clock::now() + kEventLimit;
  // The condition is never true, so each pass just runs the main loop for 20 ms, letting the
  // toolkit put its windows on the screen before the server is asked again.
  while (windows_on_screen_of_this_process() != 2 && std::chrono::steady_clock::now() < end)
    web_shell::Shell::run_until([] { return false; }, std::chrono::milliseconds(20));
  ASSERT_EQ(windows_on_screen_of_this_process(), 2);
  // No turn of the main loop follows: a window left on the screen would take
  // the input meant for the next program's (a key sent to it is lost).
  app_.reset();
  // Asked straight after the reset, so the windows must already be gone from the server when the
  // app's destructor returns.
  EXPECT_EQ(windows_on_screen_of_this_process(), 0);
}

TEST_F(MainWindow, AClosedWindowIsHiddenAndShownAgainWithTheOthers) {
  auto& app = start({"main", "project-b"});
  app.show_main_window();
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  app.hide_closed_window("project-b");
  // No window has this label: the call must log a warning and must not leave the label in the
  // hidden set.
  app.hide_closed_window("gone");
  tw2::logging::uninstall_collector(logs.get());
  EXPECT_FALSE(app.shell().is_visible("project-b"));
  EXPECT_TRUE(app.shell().is_visible("main"));
  EXPECT_TRUE(app.app_state().auto_fetch.is_hidden("project-b"));
  EXPECT_FALSE(app.app_state().auto_fetch.is_hidden("gone"));
  int warnings = 0;
  for (const auto& r : logs->records())
    warnings += r.level == tw2::logging::Level::Warn && r.fields.at("message") == "hiding a closed window failed";
  EXPECT_EQ(warnings, 1);
  // Discards any signal left from before, so the take below can only see the one raised by showing
  // "project-b" again.
  app.app_state().auto_fetch.take_signal();
  app.show_main_window();
  EXPECT_TRUE(app.shell().is_visible("project-b"));
  EXPECT_TRUE(app.app_state().auto_fetch.take_signal()) << "a hidden window shown again wakes the fetch work";
}

TEST(AutoFetchRegistry, HiddenWindowsWakeOnlyWhenShownAgain) {
  AutoFetchRegistry set;
  set.set_hidden("main", false);
  EXPECT_FALSE(set.take_signal()) << "a label that was not there";
  set.set_hidden("main", true);
  // Hiding twice is the same as hiding once: the single removal below is enough to clear the
  // label.
  set.set_hidden("main", true);
  EXPECT_TRUE(set.is_hidden("main"));
  EXPECT_FALSE(set.take_signal());
  set.set_hidden("project", true);
  set.set_hidden("main", false);
  set.set_hidden("project", false);
  EXPECT_FALSE(set.is_hidden("main"));
  EXPECT_TRUE(set.take_signal()) << "kept for the next waiter";
  EXPECT_FALSE(set.take_signal()) << "signals do not add up";
  // The counter goes up with each removal that found its label, here "main" and "project",
  // although both left only one signal to take.
  EXPECT_EQ(set.wakes(), 2u);

  // A waiter blocked on the set is woken by the removal.
  set.set_hidden("main", true);
  // It does not matter which side gets there first. If the removal happens before the wait begins,
  // the kept signal lets the wait return at once.
  std::thread waiter([&set] { set.wait_signal(); });
  set.set_hidden("main", false);
  waiter.join();
  EXPECT_FALSE(set.take_signal()) << "the waiter took it";
}

TEST(AutoFetchRegistry, ADestroyedWindowLeavesEverythingButTheRecords) {
  AutoFetchRegistry set;
  set.show_project("main", "a", true);
  set.set_hidden("main", true);
  const auto wakes = set.wakes();
  // Also takes the label out of the hidden set, but without the wake that set_hidden(label, false)
  // would give.
  set.forget_window("main");
  EXPECT_FALSE(set.is_hidden("main"));
  EXPECT_EQ(set.project_of("main"), std::nullopt);
  // The record belongs to the project, not to the window that showed it, so it outlives the
  // window.
  EXPECT_TRUE(set.has_record("a"));
  EXPECT_EQ(set.wakes(), wakes) << "forgetting wakes nothing";
}

TEST(AutoFetchRegistry, ADeletedProjectLeavesEveryWindowAndItsRecord) {
  AutoFetchRegistry set;
  set.show_project("main", "a", true);
  set.show_project("second", "a", true);
  set.show_project("third", "b", true);
  const auto wakes = set.wakes();
  // Works by project: both windows showing "a" lose it, while the third keeps "b" and its record.
  set.forget_project("a");
  EXPECT_EQ(set.project_of("main"), std::nullopt);
  EXPECT_EQ(set.project_of("second"), std::nullopt);
  EXPECT_EQ(set.project_of("third"), "b");
  EXPECT_FALSE(set.has_record("a"));
  EXPECT_TRUE(set.has_record("b"));
  EXPECT_EQ(set.wakes(), wakes);

  AppState state;
  state.set_viewed_branch("a", std::nullopt, "feature");
  // Branches are kept per project and optional path, so forgetting "a" has to drop this entry as
  // well as the one without a path.
  state.set_viewed_branch("a", "libs/core", "topic");
  state.set_viewed_branch("b", std::nullopt, "main");
  state.forget_viewed_branches("a");
  EXPECT_EQ(state.viewed_branch("a", std::nullopt), std::nullopt);
  EXPECT_EQ(state.viewed_branch("a", "libs/core"), std::nullopt);
  EXPECT_EQ(state.viewed_branch("b", std::nullopt), "main");
}

}  // namespace
}  // namespace tw2::desktop
