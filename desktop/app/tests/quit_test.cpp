// Quitting on a real display: once, announced when the engine is slow, and
// within the deadline when it never finishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <vossel/testing/test_support.hpp>

#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "analytics_stand_in.hpp"
#include "test_options.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int drains = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++drains;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A background task that ends when it is cancelled, or never.
class FakeTask : public tw2::vcs::BackgroundTaskHandle {
 public:
  FakeTask(tw2::vcs::CancellationToken cancel, bool ends_on_cancel) : cancel_(cancel), ends_(ends_on_cancel) {}
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) override {
    if (ends_ && cancel_.is_cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return false;
  }

 private:
  tw2::vcs::CancellationToken cancel_;
  bool ends_;
};

class FakeRegistry : public tw2::vcs::BackgroundTaskRegistry {
 public:
  FakeRegistry() {
    for (bool ends : {true, false}) {
      tw2::vcs::CancellationToken token;
      tokens.push_back(token);
      entries_.push_back({token, std::make_unique<FakeTask>(token, ends)});
    }
  }
  asio::awaitable<std::vector<tw2::vcs::BackgroundTaskEntry>> take_all_tasks() override {
    ++takes;
    co_return std::exchange(entries_, {});
  }
  std::vector<tw2::vcs::CancellationToken> tokens;
  std::atomic<int> takes{0};

 private:
  std::vector<tw2::vcs::BackgroundTaskEntry> entries_;
};

class Quit : public ::testing::Test {
 protected:
  DesktopApp& start() {
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    EXPECT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->set_event_observer([this](const std::string& e, const json&) {
      events_.push_back(e);
      if (e == "app://shutdown/flushing" && release_on_flushing_) gate_->release();
    });
    return *app_;
  }
  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::string> events_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool release_on_flushing_ = false;
};

TEST_F(Quit, ClosingTheLastWindowQuitsOnceAlsoWhenClosesRace) {
  auto& app = start();
  auto gate = gate_;
  app.set_quit_settings({[gate] { gate->wait(); gate->release(); }, std::chrono::milliseconds(1000),
                         std::chrono::milliseconds(15000), std::chrono::milliseconds(300)});
  gate_->release();
  // Background work is cancelled; one task that never ends is left behind.
  auto tasks = std::make_shared<FakeRegistry>();
  app.app_state().background_tasks = tasks;
  app.app_state().auto_fetch.show_project("main", "6f1c2a4e-0000-4000-8000-0000000000f1", true);
  // A project's terminal does not outlive the quit.
  terminal::LaunchPlan shell;
  shell.program = "/bin/bash";
  shell.args = {"--norc", "--noprofile"};
  shell.working_dir = data_.path();
  shell.channel = [](const std::string&) { return true; };
  shell.key = "6f1c2a4e-0000-4000-8000-0000000000f1";
  ASSERT_TRUE(app.app_state().terminals.start_terminal_session(shell));
  // An open project's state is kept for the next start.
  auto project = std::make_shared<commands::OpenProject>();
  project->id = "6f1c2a4e-0000-4000-8000-0000000000f2";
  project->root = data_.path() / "film";
  project->kind = commands::ProjectKind::Vossel;
  project->vossel = std::make_shared<commands::testing::FakeVosselService>();
  app.app_state().projects->replace(project);
  const auto snapshot = data_.path() / "vcs-cache" / (project->id + "-vossel.snap");
  const int shell_pid = app.app_state().terminals.find_terminal_session(shell.key)->shell_pid();
  web_shell::Shell::post([&] {
    app.shell().close("main");
    app.shell().close("main");
  });
  app.run();  // returns only once the loop has ended
  EXPECT_EQ(app.app_state().terminals.size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(snapshot)) << snapshot;
  EXPECT_TRUE(::kill(shell_pid, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(tasks->takes, 1);
  for (const auto& token : tasks->tokens) EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(app.app_state().auto_fetch.project_of("main"), std::nullopt) << "the destroyed window is forgotten";
  EXPECT_EQ(app.quit_sequences_started(), 1);
  EXPECT_EQ(gate_->drains, 1);
  EXPECT_TRUE(app.shell().labels().empty());
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "app://shutdown/flushing"), 0);
}

// The notice popup does not keep the program alive, and the clean-up after
// the last window runs once, when the popup goes too.
TEST_F(Quit, AnOpenNoticePopupQuitsWithOneCleanUp) {
  auto& app = start();
  app.set_quit_settings({[] {}, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000),
                         std::chrono::milliseconds(300)});
  auto tasks = std::make_shared<FakeRegistry>();
  app.app_state().background_tasks = tasks;
  web_shell::Shell::post([&] {
    app.post_notice({1, "Synced", "3 files", std::nullopt}, std::nullopt);
    EXPECT_TRUE(app.shell().has_window("tw-notice-popup"));
    app.shell().close("main");
  });
  app.run();
  EXPECT_EQ(app.quit_sequences_started(), 1);
  EXPECT_TRUE(app.shell().labels().empty());
  EXPECT_EQ(tasks->takes, 1);
}

