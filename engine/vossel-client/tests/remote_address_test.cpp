// A working copy whose configured remote names no server this engine can
// reach: the remote is resolved before anything is sent, and a text that is
// no URL or a scheme no protocol serves ends the push with the resolution's
// failure, naming the address (never as a copy without a remote).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "client_fixture.hpp"
#include "vossel/client/branch.hpp"

namespace vossel::client::test {
namespace {

struct RemoteAddress : ClientFixture {
  fs::path work = dir / "work";

  void point_remote_at(const std::string& remote) {
    const fs::path config = work / ".vossel" / "config.toml";
    std::string text = vossel::testing::read_file(config);
    const auto at = text.find("remote_url = ");
    if (at == std::string::npos) {
      text.insert(0, "remote_url = \"" + remote + "\"\n");  // a top-level key, before any table
    } else {
      const auto end = text.find('\n', at);
      text.replace(at, end - at, "remote_url = \"" + remote + "\"");
    }
    vossel::testing::write_file(config, text);
  }
};

TEST_F(RemoteAddress, APushToARemoteNoProtocolServesNamesTheAddressAndItsFault) {
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_everything(work, "first");
  struct Case {
    std::string remote;
    std::string resolved;  // as the failure names it
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"foo://server/project", "foo://server/project", "protocol foo was not recognized"},
      {"file:///srv/store", "file:///srv/store", "protocol file was not recognized"},
      {"vossels://server:99999", "vossels://server:99999", "the address is not a valid URL"},
      {"server:99999", "vossels://server:99999", "the address is not a valid URL"},
  };
  for (const auto& c : cases) {
    point_remote_at(c.remote);
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(globals_for(work.string(), "tester"), branch::VosselBranchPushArgs{}, cb);
    });
    EXPECT_NE(pushed.status, 0) << c.remote;
    EXPECT_NE(pushed.message().find(c.fault), std::string::npos) << c.remote << ": " << pushed.message();
    bool named = false;
    std::string frames;
    for (const auto& frame : pushed.completion().trace) {
      named = named || frame.message == "remote " + c.resolved + " is invalid";
      frames += " | " + frame.message;
    }
    EXPECT_TRUE(named) << c.remote << ":" << frames;
  }
}

// The storage socket's path is read once per process, and other tests of this
// program name one: the push runs in a process of its own that never had it.
TEST_F(RemoteAddress, AVosselUnixRemoteWithoutTheStorageSocketIsRefusedBeforeAnyConnect) {
  env.set("VOSSEL_UDS_SOCKET", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_everything(work, "first");
  // Nothing listens at port 1: a connect attempt would fail with its own fault.
  point_remote_at("vossel-unix://127.0.0.1:1/project");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Ran pushed = run([&](VosselEventCallback cb) {
          return branch::push(globals_for(work.string(), "tester"), branch::VosselBranchPushArgs{}, cb);
        });
        std::fprintf(stderr, "status %d: %s\n", pushed.status, pushed.message().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "status -?[1-9][0-9]*: .*a vossel-unix remote is reached through the machine server's socket, which "
      "VOSSEL_UDS_SOCKET must name");
}

}  // namespace
}  // namespace vossel::client::test
