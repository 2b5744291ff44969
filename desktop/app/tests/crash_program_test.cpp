// The program's own crash path: `--force-crash` with crash reports on sends
// one report through the crash-report server process; with them off, none.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vossel/testing/child_process.hpp>
#include <vossel/testing/test_support.hpp>

#include "tw2/crash/crash_upload.hpp"
#include "tw2/tools/crash_ingest_stand_in.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

fs::path desktop_exe() {
  const char* exe = std::getenv("TW2_DESKTOP_EXE");
  return exe ? fs::path(exe) : fs::path();
}

int run_crashing_program(const fs::path& data, const std::string& dsn) {
  vossel::testing::ChildOptions o;
  o.exe = desktop_exe();
  o.args = {"--force-crash=1"};
  // A sanitized build's own fault handler would end the program by an exit
  // code: the fault is left to the program (and, with reports off, to the
  // system).
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  o.env = {"TW2_DATA_DIR=" + data.string(), "TW2_CRASH_DSN=" + dsn, "TMPDIR=" + data.string(),
           std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "handle_segv=0"};
  o.pipes = false;
  vossel::testing::ChildProcess program(o);
  return program.wait_status();
}

TEST(CrashProgram, ForcedCrashArrivesOnceWithScrubbedLogs) {
  ASSERT_FALSE(desktop_exe().empty()) << "TW2_DESKTOP_EXE is not set";
  vossel::testing::TempDir data;
  tw2::tools::CrashIngestStandIn ingest;
  fs::create_directories(data.path() / "logs" / "app");
  std::ofstream(data.path() / "logs" / "app" / "desktop.log")
      << "{\"message\":\"fetch\",\"url\":\"https://tw:planted-secret-77@git.example.org/r\"}\n";

  int status = run_crashing_program(data.path(), ingest.dsn());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The server process ends with its parent; its report was receipted first.
  auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  auto items = crash::parse_envelope(got[0].body);
  ASSERT_TRUE(items) << items.error();
  bool dump_names_function = false, has_app_log = false;
  for (const auto& item : *items) {
    if (item.header.value("attachment_type", "") == "event.minidump") {
      dump_names_function = item.payload.find("force_native_crash") != std::string::npos;
      // The program's other threads (the shell's, the runtime's) with their own frames.
      EXPECT_NE(item.payload.find("\n  #0 0x"), std::string::npos) << item.payload.substr(0, 4000);
    }
    if (item.header.value("filename", "") == "app-desktop.log") has_app_log = true;
    EXPECT_EQ(item.payload.find("planted-secret-77"), std::string::npos) << item.header.dump();
  }
  EXPECT_TRUE(dump_names_function);
  EXPECT_TRUE(has_app_log);
}

TEST(CrashProgram, CrashReportsOffSendNothing) {
  vossel::testing::TempDir data;
  tw2::tools::CrashIngestStandIn ingest;
  std::ofstream(data.path() / "application.ini") << "[app]\ncrash_reports = false\n";
  int status = run_crashing_program(data.path(), ingest.dsn());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(ingest.received().empty());
}

}  // namespace
}  // namespace tw2::desktop
