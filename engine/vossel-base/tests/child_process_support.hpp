#pragma once
// Test support for behaviour across real processes: the test binary re-runs
// itself as a child in a chosen role (the VOSSEL_BASE_TEST_CHILD variable),
// and temporary folders unique per test.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace vossel::base::test {

inline constexpr const char* kChildRoleVariable = "VOSSEL_BASE_TEST_CHILD";

// Runs `body` and ends the process with its result when this process was
// started in `role`. Use from a namespace-scope initializer.
template <class Body>
bool run_child_role(const char* role, Body body) {
  const char* value = std::getenv(kChildRoleVariable);
  if (value != nullptr && std::string(value) == role) std::_Exit(body());
  return true;
}

// A folder removed with its content when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vossel-base-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child run of this binary. Its stdin and stdout are pipes to the parent.
class Child {
 public:
  // Starts this test binary in `role` with `extra_env` ("NAME=value") in `cwd`.
  Child(const char* role, const std::vector<std::string>& extra_env, const std::filesystem::path& cwd)
      : Child(std::filesystem::read_symlink("/proc/self/exe"), role, extra_env, cwd) {}

  // Starts the program `exe`; `role` may be null.
  Child(const std::filesystem::path& exe_path, const char* role, const std::vector<std::string>& extra_env,
        const std::filesystem::path& cwd) {
    std::vector<std::string> env_text;
    // A variable given in `extra_env` replaces the inherited one.
    auto overridden = [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (name == std::string(kChildRoleVariable) + "=") return true;
      for (const auto& e : extra_env) {
        if (e.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env_text.emplace_back(*e);
    }
    if (role != nullptr) env_text.push_back(std::string(kChildRoleVariable) + "=" + role);
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = exe_path.string();
    std::string cwd_text = cwd.string();
    char* argv[] = {exe.data(), nullptr};
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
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

  // Reads one character the child wrote; '\0' when none came within `timeout`
  // or the child closed its output.
  char read_char(std::chrono::milliseconds timeout) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return '\0';
    char c = '\0';
    return ::read(stdout_, &c, 1) == 1 ? c : '\0';
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The child's exit status (or -1 when it did not end normally).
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

// In a child: blocks until the parent closes the child's stdin.
inline void wait_for_stdin_eof() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace vossel::base::test
