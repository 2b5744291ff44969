// Updates in the running program: the check loop against the loopback host,
// the ready event, `pending_update`, installing with a restart, and the
// restarted program's window.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/desktop/environment.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/tools/update_host.hpp"
#include "analytics_stand_in.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Updates : public ::testing::Test {
 protected:
  Updates() : host_(dir_.path()) {}

  std::unique_ptr<DesktopApp> start(bool minimized) {
    AppOptions o = test_options(data_.path(), minimized);
    o.updater.endpoint = host_.url("/desktop/stable/{{target}}-{{arch}}/latest.json");
    o.updater.pubkey = signer_.public_key();
    o.updater.current_version = "1.0.0";
    o.updater.ca_file = host_.ca_file();
    o.install_dir = dir_.path() / "install";
    auto app = DesktopApp::create(o, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    EXPECT_TRUE(app) << app.error();
    (*app)->set_event_observer([this](const std::string& e, const json& p) { events_.emplace_back(e, p); });
    // The engine is shared by this binary's later tests: these programs quit
    // without stopping it.
    (*app)->set_quit_settings({[] {}, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
    return std::move(*app);
  }
  std::string release_archive() {
    const fs::path src = dir_.path() / "release";
    fs::create_directories(src);
    std::ofstream(src / "tw2-desktop") << "version 1.0.1";
    const fs::path archive = dir_.path() / "release.tar.gz";
    EXPECT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + src.string() + "' .").c_str()), 0);
    return read_text_file(archive);
  }
  std::string offer_release() {
    std::string bytes = release_archive();
    json manifest = {{"version", "1.0.1"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", host_.url("/r.tar.gz")}, {"signature", signer_.sign(bytes)}}}}}};
    host_.set("/desktop/stable/linux-x86_64/latest.json", {200, manifest.dump(), "application/json"});
    host_.set("/r.tar.gz", {200, bytes});
    return bytes;
  }

  vossel::testing::TempDir dir_, data_;
  tw2::tools::UpdateHost host_;
  tw2::tools::TestSigner signer_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(Updates, TestEnvironmentNeverChecks) {
  offer_release();
  auto app = start(false);
  EXPECT_EQ(app->ready_slot().version(), std::nullopt);
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(Updates, ReadyReleaseIsAnnouncedAndInstalledWithARestart) {
  fs::create_directories(dir_.path() / "install");
  std::ofstream(dir_.path() / "install" / "tw2-desktop") << "version 1.0.0";
  offer_release();
  auto app = start(false);
  app->start_update_checker({std::chrono::milliseconds(0), std::chrono::hours(4)});
  auto announced = [&] {
    for (const auto& [e, p] : events_)
      if (e == "app://update-ready") return p;
    return json();
  };
  web_shell::Shell::run_until([&] { return !announced().is_null(); });
  EXPECT_EQ(announced(), (json{{"version", "1.0.1"}}));
  EXPECT_EQ(app->ready_slot().version(), "1.0.1");

  // The command answers on the calling thread through the dispatcher.
  std::optional<std::pair<bool, json>> pending;
  dispatch::Invoke invoke;
  invoke.command = "pending_update";
  invoke.reply = dispatch::IpcReply([&](bool ok, json v) { pending.emplace(ok, v); });
  ASSERT_TRUE(app->dispatcher().dispatch_ipc_command(invoke));
  EXPECT_EQ(pending, (std::pair<bool, json>{true, "1.0.1"}));

  ASSERT_TRUE(app->install_ready_update(true));
  EXPECT_EQ(app->install_ready_update(true), std::unexpected(std::string("No update is ready to install.")));
  EXPECT_EQ(read_text_file(dir_.path() / "install" / "tw2-desktop"), "version 1.0.1");
  EXPECT_TRUE(fs::exists(restart_marker_path(data_.path())));
  app->run();  // the loop ends for the restart
  EXPECT_TRUE(app->restart_requested());
  app.reset();

  // The restarted program shows its window although started minimized.
  auto restarted = start(decide_started_minimized(true, data_.path()));
  EXPECT_TRUE(restarted->shell().is_visible("main"));
  EXPECT_FALSE(fs::exists(restart_marker_path(data_.path())));
}

TEST_F(Updates, AReadyUpdateIsInstalledOnQuitWithoutARestart) {
  fs::create_directories(dir_.path() / "install");
  std::ofstream(dir_.path() / "install" / "tw2-desktop") << "version 1.0.0";
  auto app = start(false);
  app->ready_slot().store({{"1.0.1", "", "", "", ""}, release_archive()});
  app->set_quit_settings({[] {}, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  web_shell::Shell::post([&] { app->shell().close("main"); });
  app->run();
  tw2::logging::uninstall_collector(logs.get());
  EXPECT_EQ(read_text_file(dir_.path() / "install" / "tw2-desktop"), "version 1.0.1");
  EXPECT_EQ(app->ready_slot().version(), std::nullopt);
  EXPECT_FALSE(app->restart_requested());
  EXPECT_FALSE(fs::exists(restart_marker_path(data_.path())));
  int announced = 0;
  for (const auto& r : logs->records())
    announced += r.level == tw2::logging::Level::Info && r.fields.at("message") == "installing the ready update on quit" &&
                 r.fields.at("version") == "1.0.1";
  EXPECT_EQ(announced, 1);
}

TEST_F(Updates, FailedInstallKeepsTheReleaseAndNoMarker) {
  fs::create_directories(dir_.path() / "install");
  std::ofstream(dir_.path() / "install" / "tw2-desktop") << "version 1.0.0";
  auto app = start(false);
  // An archive without the program: the installation refuses it.
  app->ready_slot().store({{"1.0.2", "", "", "", ""}, "not an archive"});
  auto failed = app->install_ready_update(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the update archive could not be unpacked");
  EXPECT_EQ(app->ready_slot().version(), "1.0.2");
  EXPECT_FALSE(fs::exists(restart_marker_path(data_.path())));
  EXPECT_FALSE(app->restart_requested());
  EXPECT_EQ(read_text_file(dir_.path() / "install" / "tw2-desktop"), "version 1.0.0");
}

// A link left where the marker goes is replaced by the marker; the file it
// points to keeps its content whether the installation succeeds or fails.
TEST_F(Updates, AMarkerLinkIsReplacedNotWrittenThrough) {
  const fs::path marker = restart_marker_path(data_.path());
  const fs::path linked = dir_.path() / "notes.txt";
  for (bool installs : {false, true}) {
    SCOPED_TRACE(installs ? "installed" : "failed");
    fs::create_directories(dir_.path() / "install");
    std::ofstream(dir_.path() / "install" / "tw2-desktop") << "version 1.0.0";
    std::ofstream(linked) << "keep me";
    fs::remove(marker);
    fs::create_symlink(linked, marker);
    auto app = start(false);
    app->ready_slot().store({{"1.0.2", "", "", "", ""}, installs ? release_archive() : "not an archive"});
    EXPECT_EQ(app->install_ready_update(true).has_value(), installs);
    EXPECT_EQ(read_text_file(linked), "keep me");
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_EQ(fs::is_regular_file(marker), installs);
  }
}

TEST_F(Updates, AMarkerThatCannotBeWrittenIsLoggedWithTheError) {
  auto app = start(false);
  // A folder where the marker goes: the marker cannot be written.
  const fs::path marker = restart_marker_path(data_.path());
  fs::create_directories(marker);
  app->ready_slot().store({{"1.0.2", "", "", "", ""}, "not an archive"});
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  EXPECT_FALSE(app->install_ready_update(true));
  tw2::logging::uninstall_collector(logs.get());
  std::vector<std::map<std::string, std::string>> warned;
  for (const auto& r : logs->records())
    if (r.level == tw2::logging::Level::Warn && r.fields.at("message") == "marking the restart failed")
      warned.push_back(r.fields);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["path"], marker.string());
  EXPECT_EQ(warned[0]["error"], std::system_category().message(EISDIR));
}

// Failed checks warn once per run of failures; a quiet check re-arms it; the
// first ready release ends the loop.
TEST(UpdateCheckLoop, OneWarningPerRunOfFailures) {
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  std::vector<int> outcomes = {0, 0, 0, 1, 0, 2};  // 0 fails, 1 nothing new, 2 ready
  std::size_t calls = 0;
  std::promise<std::string> ready;
  {
    UpdateCheckLoop loop({std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
                         [&](std::stop_token) -> std::expected<std::optional<tw2::updater::ReadyRelease>, std::string> {
                           int o = outcomes.at(calls++);
                           if (o == 0) return std::unexpected(std::string("offline"));
                           if (o == 1) return std::nullopt;
                           return tw2::updater::ReadyRelease{{"9.9.9", "", "", "", ""}, "bytes"};
                         },
                         [&](tw2::updater::ReadyRelease r) { ready.set_value(r.release.version); });
    EXPECT_EQ(ready.get_future().get(), "9.9.9");
  }
  tw2::logging::uninstall_collector(logs.get());
  EXPECT_EQ(calls, outcomes.size());
  std::vector<tw2::logging::Level> levels;
  for (const auto& r : logs->records())
    if (r.fields.at("message") == "checking for an update failed") levels.push_back(r.level);
  using L = tw2::logging::Level;
  EXPECT_EQ(levels, (std::vector<L>{L::Warn, L::Debug, L::Debug, L::Warn}));
}

// Quitting destroys the loop while a check may be waiting on the network: the
// check is told to stop, and its result is not logged as a failure.
TEST(UpdateCheckLoop, DestroyingTheLoopStopsACheckInFlight) {
  auto logs = std::make_shared<tw2::telemetry::testing::LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  std::promise<void> checking;
  std::size_t calls = 0;
  bool readied = false;
  {
    UpdateCheckLoop loop({std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
                         [&](std::stop_token stop) -> std::expected<std::optional<tw2::updater::ReadyRelease>, std::string> {
                           ++calls;
                           checking.set_value();
                           std::mutex m;
                           std::condition_variable_any stopped;
                           std::unique_lock lock(m);
                           stopped.wait(lock, stop, [] { return false; });
                           return std::unexpected(std::string("the update check was cancelled"));
                         },
                         [&](tw2::updater::ReadyRelease) { readied = true; });
    checking.get_future().wait();
  }
  tw2::logging::uninstall_collector(logs.get());
  EXPECT_EQ(calls, 1u);
  EXPECT_FALSE(readied);
  for (const auto& r : logs->records()) EXPECT_NE(r.fields.at("message"), "checking for an update failed");
}

}  // namespace
}  // namespace tw2::desktop
