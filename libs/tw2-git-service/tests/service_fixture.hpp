#pragma once
// A repository service over a real repository built in a temporary folder,
// recording the slice events it publishes.

#include <memory>
#include <mutex>
#include <string>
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

}  // namespace tw2::git_service::test
