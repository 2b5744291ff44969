/*
 * Checks how a push learns which fragments the server already holds, which it can duplicate and
 * which must be uploaded. The first tests apply single outcomes to the lists; the later ones run
 * the whole query, which sends batches, puts unanswered or slowed-down fragments back on the
 * pending list and waits before asking again. The Push fixture tells the fake server and its own
 * sets the same classes, then compares the result with them. Other refusals, thrown exceptions and
 * cancellation have to end the query with an error, and batches in flight are limited by slots
 * that queries can share.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "find_test_support.hpp"
#include "vossel/find/existing_fragments.hpp"
#include "vossel/find/fragment_query_outcome.hpp"
#include "vossel/find/push_slots.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/cancel_during.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vossel::find {
namespace {

using namespace test;
using service_client::testing::FakeFragmentQuery;

FragmentAddress fragment(std::uint32_t n) {
  FragmentAddress a;
  // Writes n with its highest byte first, so that addresses compared byte by byte sort in the
  // order of n. For n = 300 the four bytes are 0, 0, 1 and 44, and the tail starts with 44.
  for (int i = 0; i < 4; ++i) a.hash[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  a.hash[31] = 0x77;
  a.tail[0] = static_cast<std::uint8_t>(n);
  return a;
}

// The end is not included, unlike in make_line: fragments(0, 4) gives four addresses, 0 to 3.
std::vector<FragmentAddress> fragments(std::uint32_t from, std::uint32_t to) {
  std::vector<FragmentAddress> out;
  for (std::uint32_t n = from; n < to; ++n) out.push_back(fragment(n));
  return out;
}

TEST(FragmentQueryOutcome, AnsweredFragmentsGoToTheirClass) {
  const auto batch = fragments(0, 4);
  const struct {
    const char* name;
    // One status byte answers the fragment at the same position: 0 means held, 1 duplicable, and
    // any other value, such as 2, 3, 7 or 255 in these cases, means upload.
    std::vector<std::uint8_t> status;
    std::vector<FragmentAddress> held, duplicable, to_upload, pending;
  } cases[] = {
      {"one of each", {0, 1, 2, 255}, {batch[0]}, {batch[1]}, {batch[2], batch[3]}, {}},
      {"extra status bytes ignored", {1, 0, 0, 7, 0, 1}, {batch[1], batch[2]}, {batch[0]}, {batch[3]}, {}},
      // Fragments without a status are asked again, never dropped.
      {"short answer", {0, 3}, {batch[0]}, {}, {batch[1]}, {batch[2], batch[3]}},
      {"no status at all", {}, {}, {}, {}, batch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentLists lists;
    // A fragment from elsewhere is already waiting, which shows that an outcome appends to the
    // pending list and neither replaces nor reorders it.
    lists.pending = {fragment(100)};
    auto settled = apply_fragment_query_outcome(FragmentQueryAnswered{batch, c.status}, lists);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(lists.held, c.held);
    EXPECT_EQ(lists.duplicable, c.duplicable);
    EXPECT_EQ(lists.to_upload, c.to_upload);
    std::vector<FragmentAddress> pending{fragment(100)};
    pending.insert(pending.end(), c.pending.begin(), c.pending.end());
    EXPECT_EQ(lists.pending, pending);
    // In the short answer, two statuses come for four fragments, so the last two are put back and
    // counted here.
    EXPECT_EQ(settled->without_status, c.pending.size());
    EXPECT_EQ(settled->slowed_down, 0u);
  }
  FragmentLists lists;
  // With an empty batch both status bytes are surplus, so no list may grow.
  auto empty = apply_fragment_query_outcome(FragmentQueryAnswered{{}, {0, 1}}, lists);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(lists.held.empty() && lists.duplicable.empty() && lists.to_upload.empty() && lists.pending.empty());
}

TEST(FragmentQueryOutcome, SlowDownPutsTheBatchBack) {
  FragmentLists lists;
  lists.pending = {fragment(9)};
  const auto batch = fragments(0, 3);
  auto settled = apply_fragment_query_outcome(
      FragmentQueryRefused{batch, error_set::TransportError::make(error_set::SlowDown{})}, lists);
  ASSERT_TRUE(settled.has_value());
  // The count is of fragments put back, not of refusals: one refused batch of three gives 3.
  EXPECT_EQ(settled->slowed_down, 3u);
  EXPECT_EQ(lists.pending, (std::vector<FragmentAddress>{fragment(9), batch[0], batch[1], batch[2]}));

  settled = apply_fragment_query_outcome(
      FragmentQueryRefused{{}, error_set::TransportError::make(error_set::SlowDown{})}, lists);
  ASSERT_TRUE(settled.has_value());
  // An empty refused batch is accepted and adds nothing, so the four fragments from before remain.
  EXPECT_EQ(lists.pending.size(), 4u);
}

TEST(FragmentQueryOutcome, OtherRefusalsAndJoinFailuresFail) {
  for (auto kind : {error_set::KindId::NotAuthorized, error_set::KindId::Maintenance,
                    error_set::KindId::Disconnected}) {
    FragmentLists lists;
    lists.pending = {fragment(1)};
    auto settled = apply_fragment_query_outcome(FragmentQueryRefused{fragments(0, 2), transport_error(kind)}, lists);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error().kind(), kind);
    const auto& frames = settled.error().trace().locations;
    ASSERT_TRUE(frames.back().context);
    EXPECT_EQ(*frames.back().context, "querying server for existing fragments");
    // A refusal that ends the query does not put its batch back; the list keeps only what was
    // waiting before.
    EXPECT_EQ(lists.pending, std::vector<FragmentAddress>{fragment(1)});
  }
  FragmentLists lists;
  auto panicked = apply_fragment_query_outcome(FragmentQueryJoinFailure{"cancelled"}, lists);
  ASSERT_FALSE(panicked.has_value());
  EXPECT_TRUE(panicked.error().is<error_set::Internal>());
  // A batch task that ended abnormally has no transport error to pass on, so the trace starts here
  // with a single frame.
  ASSERT_EQ(panicked.error().trace().locations.size(), 1u);
  EXPECT_EQ(*panicked.error().trace().locations[0].context, "query task panicked");
  EXPECT_EQ(panicked.error().display(), "query task panicked: cancelled");
}

// A push's query: each fragment ends in exactly one class, or the query fails.
struct Push {
  std::shared_ptr<FakeFragmentQuery> server = std::make_shared<FakeFragmentQuery>();
  int waits = 0;
  FragmentQueryOptions options;
  std::set<FragmentAddress> held, duplicable;

  Push() {
    // The stored function refers to this object through `this`, so a Push has to stay where it was
    // built; a copy would count its waits in the original.
    options.wait = [this](base::RetryState& retry) -> asio::awaitable<bool> {
      ++waits;  // the back-off without its sleep
      // The retry state is still advanced even though nobody sleeps, so the back-off runs out
      // after as many rounds as it would with real waits.
      co_return base::next_retry_delay(retry).has_value();
    };
  }
  void classify(const std::vector<FragmentAddress>& all, unsigned seed) {
    // A fixed seed makes the split into classes the same on every run, since the standard fixes
    // the output of this generator.
    std::mt19937 rng(seed);
    for (const auto& a : all) {
      switch (rng() % 3) {
        case 0: server->hold(a); held.insert(a); break;
        case 1: server->can_duplicate(a); duplicable.insert(a); break;
        // About a third of the fragments are told to nobody, and those are the ones expected to
        // need an upload.
        default: break;
      }
    }
  }
  BranchResult<FragmentLists> query(std::vector<FragmentAddress> all) {
    return run(query_existing_fragments(server, std::move(all), options));
  }
  void expect_each_in_its_class(const FragmentLists& lists, const std::vector<FragmentAddress>& all) const {
    const std::set<FragmentAddress> unique(all.begin(), all.end());
    std::map<FragmentAddress, int> seen;
    for (const auto& a : lists.held) {
      ++seen[a];
      EXPECT_TRUE(held.contains(a));
    }
    for (const auto& a : lists.duplicable) {
      ++seen[a];
      EXPECT_TRUE(duplicable.contains(a));
    }
    for (const auto& a : lists.to_upload) {
      ++seen[a];
      EXPECT_FALSE(held.contains(a) || duplicable.contains(a));
    }
    // The size has to be compared before the loop below, because reading a missing key of a map
    // with [] adds it. After that, a count of 0 means a lost fragment and 2 one listed twice.
    EXPECT_EQ(seen.size(), unique.size());
    for (const auto& a : unique) EXPECT_EQ(seen[a], 1);
    EXPECT_TRUE(lists.pending.empty());
    // The order of the results is part of the expectation too, whichever order the batches were
    // answered in.
    EXPECT_TRUE(std::is_sorted(lists.held.begin(), lists.held.end()));
    EXPECT_TRUE(std::is_sorted(lists.to_upload.begin(), lists.to_upload.end()));
  }
};

TEST(ExistingFragments, EveryFragmentEndsInExactlyOneClass) {
  Push push;
  auto all = fragments(0, 2500);
  all.push_back(all[17]);  // asked twice, listed once
  push.classify(all, 1);
  auto lists = push.query(all);
  ASSERT_TRUE(lists.has_value()) << lists.error().display();
  push.expect_each_in_its_class(*lists, all);
  EXPECT_EQ(push.server->calls, 3);  // 1000, 1000, 501
  // Every batch was answered in full at the first attempt, so there was no reason to wait.
  EXPECT_EQ(push.waits, 0);

  Push none;
  auto empty = none.query({});
  ASSERT_TRUE(empty.has_value());
  // Nothing to ask means no request at all, not one with an empty batch.
  EXPECT_EQ(none.server->calls, 0);
}

TEST(ExistingFragments, ShortAnswersAndSlowDownDropNoFragment) {
  using Scripted = FakeFragmentQuery::Scripted;
  const auto slow = error_set::TransportError::make(error_set::SlowDown{});
  const struct {
    const char* name;
    std::vector<Scripted> script;
    // An upper limit for the waits. In the last case seven refusals cover two rounds of three
    // batches and one batch of the third round, so at most three waits follow.
    int waits;
  } cases[] = {
      {"short answers", {Scripted{10}, Scripted{999}, Scripted{1}}, 1},
      {"slow down, then short, then slow down", {Scripted{0, slow}, Scripted{0, slow}, Scripted{0, slow},
                                                 Scripted{5}, Scripted{0, slow}}, 2},
      {"everything refused three rounds running",
       {Scripted{0, slow}, Scripted{0, slow}, Scripted{0, slow}, Scripted{0, slow}, Scripted{0, slow},
        Scripted{0, slow}, Scripted{0, slow}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Push push;
    // 500 fragments at 200 a batch make three requests in the first round: 200, 200 and 100. The
    // scripts are laid out for that, so another batch size changes the number of rounds.
    push.options.batch_size = 200;
    const auto all = fragments(0, 500);
    push.classify(all, 2);
    push.server->script(c.script);
    auto lists = push.query(all);
    ASSERT_TRUE(lists.has_value()) << lists.error().display();
    push.expect_each_in_its_class(*lists, all);
    // At least one wait proves that the script did put something back; without it the case would
    // test nothing.
    EXPECT_GE(push.waits, 1);
    EXPECT_LE(push.waits, c.waits);
  }
}

TEST(ExistingFragments, RepeatedPutBacksFailTheQueryAfterTheBackOff) {
  const struct {
    const char* name;
    FakeFragmentQuery::Scripted always;
    error_set::KindId kind;
    const char* text;
  } cases[] = {
      {"always slow down", {0, error_set::TransportError::make(error_set::SlowDown{})}, error_set::KindId::SlowDown,
       nullptr},
      {"always one status short", {1}, error_set::KindId::Internal, "the server answered no status for 1 fragments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Push push;
    // With one status missing each time, the first round settles 29 of the 30 fragments. The last
    // one is then asked alone and stays unanswered, hence the 1 in the expected message.
    push.server->always(c.always);
    auto lists = push.query(fragments(0, 30));
    ASSERT_FALSE(lists.has_value());
    EXPECT_EQ(lists.error().kind(), c.kind);
    EXPECT_TRUE(has_context(lists.error(), "Failed to query server for existing fragments"));
    if (c.text) {
      EXPECT_NE(lists.error().display().find(c.text), std::string::npos) << lists.error().display();
    }
    EXPECT_EQ(push.waits, 11);  // ten back-off waits, the eleventh gives up
    // All 30 fragments fit into one batch, so each round costs one call. The eleventh wait refuses
    // to go on, and there is no twelfth call.
    EXPECT_EQ(push.server->calls, 11);
  }
}

// The first back-off wait lasts an hour unless cancelled; any later wait
// passes at once, so a query that went on after the cancelled wait would show
// in the server's count. Both ways of taking a cancellation: going on, and
// throwing at the next step.
TEST(ExistingFragments, CancellingDuringABackOffWaitEndsTheQuery) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    Push push;
    push.options.slots = std::make_shared<PushSlots>(1, 1);
    push.server->script({FakeFragmentQuery::Scripted{0, error_set::TransportError::make(error_set::SlowDown{})}});
    // Serves two purposes: it tells the helper when to cancel, and it lets any later wait pass at
    // once.
    bool pausing = false;
    push.options.wait = [&pausing](base::RetryState& retry) -> asio::awaitable<bool> {
      if (!base::next_retry_delay(retry)) co_return false;
      if (pausing) co_return true;
      pausing = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      std::error_code aborted;
      // The redirected error keeps a cancelled timer from throwing. The wait then reports that the
      // query may go on, so it is up to the query itself to notice the cancellation.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, aborted));
      co_return true;
    };
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return query_existing_fragments(push.server, fragments(0, 3), push.options); },
        [&] { return pausing; });
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    // A cancellation has to come back as an ordinary error result, even when the coroutine is set
    // to throw at its next step.
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_TRUE(run.outcome->error().is<error_set::Internal>());
    EXPECT_TRUE(has_context(run.outcome->error(), "Failed to query server for existing fragments"));
    EXPECT_NE(run.outcome->error().display().find("the caller stopped waiting for the operation"), std::string::npos)
        << run.outcome->error().display();
    // The one call is the refused one that led to the wait; a second would mean that the query
    // went on after being cancelled.
    EXPECT_EQ(push.server->calls, 1);
  }
}

TEST(ExistingFragments, OtherRefusalFailsTheQuery) {
  Push push;
  // The 100 fragments make ten batches and just one of them is refused, which is enough to fail
  // the whole query.
  push.options.batch_size = 10;
  push.server->script({FakeFragmentQuery::Scripted{0, transport_error(error_set::KindId::Maintenance)}});
  auto lists = push.query(fragments(0, 100));
  ASSERT_FALSE(lists.has_value());
  EXPECT_TRUE(lists.error().is<error_set::Maintenance>());
  EXPECT_TRUE(has_context(lists.error(), "querying server for existing fragments"));
  // Waiting is for fragments that are asked again; this refusal leads to no second attempt.
  EXPECT_EQ(push.waits, 0);
}

// A batch whose query throws: the task runtime's record of why it ended is
// what the push's error carries.
class ThrowingQuery final : public service_client::FragmentQueryClient {
 public:
  asio::awaitable<service_client::FragmentQueryResult> query_fragments(std::span<const FragmentAddress>) override {
    throw std::runtime_error("connection pool torn down");
    // Never reached, but a co_return is what makes this function a coroutine. Without it the
    // exception would be thrown by the call itself and not while the batch is awaited.
    co_return std::vector<std::uint8_t>{};
  }
};

TEST(ExistingFragments, AbnormalEndOfABatchKeepsTheJoinFailure) {
  auto lists = run(query_existing_fragments(std::make_shared<ThrowingQuery>(), fragments(0, 3), {}));
  ASSERT_FALSE(lists.has_value());
  EXPECT_TRUE(lists.error().is<error_set::Internal>());
  // The text grows from the inside out: the exception's message, the note of the task that ended,
  // then the context added by the query.
  EXPECT_EQ(lists.error().display(), "query task panicked: task panicked: connection pool torn down");
}

// Answers "to upload" for everything after a few turns of the executor and
// records how many batches were in flight at most.
class SlotCountingQuery final : public service_client::FragmentQueryClient {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  asio::awaitable<service_client::FragmentQueryResult> query_fragments(std::span<const FragmentAddress> batch) override {
    const int now = ++in_flight;
    int seen = most.load();
    // Raises the maximum without a lock. If another thread has changed it meanwhile, the failed
    // exchange reloads `seen`, and the loop ends once the stored value is at least `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto executor = co_await asio::this_coro::executor;
    // Going back to the executor a few times keeps this batch in flight while others get their
    // turn. If it answered at once, batches might never overlap and the maximum would say nothing
    // about the slots.
    for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
    --in_flight;
    co_return std::vector<std::uint8_t>(batch.size(), 2);
  }
};

TEST(ExistingFragments, QueriesOfOneContextShareItsQuerySlots) {
  auto client = std::make_shared<SlotCountingQuery>();
  FragmentQueryOptions options;
  // One fragment a batch turns the two queries into 24 requests, far more than the three slots can
  // admit at once.
  options.batch_size = 1;
  // Both queries receive this same object through their options, so the limit applies to their sum
  // and not to each one.
  options.slots = std::make_shared<PushSlots>(3, 1);
  // The lambda captures by reference, and its closure has to outlive the coroutine. It does,
  // because the temporary lives until run() has returned.
  auto both = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both queries side by side and resumes once both are done, which is what
    // makes them compete for the slots.
    auto [first, second] = co_await (query_existing_fragments(client, fragments(0, 12), options) &&
                                     query_existing_fragments(client, fragments(100, 112), options));
    co_return first.has_value() && second.has_value() && first->to_upload.size() == 12 &&
        second->to_upload.size() == 12;
  }());
  EXPECT_TRUE(both);
  EXPECT_LE(client->most.load(), 3) << "two queries together never exceed the shared slots";
  // The lower limit guards the upper one: batches sent strictly one after another would also stay
  // below 3.
  EXPECT_GE(client->most.load(), 2);
  EXPECT_EQ(client->in_flight.load(), 0);
}

TEST(PushSlotsTest, OneContextKeepsOnePairAndAnotherGetsItsOwn) {
  auto one = std::make_shared<storage::ExecutionContext>();
  auto other = std::make_shared<storage::ExecutionContext>();
  // Kept outside the blocks so that the pairs are still alive when compared. A released pair could
  // leave its address to the next one and make two different pairs look the same.
  std::shared_ptr<PushSlots> first, again, elsewhere;
  {
    storage::ExecutionContextScope scope(one);
    first = push_slots_of_current_context();
    again = push_slots_of_current_context();
  }
  {
    storage::ExecutionContextScope scope(other);
    elsewhere = push_slots_of_current_context();
  }
  EXPECT_EQ(first, again);
  EXPECT_NE(first, elsewhere);
  EXPECT_NE(push_slots_of_current_context(), push_slots_of_current_context()) << "outside any context";
}

}  // namespace
}  // namespace vossel::find
