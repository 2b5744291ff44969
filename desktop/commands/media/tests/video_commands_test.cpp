/*
 * Runs the video commands against the ffmpeg and ffprobe installed in /usr/bin and checks answers,
 * progress events and files on disk. The fixture puts a short clip in a registered project, and
 * requests go through the harness's dispatcher to handlers installed on a shared MediaState. Tests
 * steer these handlers by exchanging parts of that state, such as the detection or the preview
 * services, or by rewriting application.ini in the data folder. Posters are also rendered by
 * direct calls, with a script in ffmpeg's place that records each command line and a log collector
 * that keeps what was reported.
 */
#include "tw2/commands/media/video_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "media_test_support.hpp"
#include "tw2/commands/media/ffmpeg_detection.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace ff = file_metadata::ffmpeg;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// Only the variable decides: a detection that finds the machine's ffmpeg.
ff::FfmpegEnvironment real_ffmpeg_only() {
  ff::FfmpegEnvironment env;
  env.override_value = kFfmpeg;
  env.common_folders.clear();
  return env;
}

// "codec,width,height,sar,pix_fmt" of a file's first video stream.
std::string video_stream_facts(const fs::path& file) {
  auto probed = ff::run_ffmpeg("/usr/bin/ffprobe",
                               {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,sample_aspect_ratio,pix_fmt", "-of", "csv=p=0",
                                file.string()},
                               std::chrono::seconds(30));
  // The error text is returned in place of the facts, so the comparison in the test shows why
  // ffprobe failed.
  if (!probed) return probed.error().text();
  while (!probed->empty() && (probed->back() == '\n' || probed->back() == '\r')) probed->pop_back();
  return *probed;
}

class VideoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    state->ffmpeg = std::make_shared<FfmpegDetection>(real_ffmpeg_only());
    state->emit = [this](const std::string& name, const json& payload) { h.context.emit(name, payload, std::nullopt); };
    install_video_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    auto made = ff::run_ffmpeg(kFfmpeg,
                               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=96x64:r=10",
                                "-c:v", "mpeg4", "-y", (root / "clip.avi").string()},
                               std::chrono::seconds(30));
    ASSERT_TRUE(made) << made.error().text();
    // A file with a video's extension but no stream in it: a conversion answers "unavailable" and
    // a thumbnail request null.
    test_support::write_file(root / "empty.mov", "");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    // Requests carry the project's id and a relative path, so the project has to be registered
    // before the first one is sent.
    h.context.registry->replace(p);
  }
  // The default request id is built anew for each call, so two calls share an id only when a test
  // passes the same one.
  json prepare(const std::string& rel, bool force = false, const std::string& request = vcs::new_uuid_v4()) {
    return {{"projectId", id}, {"relPath", rel}, {"requestId", request}, {"force", force}};
  }
  // Declared first and so destroyed last: the emit callback kept in state goes through this
  // harness.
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
  const fs::path proxy = ready["proxy_path"].get<std::string>();
  // The marker tells a new conversion from a cached answer: had force been ignored, the file would
  // still hold "old".
  test_support::write_file(proxy, "old");
  auto again = h.ok("video_prepare", prepare("clip.avi", true));
  EXPECT_EQ(again["proxy_path"], ready["proxy_path"]);
  EXPECT_NE(test_support::read_file(proxy), "old") << "a forced conversion replaces the proxy";
  EXPECT_EQ(again["bytes"], fs::file_size(proxy));
  EXPECT_EQ(h.ok("video_prepare", prepare("empty.mov", true)), json({{"status", "unavailable"}}));
  EXPECT_EQ(h.ok("video_prepare", prepare("none.mov")), json({{"status", "unavailable"}}));

  // The limit takes effect without installing the commands again, so it is read after that step.
  // With 0 MB, a file with any content is over the limit. The copy has a name for which no proxy
  // exists yet.
  test_support::write_file(h.context.data_dir / "application.ini", "[video]\nauto_convert_max_mb = 0\n");
  fs::copy_file(root / "clip.avi", root / "other.avi");
  EXPECT_EQ(h.ok("video_prepare", prepare("other.avi")), json({{"status", "too_large"}, {"limit_bytes", 0}}));
  EXPECT_EQ(h.ok("video_prepare", prepare("other.avi", true))["status"], "ready") << "force ignores the limit";
}

