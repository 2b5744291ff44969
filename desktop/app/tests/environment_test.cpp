#include "tw2/desktop/environment.hpp"
#include "tw2/desktop/cli_path_setup.hpp"
#include "tw2/desktop/tool_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Environment, DataFolder) {
  struct Case {
    const char* data_dir;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/srv/tw2-data", "/x", "/home/u", "/srv/tw2-data"},
      {"", nullptr, "/home/u", "/home/u/.local/share/tarnwick"},  // empty counts as unset
      {nullptr, "/xdg/data", "/home/u", "/xdg/data/tarnwick"},
      {nullptr, "relative/xdg", "/home/u", "/home/u/.local/share/tarnwick"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/tarnwick"},
      // Not UTF-8 text: as if unset.
      {"/srv/d\xff", nullptr, "/home/u", "/home/u/.local/share/tarnwick"},
      {nullptr, "/xdg/\xc3", "/home/u", "/home/u/.local/share/tarnwick"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("TW2_DATA_DIR", c.data_dir);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fs::path(c.expected));
  }
  // Without HOME (or with one that is not text) the password database names
  // the home folder; never "/tmp".
  for (const char* home : {static_cast<const char*>(nullptr), "/home/\xff"}) {
    ScopedEnv env;
    env.set("TW2_DATA_DIR", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", home);
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_FALSE(dir->string().starts_with("/tmp"));
    EXPECT_FALSE(dir->string().starts_with("/home/\xff"));
  }
}

TEST(Environment, TestEnvironmentMarks) {
  ScopedEnv env;
  env.set("TW2_DATA_DIR", nullptr);
  env.set("TW2_TEST_PORT", nullptr);
  EXPECT_FALSE(is_test_environment());
  env.set("TW2_TEST_PORT", "");
  EXPECT_TRUE(is_test_environment());
}

TEST(Environment, StartArguments) {
  struct Case {
    std::vector<std::string> argv;
    bool minimized;
    bool show_second;
    bool crash_reporter_server = false;
  } cases[] = {
      {{"tw2-desktop"}, false, true},
      {{}, false, true},
      {{"--minimized"}, false, true},  // the program's own slot does not count
      {{"tw2-desktop", "--minimized"}, true, false},
      {{"tw2-desktop", "--Minimized"}, false, true},
      {{"tw2-desktop", "--force-crash"}, false, true},
      {{"tw2-desktop", "--force-crash=3"}, false, true},
      {{"tw2-desktop", "--force-crash", "7"}, false, true},
      {{"tw2-desktop", "--force-crash", "--minimized"}, true, false},
      {{"tw2-desktop", "--crash-reporter-server"}, false, true, true},
      {{"--crash-reporter-server"}, false, true, true},  // the server role counts in every slot
      {{"--crash-reporter-server", "--minimized"}, true, false, true},
      {{"tw2-desktop", "--crash-reporter-server=1"}, false, true, false},
  };
  for (const auto& c : cases) {
    auto a = parse_start_arguments(c.argv);
    EXPECT_EQ(a.minimized, c.minimized) << testing::PrintToString(c.argv);
    EXPECT_EQ(a.crash_reporter_server, c.crash_reporter_server) << testing::PrintToString(c.argv);
    EXPECT_EQ(should_show_for_second_instance(c.argv), c.show_second);
  }
}

TEST(Environment, RestartMarkerShowsTheWindowAfterAnUpdate) {
  vossel::testing::TempDir dir;
  auto marker = restart_marker_path(dir.path());
  struct Case {
    std::optional<std::chrono::milliseconds> age;  // nothing: no marker
    bool started_minimized;
  } cases[] = {{std::nullopt, true},
               {std::chrono::seconds(30), false},
               {std::chrono::milliseconds(600'500), true},  // a fraction past 600 s is already too old
               {std::chrono::seconds(660), true}};
  for (const auto& c : cases) {
    if (c.age) {
      std::ofstream(marker) << "";
      fs::last_write_time(marker, fs::file_time_type::clock::now() - *c.age);
    }
    EXPECT_EQ(decide_started_minimized(true, dir.path()), c.started_minimized);
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_FALSE(decide_started_minimized(false, dir.path()));
}

}  // namespace
}  // namespace tw2::desktop

namespace tw2::desktop {
namespace {

TEST(CliPathSetup, InstalledFolders) {
  const std::pair<const char*, bool> cases[] = {
      {"/opt/tarnwick/tw2-desktop", true},
      {"/home/ana/Applications/tarnwick/tw2-desktop", true},
      {"/home/ana/Applications/", false},
      {"/opt/vendor/tarnwick/tw2-desktop", false},  // a subfolder does not count
      {"/home/ana/src/tw2/build/desktop/tw2-desktop", false},
      {"/media/disk/tarnwick/tw2-desktop", false},
  };
  for (const auto& [exe, installed] : cases)
    EXPECT_EQ(counts_as_installed(exe, "/home/ana"), installed) << exe;
  EXPECT_TRUE(counts_as_installed("/home/ana/Applications/tarnwick/tw2-desktop", "/home/ana/"));
}

TEST(CliPathSetup, AStartWithoutHomeSaysNothing) {
  vossel::testing::TempDir dir;
  ScopedEnv env;
  env.set("HOME", nullptr);
  ::testing::internal::CaptureStderr();
  start_cli_path_thread(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tw2::desktop

namespace tw2::desktop {
namespace {

TEST(ToolFolders, OverridesDefaultsAndTheMediainfoLibrary) {
  vossel::testing::TempDir dir;
  const auto res = dir.path() / "res";
  const auto root = res / "3d-adava";
  for (const auto& f : {root / "f3d/bin/f3d", root / "usd/bin/usdcat", root / "mediainfo/libmediainfo.so.0"}) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f) << "";
  }
  const auto own = dir.path() / "own";
  std::filesystem::create_directories(own);

  auto defaults = resolve_tool_folders({}, res);
  EXPECT_EQ(defaults.f3d, root / "f3d/bin");
  EXPECT_EQ(defaults.usd, root / "usd");
  EXPECT_EQ(defaults.mediainfo, root / "mediainfo");

  // Overrides win even for a folder that does not exist, except the mediainfo
  // folder, which must hold the library (the default is not used then).
  auto overridden = resolve_tool_folders({dir.path() / "nowhere", own, own}, res);
  EXPECT_EQ(overridden.f3d, dir.path() / "nowhere");
  EXPECT_EQ(overridden.usd, own);
  EXPECT_EQ(overridden.mediainfo, std::nullopt);

  for (const auto& resources : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
    auto none = resolve_tool_folders({}, resources);
    EXPECT_FALSE(none.f3d || none.usd || none.mediainfo);
  }
  std::filesystem::remove(root / "usd/bin/usdcat");
  EXPECT_EQ(resolve_tool_folders({}, res).usd, std::nullopt);
  // The tools are files: folders of their names do not count.
  std::filesystem::remove(root / "f3d/bin/f3d");
  for (const auto& f : {root / "f3d/bin/f3d", root / "usd/bin/usdcat"}) std::filesystem::create_directories(f);
  auto folders_only = resolve_tool_folders({}, res);
  EXPECT_EQ(folders_only.f3d, std::nullopt);
  EXPECT_EQ(folders_only.usd, std::nullopt);
}

}  // namespace
}  // namespace tw2::desktop
