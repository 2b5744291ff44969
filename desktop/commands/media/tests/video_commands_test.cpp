#include "tw2/commands/media/video_commands.hpp"

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The machine's ffmpeg, probed once for the whole binary.
const FfmpegRecord& real_ffmpeg() {
  static const auto record = probe_ffmpeg(kFfmpeg);
  if (!record) ADD_FAILURE() << "ffmpeg (bootstrap) is needed: " << record.error();
  return *record;
}

TEST(FfmpegSearchOrder, TheVariableDecidesAloneThenManualPathFolders) {
  std::vector<std::string> probed;
  FfmpegSearch search;
  search.search_path = "/bin1:/bin2";
  search.folders = {"/fixed"};
  std::set<std::string> working;
  search.probe = [&](const fs::path& p) -> std::expected<FfmpegRecord, std::string> {
    probed.push_back(p.string());
    if (!working.contains(p.string())) return std::unexpected(std::string("not an FFmpeg executable"));
    return FfmpegRecord{p, "ffmpeg version 6", {{"libx264", "mp4"}}};
  };
  search.override_value = " None ";
  auto off = detect_ffmpeg(search, std::string("/manual"));
  EXPECT_TRUE(off.disabled);
  EXPECT_FALSE(off.ffmpeg);
  EXPECT_FALSE(off.manual_path_valid);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(ffmpeg_status_json(off), json({{"available", false}, {"path", nullptr}, {"version", nullptr}, {"encoder", nullptr},
                                           {"manual_path", "/manual"}, {"manual_path_valid", nullptr}, {"disabled", true}}));

  search.override_value.reset();
  working = {"/manual/ffmpeg", "/bin2/ffmpeg"};
  auto manual = detect_ffmpeg(search, std::string("/manual"));
  EXPECT_EQ(manual.manual_path_valid, true);
  EXPECT_EQ(ffmpeg_status_json(manual)["encoder"], "libx264");
  working = {"/bin2/ffmpeg"};
  probed.clear();
  auto fallback = detect_ffmpeg(search, std::string("/manual"));
  EXPECT_EQ(fallback.manual_path_valid, false);
  EXPECT_EQ(fallback.ffmpeg->path, "/bin2/ffmpeg");
  EXPECT_EQ(probed, (std::vector<std::string>{"/manual/ffmpeg", "/bin1/ffmpeg", "/bin2/ffmpeg"}));
  EXPECT_FALSE(detect_ffmpeg(search, std::nullopt).manual_path_valid) << "no manual path: null";
}

TEST(FfmpegProbe, TellsFfmpegFromOtherPrograms) {
  EXPECT_FALSE(real_ffmpeg().encoders.empty());
  EXPECT_TRUE(real_ffmpeg().version.starts_with("ffmpeg version"));
  EXPECT_EQ(probe_ffmpeg("/bin/true").error(), "not an FFmpeg executable");
  EXPECT_EQ(probe_ffmpeg("/nonexistent/ffmpeg").error(), "not an FFmpeg executable");
  auto slow = run_ffmpeg("/bin/sleep", {"5"}, FfmpegRunLimits{std::chrono::milliseconds(100), std::nullopt, nullptr});
  EXPECT_EQ(slow.error().text(), "FFmpeg took too long");
  auto failed = run_ffmpeg("/bin/sh", {"-c", "echo bad >&2; exit 3"}, FfmpegRunLimits{});
  EXPECT_EQ(failed.error().text(), "FFmpeg failed with exit code 3: bad");
  EXPECT_EQ(run_ffmpeg("/nonexistent", {}, FfmpegRunLimits{}).error().text(), "could not start FFmpeg: No such file or directory");
}

class VideoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    FfmpegSearch search;
    search.override_value = kFfmpeg;
    search.probe = [](const fs::path& p) -> std::expected<FfmpegRecord, std::string> {
      if (p == kFfmpeg) return real_ffmpeg();
      return probe_ffmpeg(p);
    };
    state->ffmpeg = std::make_shared<FfmpegDetection>(search);
    install_video_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    auto made = run_ffmpeg(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=96x64:r=10",
                                     "-c:v", "mpeg4", "-y", (root / "clip.avi").string()}, FfmpegRunLimits{});
    ASSERT_TRUE(made) << made.error().text();
    test_support::write_file(root / "empty.mov", "");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    h.context.registry->replace(p);
  }
  json prepare(const std::string& rel, bool force = false) {
    return {{"projectId", id}, {"relPath", rel}, {"requestId", vcs::new_uuid_v4()}, {"force", force}};
  }
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string id;
};

TEST_F(VideoCommands, ConvertsOnceAndAnswersTheProxy) {
  auto ready = h.ok("video_prepare", prepare("clip.avi"));
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_TRUE(fs::exists(ready["proxy_path"].get<std::string>()));
  EXPECT_GT(ready["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(fs::path(ready["proxy_path"].get<std::string>()).parent_path(), h.context.data_dir / "conversions" / "video");
  EXPECT_EQ(h.ok("video_prepare", prepare("clip.avi")), ready) << "from the cache";
  EXPECT_EQ(h.ok("video_prepare", prepare("empty.mov", true)), json({{"status", "unavailable"}}));
  EXPECT_EQ(h.ok("video_prepare", prepare("none.mov")), json({{"status", "unavailable"}}));

  test_support::write_file(h.context.data_dir / "application.ini", "[video]\nauto_convert_max_mb = 0\n");
  fs::copy_file(root / "clip.avi", root / "other.avi");
  EXPECT_EQ(h.ok("video_prepare", prepare("other.avi")), json({{"status", "too_large"}, {"limit_bytes", 0}}));
  EXPECT_EQ(h.ok("video_prepare", prepare("other.avi", true))["status"], "ready") << "force ignores the limit";
}

TEST_F(VideoCommands, StatusLocateAndPosters) {
  auto status = h.ok("video_ffmpeg_status", {{"refresh", false}});
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["path"], kFfmpeg);
  EXPECT_TRUE(status["manual_path_valid"].is_null());
  auto bad = h.error("video_locate_ffmpeg", {{"path", "/bin/true"}});
  EXPECT_EQ(bad, "/bin/true: not an FFmpeg executable");
  auto located = h.ok("video_locate_ffmpeg", {{"path", kFfmpeg}});
  EXPECT_EQ(located["manual_path"], kFfmpeg);
  EXPECT_EQ(located["manual_path_valid"], true);
  EXPECT_NE(test_support::read_file(h.context.data_dir / "application.ini").find("ffmpeg_path"), std::string::npos);
  EXPECT_EQ(h.ok("video_cancel", {{"requestId", vcs::new_uuid_v4()}}), json(nullptr));

  EXPECT_EQ(h.error("video_thumbnail", {{"key", "nokey"}, {"absPath", (root / "clip.avi").string()}}), "invalid key: nokey");
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  auto poster = h.ok("video_thumbnail", {{"key", "wc:1_2:clip.avi"}, {"absPath", (root / "clip.avi").string()}});
  ASSERT_TRUE(poster.is_string()) << poster.dump();
  EXPECT_TRUE(fs::exists(poster.get<std::string>()));
  EXPECT_EQ(h.ok("video_thumbnail", {{"key", "wc:1_3:empty.mov"}, {"absPath", (root / "empty.mov").string()}}), json(nullptr));
  state->previews->scheduler->shutdown();
}

}  // namespace
}  // namespace tw2::commands::media
