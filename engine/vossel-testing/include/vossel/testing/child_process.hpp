#pragma once
// Tests of behaviour across real processes: the test binary re-runs itself as
// a child in a role named by an environment variable, and talks with the
// parent over the child's stdin and stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A helper program built beside the running test binary (tw2_add_test_program).
inline std::filesystem::path test_program(std::string_view file_name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / file_name;
}

struct ChildOptions {
  const char* role_variable = nullptr;     // with `role`: the variable naming the child's role
  const char* role = nullptr;              // null: no role variable is set
  std::vector<std::string> env;            // "NAME=value"; replaces an inherited variable of that name
  std::optional<std::filesystem::path> exe;  // default: this test binary
  std::vector<std::string> args;             // after the program name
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
    std::vector<std::string> arg_text = options.args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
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
      ::execve(exe.c_str(), argv.data(), envp.data());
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
    if (pid_ > 0 && !reaped_) kill_and_wait();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One character the child wrote; '\0' when none came within `timeout` or
  // the child closed its output.
  char read_char(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (stdout_ < 0) return '\0';
    // A signal cuts the wait short: what is left of it is waited for.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{stdout_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return '\0';
      char c = '\0';
      return ::read(stdout_, &c, 1) == 1 ? c : '\0';
    }
  }
  // Reads the child's output into `text` until it holds `marker`; false when
  // the child closed its output or `timeout` passed first.
  bool read_until(std::string& text, std::string_view marker,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find(marker) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (stdout_ < 0 || left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the child writes until it closes its output (after a kill:
  // what was left in the pipe).
  std::string read_rest() {
    std::string text;
    char buf[4096];
    while (stdout_ >= 0) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // One character to the child's stdin; false once it is closed.
  bool write_char(char c) { return stdin_ >= 0 && ::write(stdin_, &c, 1) == 1; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  pid_t pid() const { return pid_; }
  // The child's exit status, or -1 when it did not end normally.
  int wait() {
    const int status = wait_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The raw status of waitpid (WIFSIGNALED and the like).
  int wait_status() {
    if (!reaped_)
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    reaped_ = true;
    return status_;
  }
  // Sends `signal` and waits for the child to end; returns the raw status.
  int kill_and_wait(int signal = SIGKILL) {
    if (!reaped_) ::kill(pid_, signal);
    return wait_status();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vossel::testing
