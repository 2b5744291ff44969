#pragma once
// Running repository-layer code inside an engine call for tests, and the
// bits of a repository that the tests look at.

#include <gtest/gtest.h>

#include <filesystem>

#include "call_context.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::repository::test {

namespace fs = std::filesystem;

// An engine call with its own global folder, so nothing reaches the user's.
struct RepositoryCall {
  vossel::testing::TempDir dir;
  vossel::testing::EnvGuard env;
  state::test::CallContext call;

  RepositoryCall() { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return call.run(std::move(aw));
  }

  // Opens `path` for writing (token taken), runs `body` on it and flushes
  // the stores as the call frame does.
  template <class T>
  T with_repository(const fs::path& path, std::function<asio::awaitable<T>(SharedRepository)> body,
                    AccessMode mode = AccessMode::Write) {
    return run([&]() -> asio::awaitable<T> {
      SharedWriteToken token;
      if (mode == AccessMode::Write) token = co_await acquire_repository_write_token(path);
      auto opened = co_await open_repository_for_call(token, path, mode);
      if (!opened) {
        ADD_FAILURE() << opened.error().display();
        co_return T{};
      }
      T out = co_await body(*opened);
      (void)co_await flush_repository_stores((*opened)->record->stores, "flushing after a test body");
      co_return out;
    }());
  }

  // Creates an offline repository at `target` (the name is its folder's).
  CallOutcome create(const fs::path& target, VosselRepositoryCreateArgs args = {}) {
    call.context->local_only = true;
    auto outcome = run(repository::create(std::move(args), target));
    call.context->local_only = false;
    (void)run(base::drain_background_tasks());
    return outcome;
  }

  std::vector<storage::EngineEvent> events() { return call.events(); }
};

}  // namespace vossel::repository::test
