// The authentication code's tasks: a body's value or the text of what ended
// it, a coroutine suspended (holding no thread) until its task ends, the
// caller's token store scope and flow deadline carried to the task, the texts of an
// ended identity-provider request, and a sign-in whose waits hold none of the
// engine runtime's few blocking threads.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "vossel/auth/async.hpp"
#include "vossel/auth/oidc_responses.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::auth {
namespace {

// Checks that work handed to a request task gives back its value or a text, for a plain call as
// well as for a co_await. Two of the tests hold work at a gate made of a mutex, a condition
// variable and a flag, look at what the runtime can still do meanwhile, then open the gate and
// read the results through futures. The gate has to open before those results are read, because
// the waiting side ends only after that.
TEST(RequestTask, GivesTheBodysValueOrTheTextOfWhatEndedIt) {
  struct Case {
    std::move_only_function<int()> body;
    std::expected<int, std::string> expected;
  };
  // The cases are pushed one at a time because a move-only function cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({[] { return 7; }, 7});
  cases.push_back({[]() -> int { throw std::runtime_error("boom"); }, std::unexpected(std::string("boom"))});
  // An int is not a std::exception, so there is no what() to take a text from and a fixed text
  // stands in.
  cases.push_back({[]() -> int { throw 5; }, std::unexpected(std::string("unknown exception"))});
  for (auto& c : cases) {
    EXPECT_EQ(run_request_task<int>(std::move(c.body)), c.expected);
  }
  auto runtime = base::main_runtime_handle();
  std::move_only_function<int()> failing = []() -> int { throw std::runtime_error("ended"); };
  // The result has two layers: the outer one says whether the coroutine itself finished, the inner
  // one is the task's value or text.
  auto awaited = runtime.block_on(co_run_request_task<int>(std::move(failing)));
  ASSERT_TRUE(awaited);
  EXPECT_EQ(*awaited, std::unexpected(std::string("ended")));
}

TEST(RequestTask, CarriesTheTokenStoreScopeAndTheFlowDeadline) {
  auto scope = std::make_shared<int>(41);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  base::TokenStoreScopeGuard scoped(scope);
  FlowCallDeadline cut_off(deadline);
  // Capturing locals by reference works here because the result is waited for before the test's
  // scope ends.
  std::move_only_function<bool()> seen = [&] {
    // Comparing shared pointers checks for the very same scope object; another int holding 41
    // would not pass.
    return base::current_token_store_scope() == scope && flow_call_deadline() == deadline;
  };
  EXPECT_EQ(run_request_task<bool>(std::move(seen)), true);
}

// Shared by the test, the coroutine and the task's body. `release` is read and written under
// `lock`; each promise can be fulfilled once, so a gate serves a single run.
struct RequestTaskGate {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::promise<void> started;
  std::promise<int> delivered;
};

asio::awaitable<void> request_task_await_gate(std::shared_ptr<RequestTaskGate> gate) {
  // The body holds its own reference to the gate, so the mutex it waits on outlives whichever side
  // lets go first.
  std::move_only_function<int()> body = [gate] {
    gate->started.set_value();
    std::unique_lock guard(gate->lock);
    // The predicate covers a release that came before the wait began, and a wakeup without a
    // release.
    gate->changed.wait(guard, [&] { return gate->release; });
    return 1;
  };
  auto task = co_run_request_task<int>(std::move(body));
  auto ran = co_await std::move(task);
  // A failed task is delivered as -1, so the test sees a wrong number instead of waiting on a
  // promise nobody fulfils.
  gate->delivered.set_value(ran ? *ran : -1);
}

TEST(RequestTask, AWaitingCoroutineHoldsNoThreadAndGetsTheResultWhenTheTaskEnds) {
  auto gate = std::make_shared<RequestTaskGate>();
  auto started = gate->started.get_future();
  auto delivered = gate->delivered.get_future();
  auto runtime = base::main_runtime_handle();
  runtime.spawn(request_task_await_gate(gate));
  // Returns once the body is running, so the checks below fall inside the time the task is held.
  started.get();
  // While the body runs the coroutine is suspended: the runtime runs other work.
  auto other = runtime.block_on([]() -> asio::awaitable<int> { co_return 2; }());
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2);
  // A wait of zero seconds just looks: timeout means the coroutine has not delivered anything yet.
  EXPECT_EQ(delivered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    // The flag changes under the lock, so a body between its check and its sleep cannot miss the
    // notification.
    std::lock_guard guard(gate->lock);
    gate->release = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(delivered.get(), 1);
}

TEST(RequestTask, AnEndedProviderRequestCountsAsSentUnderItsContext) {
  const OidcExchangeFailure failure = ended_request_task("the thread ran out of memory");
  EXPECT_EQ(failure.sent, SentState::MaybeSent);
  EXPECT_EQ(failure.error.display(), "requesting from the identity provider: the thread ran out of memory");
  EXPECT_EQ(wrap_identity_provider_request_error("no answer").display(), "requesting from the identity provider: no answer");
}

// A sign-in whose polls wait at a gate the test opens.
class GatedFlows final : public OidcFlows {
 public:
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  // Counts polls begun and does not go down; guarded by `lock`.
  int polling = 0;

  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view, std::string_view) override {
    // The session lasts 600 seconds, well beyond the two waits of at most a minute in the test, so
    // it does not expire at the gate.
    return DeviceAuthorization{"device", "", "https://auth.example/verify", 1, 600};
  }
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view, std::string_view, std::string_view) override {
    std::unique_lock guard(lock);
    ++polling;
    // The same condition variable tells the test about the new count and later wakes the polls, so
    // notify_all is needed: a single wakeup could go to another waiting poll.
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
    return std::unexpected(not_authenticated());
  }
  TransportResult<GrantedToken> exchange_token(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(disconnected());
  }
  TransportResult<GrantedToken> client_credentials_grant(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(disconnected());
  }
  TransportResult<GrantedToken> refresh_grant(std::string_view, std::string_view) override {
    return std::unexpected(disconnected());
  }
  TransportResult<void> revoke_token(std::string_view, std::string_view) override { return std::unexpected(disconnected()); }
  TransportResult<ResourceToken> exchange_for_partition(std::string_view, std::string_view, const PartitionId&) override {
    return std::unexpected(disconnected());
  }
  TransportResult<ResourceToken> exchange_for_resources(std::string_view, std::string_view,
                                                        const std::vector<std::string>&) override {
    return std::unexpected(disconnected());
  }
};

