#pragma once
// Helpers of the store tests: child processes of this binary in a role named
// by VOSSEL_STORE_TEST_CHILD, and small file fixtures.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/testing/test_support.hpp"

extern char** environ;

namespace vossel::store::test {

inline constexpr const char* kRoleVariable = "VOSSEL_STORE_TEST_CHILD";
inline constexpr const char* kRootVariable = "VOSSEL_STORE_TEST_ROOT";

template <class Body>
bool run_child_role(const char* role, Body body) {
  const char* value = std::getenv(kRoleVariable);
  if (value != nullptr && std::string(value) == role) std::_Exit(body());
  return true;
}

// Starts this binary in `role` with `root` in kRootVariable; wait() gives its exit code.
class Child {
 public:
  Child(const char* role, const std::filesystem::path& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVariable) + "=" + role);
    env.push_back(std::string(kRootVariable) + "=" + root.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A level marker naming `count` buckets.
inline std::string level_header(std::uint32_t count) {
  std::string out;
  for (std::uint32_t w : {0x4F4E564Cu, 1u, count, 0u})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  return out;
}

}  // namespace vossel::store::test
