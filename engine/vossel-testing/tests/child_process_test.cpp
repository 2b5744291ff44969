#include "vossel/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "vossel/testing/memory_cap.hpp"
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
    std::function<std::string()> learn;
    std::string expected;
  };
  const Case cases[] = {
      {"one character",
       [] {
         ChildProcess child = shell("sleep 0.2; printf x");
         return std::string(1, child.read_char());
       },
       "x"},
      {"the rest of the output",
       [] {
         ChildProcess child = shell("printf a; sleep 0.2; printf b");
         return child.read_rest();
       },
       "ab"},
      {"the exit status",
       [] {
         ChildProcess child = shell("sleep 0.2; exit 3");
         return std::to_string(child.wait());
       },
       "3"},
      {"a check under a memory cap",
       [] {
         const auto held = holds_within_extra_memory(std::uint64_t{64} << 20, [] {
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
           return true;
         });
         return std::string(held ? "held" : held.message());
       },
       "held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalStorm storm;
    storm.wait_until_handled();
    EXPECT_EQ(c.learn(), c.expected);
  }
}

}  // namespace
}  // namespace vossel::testing