TEST_F(Quit, TheQuitKeyAndAWindowCloseRacingQuitOnce) {
  auto& app = start();
  auto gate = gate_;
  gate_->release();
  app.set_quit_settings({[gate] { gate->wait(); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  // Real key input through the window: Control+A reaches the menu, Control+Q quits.
  bool focused = false;
  app.set_event_observer([&](const std::string& e, const json&) { events_.push_back(e); });
  web_shell::Shell::post([&] {
    app.shell().focus("main");
    web_shell::Shell::run_until([&] { return app.shell().is_focused("main"); });
    focused = true;
    EXPECT_EQ(std::system("xdotool key ctrl+a"), 0);
    web_shell::Shell::run_until([&] { return !events_.empty() && events_.back() == "menu://select-all"; });
    // The quit key and a close of the window race for the one quit sequence.
    EXPECT_EQ(std::system("xdotool key ctrl+q"), 0);
    app.shell().close("main");
  });
  app.run();
  EXPECT_TRUE(focused);
  EXPECT_EQ(app.quit_sequences_started(), 1);
  EXPECT_EQ(gate_->drains, 1);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "menu://select-all"), 1);
}

TEST_F(Quit, ASlowDrainIsAnnouncedAndShowsTheWindow) {
  auto& app = start();
  auto gate = gate_;
  release_on_flushing_ = true;
  app.set_quit_settings({[gate] { gate->wait(); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  web_shell::Shell::post([&] {
    app.shell().hide("main");
    app.shell().close("main");
  });
  app.run();
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "app://shutdown/flushing"), 1);
  // The hidden closing window was shown again while the engine drained.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "app://window-shown"), 1);
}

// The closing window went meanwhile: nothing is shown for it.
TEST_F(Quit, ASlowDrainShowsNothingWhenTheClosingWindowIsGone) {
  auto& app = start();
  auto gate = gate_;
  release_on_flushing_ = true;
  app.set_quit_settings({[gate] { gate->wait(); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  web_shell::Shell::post([&] {
    app.post_notice({1, "Synced", "3 files", std::nullopt}, std::nullopt);  // keeps the loop running
    app.shell().close("main");
    web_shell::Shell::run_until([&] { return app.quit_sequences_started() == 1; });
    app.shell().destroy("main");
  });
  app.run();
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "app://shutdown/flushing"), 1);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "app://window-shown"), 0);
}

TEST_F(Quit, ADrainThatNeverEndsCannotKeepTheProgramAlive) {
  auto& app = start();
  auto gate = gate_;  // never released until the test ends
  app.set_quit_settings({[gate] { gate->wait(); }, std::chrono::milliseconds(100), std::chrono::milliseconds(1500)});
  web_shell::Shell::post([&] { app.shell().close("main"); });
  app.run();
  EXPECT_TRUE(app.shell().labels().empty());
  gate_->release();  // let the abandoned drain thread end with the test
}

// The last window went by another road (an update's restart) while the
// engine drained: the final shutdown still waits for the drain, within the
// quit's deadline, and does not start a second one.
TEST_F(Quit, TheLoopEndingDuringTheDrainStillWaitsForTheEngine) {
  auto& app = start();
  auto gate = gate_;  // released only once the program has let go
  app.set_quit_settings({[gate] { gate->wait(); }, std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  web_shell::Shell::post([&] {
    app.shell().close("main");
    web_shell::Shell::run_until([&] { return app.quit_sequences_started() == 1; });
    app.shell().destroy("main");
  });
  app.run();
  EXPECT_TRUE(app.engine_abandoned());
  EXPECT_EQ(app.quit_sequences_started(), 1);
  {
    std::lock_guard lock(gate_->mutex);
    EXPECT_EQ(gate_->drains, 1);
  }
  app_.reset();
  gate_->release();
}

TEST_F(Quit, FrontEndLogLinesAreScrubbedBeforeTheyAreLogged) {
  auto& app = start();
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  tw2::dispatch::Invoke invoke{"log_frontend",
                               json{{"level", "ERROR"},
                                    {"scope", "sync"},
                                    {"message", "push to https://ana:hunter2@git.example.com/castle failed"},
                                    {"detail", "Authorization: Bearer abcdef123456"}},
                               "main",
                               true,
                               {}};
  ASSERT_TRUE(app.dispatcher().dispatch_ipc_command(invoke));
  tw2::logging::uninstall_collector(logs.get());
  auto records = logs->records();
  auto line = std::find_if(records.begin(), records.end(), [](auto& r) { return r.fields["scope"] == "sync"; });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->level, tw2::logging::Level::Warn);  // "ERROR" is not "error"
  EXPECT_EQ(line->fields["message"].find("hunter2"), std::string::npos) << line->fields["message"];
  EXPECT_EQ(line->fields["detail"].find("abcdef123456"), std::string::npos) << line->fields["detail"];
  EXPECT_NE(line->fields["message"].find("git.example.com/castle"), std::string::npos);
}

TEST_F(Quit, AnalyticsReachTheServiceOnQuit) {
  tw2::telemetry::testing::AnalyticsStandIn server;
  auto options = test_options(data_.path(), false);
  options.telemetry = flush_only_telemetry(server);  // only the quit delivers
  ASSERT_TRUE(options.telemetry);
  auto app = DesktopApp::create(options, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(app) << app.error();
  app_ = std::move(*app);
  app_->set_quit_settings({[] {}, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  web_shell::Shell::post([&] {
    tw2::dispatch::Invoke invoke{"track_event", json{{"name", "settings_opened"}}, "main", true, {}};
    ASSERT_TRUE(app_->dispatcher().dispatch_ipc_command(invoke));
    app_->shell().close("main");
  });
  app_->run();
  std::vector<std::string> names;
  for (const auto& r : server.requests()) {
    json body = json::parse(r.body);
    for (const auto& e : body["batch"]) names.push_back(e["event"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_started", "settings_opened"}));
}

}  // namespace
}  // namespace tw2::desktop
