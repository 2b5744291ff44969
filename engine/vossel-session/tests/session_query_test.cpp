/*
 * Checks how session_query and query_remote_item take a transport from a session, ask it once and
 * hand back its answer or failure. RemoteStandIn plays both parts: as the session it hands out a
 * counted handle to itself, and as the transport it records the request before it replies. A test
 * scripts it through its public fields, runs a call and reads the records. Because the handle
 * shares the object's reference count, a count taken after a call shows whether a transport
 * reference was left behind.
 */
#include "vossel/session/session_query.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <optional>

#include "vossel/session/query_batch.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::session {
namespace {

using testing::run_await;

storage::Hash32 hash_of(std::uint8_t tag) {
  storage::Hash32 hash{};
  hash.fill(tag);
  return hash;
}

// The modulus keeps the tag within a byte, so long lists repeat hashes: of 1,366 addresses, entry
// 200 has the hash of entry 0 and entry 1365 that of entry 165.
std::vector<storage::Address> addresses_of(std::size_t count) {
  std::vector<storage::Address> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i].hash = hash_of(static_cast<std::uint8_t>(i % 200));
  return out;
}

// Runs `fn` when the frame that holds it ends, however it ends.
struct OnFrameEnd {
  // Must hold a callable: calling an empty std::function throws, and an exception that leaves a
  // destructor ends the process.
  std::function<void()> fn;
  ~OnFrameEnd() { fn(); }
};

// A remote in this process: its transport answers one byte per address from
// a table (unknown hashes answer 1), or fails, or answers the wrong size, on
// demand; with `frames_batches` it refuses batches and replies the way the
// transports that frame their own queries do. Held queries wait until the
// test answers or drops them. It records what it was asked and how many
// holders its transport had when each query's frame ended.
class RemoteStandIn final : public StorageTransport, public StorageSession {
 public:
  std::map<storage::Hash32, std::uint8_t> answers;
  std::optional<StorageError> resolve_failure;
  std::optional<TransportError> query_failure;
  std::optional<std::vector<std::uint8_t>> fixed_reply;  // sent whatever was asked
  bool frames_batches = false;
  bool hold = false;
  // An entry shares ownership of the suspended handler. Destroying it without a call drops the
  // handler, and with it the query that waits.
  std::vector<std::function<void()>> held;  // each resumes one held query
  std::vector<std::vector<storage::Address>> asked;
  std::vector<std::uint32_t> asked_with;
  // Grows when a query's frame is destroyed, so it follows the order in which queries end, not the
  // order in which they were asked.
  std::vector<long> holders_at_query_end;
  std::optional<TransportError> returned;  // the last failure the query gave
  std::shared_ptr<StorageTransport> transport;  // what the session hands out

  // The copy of transport in the result raises the reference count by one for as long as the
  // caller keeps it. The 41 is what asked_with must show later.
  asio::awaitable<std::expected<SessionTransport, StorageError>> acquire_session_transport() override {
    if (resolve_failure) co_return std::unexpected(*resolve_failure);
    co_return SessionTransport{transport, 41};
  }
  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t session_value, std::span<const storage::Address> addresses) override {
    // Declared before the other locals, so it is destroyed after them, also when the suspended
    // coroutine is dropped without resuming. The caller still holds its transport reference then,
    // so the count includes it.
    OnFrameEnd probe{[this] { holders_at_query_end.push_back(transport.use_count()); }};
    // The span does not own its addresses, so they are copied. Recording comes before the hold,
    // which lets a test see a query that is still waiting.
    asked.emplace_back(addresses.begin(), addresses.end());
    asked_with.push_back(session_value);
    if (hold) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            // The handler can be moved but not copied, while std::function needs a copyable
            // target; the shared pointer bridges the two. It also lets a copy of the entry, such
            // as the one given to asio::post, resume the same query.
            auto parked = std::make_shared<decltype(handler)>(std::move(handler));
            held.push_back([parked] { (*parked)(); });
          },
          asio::use_awaitable);
    }
    // Worked out after the hold, so a held query is answered from the fields as they stand when it
    // resumes.
    auto reply = answer(addresses);
    if (!reply) returned = reply.error();
    co_return reply;
  }

  asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t, storage::Address) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"get"}));
  }
  asio::awaitable<TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
  asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                      std::span<const std::uint8_t>, storage::Hash32) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<TransportResult<void>> poll_put(PutRequest) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<TransportResult<void>> poll_copy(CopyRequest) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"copy"}));
  }
  ConnectionStatus current_connection_status() const override { return ConnectionStatus::Connected; }

 private:
  // The batch limit is judged before the scripted failure, and the reply's size last. With
  // frames_batches on, 1,366 addresses are refused for their count even if query_failure is set
  // too.
  TransportResult<std::vector<std::uint8_t>> answer(std::span<const storage::Address> addresses) const {
    if (frames_batches)
      if (auto batch = check_query_batch(addresses.size()); !batch) return std::unexpected(batch.error());
    if (query_failure) return std::unexpected(*query_failure);
    std::vector<std::uint8_t> reply;
    if (fixed_reply) {
      reply = *fixed_reply;
    } else {
      // One byte per address in the order asked, repeats included: with 5 mapped to 0, asking for
      // 5, 9, 5 gives 0, 1, 0.
      for (const auto& a : addresses) reply.push_back(answers.contains(a.hash) ? answers.at(a.hash) : 1);
    }
    if (frames_batches)
      if (auto sized = check_query_reply(addresses.size(), reply.size()); !sized) return std::unexpected(sized.error());
    return reply;
  }
};

