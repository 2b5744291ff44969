#pragma once
// A short private folder per test (socket paths are limited to 103 bytes), the
// environment pointing the link and the stand-in service into it, and a way to
// run the link's coroutines on the engine's main runtime.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vossel/base/runtime.hpp"
#include "vossel/testing/env_guard.hpp"

namespace vossel::service_link::test {

namespace fs = std::filesystem;

class ShortFolder {
 public:
  ShortFolder() {
    char pattern[] = "/tmp/vsl-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~ShortFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points XDG_RUNTIME_DIR, VOSSEL_GLOBAL_PATH and the stand-in's pid file into a
// fresh folder; VOSSEL_SERVICE_EXECUTABLE names the stand-in.
class LinkEnvironment {
 public:
  LinkEnvironment() {
    fs::create_directories(folder_.path() / "run");
    fs::create_directories(folder_.path() / "global");
    env_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
    env_.set("VOSSEL_GLOBAL_PATH", (folder_.path() / "global").string());
    env_.set("VOSSEL_SERVICE_EXECUTABLE", std::string(VOSSEL_SERVICE_STAND_IN));
    env_.set("VOSSEL_STAND_IN_PID_FILE", pid_file().string());
    env_.set("VOSSEL_STAND_IN_MODE", std::nullopt);
    env_.set("VOSSEL_STAND_IN_EVENTS", std::nullopt);
    env_.set("VOSSEL_STAND_IN_RESULT", std::nullopt);
    env_.set("VOSSEL_STAND_IN_CALLS", std::nullopt);
  }
  ~LinkEnvironment() { kill_stand_in(); }

  void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }
  const fs::path& folder() const { return folder_.path(); }
  fs::path pid_file() const { return folder_.path() / "stand-in.pid"; }

  // Ends a stand-in that is still running (the link never kills what it
  // started).
  void kill_stand_in() {
    std::ifstream in(pid_file());
    int pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(pid_file(), ec);
  }

 private:
  ShortFolder folder_;
  testing::EnvGuard env_;
};

template <class T>
T run_on_engine(asio::awaitable<T> task) {
  auto out = base::main_runtime_handle().block_on(std::move(task));
  if (!out) throw std::runtime_error("the engine task failed: " + out.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace vossel::service_link::test