asio::awaitable<void> request_task_blocking_work(base::RuntimeHandle runtime, std::move_only_function<int()> work) {
  auto job = runtime.spawn_blocking<int>(std::move(work));
  auto done = co_await std::move(job);
  // The coroutine returns nothing, so a lost or wrong result is reported as an exception.
  if (!done || *done != 3) throw std::runtime_error("blocking work failed");
}

TEST(RequestTask, SignInsWaitingOnTheirProviderLeaveTheBlockingThreadsFree) {
  auto flows = std::make_shared<GatedFlows>();
  auto runtime = base::main_runtime_handle();
  constexpr int kSignIns = 4;  // more than the main runtime's blocking threads
  std::vector<std::future<SignInOutcome>> outcomes;
  for (int i = 0; i < kSignIns; ++i) {
    auto promise = std::make_shared<std::promise<SignInOutcome>>();
    outcomes.push_back(promise->get_future());
    SignInRequest request;
    request.settings = AuthSettings{"https://auth.example", flows};
    request.no_browser = true;
    // The lambda captures nothing and takes its data as parameters. Parameters are kept in the
    // coroutine's frame, while captures would stay in the closure, which is gone at the end of
    // this loop pass.
    auto signing = [](SignInRequest r, std::shared_ptr<std::promise<SignInOutcome>> p) -> asio::awaitable<void> {
      auto entry = co_sign_in_entry(std::move(r));
      p->set_value(co_await std::move(entry));
    };
    runtime.spawn(signing(std::move(request), promise));
  }
  bool all_polling = false;
  {
    std::unique_lock guard(flows->lock);
    // No poll leaves before the gate opens, so the count reaches 4 only if the sign-ins wait side
    // by side.
    all_polling = flows->changed.wait_for(guard, std::chrono::minutes(1), [&] { return flows->polling == kSignIns; });
  }
  // A failed expectation does not stop the test, so the gate below is still opened and the
  // sign-ins can end.
  EXPECT_TRUE(all_polling) << "the sign-ins poll at the same time";
  // Every sign-in waits for its provider, and blocking work still runs.
  std::move_only_function<int()> blocking = [] { return 3; };
  auto blocked = runtime.block_on_for(request_task_blocking_work(runtime, std::move(blocking)), std::chrono::minutes(1));
  EXPECT_TRUE(blocked) << "a blocking thread was free";
  {
    std::lock_guard guard(flows->lock);
    flows->open = true;
  }
  flows->changed.notify_all();
  for (auto& outcome : outcomes) {
    // Blocks until that sign-in is over; code 16 and its text come from the error the poll returns
    // after the gate.
    const SignInOutcome got = outcome.get();
    EXPECT_EQ(got.code, 16);
    EXPECT_EQ(got.message, "Not authenticated");
  }
}

}  // namespace
}  // namespace vossel::auth
