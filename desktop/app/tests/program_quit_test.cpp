// The program itself quits when its engine drain never ends: the quit key,
// the deadline, the logs written out and a clean exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vossel/testing/child_process.hpp>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ProgramQuit, AHangingEngineDrainCannotKeepTheProcessAlive) {
  const char* exe = std::getenv("TW2_DESKTOP_EXE");
  ASSERT_NE(exe, nullptr) << "TW2_DESKTOP_EXE is not set";
  vossel::testing::TempDir data;
  vossel::testing::ChildOptions o;
  o.exe = fs::path(exe);
  o.env = {"TW2_DATA_DIR=" + data.path().string(), "TW2_TEST_HANGING_ENGINE_DRAIN=1500"};
  o.pipes = false;
  vossel::testing::ChildProcess program(o);
  // The quit key in the program's shown main window: this process's own
  // windows of the same name may share the display.
  const std::string press = "xdotool search --sync --all --onlyvisible --pid " + std::to_string(program.pid()) +
                            " --name '^Tarnwick for Vossel$' windowfocus --sync key ctrl+q";
  // xdotool's search ends with BadWindow when a window it listed is gone
  // before it looks into it (the program makes and drops windows while it
  // starts): the search is made again. Each try is bounded, so a key that did
  // reach the program before a failure cannot leave a search waiting forever.
  int pressed = -1;
  for (int attempt = 0; attempt < 5 && pressed != 0; ++attempt) pressed = std::system(("timeout 60 " + press).c_str());
  ASSERT_EQ(pressed, 0);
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

}  // namespace
}  // namespace tw2::desktop
