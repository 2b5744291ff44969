/*
 * Checks what the engine prepares once per process and per call: parsing of the use-service
 * variable, the open file limit, settings that an execution context overrides, and the context
 * that background tasks run with. The pure functions are tested with tables or plain values. The
 * others change or read process-wide state such as the environment, resource limits and the main
 * runtime.
 */
#include "vossel/interface/process_setup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <mutex>
#include <vector>

#include "vossel/base/context_settings.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::interface {
namespace {

// After trimming, "off", "false", "0" and "no" in any case mean false, and other text means true,
// even "2". A value that is blank after trimming counts as unset and yields the fallback. Trimming
// covers Unicode spaces too: a no-break space, "off" and an em space together give false.
TEST(UseService, ValuesAreTrimmedAndCaseFolded) {
  struct Case {
    std::optional<std::string_view> value;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {"  OFF  ", true, false}, {"False", true, false}, {"0", true, false}, {"no", true, false},
      {"2", false, true},       {"yes", false, true},   {"service", false, true},
      {"   ", true, true},      {"   ", false, false},  {std::nullopt, true, true},
      {"\u00a0off\u2003", true, false}, {"\u3000", false, false}, {"\u00a0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_use_service_value(c.value, c.fallback), c.expected);
  }
  testing::EnvGuard env;
  env.set(std::string(kUseServiceVariable), " off ");
  EXPECT_FALSE(parse_vossel_use_service(true));
  env.set(std::string(kUseServiceVariable), std::nullopt);
  EXPECT_TRUE(parse_vossel_use_service(true));
  env.set(std::string(kUseServiceVariable), "\xff");
  EXPECT_TRUE(parse_vossel_use_service(false)) << "a value that is not UTF-8 is set all the same";
}

TEST(ProcessSetup, OpenFileLimitIsRaisedToTheHardLimitAtMost) {
  // The target is the hard limit, capped at 131,072. With a hard limit of 1,000,000 the cap
  // applies; a current limit of 200,000 is already above it and is left alone, not lowered.
  EXPECT_EQ(raised_open_file_limit(256, 10'240), std::optional<std::uint64_t>(10'240));
  EXPECT_EQ(raised_open_file_limit(256, 1'000'000), std::optional<std::uint64_t>(131'072));
  EXPECT_EQ(raised_open_file_limit(200'000, 1'000'000), std::nullopt);
  ensure_engine_process_setup();
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The host's limits are not known here, so any of three outcomes will do: unlimited, at least
  // the cap, or as high as the hard limit permits.
  EXPECT_TRUE(limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 131'072 || limit.rlim_cur == limit.rlim_max);
}

TEST(ProcessSetup, ContextOverridesShadowTheEnvironment) {
  testing::EnvGuard env;
  env.set("VOSSEL_AUTH_PATH", "/from/env");
  env.set("VOSSEL_GLOBAL_PATH", "/global/env");
  env.set("VOSSEL_OTHER_SETTING", "/other/env");
  auto context = make_execution_context();
  EXPECT_TRUE(base::execution_context_accessor_registered());
  // Without a context every setting is the environment's.
  EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_AUTH_PATH"), "/from/env");

  // An override has three states: absent, so the environment counts; present but empty, so the
  // setting is unset; or present with a value. Assigning std::nullopt here would mean absent and
  // bring back "/from/env".
  context->auth_path_override = std::optional<std::string>();  // explicitly unset
  context->global_path_override = std::optional<std::string>("/global/call");
  {
    storage::ExecutionContextScope scope(context);
    EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_AUTH_PATH"), std::nullopt);
    EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_GLOBAL_PATH"), "/global/call");
    EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_AUTH_STORE"), std::nullopt);  // absent: env, unset
    EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_OTHER_SETTING"), "/other/env");
  }
  // The override ends with the scope, although the context object still holds it.
  EXPECT_EQ(base::lookup_execution_context_value("VOSSEL_GLOBAL_PATH"), "/global/env");
}

TEST(ProcessSetup, PlainThreadGetsTheMainRuntime) {
  const base::RuntimeHandle handle = base::current_or_main_runtime_handle();
  EXPECT_EQ(handle.core(), base::main_runtime_handle().core());
}

TEST(ProcessSetup, BackgroundTasksKeepTheContextOfTheCallThatAddedThem) {
  ensure_engine_process_setup();
  // The two tasks may run on two workers at once. Lock: `lock` guards `contexts`.
  struct Seen {
    std::mutex lock;
    std::vector<std::shared_ptr<storage::ExecutionContext>> contexts;
  };
  auto seen = std::make_shared<Seen>();
  // The shared state is a parameter, not a capture, so the coroutine's frame keeps it alive
  // however late the task runs.
  auto record = [](std::shared_ptr<Seen> out) -> asio::awaitable<void> {
    auto context = storage::try_current_execution_context();
    std::lock_guard guard(out->lock);
    out->contexts.push_back(std::move(context));
    co_return;
  };
  auto context = make_execution_context();
  {
    storage::ExecutionContextScope scope(context);
    // The context is taken when the task is added; the task itself may run after the scope has
    // closed.
    base::spawn_background_task(record(seen));
  }
  base::spawn_background_task(record(seen));  // added outside any call
  // Draining waits for both tasks, so both entries exist before they are counted.
  ASSERT_TRUE(base::main_runtime_handle().block_on(base::drain_background_tasks()));
  std::lock_guard guard(seen->lock);
  const auto& contexts = seen->contexts;
  ASSERT_EQ(contexts.size(), 2u);
  // The tasks may finish in either order, so entries are counted instead of compared by position.
  EXPECT_EQ(std::count(contexts.begin(), contexts.end(), context), 1);
  EXPECT_EQ(std::count(contexts.begin(), contexts.end(), nullptr), 1);
}

TEST(ProcessSetup, UnreadableServiceSettingIsAWarning) {
  // The capture has to exist before the call, as it records what is logged from then on.
  testing::LogCapture log(base::kLogTrace, std::string(kServiceProcessLogTarget));
  log_service_use_automatically("bad toml");
  EXPECT_TRUE(log.contains(base::kLogWarn,
                           "Could not read [service] use_automatically from the global config: bad toml"));
}

}  // namespace
}  // namespace vossel::interface