class SessionQueryTest : public ::testing::Test {
 protected:
  // The aliasing constructor makes a handle that points at the transport base but shares remote's
  // control block, so remote.use_count() counts both kinds of handle. The object thereby owns a
  // reference to itself.
  void SetUp() override { remote->transport = std::shared_ptr<StorageTransport>(remote, remote.get()); }
  // Breaks that cycle; otherwise the count would stay at one after the fixture lets go of remote,
  // and the object would never be destroyed.
  void TearDown() override { remote->transport.reset(); }
  // The holders of the transport besides the session's own handle and the
  // test's: a finished query keeps none.
  long extra_holders() const { return remote.use_count() - 2; }

  std::shared_ptr<RemoteStandIn> remote = std::make_shared<RemoteStandIn>();
};

// query_remote_item turns one byte into a yes or no: 0 means held, while 3 or the default 1 means
// not held. A failure, or a reply that is not exactly one byte long, must come back as an error
// and not as false.
TEST_F(SessionQueryTest, RemoteItemIsHeldNotHeldOrTheFailureIsReturned) {
  remote->answers[hash_of(1)] = 0;
  remote->answers[hash_of(2)] = 3;
  struct Case {
    const char* name;
    std::function<void(RemoteStandIn&)> setup;
    std::uint8_t tag;
    std::optional<bool> held;      // none: the question fails
    const char* failure = nullptr;  // the failure's text
  };
  const Case cases[] = {
      {"held", {}, 1, true},
      {"another byte", {}, 2, false},
      {"unknown to the remote", {}, 9, false},
      {"the query fails", [](RemoteStandIn& r) { r.query_failure = TransportError::make(error_set::Disconnected{}); },
       1, std::nullopt, "Disconnected from server"},
      {"the session is gone",
       [](RemoteStandIn& r) { r.query_failure = TransportError::internal("gRPC session not found"); }, 1,
       std::nullopt, "gRPC session not found"},
      {"the session cannot be resolved",
       [](RemoteStandIn& r) { r.resolve_failure = StorageError::make(error_set::Maintenance{}); }, 1, std::nullopt},
      {"an empty reply", [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{}; }, 1, std::nullopt,
       "query: Server returned query payload of wrong size, expected 1 got 0"},
      {"a reply for two", [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{0, 0}; }, 1, std::nullopt,
       "query: Server returned query payload of wrong size, expected 1 got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one remote, so what an earlier row scripted has to go before this row's setup
    // runs. The answers table stays, as no row changes it.
    remote->query_failure.reset();
    remote->resolve_failure.reset();
    remote->fixed_reply.reset();
    remote->asked.clear();
    if (c.setup) c.setup(*remote);
    auto answer = run_await(query_remote_item(*remote, hash_of(c.tag)));
    if (c.held) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(*answer, *c.held);
    } else {
      ASSERT_FALSE(answer) << "a failed question is no answer";
      if (c.failure) {
        EXPECT_EQ(answer.error().display(), c.failure);
      }
    }
    if (remote->resolve_failure) {
      EXPECT_TRUE(answer.error().is<error_set::Maintenance>()) << answer.error().display();
      EXPECT_TRUE(remote->asked.empty()) << "no query without a transport";
    } else {
      ASSERT_EQ(remote->asked.size(), 1u);
      EXPECT_EQ(remote->asked[0], (std::vector<storage::Address>{{hash_of(c.tag), {}}})) << "asked with a zero tail";
    }
    EXPECT_EQ(extra_holders(), 0);
  }
}

