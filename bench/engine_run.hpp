#pragma once
// Runs an engine task to its end from a benchmark's main thread. A task that
// escapes with an exception ends the benchmark program: its numbers would
// mean nothing.

#include <asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vossel/base/runtime.hpp"

namespace bench {

template <class T>
T run_engine_task(const vossel::base::RuntimeHandle& runtime, asio::awaitable<T> task) {
  auto done = runtime.block_on(std::move(task));
  if (!done) {
    std::fprintf(stderr, "engine task failed: %s\n", done.error().message.c_str());
    std::exit(1);
  }
  return std::move(*done);
}

}  // namespace bench
