// The test binaries' main: gtest's own, but the process ends with _Exit once
// the results are written. gRPC is never shut down and its threads, like the
// engine runtimes' kept workers, outlive main: the exit-time clean-up of
// OpenSSL and of static objects raced them (a reconnect setting up TLS while
// OpenSSL freed its tables crashed a binary after every test had passed).
// Shared fixtures clean up through `at_test_exit` instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "test_exit.hpp"

namespace vossel::testing {
namespace {
std::mutex& exit_work_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::vector<std::function<void()>>& exit_work() {
  static auto& work = *new std::vector<std::function<void()>>;
  return work;
}
}  // namespace

void at_test_exit(std::function<void()> work) {
  std::lock_guard guard(exit_work_lock());
  exit_work().push_back(std::move(work));
}

}  // namespace vossel::testing

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::vector<std::function<void()>> work;
  {
    std::lock_guard guard(vossel::testing::exit_work_lock());
    work.swap(vossel::testing::exit_work());
  }
  for (auto it = work.rbegin(); it != work.rend(); ++it) (*it)();
  std::fflush(nullptr);
  std::_Exit(result);
}