TEST_F(SessionQueryTest, AddressesReachTheTransportAsGivenAndTheAnswerComesBackUnread) {
  // The byte 0xEE must come out untouched, not turned into a yes or no. Hash 7 has no entry, so
  // its answer is the default 1.
  remote->answers[hash_of(5)] = 0;
  remote->answers[hash_of(6)] = 0xEE;
  const std::vector<storage::Address> addresses{
      {hash_of(6), {}}, {hash_of(5), {}}, {hash_of(6), {}}, {hash_of(7), {}}};
  auto answer = run_await(session_query(*remote, addresses));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, (std::vector<std::uint8_t>{0xEE, 0, 0xEE, 1}));
  ASSERT_EQ(remote->asked.size(), 1u);
  EXPECT_EQ(remote->asked[0], addresses) << "order and repetitions kept";
  EXPECT_EQ(remote->asked_with[0], 41u) << "with the session's value on its transport";

  // With frames_batches off, an empty list gets an empty reply. The second entry in asked shows
  // that session_query passed the list on instead of answering by itself.
  auto empty = run_await(session_query(*remote, {}));
  ASSERT_TRUE(empty) << "an empty list is the transport's to judge";
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(remote->asked.size(), 2u);
  EXPECT_EQ(extra_holders(), 0);
}

TEST_F(SessionQueryTest, AnswersAndRefusalsPassThroughUnchanged) {
  struct Case {
    const char* name;
    bool frames_batches;
    std::size_t addresses;
    std::function<void(RemoteStandIn&)> setup;
    std::optional<std::size_t> answer_size;  // none: the query fails
    const char* failure = nullptr;
  };
  // The limit is 1,365, so one address more fails with 1366 in its text. The same count passes
  // with frames_batches off, which shows that session_query adds no limit of its own.
  const Case cases[] = {
      {"a full batch", true, kMaxQueryAddresses, {}, kMaxQueryAddresses},
      {"one address too many", true, kMaxQueryAddresses + 1, {}, std::nullopt,
       "query: Invalid address batch count: 1366"},
      {"no batch limit over gRPC", false, kMaxQueryAddresses + 1, {}, kMaxQueryAddresses + 1},
      {"a short reply", true, 3, [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{0, 0}; },
       std::nullopt, "query: Server returned query payload of wrong size, expected 3 got 2"},
      {"a short reply left to the caller", false, 3,
       [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{0, 0}; }, 2},
      {"the session is gone", false, 2,
       [](RemoteStandIn& r) {
         r.query_failure = TransportError::internal("gRPC session not found").context("querying the store");
       },
       std::nullopt, "querying the store: gRPC session not found"},
      {"not allowed", false, 2,
       [](RemoteStandIn& r) { r.query_failure = TransportError::make(error_set::NotAuthorized{}); }, std::nullopt,
       "Not authorized to access repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote->frames_batches = c.frames_batches;
    remote->query_failure.reset();
    remote->fixed_reply.reset();
    // Cleared so that the check on it below cannot pass on a failure left by an earlier row.
    remote->returned.reset();
    remote->asked.clear();
    if (c.setup) c.setup(*remote);
    const auto addresses = addresses_of(c.addresses);
    auto answer = run_await(session_query(*remote, addresses));
    ASSERT_EQ(remote->asked.size(), 1u) << "one query, never split";
    EXPECT_EQ(remote->asked[0].size(), c.addresses);
    if (c.answer_size) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(answer->size(), *c.answer_size);
    } else {
      ASSERT_FALSE(answer);
      ASSERT_TRUE(remote->returned);
      EXPECT_EQ(answer.error().display(), c.failure);
      // The same kind with the same frames: no frame added on the way.
      EXPECT_EQ(answer.error().debug(), remote->returned->debug());
      EXPECT_EQ(answer.error().trace().locations.size(), remote->returned->trace().locations.size());
    }
    EXPECT_EQ(extra_holders(), 0) << "the transport reference is released";
  }
}

