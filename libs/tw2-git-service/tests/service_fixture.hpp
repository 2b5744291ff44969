#pragma once
// A repository service over a real repository built in a temporary folder,
// recording the slice events it publishes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service::test {

using namespace tw2::git::test;  // NOLINT: the shared git fixtures

// The event names a service published, in order. Lock: `mutex` guards `names`.
struct PublishedEvents {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(names, {});
  }
};

// A listener that records the event name of every changed slice it hears.
inline StateListener recording_listener(std::shared_ptr<PublishedEvents> events) {
  return [events](std::span<const SliceKind> kinds) {
    std::lock_guard lock(events->mutex);
    for (SliceKind kind : kinds) events->names.emplace_back(slice_event_name(kind));
  };
}

inline std::unique_ptr<GitRepoService> make_service(const fs::path& repo,
                                                    std::shared_ptr<PublishedEvents> events = nullptr) {
  auto service = std::make_unique<GitRepoService>(repo, new_handles());
  if (events) service->state().set_listener(recording_listener(events));
  return service;
}

// The trimmed output of a plain git run in `dir`.
inline std::string git_line(const fs::path& dir, std::vector<std::string> args) {
  std::string out = git_ok(dir, std::move(args));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A git that waits once, in the first run whose arguments contain `held`:
// it runs the shell `before`, tells through one FIFO that it got there, reads
// another until the test writes to it, then runs `after` (git itself runs
// there unless `after` exits). `cases` are more shell case arms, tried
// before that one.
struct HeldGit {
  fs::path dir, tell, release;
  std::shared_ptr<git::GitRunnerConfig> config;
  bool waiting = false;

  HeldGit(const fs::path& folder, std::string_view held, std::string_view before, std::string_view after,
          std::string_view cases)
      : dir(folder) {
    fs::create_directories(dir);
    tell = dir / "tell.fifo";
    release = dir / "release.fifo";
    EXPECT_EQ(::mkfifo(tell.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(release.c_str(), 0600), 0);
    const fs::path wrapper = dir / "git";
    write_file(wrapper, "#!/bin/sh\ngit='" + git_config()->git_path.string() + "'\ncase \"$*\" in\n" +
                            std::string(cases) + "  *\"" + std::string(held) + "\"*) if mkdir '" +
                            (dir / "taken").string() + "' 2>/dev/null; then " + std::string(before) +
                            " echo held > '" + tell.string() + "'; cat '" + release.string() + "' >/dev/null; " +
                            std::string(after) + " fi;;\nesac\nexec \"$git\" \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    config = std::make_shared<git::GitRunnerConfig>(*git_config());
    config->git_path = wrapper;
  }
  // Returns once the held run got there.
  bool wait_held() {
    std::ifstream told(tell);
    std::string word;
    told >> word;
    waiting = word == "held";
    return waiting;
  }
  void let_go() {
    if (std::exchange(waiting, false)) ::close(::open(release.c_str(), O_WRONLY));
  }
  // Whatever failed, the held run must not wait for ever.
  ~HeldGit() { let_go(); }
};

}  // namespace tw2::git_service::test