TEST_F(VideoCommands, AForcedConversionThatFailsKeepsTheProxyItWouldReplace) {
  auto ready = h.ok("video_prepare", prepare("clip.avi"));
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  const fs::path proxy = ready["proxy_path"].get<std::string>();
  const std::string before = test_support::read_file(proxy);
  // Passes the detection's probes on to the machine's ffmpeg, fails every conversion.
  const fs::path broken = h.dir.path() / "ffmpeg-broken";
  // Blanks around $* let the pattern match -progress as a whole word at either end too. Calls
  // without it reach the real program through exec, so detection accepts the script while
  // conversions end with 3.
  test_support::write_file(broken, "#!/bin/sh\ncase \" $* \" in *\" -progress \"*) echo broken >&2; exit 3;; esac\n"
                                   "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(broken, fs::perms::owner_all);
  ff::FfmpegEnvironment env;
  env.override_value = broken.string();
  env.search_path = "";
  env.common_folders.clear();
  // A new detection starts without what the old one had found. With an empty search path and no
  // common folders, the script is the one ffmpeg it can find.
  state->ffmpeg = std::make_shared<FfmpegDetection>(env);

  struct Case {
    const char* name;
    bool remove_ffmpeg;
    std::string error_start;
  } cases[] = {
      {"ffmpeg fails", false, "FFmpeg failed with exit code 3"},
      {"ffmpeg cannot start", true, "could not start FFmpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is deleted after detection has accepted it, so the known path is used and the
    // start fails. Nothing puts the script back, so this case has to come last.
    if (c.remove_ffmpeg) fs::remove(broken);
    const std::string error = h.error("video_prepare", prepare("clip.avi", true));
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_TRUE(fs::exists(proxy) && test_support::read_file(proxy) == before) << "the old proxy is kept";
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(proxy.parent_path())) left.push_back(e.path());
    // The whole folder is compared, so a partial output or a backup of the old proxy would show.
    EXPECT_EQ(left, std::vector<fs::path>{proxy}) << "nothing set aside stays behind";
    EXPECT_EQ(h.ok("video_prepare", prepare("clip.avi")), ready);
  }
  // The script is still gone and there is no other place to search, so looking again ends in
  // needs_ffmpeg.
  EXPECT_EQ(h.ok("video_prepare", prepare("clip.avi", true)), json({{"status", "needs_ffmpeg"}}))
      << "an ffmpeg that could not start is looked for again";
}

TEST_F(VideoCommands, AConversionTellsItsProgressAndMakesAPlayableProxy) {
  // Non-square pixels (2:1) at 720x576, 3 s: the proxy shows them square.
  auto made = ff::run_ffmpeg(kFfmpeg,
                             {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=3:s=720x576:r=25",
                              "-vf", "setsar=2", "-c:v", "mpeg4", "-y", (root / "wide.avi").string()},
                             std::chrono::seconds(60));
  ASSERT_TRUE(made) << made.error().text();
  const std::string request = vcs::new_uuid_v4();
  auto ready = h.ok("video_prepare", prepare("wide.avi", false, request));
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  // 720 columns of pixels twice as wide as high give 720 * 2 = 1440 square ones; the height stays
  // 576.
  EXPECT_EQ(video_stream_facts(ready["proxy_path"].get<std::string>()), "h264,1440,576,1:1,yuv420p");
  std::vector<double> fractions;
  for (const auto& e : h.events())
    if (e.name == "video:progress") {
      EXPECT_EQ(e.payload["requestId"], request);
      fractions.push_back(e.payload["fraction"].get<double>());
    }
  ASSERT_FALSE(fractions.empty()) << "no progress events";
  // Sorted order together with no equal neighbours, checked below, means that the fractions
  // strictly increase.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0) << "the end is always told";
  EXPECT_TRUE(std::ranges::adjacent_find(fractions) == fractions.end()) << "never the same fraction twice";
}

// The status the commands build from the detection and the `ffmpeg_path`
// setting, through the machine's own ffmpeg.
TEST(FfmpegStatusCommand, TheVariableAndTheManualPathDecideWhatIsFound) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const char* manual;  // "tools": a folder holding a link to ffmpeg; "fake": a program that is no ffmpeg
    bool search_path_has_ffmpeg;
    json available, manual_path_valid, disabled;
  };
  // In the first row the blanks and capital letter in the variable do not matter, and being
  // switched off wins over a working manual path, which is not judged at all (null). The second
  // row can find ffmpeg through the manual folder alone. In the third the manual path is reported
  // as invalid, yet the search path still makes ffmpeg available.
  const Case cases[] = {
      {"switched off", " None ", "tools", true, false, nullptr, true},
      {"a folder with ffmpeg", std::nullopt, "tools", false, true, true, false},
      {"a manual path that does not work", std::nullopt, "fake", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness for each row keeps the settings and the detection of one row from reaching the
    // next.
    testing::CommandHarness h;
    fs::create_directories(h.dir.path() / "tools");
    fs::create_symlink(kFfmpeg, h.dir.path() / "tools" / "ffmpeg");
    // This program starts and exits with 0, so what it prints is what tells it from an ffmpeg.
    test_support::write_file(h.dir.path() / "fake", "#!/bin/sh\necho hello\n");
    fs::permissions(h.dir.path() / "fake", fs::perms::owner_all);
    const std::string manual = (h.dir.path() / c.manual).string();
    test_support::write_file(h.context.data_dir / "application.ini", "[video]\nffmpeg_path = " + manual + "\n");
    ff::FfmpegEnvironment env;
    env.override_value = c.variable;
    env.search_path = c.search_path_has_ffmpeg ? "/usr/bin" : "";
    env.common_folders.clear();
    auto state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->ffmpeg = std::make_shared<FfmpegDetection>(env);
    install_video_commands(h.dispatcher(), state);
    auto status = h.ok("video_ffmpeg_status", {{"refresh", true}});
    EXPECT_EQ(status["available"], c.available) << status.dump();
    EXPECT_EQ(status["manual_path_valid"], c.manual_path_valid) << status.dump();
    EXPECT_EQ(status["disabled"], c.disabled) << status.dump();
    EXPECT_EQ(status["manual_path"], manual);
    EXPECT_EQ(status["encoder"], c.available == true ? json("libx264") : json(nullptr));
  }
}

