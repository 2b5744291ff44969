// Locating ffmpeg (the real one and stand-ins) and the per-state cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/ffmpeg_environment.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, bool executable) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

constexpr const char* kFake = R"(#!/bin/sh
case "$2" in
  -version) echo "ffmpeg version 9.9-stand-in"; echo "built by a test" ;;
  -encoders) printf 'Encoders:\n V..... = Video\n ------\n V....D png    PNG\n A....D aac    AAC\n' ;;
esac
)";

TEST(LocateFfmpeg, CandidatesInOrderAndTheProbe) {
  vossel::testing::TempDir dir;
  const fs::path real = "/usr/bin/ffmpeg";
  ASSERT_TRUE(fs::exists(real)) << "scripts/bootstrap installs ffmpeg";
  write(dir.path() / "plain/ffmpeg", kFake, false);  // not executable: skipped
  write(dir.path() / "fake/ffmpeg", kFake, true);
  write(dir.path() / "broken/ffmpeg", "#!/bin/sh\nexit 3\n", true);
  const std::string missing = (dir.path() / "missing/ffmpeg").string();
  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);

  struct Case {
    const char* name;
    std::optional<std::string> setting, override_path;
    std::string search_path;
    std::optional<fs::path> found;
    std::optional<std::string> version;
  } cases[] = {
      {"the setting first", real.string(), (dir.path() / "fake/ffmpeg").string(), "", real, std::nullopt},
      {"a missing setting falls through to the override", missing, (dir.path() / "fake/ffmpeg").string(), "",
       dir.path() / "fake/ffmpeg", "ffmpeg version 9.9-stand-in"},
      {"the search path skips what cannot run", std::nullopt, std::nullopt,
       (dir.path() / "plain").string() + "::" + (dir.path() / "fake").string(), dir.path() / "fake/ffmpeg",
       "ffmpeg version 9.9-stand-in"},
      {"a failing probe keeps the path", std::nullopt, std::nullopt, (dir.path() / "broken").string(),
       dir.path() / "broken/ffmpeg", std::nullopt},
      {"nothing anywhere", missing, missing, empty.string(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FfmpegSearch search{c.setting, c.override_path, c.search_path, {empty}};
    auto env = locate_ffmpeg(search);
    EXPECT_EQ(env.path, c.found);
    EXPECT_EQ(env.not_found, !c.found);
    if (c.version) {
      ASSERT_TRUE(env.facts);
      EXPECT_EQ(env.facts->version, *c.version);
      EXPECT_EQ(env.facts->encoders, (std::vector<std::string>{"png", "aac"}));
    } else if (c.found == real) {
      ASSERT_TRUE(env.facts);
      EXPECT_TRUE(env.facts->version.starts_with("ffmpeg version")) << env.facts->version;
      EXPECT_NE(std::find(env.facts->encoders.begin(), env.facts->encoders.end(), "png"), env.facts->encoders.end());
    } else {
      EXPECT_FALSE(env.facts);
    }
  }
}

TEST(FfmpegCache, OneLookUpUntilRefreshAndTheSettingReachesTheLocator) {
  vossel::testing::TempDir dir;
  const fs::path ini = dir.path() / "application.ini";
  auto settings = tw2::settings::load_application_settings(ini);
  settings.ffmpeg_path = "/chosen/ffmpeg";
  ASSERT_TRUE(tw2::settings::save_application_settings(settings, ini));

  std::atomic<int> calls{0};
  std::vector<std::optional<std::string>> seen;
  std::mutex seen_mutex;
  FfmpegCache cache([&](const std::optional<std::string>& setting) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(setting);
    ++calls;
    return FfmpegEnvironment{fs::path("/found/ffmpeg-" + std::to_string(calls.load())), nullptr, false};
  });
  FfmpegEnvironment a, b;
  std::thread first([&] { a = cache.get(ini, false); });
  std::thread second([&] { b = cache.get(ini, false); });
  first.join();
  second.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.path, fs::path("/found/ffmpeg-1"));
  EXPECT_EQ(b.path, a.path);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"/chosen/ffmpeg"}));

  // A refresh after the setting was cleared looks again without it.
  settings.ffmpeg_path.reset();
  ASSERT_TRUE(tw2::settings::save_application_settings(settings, ini));
  EXPECT_EQ(cache.get(ini, true).path, fs::path("/found/ffmpeg-2"));
  EXPECT_EQ(seen.back(), std::nullopt);
  EXPECT_EQ(cache.get(ini, false).path, fs::path("/found/ffmpeg-2"));

  cache.store({fs::path("/adopted/ffmpeg"), nullptr, false});
  EXPECT_EQ(cache.get(ini, false).path, fs::path("/adopted/ffmpeg"));
  cache.close();
  auto closed = cache.get(ini, true);
  EXPECT_TRUE(closed.not_found && !closed.path);
  EXPECT_EQ(calls, 2);
}

TEST(FfmpegCache, ALocatorThatThrowsGivesTheFailedRecordOnce) {
  vossel::testing::TempDir dir;
  int calls = 0;
  FfmpegCache cache([&](const std::optional<std::string>&) -> FfmpegEnvironment {
    ++calls;
    throw std::runtime_error("probe crashed");
  });
  for (int i = 0; i < 2; ++i) {
    auto env = cache.get(dir.path() / "application.ini", false);
    EXPECT_FALSE(env.path);
    EXPECT_FALSE(env.facts);
    EXPECT_FALSE(env.not_found);
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tw2::desktop
