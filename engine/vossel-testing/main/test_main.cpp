// The test binaries' main: gtest's own, but the process ends with _Exit once
// the results are written. gRPC is never shut down and its threads, like the
// engine runtimes' kept workers, outlive main: the exit-time clean-up of
// OpenSSL and of static objects raced them (a reconnect setting up TLS while
// OpenSSL freed its tables crashed a binary after every test had passed).
// Shared fixtures clean up through `at_test_exit` instead.
//
// The failures' messages are printed once more after the summary: CI keeps
// only the head and the tail of a long binary's output, and the middle,
// where they first appear, is what it drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
// Collects each failed assertion with its test's name; repeats them at the
// end of the program, each cut to a few lines' worth.
class FailureEcho final : public ::testing::EmptyTestEventListener {
 public:
  // The test's name is kept from its start: asking gtest for it while it
  // reports a result would wait on gtest's own lock.
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard guard(lock_);
    current_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard guard(lock_);
    current_ = "(outside a test)";
  }
  void OnTestPartResult(const ::testing::TestPartResult& part) override {
    if (!part.failed()) return;
    std::lock_guard guard(lock_);
    std::string entry = current_;
    entry += "\n";
    if (part.file_name()) entry += std::string(part.file_name()) + ":" + std::to_string(part.line_number()) + ": ";
    std::string message = part.message();
    constexpr std::size_t kMaxMessage = 3000;
    if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + " [...]";
    entry += message;
    if (entries_.size() < 20) entries_.push_back(std::move(entry));
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::lock_guard guard(lock_);
    if (entries_.empty()) return;
    std::printf("\n[ FAILURES ] again, as first reported:\n");
    for (const auto& e : entries_) std::printf("%s\n\n", e.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex lock_;
  std::string current_ = "(outside a test)";
  std::vector<std::string> entries_;
};
}  // namespace

void at_test_exit(std::function<void()> work) {
  std::lock_guard guard(exit_work_lock());
  exit_work().push_back(std::move(work));
}

}  // namespace vossel::testing

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new vossel::testing::FailureEcho);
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
