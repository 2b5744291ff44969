#pragma once
// Runs a check in a forked child whose address space may grow only by a
// given amount past what it holds at the fork: a routine that reads a large
// (sparse) file whole fails there instead of taking the machine's memory.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>

namespace vossel::testing {

// The address space this process holds now, in bytes.
inline std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Success when `check`, run in a child capped at its address space plus
// `extra` bytes, answers true and the child ends normally.
inline ::testing::AssertionResult holds_within_extra_memory(std::uint64_t extra, const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    const std::uint64_t allowed = address_space_in_use() + extra;
    const rlimit cap{allowed, allowed};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    try {
      ::_exit(check() ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
  switch (WEXITSTATUS(status)) {
    case 0: return ::testing::AssertionSuccess();
    case 1: return ::testing::AssertionFailure() << "the check answered false";
    case 3: return ::testing::AssertionFailure() << "the address space could not be capped";
    default: return ::testing::AssertionFailure() << "the check threw";
  }
}

}  // namespace vossel::testing