TEST_F(VideoCommands, TheFfmpegCommandsRunOnTheBlockingPool) {
  int handed = 0;
  // The job runs on the spot, so the count is settled and the answer is there when the command
  // returns, without a thread.
  state->spawn_blocking = [&](std::function<void()> job) {
    ++handed;
    job();
  };
  h.ok("video_ffmpeg_status", {{"refresh", true}});
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(h.error("video_locate_ffmpeg", {{"path", "/bin/true"}}), "/bin/true: not an FFmpeg executable");
  EXPECT_EQ(handed, 2);
  h.ok("video_clear_ffmpeg_path", json::object());
  EXPECT_EQ(handed, 3);
}

TEST_F(VideoCommands, StatusLocateAndPosters) {
  auto status = h.ok("video_ffmpeg_status", {{"refresh", false}});
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["path"], kFfmpeg);
  EXPECT_TRUE(status["manual_path_valid"].is_null());
  // /bin/true ends with success, so an exit status of 0 is not taken as proof of an ffmpeg.
  auto bad = h.error("video_locate_ffmpeg", {{"path", "/bin/true"}});
  EXPECT_EQ(bad, "/bin/true: not an FFmpeg executable");
  EXPECT_EQ(h.ok("video_ffmpeg_status", {{"refresh", false}}), status) << "a refused path changes nothing";
  auto located = h.ok("video_locate_ffmpeg", {{"path", kFfmpeg}});
  EXPECT_EQ(located["manual_path"], kFfmpeg);
  EXPECT_EQ(located["manual_path_valid"], true);
  EXPECT_NE(test_support::read_file(h.context.data_dir / "application.ini").find("ffmpeg_path"), std::string::npos);
  // Cancelling a request id that no conversion uses is answered with null and is no error.
  EXPECT_EQ(h.ok("video_cancel", {{"requestId", vcs::new_uuid_v4()}}), json(nullptr));

  // No preview services have been set at this point, so the key is judged before they are needed.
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

