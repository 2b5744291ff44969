#include "vossel/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vossel/testing/signal_storm.hpp"

namespace vossel::testing {
namespace {

ChildProcess shell(const char* script) {
  ChildOptions options;
  options.exe = "/bin/sh";
  options.args = {"-c", script};
  return ChildProcess(options);
}

// What a test learns of its child is the same while signals keep
// interrupting the waits for it: each child speaks or ends only after a
// pause, so the waits block and are interrupted.
TEST(ChildProcess, SignalsChangeNothingATestLearnsOfItsChild) {
  struct Case {
    const char* name;
    const char* script;
    std::function<std::string(ChildProcess&)> learn;
    std::string expected;
  };
  const Case cases[] = {
      {"one character", "sleep 0.2; printf x", [](ChildProcess& c) { return std::string(1, c.read_char()); }, "x"},
      {"the rest of the output", "printf a; sleep 0.2; printf b", [](ChildProcess& c) { return c.read_rest(); },
       "ab"},
      {"the exit status", "sleep 0.2; exit 3", [](ChildProcess& c) { return std::to_string(c.wait()); }, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalStorm storm;
    storm.wait_until_handled();
    ChildProcess child = shell(c.script);
    EXPECT_EQ(c.learn(child), c.expected);
  }
}

}  // namespace
}  // namespace vossel::testing
