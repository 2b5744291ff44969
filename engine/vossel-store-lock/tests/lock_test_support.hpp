#pragma once
// Cross-process helpers for the lock tests: the test binary re-runs itself as
// a child in a role named by VOSSEL_STORE_LOCK_TEST_CHILD, talking to the
// parent over its stdin and stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vossel::store_lock::test {

inline constexpr const char* kRoleVariable = "VOSSEL_STORE_LOCK_TEST_CHILD";
inline constexpr const char* kDirVariable = "VOSSEL_STORE_LOCK_TEST_DIR";

// Ends the process with `body()` when it was started in `role`.
template <class Body>
bool run_child_role(const char* role, Body body) {
  const char* value = std::getenv(kRoleVariable);
  if (value != nullptr && std::string(value) == role) std::_Exit(body());
  return true;
}

inline void wait_for_stdin_eof() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

inline void tell_parent(char c) {
  [[maybe_unused]] auto n = ::write(1, &c, 1);
}

// A child run of this binary in `role`, with `dir` in kDirVariable.
class Child {
 public:
  Child(const char* role, const std::filesystem::path& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVariable) + "=" + role);
    env.push_back(std::string(kDirVariable) + "=" + dir.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ~Child() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One character from the child; '\0' when none came within `timeout`.
  char read_char(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return '\0';
    char c = '\0';
    return ::read(stdout_, &c, 1) == 1 ? c : '\0';
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace vossel::store_lock::test