// The settings file would read the path back cut at " #": the next start
// would look for an ffmpeg at "<dir>/Tools".
TEST_F(VideoCommands, AnFfmpegTheSettingsCannotKeepIsRefusedAndChangesNothing) {
  const fs::path folder = h.dir.path() / "Tools #2";
  fs::create_directories(folder);
  // The link leads to a working ffmpeg, so the refusal comes from the settings value and not from
  // the check of the program.
  fs::create_symlink(kFfmpeg, folder / "ffmpeg");
  const std::string path = (folder / "ffmpeg").string();
  const fs::path ini = h.context.data_dir / "application.ini";
  const std::string settings = fs::exists(ini) ? test_support::read_file(ini) : "";
  auto status = h.ok("video_ffmpeg_status", {{"refresh", false}});
  EXPECT_EQ(h.error("video_locate_ffmpeg", {{"path", path}}),
            "settings value for video.ffmpeg_path holds \";\" or \"#\" after a blank, which the file reads as a"
            " comment; nothing was saved");
  EXPECT_EQ(fs::exists(ini) ? test_support::read_file(ini) : "", settings);
  EXPECT_EQ(h.ok("video_ffmpeg_status", {{"refresh", false}}), status);
}

// A NUL byte would cut the path short: the check would prove the ffmpeg
// before it and the setting would keep a name that is no file.
TEST_F(VideoCommands, ALocatedPathHoldingANulByteIsRefusedAndChangesNothing) {
  // The length is given because the literal would otherwise end at the NUL. Read as a C string,
  // the path is kFfmpeg itself, which would pass the check.
  const std::string path = std::string(kFfmpeg) + std::string("\0x", 2);
  const fs::path ini = h.context.data_dir / "application.ini";
  const std::string settings = fs::exists(ini) ? test_support::read_file(ini) : "";
  auto status = h.ok("video_ffmpeg_status", {{"refresh", false}});
  EXPECT_EQ(h.error("video_locate_ffmpeg", {{"path", path}}), path + ": not an FFmpeg executable");
  EXPECT_EQ(fs::exists(ini) ? test_support::read_file(ini) : "", settings);
  EXPECT_EQ(h.ok("video_ffmpeg_status", {{"refresh", false}}), status);
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  // Cut at the NUL, this path would name clip.avi, and a poster of it would come back in place of
  // null.
  EXPECT_EQ(h.ok("video_thumbnail", {{"key", "wc:1_2:clip.avi"},
                                     {"absPath", (root / "clip.avi").string() + std::string("\0x", 2)}}),
            json(nullptr))
      << "no poster of another file";
  state->previews->scheduler->shutdown();
}

// What the poster job logged: message, then each text field as "name=value".
class PosterLog : public logging::Collector {
 public:
  // Keeps debug events of target "app" that have fields, and of these the ones whose first text
  // contains "poster", so other logging in the process does not disturb the counts. The message
  // arrives as DebugText and is kept without its name; fields of types other than these two are
  // skipped.
  void collect(const logging::Event& event) override {
    if (event.fields.empty() || event.target != "app" || event.level != logging::Level::Debug) return;
    std::vector<std::string> seen;
    for (const auto& field : event.fields) {
      if (const auto* text = std::get_if<logging::DebugText>(&field.value)) seen.push_back(text->text);
      if (const auto* text = std::get_if<std::string>(&field.value)) seen.push_back(field.name + "=" + *text);
    }
    if (seen.empty() || !seen.front().contains("poster")) return;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(seen));
  }
  std::vector<std::vector<std::string>> take() {
    std::lock_guard lock(mutex_);
    // Handing over and emptying in one step under the lock gives each case just its own events.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> events_;
};

