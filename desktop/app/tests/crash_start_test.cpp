// The start-up step of `--force-crash`: a crash thread that cannot start
// stops start-up with the system's error instead of ending in an abort.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tw2/desktop/crash_start.hpp"

namespace tw2::desktop {
namespace {

// The process's address space in bytes ("VmSize:" of its status file), 0 when unknown.
unsigned long long address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(ForceCrashStart, WithoutTheSwitchNothingStarts) {
  const std::vector<std::string> args{"tw2-desktop", "--minimized"};
  EXPECT_TRUE(start_force_crash(args));
}

TEST(ForceCrashStart, AThreadThatCannotStartIsAnError) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A megabyte of room: no new thread stack fits. Stacks of threads that
    // ended earlier are kept for reuse, so parked threads take them first.
    const unsigned long long used = address_space_bytes();
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    int park[2];
    if (used == 0 || ::pipe(park) != 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    int parked = 0;
    for (pthread_t t; parked < 1000; ++parked) {
      auto wait = [](void* fd) -> void* {
        char byte;
        [[maybe_unused]] auto n = ::read(*static_cast<int*>(fd), &byte, 1);
        return nullptr;
      };
      if (::pthread_create(&t, nullptr, wait, &park[0]) != 0) break;
    }
    if (parked == 1000) ::_exit(3);
    const std::vector<std::string> args{"tw2-desktop", "--force-crash", "600"};
    auto started = start_force_crash(args);
    ::_exit(started ? 1 : started.error().empty() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the thread started, 2: an empty error, 3: no limit set";
}

}  // namespace
}  // namespace tw2::desktop
