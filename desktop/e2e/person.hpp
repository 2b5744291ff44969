#pragma once
// One person of an end-to-end test: the program (tw2-window-driver) on an X
// server of its own, with its own data folder, home and engine folder, driven
// through real pointer and key input. Every step waits for its reply; a step
// that fails records a test failure with the page's words and returns false.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tw2::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// A child process with its standard input and output as pipes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, bool pipes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& extra : env_extra) {
      const auto key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(extra);
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    // A line to a child that has died fails (write_line says so) rather
    // than ending the test by SIGPIPE with its other children left running;
    // the child itself starts with the signal as usual.
    ::signal(SIGPIPE, SIG_IGN);
    // Its own process group, so a stop takes what it started with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    if (rc != 0) pid_ = -1;
  }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(to_, o.to_);
    std::swap(from_, o.from_);
    std::swap(buffer_, o.buffer_);
    return *this;
  }
  ~Child() { stop(); }

  bool running() const { return pid_ > 0; }
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line, or none when the child ended or `limit` passed.
  std::optional<std::string> read_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void stop() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Waits for the child to end by itself, up to `limit`; true when it did.
  bool wait_for_exit(std::chrono::seconds limit) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// An X server of its own: Xvfb on the first free display it finds.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe2(fds, 0) != 0) return;
    server_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                    {}, false);
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

class Person {
 public:
  // `env`: more of the program's environment ("NAME=value"), e.g. the CA the
  // person's machine trusts.
  Person(std::string name, const fs::path& home, const fs::path& shots, std::vector<std::string> env = {})
      : name_(std::move(name)), shots_(shots) {
    fs::create_directories(home / "data");
    fs::create_directories(shots_);
    if (display_.name().empty()) {
      ADD_FAILURE() << name_ << ": no X server";
      return;
    }
    std::vector<std::string> environment = {
        "DISPLAY=" + display_.name(), "HOME=" + home.string(), "VOSSEL_GLOBAL_PATH=" + (home / "vossel").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "share").string(), "NO_AT_BRIDGE=1",
        // Sign-in tokens are sealed with a key in the person's own store
        // folder, not in a keyring that could ask for a password.
        "VOSSEL_AUTH_STORE=fallback",
        // No GPU behind Xvfb: pages draw without WebKit's compositing, which
        // would go through software GL for most of the program's CPU time.
        "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    environment.insert(environment.end(), env.begin(), env.end());
    driver_ = Child({"dbus-run-session", "--", TW2_WINDOW_DRIVER, (home / "data").string()}, environment, true);
    auto ready = reply_line(std::chrono::seconds(180));
    const json r = ready ? json::parse(*ready, nullptr, false) : json();
    if (r.is_discarded() || !r.is_object() || r.value("ok", false) != true)
      ADD_FAILURE() << name_ << ": the program did not start: " << (ready ? *ready : "no answer");
    else
      started_ = true;
  }
  ~Person() {
    if (started_ && driver_.write_line(json{{"op", "quit"}}.dump())) {
      (void)driver_.read_line(std::chrono::seconds(30));
      driver_.wait_for_exit(std::chrono::seconds(30));
    }
  }

  bool started() const { return started_; }

  // One request; its value, or none after recording the failure.
  std::optional<json> step(const json& request, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!started_) return std::nullopt;
    if (!driver_.write_line(request.dump())) {
      ADD_FAILURE() << name_ << ": the program is gone (" << request.dump() << ")";
      return std::nullopt;
    }
    auto line = reply_line(limit);
    if (!line) {
      ADD_FAILURE() << name_ << ": no answer to " << request.dump();
      return std::nullopt;
    }
    const json reply = json::parse(*line, nullptr, false);
    if (reply.is_discarded() || reply.value("ok", false) != true) {
      ADD_FAILURE() << name_ << ": " << request.dump() << " -> " << *line;
      // What the window showed when the step failed.
      if (request.value("op", std::string()) != "shot" && driver_.write_line(json{{"op", "shot"}, {"file", (shots_ / (name_ + "-failure-" + std::to_string(++failures_) + ".png")).string()}}.dump()))
        (void)reply_line(std::chrono::seconds(30));
      // And what it said in words, with the operations still running.
      const std::string said =
          "const said = [...document.querySelectorAll('[id$=\"-status\"], [id$=\"-error\"]')]"
          ".filter((e) => !e.hidden && e.textContent.trim()).map((e) => e.id + ': ' + e.textContent.trim());"
          "const ops = JSON.parse(await window.webkit.messageHandlers.tw2.postMessage("
          "JSON.stringify({cmd: 'list_operations', args: {}})));"
          "return {said, operations: ops.ok ? ops.value : ops.error};";
      if (driver_.write_line(json{{"op", "eval"}, {"js", said}}.dump()))
        if (auto page = reply_line(std::chrono::seconds(30))) ADD_FAILURE() << name_ << " showed: " << *page;
      return std::nullopt;
    }
    return reply.value("value", json());
  }

  bool click(const std::string& selector) { return step({{"op", "click"}, {"selector", selector}}).has_value(); }
  bool type(const std::string& selector, const std::string& text) {
    return step({{"op", "type"}, {"selector", selector}, {"text", text}}).has_value();
  }
  bool wait(const std::string& condition, double seconds = 120) {
    return step({{"op", "wait"}, {"js", condition}, {"seconds", seconds}},
                std::chrono::seconds(static_cast<int>(seconds) + 30))
        .has_value();
  }
  std::optional<json> eval(const std::string& body) { return step({{"op", "eval"}, {"js", body}}); }
  // The command's reply record {"ok", "value"/"error"}.
  std::optional<json> invoke(const std::string& cmd, const json& args = json::object()) {
    return step({{"op", "invoke"}, {"cmd", cmd}, {"args", args}}, std::chrono::seconds(600));
  }
  // The text the page shows in `selector`.
  std::string text(const std::string& selector) {
    auto value = eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return value && value->is_string() ? value->get<std::string>() : std::string();
  }
  // [r, g, b] the window shows at the element's centre.
  std::optional<json> pixel(const std::string& selector) { return step({{"op", "pixel"}, {"selector", selector}}); }
  bool shot(const std::string& view) {
    return step({{"op", "shot"}, {"file", (shots_ / (name_ + "-" + view + ".png")).string()}}).has_value();
  }

 private:
  // The session bus's helpers share the program's standard output: only
  // lines that are JSON objects are the program's replies.
  std::optional<std::string> reply_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      auto line = driver_.read_line(std::max(left, std::chrono::seconds(1)));
      if (!line || line->starts_with("{")) return line;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
  }

  std::string name_;
  fs::path shots_;
  Display display_;
  Child driver_;
  bool started_ = false;
  int failures_ = 0;
};

}  // namespace tw2::e2e