// Runs the machine's ffmpeg (or `body` instead), recording each run's
// arguments as one line and keeping the last picture it wrote.
fs::path ffmpeg_recorder(const fs::path& dir, const std::string& body = "/usr/bin/ffmpeg \"$@\"") {
  const fs::path script = dir / "ffmpeg-recorder";
  // Each argument ends with byte 037 and each run with a newline, so arguments with blanks stay
  // whole. The picture goes to a file first and is then copied to standard output. The status is
  // saved in rc before cat, which would otherwise replace it, so a failed run is still seen as
  // failed.
  test_support::write_file(script, "#!/bin/sh\nprintf '%s\\037' \"$@\" >> '" + (dir / "runs").string() +
                                       "'\nprintf '\\n' >> '" + (dir / "runs").string() + "'\n" + body + " > '" +
                                       (dir / "frame.png").string() + "'\nrc=$?\ncat '" +
                                       (dir / "frame.png").string() + "'\nexit $rc\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Each recorded run's arguments; the record is emptied.
std::vector<std::vector<std::string>> take_runs(const fs::path& dir) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(test_support::read_file(dir / "runs"));
  for (std::string line; std::getline(lines, line);) {
    auto& run = runs.emplace_back();
    // A separator follows each argument, the last one included. With | in its place, "a|b|" gives
    // "a" from 0 to 1 and "b" from 2 to 3, and the search from 4 finds nothing and ends the loop.
    // An empty argument is kept as an empty string.
    for (std::size_t at = 0, end; (end = line.find('\037', at)) != std::string::npos; at = end + 1)
      run.push_back(line.substr(at, end - at));
  }
  fs::remove(dir / "runs");
  return runs;
}

TEST(VideoPoster, TriesOneSecondThenTheStartAndStoresAFrameThatFitsInTheBox) {
  tw2::testing::TempDir dir;
  auto previews = open_preview_services(dir.path() / "data", {}, 1);
  ASSERT_TRUE(previews) << previews.error();
  const fs::path ffmpeg = ffmpeg_recorder(dir.path());
  auto log = std::make_shared<PosterLog>();
  ASSERT_TRUE(logging::install_collector(log));

  const std::string no_poster = "none";
  // The expected sizes: 1920x1080 shrinks by 512/1920 to 512x288. 400x300 fits and is not
  // enlarged. 720x576 with pixels twice as wide counts as 1440x576 and becomes 512x204.8, rounded
  // to 205. The half-second clip has no frame at 1.000, so a second run starts at 0.000. Sound
  // without a picture fails at both.
  struct Case {
    const char* file;
    const char* source;  // lavfi input
    const char* filter;
    std::vector<std::string> seeks;
    std::string facts;  // of the poster: "codec,width,height" or none
  } cases[] = {
      {"clip 1080p.avi", "testsrc=d=2:s=1920x1080:r=5", "null", {"1.000"}, "png,512,288"},
      {"petit \xC3\xA9t\xC3\xA9.avi", "testsrc=d=2:s=400x300:r=5", "null", {"1.000"}, "png,400,300"},
      {"wide.avi", "testsrc=d=2:s=720x576:r=5", "setsar=2", {"1.000"}, "png,512,205"},
      {"short.avi", "testsrc=d=0.5:s=96x64:r=10", "null", {"1.000", "0.000"}, "png,96,64"},
      {"sound.avi", "sine=d=2", "anull", {"1.000", "0.000"}, no_poster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path video = dir.path() / c.file;
    const bool audio = c.facts == no_poster;
    auto made = ff::run_ffmpeg(kFfmpeg,
                               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", c.source, audio ? "-af" : "-vf",
                                c.filter, "-c:" + std::string(audio ? "a" : "v"), audio ? "pcm_s16le" : "mpeg4", "-y",
                                video.string()},
                               std::chrono::seconds(60));
    ASSERT_TRUE(made) << made.error().text();
    auto poster = render_video_poster(file_metadata::ContentLocator::working_copy("1_2", c.file), video, ffmpeg,
                                      *(*previews)->cache);
    const auto runs = take_runs(dir.path());
    // A different count ends the test here, which keeps the index into seeks below in range.
    ASSERT_EQ(runs.size(), c.seeks.size());
    // The whole command line is compared. The first scale makes the pixels square and rounds down
    // to even sizes, trunc(720 * 2 / 2) * 2 = 1440 for the wide clip. min(512,iw) keeps small
    // pictures from growing.
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i],
                (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                                          "file", "-ss", c.seeks[i], "-i", video.string(), "-map", "0:v:0",
                                          "-frames:v", "1", "-vf",
                                          "scale='trunc(iw*sar/2)*2':'trunc(ih/2)*2',setsar=1,scale=w='min(512,iw)':"
                                          "h='min(512,ih)':force_original_aspect_ratio=decrease",
                                          "-f", "image2pipe", "-c:v", "png", "pipe:1"}));
    const auto events = log->take();
    if (audio) {
      EXPECT_FALSE(poster);
      // Both runs failed, yet one event is logged for the poster as a whole.
      ASSERT_EQ(events.size(), 1u);
      ASSERT_EQ(events[0].size(), 3u);
      EXPECT_EQ(events[0][0], "ffmpeg poster failed");
      EXPECT_EQ(events[0][1], "file=" + video.string());
      EXPECT_TRUE(events[0][2].starts_with("error=FFmpeg failed with exit code 1: ")) << events[0][2];
      continue;
    }
    ASSERT_TRUE(poster);
    EXPECT_TRUE(fs::exists(*poster));
    EXPECT_TRUE(events.empty());
    // Codec, width and height; the aspect ratio the shrink leaves is ffmpeg's rounding.
    std::string facts = video_stream_facts(dir.path() / "frame.png");
    // Cuts at the third comma, so "png,512,288," and whatever follows becomes "png,512,288".
    facts.resize(std::min(facts.size(), facts.find(',', facts.find(',', facts.find(',') + 1) + 1)));
    EXPECT_EQ(facts, c.facts);
  }

  // A run that prints something other than a picture: the cache refuses it
  // and nothing is answered.
  const fs::path junk = ffmpeg_recorder(dir.path(), "printf 'not a picture'");
  EXPECT_FALSE(render_video_poster(file_metadata::ContentLocator::working_copy("1_3", "x.avi"),
                                   dir.path() / "clip 1080p.avi", junk, *(*previews)->cache));
  // A run that ends with 0 and prints something is not repeated at 0.000, even though the cache
  // then refuses the bytes.
  EXPECT_EQ(take_runs(dir.path()).size(), 1u);
  const auto refused = log->take();
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(refused[0].size(), 3u);
  EXPECT_EQ(refused[0][0], "storing an ffmpeg poster failed");
  EXPECT_EQ(refused[0][1], "file=" + (dir.path() / "clip 1080p.avi").string());
  EXPECT_TRUE(refused[0][2].starts_with("error=") && refused[0][2].contains("custom thumbnail decode")) << refused[0][2];
  logging::uninstall_collector(log.get());
  (*previews)->scheduler->shutdown();

  // A cache folder whose name is not UTF-8 is answered with U+FFFD in its place.
  auto odd = open_preview_services(dir.path() / "data\xFF", {}, 1);
  ASSERT_TRUE(odd) << odd.error();
  auto located = render_video_poster(file_metadata::ContentLocator::working_copy("1_4", "y.avi"),
                                     dir.path() / "clip 1080p.avi", kFfmpeg, *(*odd)->cache);
  ASSERT_TRUE(located);
  // The bytes EF BF BD are U+FFFD in UTF-8. The answer is therefore text that differs from the
  // folder's name on disk, and looking for the file under it would find nothing.
  EXPECT_TRUE(located->contains("/data\xEF\xBF\xBD/")) << *located;
  (*odd)->scheduler->shutdown();
}

}  // namespace
}  // namespace tw2::commands::media
