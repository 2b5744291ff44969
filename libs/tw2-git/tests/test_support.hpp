#pragma once
// Shared fixtures of the git tests: a sandboxed HOME and global git config for
// the whole binary, unique temporary folders, a captured log, and helpers that
// build real repositories.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::git::test {

namespace fs = std::filesystem;

using tw2::testing::TempDir;

// One captured log event, fields rendered as text.
struct CapturedEvent {
  std::string target;
  logging::Level level;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const;
};

// Every event emitted while the binary runs. Lock: `mutex` guards `events`.
class CapturingCollector : public logging::Collector {
 public:
  void collect(const logging::Event& event) override;
  std::vector<CapturedEvent> snapshot();
  void clear();

 private:
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

CapturingCollector& log_capture();

// The runner configuration of the machine's git (discovered once).
std::shared_ptr<const GitRunnerConfig> git_config();
GitRunnerHandles new_handles();

// Runs git for fixture set-up (stand-alone, fresh token); fails the test on error.
std::string git_ok(const fs::path& dir, std::vector<std::string> args);
// Runs git; returns the result unchanged.
GitExpected<GitOutput> git_run(const fs::path& dir, std::vector<std::string> args);

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// A fresh repository with one commit holding "README.md".
fs::path make_repo(const fs::path& dir);
// A bare repository cloned from `source`.
fs::path make_bare_clone(const fs::path& source, const fs::path& dest);
// Stages everything and commits with `message`; returns the new HEAD id.
std::string commit_all(const fs::path& repo, std::string_view message);

// The process group `pgid` has no member left (waits up to `seconds`),
// reaping zombies that were re-parented to this process.
bool process_group_gone(int pgid, int seconds = 20);

// A TCP listener on 127.0.0.1 that accepts connections and never answers:
// the remote that hangs. Closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Blocks until a client connects (false on a listener failure); the
  // connection stays open, unanswered, until the listener is destroyed.
  bool accept_one();
  // Makes a waiting accept_one return false.
  void stop();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Runner handles whose git is a script in `dir` that appends "<pid> <args>"
// to `dir`/pids and runs the real git: each run's pid is its process group
// (the runner starts every git as a group leader).
GitRunnerHandles pid_logging_handles(const fs::path& dir);
// The group of the first logged run whose arguments contain `needle`; 0 if none.
int logged_group(const fs::path& dir, std::string_view needle);
// The test git, run with a git-lfs of this program's own build in `bin` that
// reports one progress line at 50% for every command but "version".
std::shared_ptr<GitRunnerConfig> config_with_reporting_lfs(const fs::path& bin);

}  // namespace tw2::git::test
