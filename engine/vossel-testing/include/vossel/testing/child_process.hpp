#pragma once
// Tests of behaviour across real processes: the test binary re-runs itself as
// a child in a role named by an environment variable, and talks with the
// parent over the child's stdin and stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vossel::testing {

// Ends the process with `body()` when the variable `variable` names `role`.
// Use from a namespace-scope initializer.
template <class Body>
bool run_child_role(const char* variable, const char* role, Body body) {
  const char* value = std::getenv(variable);
  if (value != nullptr && std::string(value) == role) std::_Exit(body());
  return true;
}

// In a child: blocks until the parent closes the child's stdin.
inline void wait_for_stdin_eof() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// In a child: one character to the parent.
inline void tell_parent(char c) { [[maybe_unused]] auto n = ::write(1, &c, 1); }

struct ChildOptions {
  const char* role_variable = nullptr;     // with `role`: the variable naming the child's role
  const char* role = nullptr;              // null: no role variable is set
  std::vector<std::string> env;            // "NAME=value"; replaces an inherited variable of that name
  std::optional<std::filesystem::path> exe;  // default: this test binary
  std::optional<std::filesystem::path> cwd;  // default: the parent's
  bool pipes = true;  // stdin and stdout become pipes to the parent; else inherited
};

// A child process; killed and reaped when the object goes, unless waited for.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options) {
    std::vector<std::string> extra = options.env;
    if (options.role != nullptr && options.role_variable != nullptr)
      extra.push_back(std::string(options.role_variable) + "=" + options.role);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = options.exe ? options.exe->string() : std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    char* argv[] = {exe.data(), nullptr};
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (options.pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (options.pipes) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (options.pipes) {
      ::close(to_child[0]);
      ::close(from_child[1]);
      stdin_ = to_child[1];
      stdout_ = from_child[0];
    }
  }
  ~ChildProcess() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One character the child wrote; '\0' when none came within `timeout` or
  // the child closed its output.
  char read_char(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (stdout_ < 0) return '\0';
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return '\0';
    char c = '\0';
    return ::read(stdout_, &c, 1) == 1 ? c : '\0';
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  pid_t pid() const { return pid_; }
  // The child's exit status, or -1 when it did not end normally.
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

}  // namespace vossel::testing