// The session's own failures are not the transport's: they reach the caller
// as the session raised them, whatever kind they are.
TEST_F(SessionQueryTest, AResolutionFailureKeepsItsKindAndFrames) {
  struct Case {
    const char* name;
    StorageError failure;
    error_set::KindId kind;
  };
  // The first row carries added context, so a lost frame would show as well as an added one.
  const Case cases[] = {
      {"not connected", StorageError::make(error_set::NotConnected{"no route"}).context("opening storage session"),
       error_set::KindId::NotConnected},
      {"payload missing", StorageError::make(error_set::PayloadNotFound{}), error_set::KindId::PayloadNotFound},
      {"invalid arguments", StorageError::make(error_set::InvalidArguments{"session"}),
       error_set::KindId::InvalidArguments},
      {"disconnected", StorageError::make(error_set::Disconnected{}), error_set::KindId::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote->resolve_failure = c.failure;
    remote->asked.clear();
    auto answer = run_await(session_query(*remote, addresses_of(2)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind) << answer.error().display();
    EXPECT_EQ(answer.error().display(), c.failure.display());
    EXPECT_EQ(answer.error().trace().locations.size(), c.failure.trace().locations.size()) << "no frame added";
    EXPECT_TRUE(remote->asked.empty()) << "no query without a transport";
  }
}

TEST_F(SessionQueryTest, AQueryHoldsTheTransportUntilItEndsOrIsDropped) {
  remote->hold = true;
  remote->answers[hash_of(3)] = 0;
  const std::vector<storage::Address> addresses{{hash_of(3), {}}, {hash_of(4), {}}};
  asio::io_context ctx;
  // Two layers: an empty optional means the completion handler has not run, a filled one holds the
  // answer or the failure. The vector has its full size from the start, so the slot references
  // captured below stay valid.
  std::vector<std::optional<SessionResult<std::vector<std::uint8_t>>>> results(2);
  for (auto& slot : results) {
    asio::co_spawn(ctx, session_query(*remote, addresses), [&slot](std::exception_ptr failure, auto result) {
      EXPECT_FALSE(failure);
      slot.emplace(std::move(result));
    });
  }
  // Runs what is ready and returns without blocking; both queries go as far as the hold and stop
  // there.
  ctx.poll();
  ASSERT_EQ(remote->held.size(), 2u) << "both queries wait for the server";
  EXPECT_EQ(extra_holders(), 2) << "one reference per running query";

  // The first is answered: its query's frame ends before its reference goes.
  asio::post(ctx, remote->held[0]);
  ctx.poll();
  ASSERT_TRUE(results[0]);
  ASSERT_TRUE(*results[0]) << (*results[0]).error().display();
  EXPECT_EQ(**results[0], (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(extra_holders(), 1);

  // The second is dropped while it waits: the same order, and no result.
  remote->held.clear();
  // Asio destroys an abandoned coroutine stack through its executor, so the frames and their
  // references go only when the context runs again.
  ctx.poll();
  EXPECT_FALSE(results[1]) << "a dropped query never completes";
  EXPECT_EQ(extra_holders(), 0) << "the dropped query released the transport";
  // The test's and the session's handles, then the references of the
  // queries still running when each query's frame ended: its own among them.
  EXPECT_EQ(remote->holders_at_query_end, (std::vector<long>{2 + 2, 2 + 1}))
      << "each query's frame ended while its own reference was still held";
}

// Tests the two checks by themselves, without a transport. An empty batch with an empty reply is
// accepted, 1,365 addresses still pass, and the reply must have exactly one byte per address.
TEST(QueryBatch, LimitsOfTheFramingTransports) {
  struct Case {
    std::size_t addresses;
    std::size_t reply;
    const char* failure;  // null: accepted
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {1, 1, nullptr},
      {1365, 1365, nullptr},
      {1366, 1366, "query: Invalid address batch count: 1366"},
      {1, 0, "query: Server returned query payload of wrong size, expected 1 got 0"},
      {3, 4, "query: Server returned query payload of wrong size, expected 3 got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses) + " / " + std::to_string(c.reply));
    auto batch = check_query_batch(c.addresses);
    // Runs whatever the batch check said: for 1366 / 1366 the batch is refused while the reply
    // passes, as its two sizes agree.
    auto reply = check_query_reply(c.addresses, c.reply);
    if (!c.failure) {
      EXPECT_TRUE(batch && reply);
      // Must leave the row here: with both checks passed there is no error to read, and error()
      // requires a failed result.
      continue;
    }
    const auto& error = !batch ? batch.error() : reply.error();
    EXPECT_FALSE(batch && reply);
    EXPECT_EQ(error.display(), c.failure);
    EXPECT_TRUE(error.is<error_set::Internal>());
  }
}

TEST(SessionQuery, ATransportThatCannotAskSaysSo) {
  // Does not override query, so the call below reaches the base class's version. That has to fail
  // with NotSupported; an empty success could pass for a valid reply to an empty list.
  class Plain final : public StorageTransport {
   public:
    asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t, storage::Address) override {
      co_return std::unexpected(TransportError::make(error_set::NotSupported{"get"}));
    }
    asio::awaitable<TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
    asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                        std::span<const std::uint8_t>, storage::Hash32) override {
      co_return TransportResult<void>{};
    }
  } plain;
  auto answer = run_await(plain.query(0, {}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<error_set::NotSupported>());
}

}  // namespace
}  // namespace vossel::session
