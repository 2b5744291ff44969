// A program killed outright leaves none of its converters running: their
// output would be for nobody, and ffmpeg, for one, ignores the broken pipe
// of its progress and runs on to the end of its input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/extractors/spine_export.hpp"
#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"
#include "tw2/testing/process_end.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ConverterRun {
  const char* name;
  // Runs `program` the way the program runs that kind of converter; `dir`
  // holds it.
  std::function<void(const fs::path& program, const fs::path& dir)> run;
};

void PrintTo(const ConverterRun& run, std::ostream* os) { *os << run.name; }

class KilledProgram : public ::testing::TestWithParam<ConverterRun> {};

// Whether `fd` has something to read within 30 s.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

TEST_P(KilledProgram, EndsTheConverterStillRunning) {
  tw2::testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path progress = dir.path() / "progress";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(progress.c_str(), 0600), 0);
  // A real ffmpeg that runs until it is stopped, as on a long input. It says
  // who it is when it starts and then reports its progress here, beside
  // what it tells the program.
  const fs::path program = dir.path() / "f3d";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho $$ > '" << started.string() << "'\nexec ffmpeg -nostdin -re -f lavfi -i anullsrc -progress '"
        << progress.string() << "' -f null -\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  const int started_reader = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int progress_reader = ::open(progress.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(started_reader, 0);
  ASSERT_GE(progress_reader, 0);
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    GetParam().run(program, dir.path());
    ::_exit(0);
  }
  pid_t converter = 0;
  char text[32] = {};
  if (readable(started_reader) && ::read(started_reader, text, sizeof text - 1) > 0) converter = std::atoi(text);
  // Killed once the run is under way: a converter killed at its start dies
  // of the broken pipe before it has turned the signal off.
  const bool running = readable(progress_reader);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ASSERT_GT(converter, 0) << "the converter never started";
  const bool ended = tw2::testing::process_ends_within(converter, 20s);
  if (!ended) ::kill(converter, SIGKILL);
  ::close(started_reader);
  ::close(progress_reader);
  EXPECT_TRUE(running) << "the converter never reported progress";
  EXPECT_TRUE(ended) << "the converter outlived the program that started it";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledProgram,
    ::testing::Values(ConverterRun{"Ffmpeg",
                                   [](const fs::path& program, const fs::path&) {
                                     (void)ffmpeg::run_ffmpeg(program, {}, 600s);
                                   }},
                      ConverterRun{"Tool",
                                   [](const fs::path& program, const fs::path& dir) {
                                     (void)run_tool_once(program.parent_path(), program.filename().string(), {},
                                                         dir / "out.png", 600s);
                                   }},
                      ConverterRun{"SpineEditor",
                                   [](const fs::path& program, const fs::path& dir) {
                                     SpineExportOptions options;
                                     options.editors = {program};
                                     options.limit = 600s;
                                     (void)run_spine_export(dir / "a.spine", dir, options);
                                   }}),
    [](const ::testing::TestParamInfo<ConverterRun>& info) { return std::string(info.param.name); });

// The children of `pid`, whichever of its threads started them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) found.push_back(child);
  }
  return found;
}

// A thumbnail worker serves threads other than the one that started it, so
// no death signal is tied to it: it ends at the end of its input instead.
TEST(KilledProgramWorker, AnIdleThumbnailWorkerEndsAtTheEndOfItsInput) {
  tw2::testing::TempDir dir;
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto pool = ThumbnailWorkerPool::create(TW2_THUMB_WORKER);
    const fs::path out = dir.path() / "out.png";
    nlohmann::ordered_json request{{"kind", "cineware"}, {"src", (dir.path() / "missing.c4d").string()},
                                   {"out", out.string()}, {"size", 64}};
    // Refused, and the worker waits in the pool for the next request.
    if (pool) (void)(*pool)->render(std::move(request), out, 60s);
    [[maybe_unused]] auto w = ::write(told[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(told[1]);
  char done = 0;
  const bool served = readable(told[0]) && ::read(told[0], &done, 1) == 1;
  ::close(told[0]);
  const std::vector<pid_t> workers = children_of(killed);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ASSERT_TRUE(served);
  ASSERT_EQ(workers.size(), 1u);
  const bool ended = tw2::testing::process_ends_within(workers[0], 20s);
  if (!ended) ::kill(workers[0], SIGKILL);
  EXPECT_TRUE(ended) << "the worker outlived the program that started it";
}

}  // namespace
}  // namespace tw2::file_metadata
