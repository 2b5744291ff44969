#pragma once

// Runs a bound cpp-httplib server's accept loop on a thread of its own.
//
// The server's stop() ends only an accept loop that has begun: a stop that
// comes first is lost, and the join that follows waits for ever (a test that
// sends the server nothing can end before its thread has started). This
// returns once the loop runs or the listen has already ended, so a later
// stop() always lands.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tw2::tools {

inline std::thread listen_in_background(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::yield();
  return thread;
}

}  // namespace tw2::tools
