#include "vossel/host/host_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "vossel/testing/child_process.hpp"
#include "vossel/testing/process_leaks.hpp"
#include "vossel/testing/signal_storm.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::host {
namespace {

// A host that does not start throws, and leaves neither its process nor a
// descriptor of its pipes behind: a test that retries would otherwise pile
// them up.
TEST(HostProcessStart, AHostThatDoesNotStartLeavesNoChildAndNoDescriptor) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"exits without a line", "exit 0\n"},
      {"says it is not ready and runs on", "echo '{\"ready\":false}'\nexec sleep 60\n"},
      {"is ready without a port and runs on", "echo '{\"ready\":true}'\nexec sleep 60\n"},
      {"prints no JSON and exits", "echo hello\n"},
  };
  vossel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = dir / "host";
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto descriptors = vossel::testing::open_descriptors();
    const auto children = vossel::testing::child_processes();
    EXPECT_ANY_THROW(HostProcess(program, dir.path()));
    EXPECT_EQ(vossel::testing::added_since(descriptors, vossel::testing::open_descriptors()), std::set<int>{});
    EXPECT_EQ(vossel::testing::added_since(children, vossel::testing::child_processes()), std::set<int>{})
        << "a child is left, running or a zombie";
  }
}

// A folder the host cannot make ends it with an exit status, as its other
// start-up failures do, not with an abort.
TEST(HostProcessStart, AFolderThatCannotBeMadeEndsTheHostWithAnExitStatus) {
  vossel::testing::TempDir dir;
  std::ofstream(dir / "a-file") << "not a folder";
  vossel::testing::ChildOptions options;
  options.exe = VOSSEL_HOST_PROGRAM;
  options.args = {"--folder", (dir / "a-file" / "host").string()};
  vossel::testing::ChildProcess host(options);
  EXPECT_EQ(host.read_rest(), "") << "no ready line";
  const int status = host.wait_status();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The ready line carries paths under the test's folder: a name holding a
// quote, a backslash or a line break reaches the test as it is, and the host
// starts.
TEST(HostProcessStart, TheReadyLineCarriesFolderNamesAsTheyAre) {
  vossel::testing::TempDir dir;
  for (const char* name : {"q\"uote", "back\\slash", "line\nbreak", "tab\tand {\"json\":1}"}) {
    SCOPED_TRACE(name);
    const auto folder = dir / name;
    std::filesystem::create_directory(folder);
    std::optional<HostProcess> host;
    ASSERT_NO_THROW(host.emplace(VOSSEL_HOST_PROGRAM, folder));
    EXPECT_EQ(host->ca_file(), (folder / "ca.pem").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(host->ca_file()));
    EXPECT_TRUE(std::filesystem::exists(host->uds_socket())) << host->uds_socket();
  }
}

// Signals that interrupt the wait for the ready line or for the host's end
// change nothing: the line is read whole and the host is reaped.
TEST(HostProcessStart, SignalsChangeNeitherTheStartNorTheEnd) {
  struct Case {
    const char* name;
    const char* script;  // empty: the real host
    bool starts;
  };
  const Case cases[] = {
      {"the host starts", "", true},
      {"a host that does not start takes a while to end",
       "trap 'sleep 0.1; exit 0' TERM\necho hello\nwhile :; do sleep 0.05; done\n", false},
  };
  vossel::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path program = VOSSEL_HOST_PROGRAM;
    if (*c.script != '\0') {
      program = dir / "host";
      std::ofstream(program) << "#!/bin/sh\n" << c.script;
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    const auto folder = dir / c.name;
    std::filesystem::create_directory(folder);
    const auto children = vossel::testing::child_processes();
    {
      vossel::testing::SignalStorm storm;
      storm.wait_until_handled();
      std::optional<HostProcess> host;
      if (c.starts) {
        ASSERT_NO_THROW(host.emplace(program, folder));
        EXPECT_TRUE(std::filesystem::is_regular_file(host->ca_file()));
      } else {
        EXPECT_ANY_THROW(host.emplace(program, folder));
      }
    }
    EXPECT_EQ(vossel::testing::added_since(children, vossel::testing::child_processes()), std::set<int>{})
        << "a child is left, running or a zombie";
  }
}

}  // namespace
}  // namespace vossel::host
