// The program itself quits when its engine drain never ends: the quit key,
// the deadline, the logs written out and a clean exit status. An end asked
// for by a signal (the session ending, a terminal's interrupt) takes the same
// quit, so the engine's writes and the children's ends are not cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vossel/testing/child_process.hpp>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

struct QuitRequest {
  const char* name;
  int signal;  // 0: the quit key in the main window
};
void PrintTo(const QuitRequest& request, std::ostream* out) { *out << request.name; }

class ProgramQuit : public ::testing::TestWithParam<QuitRequest> {};

TEST_P(ProgramQuit, AHangingEngineDrainCannotKeepTheProcessAlive) {
  const char* exe = std::getenv("TW2_DESKTOP_EXE");
  ASSERT_NE(exe, nullptr) << "TW2_DESKTOP_EXE is not set";
  vossel::testing::TempDir data;
  vossel::testing::ChildOptions o;
  o.exe = fs::path(exe);
  o.env = {"TW2_DATA_DIR=" + data.path().string(), "TW2_TEST_HANGING_ENGINE_DRAIN=1500"};
  o.pipes = false;
  vossel::testing::ChildProcess program(o);
  // The program's shown main window: this process's own windows of the same
  // name may share the display. A signal is sent only once it is shown, when
  // the program has taken its handlers.
  const std::string search = "xdotool search --sync --all --onlyvisible --pid " + std::to_string(program.pid()) +
                             " --name '^Tarnwick for Vossel$'";
  const std::string command = GetParam().signal == 0 ? search + " windowfocus --sync key ctrl+q" : search;
  // xdotool's search ends with BadWindow when a window it listed is gone
  // before it looks into it (the program makes and drops windows while it
  // starts): the search is made again. Each try is bounded, so a key that did
  // reach the program before a failure cannot leave a search waiting forever.
  int found = -1;
  for (int attempt = 0; attempt < 5 && found != 0; ++attempt) found = std::system(("timeout 60 " + command).c_str());
  ASSERT_EQ(found, 0);
  if (GetParam().signal != 0) {
    ASSERT_EQ(::kill(program.pid(), GetParam().signal), 0);
  }
  const int status = program.wait_status();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  bool logged = false;
  for (const auto& f : fs::recursive_directory_iterator(data.path() / "logs")) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    logged = logged || text.find("quitting without waiting any longer for the engine") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProgramQuit,
                         ::testing::Values(QuitRequest{"QuitKey", 0}, QuitRequest{"Terminate", SIGTERM},
                                           QuitRequest{"Interrupt", SIGINT}, QuitRequest{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw2::desktop
