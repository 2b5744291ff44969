/*
 * Checks the autostart entry at each level, from the text of its Exec line to the running program
 * that keeps it up to date. `autostart_folder` picks the place from the environment,
 * `autostart_entry` builds the text, `update_login_item` writes or removes the file, and
 * `DesktopApp` does the same at set-up and through `apply_autostart_setting`. The tests that touch
 * files first point XDG_CONFIG_HOME at a temporary folder, which keeps the user's own autostart
 * folder out of reach. That variable, the file size limit and the signal handler belong to the
 * whole process, so these tests cannot run side by side in threads.
 */
#include "tw2/desktop/login_item.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoginItem, WritesRewritesAndRemovesTheAutostartEntry) {
  vossel::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // The program's name has a space, so its path is expected in quotes, with --minimized outside
  // them as an argument of its own.
  const fs::path exe = dir / "bin/tw2 desktop";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  const fs::path entry = dir / "autostart/Tarnwick for Vossel.desktop";

  ASSERT_TRUE(update_login_item({"Tarnwick for Vossel", exe, OpenAtLogin::Yes}));
  EXPECT_NE(read(entry).find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << read(entry);
  ASSERT_TRUE(update_login_item({"Tarnwick for Vossel", exe, OpenAtLogin::Minimized}));
  EXPECT_NE(read(entry).find("\nExec=\"" + exe.string() + "\" --minimized\n"), std::string::npos) << read(entry);
  // One file in the folder means that the second call replaced the entry and left no temporary
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()), 1);
  ASSERT_TRUE(update_login_item({"Tarnwick for Vossel", exe, OpenAtLogin::No}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(update_login_item({"Tarnwick for Vossel", exe, OpenAtLogin::No}));  // absent: nothing to do

  // With no program, or only a relative path to one, the update fails and writes nothing.
  EXPECT_FALSE(update_login_item({"Tarnwick for Vossel", std::nullopt, OpenAtLogin::Yes}));
  EXPECT_FALSE(update_login_item({"Tarnwick for Vossel", fs::path("relative/tw2"), OpenAtLogin::Yes}));
  EXPECT_FALSE(fs::exists(entry));
  unsetenv("XDG_CONFIG_HOME");
}

// A relative or empty XDG_CONFIG_HOME is passed over for HOME; a HOME that
// is unset, empty or relative gives no folder at all.
TEST(LoginItem, TheAutostartFolderComesFromAbsoluteFoldersOnly) {
  const std::string missing = "Failed to find home directory";
  const struct {
    // nullopt leaves a variable unset, while "" sets it to nothing. With "cfg" and "/home/ann" the
    // relative folder is skipped and the result is /home/ann/.config/autostart; with "/cfg" and
    // "ann" the bad HOME does not matter.
    std::optional<std::string> config, home;
    std::expected<fs::path, std::string> folder;
  } cases[] = {
      {"/cfg", "/home/ann", fs::path("/cfg/autostart")},
      {std::nullopt, "/home/ann", fs::path("/home/ann/.config/autostart")},
      {"", "/home/ann", fs::path("/home/ann/.config/autostart")},
      {"cfg", "/home/ann", fs::path("/home/ann/.config/autostart")},
      {"cfg", std::nullopt, std::unexpected(missing)},
      {std::nullopt, "", std::unexpected(missing)},
      {std::nullopt, "ann", std::unexpected(missing)},
      {"/cfg", "ann", fs::path("/cfg/autostart")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    vossel::testing::EnvGuard env;
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("HOME", c.home);
    const auto folder = autostart_folder();
    // Two std::expected are equal only when both hold the same path or both the same error, so
    // this one line checks either outcome.
    EXPECT_EQ(folder, c.folder) << (folder ? folder->native() : folder.error());
  }
}

// A full disk and a refused file need different remedies, so the failure
// names the system's reason; the cap stops the write as a full disk would.
TEST(LoginItem, AFailedWriteGivesTheSystemsReasonAndLeavesNoTemporary) {
  vossel::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const fs::path exe = dir / "bin/tw2";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  fs::create_directories(dir / "autostart");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored the write fails with EFBIG instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. The Exec line with
  // its temporary path is already longer than 16 bytes.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and judged only after the limit and the handler are back, because a failing
  // ASSERT returns at once and would leave the cap on for later tests.
  auto written = update_login_item({"Tarnwick for Vossel", exe, OpenAtLogin::Yes});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("cannot write ")) << written.error();
  EXPECT_TRUE(written.error().ends_with(std::string(": ") + std::strerror(EFBIG))) << written.error();
  // The folder was made beforehand, so it must be there and empty: neither half an entry nor a
  // temporary may stay.
  EXPECT_TRUE(fs::is_empty(dir / "autostart"));
}

TEST(LoginItem, ExecQuotesWhatTheDesktopEntryWouldExpand) {
  struct Case {
    std::string executable, exec;
  };
  // Two layers of escaping add up. Quoting turns $ into \$, and the entry's string rules double
  // that backslash, giving \\$; a backslash in the path becomes two and then four. A percent sign
  // is doubled because it would start a field code.
  const Case cases[] = {
      {"/opt/a$b \"c\"/tw2", R"(Exec="/opt/a\\$b \\"c\\"/tw2")"},
      {"/opt/a\\b/tw2", R"(Exec="/opt/a\\\\b/tw2")"},
      {"/opt/100%f/tw2", R"(Exec="/opt/100%%f/tw2")"},
      {"/opt/a\nName=x/tw2", R"(Exec="/opt/a\nName=x/tw2")"},
      {"/opt/a\rb/tw2", R"(Exec="/opt/a\rb/tw2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string entry = autostart_entry("T", c.executable, OpenAtLogin::Yes);
    // The newlines on both sides demand the whole line, and the next check makes sure that a
    // newline in the path does not open a second Name key.
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("\nName=x"), std::string::npos) << entry;
  }
}

// The set-up step removes an entry left by an earlier start ("no" in this
// build), except in the test environment, which never touches it.
TEST(LoginItem, SetUpRemovesTheEntryOutsideTheTestEnvironmentOnly) {
  vossel::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const fs::path entry = dir / "autostart/Tarnwick for Vossel.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\n";
  // The test environment has to come first: the other round removes the file that this one expects
  // to find untouched.
  for (bool test_environment : {true, false}) {
    SCOPED_TRACE(test_environment);
    auto options = test_options(dir / "data", true);
    options.test_environment = test_environment;
    auto app = DesktopApp::create(options, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    // Even a direct request is ignored here; the unchanged text below shows that the entry was not
    // rewritten either.
    if (test_environment) (*app)->apply_autostart_setting(OpenAtLogin::Minimized);
    app->reset();  // the task runtime finishes its queued jobs
    EXPECT_EQ(fs::exists(entry), test_environment);
    if (test_environment) {
      EXPECT_EQ(read(entry), "[Desktop Entry]\n");
    }
  }
}

// The entry is file work: it goes to the blocking pool, so workers that are
// all busy with long tasks do not hold it back.
TEST(LoginItem, TheEntryIsUpdatedWhileEveryWorkerIsBusy) {
  vossel::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto options = test_options(dir / "data", true);
  options.test_environment = false;
  auto app = DesktopApp::create(options, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(app) << app.error();
  TaskRuntime& runtime = (*app)->task_runtime();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // With four workers, four jobs each count down once and then block, so the wait below returns
  // only when no worker is free.
  std::latch busy(static_cast<std::ptrdiff_t>(runtime.worker_count()));
  for (std::size_t i = 0; i < runtime.worker_count(); ++i)
    runtime.spawn([&busy, released] {
      busy.count_down();
      released.wait();
    });
  busy.wait();

  // The entry is put in place after the start, since set-up outside the test environment removes
  // one itself.
  const fs::path entry = dir / "autostart/Tarnwick for Vossel.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\n";
  // The watch has to exist before the call, as inotify reports only what happens after it was
  // added.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, entry.parent_path().c_str(), IN_DELETE), 0);
  (*app)->apply_autostart_setting(OpenAtLogin::No);
  pollfd ready{watch, POLLIN, 0};
  // A hang guard, not a measurement: the removal is one unlink.
  EXPECT_EQ(poll(&ready, 1, 30000), 1) << "the entry waited for a worker";
  EXPECT_FALSE(fs::exists(entry));
  close(watch);
  // The workers must be let go before the reset, which waits for the runtime's jobs and would
  // otherwise never return.
  release.set_value();
  app->reset();
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tw2::desktop
