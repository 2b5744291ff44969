/*
 * These tests drive the code that finds, checks and runs ffmpeg and converts video with it. Most
 * use small shell scripts in its place, which fix the output, exit code and timing, while the
 * others need the installed program. They go from the bottom up: line reading and process start,
 * then version parsing, probing and discovery, then progress parsing and whole conversions. The
 * Playback fixture probes the real ffmpeg before each of its tests and makes a source clip with
 * it, so a failure in the lower layers shows up there too. Tests that change the working folder or
 * the environment put it back themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "tw2/file_metadata/ffmpeg/ffmpeg_probe.hpp"
#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"
#include "tw2/file_metadata/ffmpeg/video_playback.hpp"
#include "tw2/file_metadata/worker/child_spawn.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "vossel/testing/inherited_state.hpp"

namespace tw2::file_metadata::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's ffmpeg, which the program runs; the tests fail without it.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The temporary stream closes at the end of this statement. A script still open for writing
  // could not be started and would fail as busy.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(FfmpegRun, TheTailKeepsTheLastEightNonBlankLines) {
  StderrTail tail;
  // Blank goes beyond ASCII: the last two hold a no-break space, an ideographic space and a line
  // separator, encoded as UTF-8.
  const char* blanks[] = {"", "   ", "\t\r\v\f", "\u00a0", " \u3000\u2028 "};
  for (int i = 1; i <= 12; ++i) {
    tail.push("line " + std::to_string(i));
    for (const char* blank : blanks) tail.push(blank);
  }
  EXPECT_EQ(tail.joined(), "line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12");
  EXPECT_EQ(StderrTail().joined(), "");
}

TEST(FfmpegRun, AReaderStopsOnceItsReceiverIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto receiver = std::make_unique<LineReceiver>();
  // The reader takes over the read end, so the test closes only the write end.
  read_output_lines(fds[0], OutputLine::Stream::Stderr, receiver->channel);
  ASSERT_EQ(::write(fds[1], "a\r\n", 3), 3);
  auto first = receiver->channel->receive_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first);
  // Both the carriage return and the newline are stripped.
  EXPECT_EQ(first->text, "a");
  receiver.reset();
  // The write end stays open, as a grandchild would hold it: the next line
  // finds no receiver and the reader closes its end.
  ASSERT_EQ(::write(fds[1], "b\n", 2), 2);
  // No events are requested because POLLERR is reported regardless. On the write end of a pipe it
  // means that no read end is open any more.
  pollfd closed{fds[1], 0, 0};
  EXPECT_EQ(::poll(&closed, 1, 10'000), 1);
  EXPECT_TRUE(closed.revents & POLLERR);
  ::close(fds[1]);
}

TEST(FfmpegRun, RunsAndTheirEnds) {
  tw2::testing::TempDir dir;
  auto quiet = run_ffmpeg(script(dir.path(), "quiet", "exit 0"), {}, 1s);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(*quiet, "");
  auto echo = run_ffmpeg(script(dir.path(), "echo", "printf 'a\\0b'"), {}, 10s);
  ASSERT_TRUE(echo);
  // The length is given because the NUL in the middle would end a plain literal after "a". Output
  // is passed on as bytes.
  EXPECT_EQ(*echo, std::string("a\0b", 3));
  // With exec the sleep replaces the shell, so stopping the child stops the sleeper itself and
  // leaves no grandchild holding the pipes.
  auto slow = run_ffmpeg(script(dir.path(), "slow", "exec sleep 30"), {}, 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "FFmpeg took too long");
  // The shell kills itself with a signal, so there is no exit code and -1 is reported in its
  // place. What it wrote before still reaches the message.
  auto killed = run_ffmpeg(script(dir.path(), "killed", "echo dying >&2; kill -9 $$"), {}, 10s);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "FFmpeg failed with exit code -1: dying");
  auto failed = run_ffmpeg(
      script(dir.path(), "failed", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"e$i\" >&2; echo >&2; done; exit 3"),
      {}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "FFmpeg failed with exit code 3: e5\ne6\ne7\ne8\ne9\ne10\ne11\ne12");
  // With nothing on stderr the message simply ends after the colon and blank.
  auto silent = run_ffmpeg(script(dir.path(), "silent", "exit 2"), {}, 10s);
  EXPECT_EQ(silent.error().text(), "FFmpeg failed with exit code 2: ");
  auto missing = run_ffmpeg(dir.path() / "none", {}, 10s);
  EXPECT_EQ(missing.error().text(), "could not start FFmpeg: No such file or directory");
}

// The system would cut each text at the NUL byte and start, or hand the
// child, something other than what was named.
TEST(FfmpegRun, ATextHoldingANulByteStartsNothing) {
  tw2::testing::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  const fs::path program = script(dir.path(), "program", "touch '" + marker.string() + "'");
  // The length 2 is needed: read as a C string this would be empty and no case would contain a NUL
  // byte.
  const std::string nul("\0x", 2);
  const std::vector<std::string> clean_environment = {"PATH=/usr/bin:/bin"};
  // Cut at the NUL, each case would become a valid start of the marker script, so only a check
  // made beforehand can refuse it.
  const struct {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    std::vector<std::string> environment;
  } cases[] = {
      {"program", program.string() + nul, {}, clean_environment},
      {"argument", program, {"a.mov" + nul}, clean_environment},
      {"environment entry", program, {}, {"PATH=/usr/bin:/bin" + nul}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = worker_detail::spawn_child(c.program, c.args, worker_detail::Stream::Null, worker_detail::Stream::Null,
                                            worker_detail::Stream::Null, &c.environment);
    ASSERT_FALSE(child);
    // The error is a plain errno value, which run_ffmpeg turns into the "Invalid argument" text
    // below.
    EXPECT_EQ(child.error(), EINVAL);
  }
  auto run = run_ffmpeg(program, {"a.mov" + nul}, 10s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "could not start FFmpeg: Invalid argument");
  EXPECT_FALSE(fs::exists(marker));
  // The counter-check: it shows that the script does create the marker, without which the missing
  // marker above would prove nothing.
  EXPECT_TRUE(run_ffmpeg(program, {"a.mov"}, 10s)) << "the same run without the NUL byte starts";
  EXPECT_TRUE(fs::exists(marker));
}

// Every tool the worker starts (ffmpeg, converters, the thumbnail worker)
// holds its own streams only and no signal setting of the starting thread.
TEST(FfmpegRun, AChildHoldsOnlyItsStreamsAndNoSignalSetting) {
  tw2::testing::TempDir dir;
  const fs::path program = dir.path() / "reporting-tool";
  ::vossel::testing::write_state_reporter(program);
  const fs::path held = dir.path() / "held-open-by-the-program";
  // A placeholder error, since the child has to outlive the block in which it is started.
  std::expected<worker_detail::SpawnedChild, int> child = std::unexpected(0);
  {
    ::vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    child = worker_detail::spawn_child(program, {}, worker_detail::Stream::Null, worker_detail::Stream::Pipe,
                                       worker_detail::Stream::Null);
  }
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  // The child has to be finished before its report is read, or the report could be incomplete.
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  ::close(child->out);
  const std::string report = ::vossel::testing::read_state_report(program);
  // Descriptor 1 must be the pipe that was asked for, while the file held open by this process
  // must not appear at all.
  EXPECT_NE(report.find("1 -> pipe:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  // Only the SIGPIPE bit is tested. Other ignored signals may come from whatever started the test
  // program.
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigIgn") & ::vossel::testing::signal_bit(SIGPIPE), 0u)
      << report;
}

TEST(FfmpegRun, ABusyExecutableFailsAfterItsRetries) {
  tw2::testing::TempDir dir;
  const fs::path p = script(dir.path(), "busy", "exit 0");
  // Linux refuses to execute a file that somebody has open for writing (ETXTBSY). It stays open
  // for the whole call, so no retry can succeed.
  const int fd = ::open(p.c_str(), O_WRONLY);  // still open for writing: busy
  ASSERT_GE(fd, 0);
  auto r = run_ffmpeg(p, {}, 10s);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not start FFmpeg: Text file busy");
  // The same script runs once the descriptor is closed, so the failure came from the open file
  // alone.
  EXPECT_TRUE(run_ffmpeg(p, {}, 10s));
}

TEST(FfmpegRun, AnAppImageChildLosesTheLoaderVariables) {
  tw2::testing::TempDir dir;
  // The script prints the environment it was given, so the two outputs can be compared directly.
  const fs::path env = script(dir.path(), "env", "env");
  ::setenv("LD_LIBRARY_PATH", "/nowhere", 1);
  auto plain = run_ffmpeg(env, {}, 10s);
  ::setenv("APPIMAGE", "/tmp/app.AppImage", 1);
  // The only difference from the run before is APPIMAGE. It alone decides whether LD_LIBRARY_PATH
  // is dropped, and it is itself passed on.
  auto app = run_ffmpeg(env, {}, 10s);
  ::unsetenv("APPIMAGE");
  ::unsetenv("LD_LIBRARY_PATH");
  // Comes after both variables are unset, because a fatal failure returns at once and would leave
  // them set for later tests.
  ASSERT_TRUE(plain && app);
  EXPECT_NE(plain->find("LD_LIBRARY_PATH=/nowhere"), std::string::npos);
  EXPECT_EQ(app->find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_NE(app->find("APPIMAGE="), std::string::npos);
}

TEST(FfmpegProbe, VersionWordsAndPreferences) {
  // A single leading small "n" is allowed, then digits must follow. Anything after the minor
  // number is ignored, and a missing minor stays empty instead of becoming 0.
  EXPECT_EQ(parse_ffmpeg_version("n6.0"), (FfmpegVersion{6, 0}));
  EXPECT_EQ(parse_ffmpeg_version("7.1.1-static"), (FfmpegVersion{7, 1}));
  EXPECT_EQ(parse_ffmpeg_version("5"), (FfmpegVersion{5, std::nullopt}));
  EXPECT_EQ(parse_ffmpeg_version("git-master"), std::nullopt);
  EXPECT_EQ(parse_ffmpeg_version("N-112233-gabc"), std::nullopt);
  EXPECT_EQ(parse_ffmpeg_version("v6.1"), std::nullopt);
  EXPECT_EQ(parse_ffmpeg_version("nn6.0"), std::nullopt);
  EXPECT_EQ(leading_digits("12ab3"), "12");
  EXPECT_EQ(parse_container_preference("webm"), ContainerPreference::WebM);
  // Container names are matched exactly, including their case.
  EXPECT_EQ(parse_container_preference("MP4"), std::nullopt);
  std::vector<VideoEncoderChoice> only_mp4{{&encoder_candidates()[0], {}}};
  // A preference is only a wish: with no WebM encoder at hand, the one that works is taken.
  EXPECT_EQ(choose_video_encoder(only_mp4, ContainerPreference::WebM).encoder->name, "libx264");
}

TEST(FfmpegProbe, TheInstalledFfmpegProvesItself) {
  auto info = probe_ffmpeg_capabilities(kFfmpeg, FfmpegSource::SearchPath);
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(info->version);
  // Has to be fatal, as front() on an empty list is undefined.
  ASSERT_FALSE(info->encoders.empty());
  EXPECT_EQ(info->encoders.front().encoder->name, "libx264");
  EXPECT_FALSE(info->encoders.front().encoder->webm);
  EXPECT_EQ(info->encoders.front().audio_arguments, (std::vector<std::string>{"-c:a", "aac", "-b:a", "160k", "-ac", "2"}));
  // At most one encoder of each kind is kept, MP4 first, so a second entry can only be the WebM
  // one. An ffmpeg built without one still passes.
  if (info->encoders.size() > 1) {
    EXPECT_TRUE(info->encoders[1].encoder->webm);
  }
  tw2::testing::TempDir dir;
  auto fake = probe_ffmpeg_capabilities(script(dir.path(), "fake", "echo hello"), FfmpegSource::SearchPath);
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().text(), "not an FFmpeg executable");
  // The version phrase is there but not at the start, so merely containing it is not enough.
  auto mention = probe_ffmpeg_capabilities(script(dir.path(), "x", "echo 'built against ffmpeg version 6.0'"),
                                           FfmpegSource::SearchPath);
  ASSERT_FALSE(mention);
  EXPECT_EQ(mention.error().text(), "not an FFmpeg executable");
}

TEST(FfmpegProbe, DiscoveryOrderAndSwitches) {
  tw2::testing::TempDir dir;
  FfmpegEnvironment env;
  // Emptied so that the outcome depends only on the places named in this test and not on what the
  // machine has installed.
  env.common_folders = {};
  // Blanks around the word and its letter case don't matter.
  env.override_value = "  NONE ";
  auto off = discover_ffmpeg(std::nullopt, env);
  EXPECT_TRUE(off.disabled);
  EXPECT_FALSE(off.info);
  // Nothing exists at this path, while the search path set next does hold a working ffmpeg.
  // Getting no result shows that there is no fallback from the variable.
  env.override_value = dir.path() / "broken";
  env.search_path = "/usr/bin";
  EXPECT_FALSE(discover_ffmpeg(std::nullopt, env).info);  // the variable alone decides
  env.override_value.reset();
  fs::create_directories(dir.path() / "tools");
  fs::create_symlink(kFfmpeg, dir.path() / "tools/ffmpeg");
  // A folder may be configured instead of the program, and the ffmpeg inside it is then used.
  auto folder = discover_ffmpeg(dir.path() / "tools", env);
  ASSERT_TRUE(folder.info);
  EXPECT_EQ(folder.info->source, FfmpegSource::ConfiguredPath);
  EXPECT_EQ(folder.configured_path_used, true);
  // A configured program that fails its probe doesn't end the search. The search path supplies
  // one, and the flag turns false to say that the setting had no effect.
  auto junk = discover_ffmpeg(script(dir.path(), "junk", "exit 1"), env);
  ASSERT_TRUE(junk.info);
  EXPECT_EQ(junk.info->source, FfmpegSource::SearchPath);
  EXPECT_EQ(junk.configured_path_used, false);
  EXPECT_EQ(probe_ffmpeg(junk).encoder, "libx264");
  // A relative entry (the working folder) is never searched.
  env.search_path = "tools";
  const auto cwd = fs::current_path();
  // From here "tools" does lead to the working link made above, so only the rule about relative
  // entries can keep it from being found.
  fs::current_path(dir.path());
  auto relative = discover_ffmpeg(std::nullopt, env);
  fs::current_path(cwd);
  EXPECT_FALSE(relative.info);
  EXPECT_FALSE(probe_ffmpeg(relative).found);
}

// A stand-in that lists some encoders, logs every run to "log" and fails the
// test encode of the encoder named in the file "broken".
fs::path listing_ffmpeg(const fs::path& dir) {
  // The log gets the second argument and the twelfth, which is the encoder name in a test encode.
  // The shorter version and encoder queries have no twelfth, hence the blank at the end of their
  // lines. Without a "broken" file the comparison is with an empty text, so no encode fails.
  return script(dir, "ffmpeg",
                "d=$(dirname \"$0\")\n"
                "echo \"$2 ${12}\" >> \"$d/log\"\n"
                "case \"$2\" in\n"
                "  -version) echo 'ffmpeg version n6.0 Copyright';;\n"
                "  -encoders) printf 'Encoders:\\n ------\\n V..... libx264 a\\n V..... h264_videotoolbox b\\n"
                " V..... libvpx-vp9 c\\n A..... libvorbis d\\n';;\n"
                "  *) [ \"${12}\" = \"$(cat \"$d/broken\" 2>/dev/null)\" ] && exit 1; exit 0;;\n"
                "esac");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FfmpegProbe, EncodersAreTestedOnlyUntilOneOfEachKindWorks) {
  struct Case {
    std::string broken;
    std::string runs;
    std::string mp4;
  };
  // In the first case libx264 works, so h264_videotoolbox is never run. In the second libx264
  // fails and the next MP4 encoder is tried before the search moves on to WebM.
  for (const Case& c : {Case{"", "-version \n-encoders \n-nostdin libx264\n-nostdin libvpx-vp9\n", "libx264"},
                        Case{"libx264",
                             "-version \n-encoders \n-nostdin libx264\n-nostdin h264_videotoolbox\n-nostdin libvpx-vp9\n",
                             "h264_videotoolbox"}}) {
    tw2::testing::TempDir dir;
    if (!c.broken.empty()) std::ofstream(dir.path() / "broken") << c.broken;
    auto info = probe_ffmpeg_capabilities(listing_ffmpeg(dir.path()), FfmpegSource::SearchPath);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(read_text(dir.path() / "log"), c.runs);
    ASSERT_EQ(info->encoders.size(), 2u);
    EXPECT_EQ(info->encoders[0].encoder->name, c.mp4);
    // The list offers no aac encoder, so the MP4 choice drops the sound. It does offer libvorbis,
    // which the WebM choice uses below.
    EXPECT_EQ(info->encoders[0].audio_arguments, (std::vector<std::string>{"-an"}));
    EXPECT_EQ(info->encoders[1].encoder->name, "libvpx-vp9");
    EXPECT_EQ(info->encoders[1].audio_arguments,
              (std::vector<std::string>{"-c:a", "libvorbis", "-q:a", "4", "-ac", "2"}));
    EXPECT_EQ(info->version, (FfmpegVersion{6, 0}));
  }
}

TEST(FfmpegProbe, DiscoveryProbesEachPlaceOnceAndAnEmptySwitchTurnsItOff) {
  tw2::testing::TempDir dir;
  // Not ffmpeg: every candidate is probed, and each probe logs one run.
  script(dir.path(), "ffmpeg", "echo run >> \"$(dirname \"$0\")/log\"");
  FfmpegEnvironment env;
  // The same folder is named three times: twice here, once with a slash at the end, and once as a
  // common folder. They must count as one place.
  env.search_path = dir.path().string() + ":" + dir.path().string() + "/";
  env.common_folders = {dir.path()};
  auto none = discover_ffmpeg(std::nullopt, env);
  EXPECT_FALSE(none.info);
  // Empty rather than false, because no path was configured that could have been used or passed
  // over.
  EXPECT_EQ(none.configured_path_used, std::nullopt);
  env.override_value = "";
  auto off = discover_ffmpeg(std::nullopt, env);
  EXPECT_TRUE(off.disabled);
  EXPECT_FALSE(off.info);
  // One line after both discoveries: the three spellings led to one probe, and the switched-off
  // discovery ran nothing.
  EXPECT_EQ(read_text(dir.path() / "log"), "run\n");
}

TEST(FfmpegProbe, TheStatusTextsAreValidUtf8) {
  tw2::testing::TempDir dir;
  // The byte 0xff never occurs in UTF-8, though a Linux file name may hold it. The version text
  // below contains the same byte, written in octal as 377.
  const fs::path folder = dir.path() / "tools\xff";
  fs::create_directories(folder);
  const fs::path fake = script(folder, "ffmpeg",
                               "case \"$2\" in\n"
                               "  -version) printf 'ffmpeg version 6.1\\377build Copyright\\n';;\n"
                               "  -encoders) printf 'Encoders:\\n ------\\n V....D libx264 H.264\\n';;\n"
                               "esac");
  auto info = probe_ffmpeg_capabilities(fake, FfmpegSource::ConfiguredPath);
  ASSERT_TRUE(info) << info.error().text();
  FfmpegDiscovery discovery;
  discovery.info = std::make_shared<const FfmpegInfo>(std::move(*info));
  discovery.configured_path = folder;
  const FfmpegStatus status = probe_ffmpeg(discovery);
  // The bad byte becomes one replacement character and the text around it stays. Only the status
  // texts change: the probe itself ran from the folder with its raw name.
  EXPECT_EQ(status.version, "6.1\uFFFDbuild");
  EXPECT_EQ(status.path, (dir.path() / "tools\uFFFD/ffmpeg").string());
  EXPECT_EQ(status.configured_path, (dir.path() / "tools\uFFFD").string());
}

TEST(VideoPlayback, ProgressLinesAndTheirThrottle) {
  std::vector<double> seen;
  VideoProgressReporter reporter("r1", [&](const std::string& event, const nlohmann::json& payload) {
    EXPECT_EQ(event, "video:progress");
    EXPECT_EQ(payload["requestId"], "r1");
    seen.push_back(payload["fraction"].get<double>());
  });
  VideoProgressParser parser;
  // Stderr lines carry the duration and fill the tail, stdout lines carry the progress. The two
  // helpers feed one parser, as a real run would.
  auto err = [&](std::string t) { parse_progress_line(parser, {OutputLine::Stream::Stderr, std::move(t)}, reporter); };
  auto out = [&](std::string t) { parse_progress_line(parser, {OutputLine::Stream::Stdout, std::move(t)}, reporter); };
  out("out_time_us=1000000");  // no duration yet
  err("  Duration: 00:10, start");  // two parts: none
  EXPECT_FALSE(parser.duration);
  err("  Duration: 00:00:10.00, start: 0.0");
  EXPECT_EQ(parser.duration, 10.0);
  err("  Duration: 00:01:00.00, start: 0.0");  // the first one stays
  EXPECT_EQ(parser.duration, 10.0);
  // One second out of ten gives 0.1, the first event sent.
  out("out_time_us=1000000");
  out("out_time_us=1050000");  // within 100 ms: dropped
  // Negative and non-numeric times yield no event, nor does "continue".
  out("out_time_us=-5");
  out("out_time_us=abc");
  out("progress=continue");
  // The end is reported as 1.0 even though it falls within the 100 ms in which the line above was
  // dropped.
  out("progress=end");
  // The fraction passes through a float, so the expected value is 0.1F widened to double, which is
  // not equal to the double 0.1.
  EXPECT_EQ(seen, (std::vector<double>{static_cast<double>(0.1F), 1.0}));
  // Only the stderr lines are kept, with their leading blanks. The progress lines never push an
  // error message out of the tail.
  EXPECT_EQ(parser.tail.joined(), "  Duration: 00:10, start\n  Duration: 00:00:10.00, start: 0.0\n"
                                  "  Duration: 00:01:00.00, start: 0.0");
}

// A progress line is "key=value" with only the value trimmed: a key with
// blanks before the "=" is not one ffmpeg writes.
TEST(VideoPlayback, ProgressLineKeysAreTakenAsWritten) {
  // With a duration of 10 s, 5000000 microseconds is 0.5. Blanks before the key or around the
  // value are accepted, but the two keys with a blank before "=" leave the fraction at 0.
  const std::vector<std::pair<std::string, float>> cases = {
      {"progress =end", 0.0F},
      {"out_time_us =5000000", 0.0F},
      {"  out_time_us= 5000000 ", 0.5F},
      {"progress= end", 1.0F},
  };
  for (const auto& [text, fraction] : cases) {
    // An empty callback will do, because the fraction is read from the parser and not from the
    // events.
    VideoProgressReporter reporter("r", {});
    VideoProgressParser parser;
    parser.duration = 10.0;
    parse_progress_line(parser, {OutputLine::Stream::Stdout, text}, reporter);
    EXPECT_EQ(parser.last_fraction, fraction) << text;
  }
}

// "Duration: " is found after any leading white space, not only blanks and
// tabs.
TEST(VideoPlayback, DurationLinesMayLeadWithAnyWhiteSpace) {
  for (const std::string lead : {"", "  ", "\t", "\f", "\v ", "\r "}) {
    VideoProgressReporter reporter("r", {});
    VideoProgressParser parser;
    parse_progress_line(parser, {OutputLine::Stream::Stderr, lead + "Duration: 00:00:20.00, start: 0.0"}, reporter);
    // Prints the character code, since the white space itself could not be seen in a failure
    // message.
    EXPECT_EQ(parser.duration, 20.0) << static_cast<int>(lead.empty() ? 0 : lead[0]);
  }
}

struct Playback : ::testing::Test {
  tw2::testing::TempDir dir;
  std::shared_ptr<const FfmpegInfo> info;
  fs::path source;
  void SetUp() override {
    auto probed = probe_ffmpeg_capabilities(kFfmpeg, FfmpegSource::SearchPath);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null info.
    ASSERT_TRUE(probed) << probed.error().text();
    info = std::make_shared<const FfmpegInfo>(std::move(*probed));
    // A short test video with sound, made by ffmpeg itself (interlaced-looking
    // odd size, so the filters have work to do).
    source = make_source("clip.mkv", "161x121", 3);
  }
  // Makes a clip from ffmpeg's own test picture and a tone, so no media file has to be kept with
  // the tests. A failure is recorded but not fatal: the path is returned even if nothing was
  // written there.
  fs::path make_source(const std::string& name, const std::string& size, int seconds) {
    const fs::path out = dir.path() / name;
    const std::string d = std::to_string(seconds);
    auto made = run_ffmpeg(kFfmpeg,
                           {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=" + size + ":rate=25:d=" + d, "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=" + d, "-shortest", "-c:v", "mpeg4", "-c:a", "libvorbis",
                            out.string()},
                           120s);
    EXPECT_TRUE(made) << made.error().text();
    return out;
  }
  // Every request gets its own cancel flag, while the id is fixed so that the name of the
  // temporary file can be predicted. Two requests with the same stem therefore aim at the same
  // files.
  PlaybackRequest request(std::string stem) {
    PlaybackRequest r;
    r.ffmpeg = info;
    r.source = source;
    r.output_folder = dir.path();
    r.stem = std::move(stem);
    r.unique_id = "11111111-2222-4333-8444-555555555555";
    r.request_id = "req";
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  // Finds leftovers by the ".tmp." in their names, whatever the stem or container.
  std::vector<fs::path> temporaries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

TEST_F(Playback, AConversionReportsProgressAndRenamesItsFile) {
  auto r = request("clip-play");
  std::mutex mutex;
  std::vector<double> fractions;
  r.emit = [&](const std::string&, const nlohmann::json& p) {
    // The callback may not rely on running in the test's thread, so the list is guarded. It is
    // read without the lock only after the conversion has returned.
    std::lock_guard lock(mutex);
    fractions.push_back(p["fraction"].get<double>());
  };
  auto outcome = convert_video_for_playback(r);
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto* file = std::get_if<PlaybackFile>(&*outcome);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, dir.path() / "clip-play.mp4");
  EXPECT_GT(file->size, 0u);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  // Progress never runs backwards, and the last event is exactly 1.0.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_TRUE(temporaries().empty());
  // A final file that exists already stays as it is.
  const auto before = fs::last_write_time(file->path);
  auto again = convert_video_for_playback(request("clip-play"));
  ASSERT_TRUE(again);
  // An unchanged time shows that the file was neither written again nor replaced by a rename.
  EXPECT_EQ(fs::last_write_time(file->path), before);
  EXPECT_TRUE(temporaries().empty());
}

// A 10-second video, cancelled once the progress events have passed the
// halfway mark: ffmpeg has written part of its temporary file by then, and
// neither it nor a final file is left.
TEST_F(Playback, ACancelledConversionLeavesNothing) {
  auto r = request("cancelled");
  // Large and long enough for several progress events to arrive before the end, which the 3-second
  // clip might not give.
  r.source = make_source("long.mkv", "1920x1080", 10);
  auto cancel = r.cancel;
  struct Seen {
    std::mutex mutex;
    std::vector<double> fractions;
    bool partial_file = false;
  };
  // Shared with the callback, which holds its own copy, so the data stays alive as long as the
  // callback does.
  auto seen = std::make_shared<Seen>();
  // Stem, unique id, ".tmp" and the extension: this must match the name the conversion gives its
  // temporary file, or partial_file stays false.
  const fs::path partial = dir.path() / "cancelled.11111111-2222-4333-8444-555555555555.tmp.mp4";
  r.emit = [cancel, seen, partial](const std::string& event, const nlohmann::json& p) {
    EXPECT_EQ(event, "video:progress");
    std::lock_guard lock(seen->mutex);
    const double f = p["fraction"].get<double>();
    seen->fractions.push_back(f);
    // The flag is checked as well, so the file is measured only once, at the first event past the
    // middle, and not again while the run is being stopped.
    if (f >= 0.5 && !cancel->load()) {
      std::error_code ec;
      // The error code must be tested too: on failure file_size returns the largest possible
      // value, which is also above 0.
      seen->partial_file = fs::file_size(partial, ec) > 0 && !ec;
      cancel->store(true);
    }
  };
  auto outcome = convert_video_for_playback(r);
  // A cancel is a regular outcome and not an error, so it arrives as a value of its own type.
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(std::holds_alternative<PlaybackCancelled>(*outcome));
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_GE(seen->fractions.size(), 2u);  // progress before the cancel
    EXPECT_LT(seen->fractions.front(), 0.5);
    EXPECT_GE(seen->fractions.back(), 0.5);
    EXPECT_LT(seen->fractions.back(), 1.0);  // never finished
    EXPECT_TRUE(seen->partial_file);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "cancelled.mp4"));
  EXPECT_TRUE(temporaries().empty());
}

// A stand-in ffmpeg that prints nothing and waits is stopped at the stall
// limit; one that ends well without writing its output is "no output".
TEST_F(Playback, AStalledOrSilentFfmpegLeavesNothing) {
  struct Case {
    std::string body, text;
  };
  // The third script loops over its arguments to keep the last one, the output path, and creates
  // an empty file there. A file of no bytes counts as no output just like a missing one.
  const std::vector<Case> cases = {
      {"exec sleep 30", "FFmpeg stopped responding"},
      {"exit 0", "FFmpeg wrote no output"},
      {"for a; do last=$a; done; : > \"$last\"; exit 0", "FFmpeg wrote no output"},  // an empty file
      {"echo 'Error opening input' >&2; exit 1", "FFmpeg failed with exit code 1: Error opening input"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Copies the probed data and changes only the path, so the request still has real encoders to
    // choose from and fails only through the script.
    FfmpegInfo fake = *info;
    fake.path = script(dir.path(), "fake" + std::to_string(i), cases[i].body);
    auto r = request("stand-in" + std::to_string(i));
    r.ffmpeg = std::make_shared<const FfmpegInfo>(fake);
    // Far shorter than the 30-second sleep, so the first case ends quickly and through the stall
    // limit.
    r.stall_limit = std::chrono::milliseconds(300);
    auto outcome = convert_video_for_playback(r);
    ASSERT_FALSE(outcome) << i;
    EXPECT_EQ(outcome.error().text(), cases[i].text) << i;
    EXPECT_TRUE(temporaries().empty()) << i;
    EXPECT_FALSE(fs::exists(dir.path() / ("stand-in" + std::to_string(i) + ".mp4"))) << i;
  }
}

TEST_F(Playback, TheCommandLineFollowsTheChoiceAndTheVersion) {
  auto r = request("x");
  const auto& mp4 = info->encoders.front();
  auto args = playback_arguments(r, mp4, "/t/x.tmp.mp4");
  EXPECT_NE(std::find(args.begin(), args.end(), "+faststart"), args.end());
  // The output path must come last, which the script that takes its last argument also depends on.
  EXPECT_EQ(args.back(), "/t/x.tmp.mp4");
  FfmpegInfo old = *info;
  // Version 5.0 gets the older -vsync option. An unknown version, tried next, is treated as a
  // newer one and gets -fps_mode.
  old.version = FfmpegVersion{5, 0};
  r.ffmpeg = std::make_shared<const FfmpegInfo>(old);
  args = playback_arguments(r, mp4, "/t/x.tmp.mp4");
  EXPECT_NE(std::find(args.begin(), args.end(), "-vsync"), args.end());
  old.version.reset();
  // A new copy is needed each time, because the request holds the earlier data as const and
  // doesn't see changes to old.
  r.ffmpeg = std::make_shared<const FfmpegInfo>(old);
  args = playback_arguments(r, mp4, "/t/x.tmp.mp4");
  EXPECT_NE(std::find(args.begin(), args.end(), "-fps_mode"), args.end());
  // Without a WebM encoder in the installed ffmpeg this loop checks nothing, and the test still
  // passes.
  for (const auto& choice : info->encoders)
    if (choice.encoder->webm) {
      args = playback_arguments(r, choice, "/t/x.tmp.webm");
      // The faststart flag belongs to MP4 output and must not be passed for WebM.
      EXPECT_EQ(std::find(args.begin(), args.end(), "+faststart"), args.end());
      auto webm = request("clip-web");
      webm.preference = ContainerPreference::WebM;
      auto outcome = convert_video_for_playback(webm);
      ASSERT_TRUE(outcome) << outcome.error().text();
      // The extension follows the chosen container: the stem is given without one.
      EXPECT_EQ(std::get<PlaybackFile>(*outcome).path.extension(), ".webm");
    }
}

}  // namespace
}  // namespace tw2::file_metadata::ffmpeg
