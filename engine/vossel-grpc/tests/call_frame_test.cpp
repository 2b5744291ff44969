// The call frame on a real unary method of the loopback host.

#include "call_frame.hpp"

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "environment.grpc.pb.h"
#include "host_fixture.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::grpc {
namespace {

namespace pb = ::vossel::environment::v1;
// The same name labels the call options, arms the host's faults and picks out its recorded calls,
// so it must match the method the host serves and records.
constexpr const char* kMethod = "EnvironmentGet";

// The returned function is a coroutine that reads its token from the closure, so the closure has
// to stay alive until the awaitable has finished. The third field, the expiry, keeps its default
// value.
ObtainAuthorization fixed_token(std::string token) {
  return [token]() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"m", token, {}}; };
}

// What call_with_reconnect needs of a client, put together by hand: a connected channel, the
// handle of its present connection and an authorization context. A test can therefore look into
// the state between calls, for instance at the channel's generation.
struct Frame {
  std::unique_ptr<ClientState> state = std::make_unique<ClientState>();

  // The channel comes first, because the handle and the authorization are both taken from it. It
  // is private by default; the tests about revived channels pass shared = true to get the
  // address's common one.
  Frame(const std::string& url, ObtainAuthorization obtain, RepositoryId repository = {}, bool shared = false) {
    auto channel = vossel::testing::run_await(get_or_connect_channel(url, shared));
    EXPECT_TRUE(channel);
    state->channel = *channel;
    state->handle = state->channel->current();
    state->repository = repository;
    // The log captures below ask for vossel_transport::grpc, and this target sits under that name.
    state->log_target = "vossel_transport::grpc::test";
    // The key is a constant, so what varies between frames here is the channel and the function
    // that obtains the token.
    auto context = vossel::testing::run_await(
        get_or_create_authorization(state->channel, AuthorizationKey{"s", "v", "", false, {}}, std::move(obtain)));
    EXPECT_TRUE(context);
    state->authorization = *context;
  }

  // The idempotent flag decides whether a call may be sent again after a status that leaves open
  // whether the server ran it; the two UNKNOWN rows of the fault table show both outcomes.
  static CallOptions options(bool idempotent) {
    CallOptions o;
    o.method = kMethod;
    o.idempotent = idempotent;
    return o;
  }

  // Blocks until the call has its final result, resends included, so the local request outlives
  // the coroutine that reads it.
  TransportResult<pb::EnvironmentGetResponse> call(bool idempotent = true) {
    pb::EnvironmentGetRequest request;
    return vossel::testing::run_await(call_with_reconnect<pb::EnvironmentService, pb::EnvironmentGetRequest,
                                                          pb::EnvironmentGetResponse>(
        *state, request,
        UnaryMethod{kMethod}, options(idempotent)));
  }
};

// The first and the last byte of the id are set, so a cut or reversed id would show: 16 bytes
// arrive as 32 hex digits, ab, then 14 zero bytes, then 01.
TEST(CallFrame, TokenAndRoutingKeysTravelWithTheCall) {
  testing::HostFixture fixture;
  RepositoryId repository{};
  repository[0] = 0xab;
  repository[15] = 0x01;
  Frame frame(fixture.host.grpcs_url(), fixed_token("tok-1"), repository);
  ASSERT_TRUE(frame.call());
  const auto calls = testing::calls_of(fixture.host, kMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("authorization"), "Bearer tok-1");
  EXPECT_EQ(testing::metadata_of(calls[0], "vossel-partition-bin"), "ab0000000000000000000000000000" "01");
  EXPECT_EQ(testing::metadata_of(calls[0], "kvt-repository-id-bin"), "ab0000000000000000000000000000" "01");
  // gRPC adds its own product text to this header, hence a search and not a comparison.
  EXPECT_NE(testing::metadata_of(calls[0], "user-agent").find("vossel-transport/0.13.1-nightly+"), std::string::npos);
}

TEST(CallFrame, ExchangesAreLoggedWithTheTokenHidden) {
  testing::HostFixture fixture;
  Frame frame(fixture.host.grpcs_url(), fixed_token("secret-token"));
  // Opened after the frame has connected, so the counts below concern the exchange itself.
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  ASSERT_TRUE(frame.call());
  EXPECT_EQ(logs.count("gRPC request: Request { method: POST, uri: /vossel.environment.v1.EnvironmentService/EnvironmentGet"), 1u);
  EXPECT_EQ(logs.count("\"authorization\": Sensitive"), 1u);
  EXPECT_EQ(logs.count("gRPC response: Response { status: 200"), 1u);
  EXPECT_EQ(logs.count("secret-token"), 0u);
  // Code 7 is PERMISSION_DENIED, which is not resent: the single fault is used up by this call,
  // and the next one is answered.
  fixture.host.grpc_fault({{"method", kMethod}, {"code", 7}, {"message", "denied"}, {"count", 1}});
  EXPECT_FALSE(frame.call());
  EXPECT_EQ(logs.count("gRPC failure: status: PERMISSION_DENIED, message: \"denied\" ("), 1u);
  // The lines gathered so far have to be dropped after the level is lowered; the check at the end
  // then sees just what the third call logs.
  base::set_max_log_level(base::kLogOff);
  logs.take();
  EXPECT_TRUE(frame.call());
  EXPECT_TRUE(logs.lines().empty());
}

// Binary header values reach the log escaped, never as raw bytes.
TEST(CallFrame, BinaryHeaderValuesAreLoggedEscaped) {
  testing::HostFixture fixture;
  RepositoryId repository{};
  repository[0] = 0xab;
  // A quote inside the value would end the quoted text in the log early if it were not escaped.
  repository[1] = '"';
  repository[15] = 0x01;
  Frame frame(fixture.host.grpcs_url(), fixed_token("t"), repository);
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  ASSERT_TRUE(frame.call());
  // The expected text, byte by byte: \xab, an escaped quote, \x00 thirteen times (bytes 2 to 14),
  // then \x01, which makes 16 bytes.
  std::string shown = "\\xab\\\"";
  for (int i = 2; i < 15; ++i) shown += "\\x00";
  shown += "\\x01";
  EXPECT_EQ(logs.count("\"vossel-partition-bin\": \"" + shown + "\""), 1u);
  EXPECT_EQ(logs.count("\"kvt-repository-id-bin\": \"" + shown + "\""), 1u);
  // Built by count and character, because a literal "\0" would convert to an empty string.
  EXPECT_EQ(logs.count(std::string(1, '\0')), 0u);
}

// A server that ends a unary call with OK but sends no message has not
// answered: the call fails with INTERNAL "Missing response message.", mapped
// as any other status, where gRPC would give an empty response.
TEST(CallFrame, AnAnswerWithoutAMessageIsAFailure) {
  // The frame's own wrapper sends the call, but a generic stub stands in for the typed one so that
  // a path outside the service can be reached. The typed response is left unfilled; the frame
  // learns the outcome through done.
  testing::HostFixture fixture;
  Frame frame(fixture.host.grpcs_url(), fixed_token("t"));
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  ::grpc::GenericStub generic(frame.state->handle->channel);
  ::grpc::Slice nothing("", 0);
  ::grpc::ByteBuffer sent(&nothing, 1);
  ::grpc::ByteBuffer received;
  pb::EnvironmentGetRequest request;
  auto answer = vossel::testing::run_await(
      call_with_reconnect<pb::EnvironmentService, pb::EnvironmentGetRequest, pb::EnvironmentGetResponse>(
          *frame.state, request,
          [&](auto*, auto* context, auto*, auto*, auto done) {
            // The stub, request and response handed in go unused. The buffers sent and received
            // are captured by reference and must live until done has run, which holds because
            // run_await returns after the call has ended.
            generic.UnaryCall(context, "/vossel_host.Silent/NoMessage", ::grpc::StubOptions(), &sent, &received,
                              std::move(done));
          },
          Frame::options(true)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "status: INTERNAL, message: \"Missing response message.\"");
  EXPECT_EQ(logs.count("gRPC failure: status: INTERNAL, message: \"Missing response message.\" ("), 1u);
  // A call answered with a message is untouched.
  EXPECT_TRUE(frame.call());
}

// Both values are left empty, and the host must then see no header for them, not a header with an
// empty value after "Bearer".
TEST(CallFrame, ZeroRepositoryAndEmptyTokenSendNeither) {
  testing::HostFixture fixture;
  Frame frame(fixture.host.grpc_url(), fixed_token(""));
  ASSERT_TRUE(frame.call());
  const auto calls = testing::calls_of(fixture.host, kMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("authorization"), "");
  EXPECT_EQ(testing::metadata_of(calls[0], "vossel-partition-bin"), "");
  EXPECT_EQ(testing::metadata_of(calls[0], "kvt-repository-id-bin"), "");
}

// The url is the plain one, without TLS. A token may go over such a connection because the host is
// this machine; may_carry_token holds that rule.
TEST(CallFrame, LoopbackInTheClearStillCarriesTheToken) {
  testing::HostFixture fixture;
  Frame frame(fixture.host.grpc_url(), fixed_token("tok-2"));
  ASSERT_TRUE(frame.call());
  // at(0) throws if the host recorded no call, where an index would read past the end.
  EXPECT_EQ(testing::calls_of(fixture.host, kMethod).at(0).at("authorization"), "Bearer tok-2");
}

// A wait that is cancelled (a timed-out or abandoned engine call) cuts the
// call instead of holding it, and the channel's lock, until the server
// answers; the cut is not taken for the server's answer and is not resent.
TEST(CallFrame, ACancelledWaitCutsTheCall) {
  testing::HostFixture fixture;
  // The answer is held back for 20 seconds, far longer than the 300 ms until the cancel, so a
  // result that carries the cancellation cannot be the late answer.
  fixture.host.grpc_fault({{"method", kMethod}, {"code", 0}, {"delay_ms", 20000}, {"count", 1}});
  Frame frame(fixture.host.grpcs_url(), fixed_token("t"));
  // The test drives its own io_context in place of run_await, because it has to bind a
  // cancellation slot to the call.
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<TransportResult<pb::EnvironmentGetResponse>> answer;
  const pb::EnvironmentGetRequest request;
  // The frame, the request and the signal are declared outside the coroutine and stay alive until
  // io.run() returns.
  asio::co_spawn(io,
                 call_with_reconnect<pb::EnvironmentService, pb::EnvironmentGetRequest, pb::EnvironmentGetResponse>(
                     *frame.state, request, UnaryMethod{kMethod}, Frame::options(true)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto result) {
                   answer = std::move(result);
                 }));
  // The call is out once the host has recorded it; no event of the client's
  // tells it, so the cancel follows a moment later.
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  // Terminal is the type a coroutine started by co_spawn reacts to by default. The timer runs on
  // the same io_context as the call, so the signal is emitted on the thread that runs the
  // coroutine, as asio requires.
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  // Returns once neither the timer nor the call has work left, after which the results can be read
  // without a lock.
  io.run();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer) << "the call waited for the server's late answer";
  EXPECT_NE(answer->error().display().find("call cancelled"), std::string::npos) << answer->error().display();
  // One request, although the call was marked idempotent: a cut made by the caller is no reason to
  // resend.
  EXPECT_EQ(testing::calls_of(fixture.host, kMethod).size(), 1u);
}

// A call cut while it waits out a slow-down ends with its error value, as a
// call cut in flight does, not with an exception thrown through its caller.
TEST(CallFrame, ACallCancelledDuringASlowDownWaitEndsWithItsError) {
  testing::HostFixture fixture;
  // First and longest delay are both a minute, so the wait is still running when the cancel comes
  // after half a second. The setting holds for the whole process.
  set_slow_down_delays_for_tests(std::chrono::milliseconds(60000), std::chrono::milliseconds(60000));
  // Code 8 is RESOURCE_EXHAUSTED, which the frame takes as a request to slow down. A count of -1
  // keeps the fault in force for each further call.
  fixture.host.grpc_fault({{"method", kMethod}, {"code", 8}, {"message", "slow"}, {"count", -1}});
  Frame frame(fixture.host.grpcs_url(), fixed_token("t"));
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<TransportResult<pb::EnvironmentGetResponse>> answer;
  std::exception_ptr thrown;
  const pb::EnvironmentGetRequest request;
  asio::co_spawn(io,
                 call_with_reconnect<pb::EnvironmentService, pb::EnvironmentGetRequest, pb::EnvironmentGetResponse>(
                     *frame.state, request, UnaryMethod{kMethod}, Frame::options(true)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto result) {
                   // The exception is kept apart from the result: the test requires that the
                   // cancellation comes back as a value and this pointer stays null.
                   thrown = e;
                   answer = std::move(result);
                 }));
  // The first refusal comes at once; the cancel then finds the call in its
  // minute-long wait.
  asio::steady_timer timer(io, std::chrono::milliseconds(500));
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  // Put back before the first ASSERT, which would leave the test on failure and have later tests
  // wait a minute for each resend.
  set_slow_down_delays_for_tests(std::chrono::milliseconds(50), std::chrono::milliseconds(10000));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(thrown);
  ASSERT_FALSE(*answer);
  EXPECT_NE(answer->error().display().find("call cancelled"), std::string::npos) << answer->error().display();
  EXPECT_EQ(testing::calls_of(fixture.host, kMethod).size(), 1u);
}

// A line break cannot be part of a header value, so the call ends on the client's side: the error
// reads as a rejection by the remote, yet the host has recorded nothing.
TEST(CallFrame, TokenWithALineBreakFailsWithoutTraffic) {
  testing::HostFixture fixture;
  Frame frame(fixture.host.grpcs_url(), fixed_token("bad\ntoken"));
  auto answer = frame.call();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().display().find("remote rejected the request"), std::string::npos);
  EXPECT_TRUE(testing::calls_of(fixture.host, kMethod).empty());
}

TEST(CallFrame, FailedRefreshKeepsTheTokenUntilItExpires) {
  testing::HostFixture fixture;
  // The obtaining function is handed over to the authorization, so expiry and flag are shared
  // pointers: the test can change afterwards what the next refresh gives. The flag starts as false
  // because building the frame already needs a token.
  auto expiry = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now() +
                                                                       std::chrono::hours(1));
  auto fail = std::make_shared<bool>(false);
  Frame frame(fixture.host.grpcs_url(), [expiry, fail]() -> asio::awaitable<TransportResult<Authorization>> {
    if (*fail) co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
    co_return Authorization{"m", "kept", *expiry};
  });
  *fail = true;
  // This refresh fails while the token has an hour left, so the call below must still go out with
  // "kept".
  vossel::testing::run_await(frame.state->authorization->refresh());
  ASSERT_TRUE(frame.call());
  EXPECT_EQ(testing::calls_of(fixture.host, kMethod).at(0).at("authorization"), "Bearer kept");

  // Past its expiry, with the refresh still failing: no call goes out.
  *fail = false;
  *expiry = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // This refresh succeeds and stores a token that ran out a second ago. Without it the
  // authorization would still hold the one valid for an hour, and the failing refresh after it
  // would prove nothing.
  vossel::testing::run_await(frame.state->authorization->refresh());
  *fail = true;
  vossel::testing::run_await(frame.state->authorization->refresh());
  // Drops the call of the first half, so that an empty record speaks for the last call alone.
  fixture.host.clear_record();
  auto answer = frame.call();
  ASSERT_FALSE(answer);
  // The caller gets the error that the obtaining function gave, with its kind kept.
  EXPECT_TRUE(answer.error().is<error_set::NotAuthenticated>());
  EXPECT_TRUE(testing::calls_of(fixture.host, kMethod).empty());
}

// A client kept across calls whose channel was given up while its server
// was away: one connection attempt per call while the server stays away
// (no second round of back-off), and its next call goes through once the
// server is back on its address.
TEST(CallFrame, AGivenUpChannelIsRevivedByTheNextCallOnceTheServerIsBack) {
  // Declared before the server, so the folder outlives both host processes that are started on it.
  vossel::testing::TempDir folder;
  // An optional lets the test end the process with reset() and start another in its place with
  // emplace().
  std::optional<host::HostProcess> server{std::in_place, VOSSEL_HOST_PROGRAM, folder.path()};
  // Copied while the server object exists; the second process must listen on the same ports, or
  // the client's address would lead nowhere.
  const auto ports = server->ports();
  // Giving up takes the whole round of attempts, which at the usual delays of a second and more
  // would make the test slow.
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  Frame frame(server->grpc_url(), fixed_token("t"), {}, true);
  ASSERT_TRUE(frame.call());
  server.reset();
  auto cut = frame.call();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<error_set::Disconnected>()) << cut.error().display();
  // A connected channel counts its generations from 1; 0 marks one that was given up.
  EXPECT_EQ(frame.state->channel->generation(), 0u);
  {
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
    auto away = frame.call();
    ASSERT_FALSE(away);
    EXPECT_TRUE(away.error().is<error_set::Disconnected>()) << away.error().display();
    // One connect line and no "Reconnecting to" line tell the single attempt of a revival from a
    // round of reconnects.
    EXPECT_EQ(logs.count("gRPC connecting: "), 1u);
    EXPECT_EQ(logs.count("Reconnecting to "), 0u);
  }
  EXPECT_EQ(frame.state->channel->generation(), 0u);
  server.emplace(VOSSEL_HOST_PROGRAM, folder.path(), ports);
  auto back = frame.call();
  EXPECT_TRUE(back) << back.error().display();
  // The count goes on past 1 instead of starting again, so a caller that still holds the lost
  // generation 1 cannot take the new connection for it.
  EXPECT_GT(frame.state->channel->generation(), 1u);
  // The new process starts with an empty record, so the call made before the stop does not count
  // here.
  EXPECT_EQ(testing::calls_of(*server, kMethod).size(), 1u);
  // The revived channel is the address's channel again.
  auto live = vossel::testing::run_await(get_or_connect_channel(server->grpc_url()));
  ASSERT_TRUE(live);
  // Compares the handles, that is the connections, and not the channel objects.
  EXPECT_EQ((*live)->current(), frame.state->channel->current());
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// Revived after another client connected the address afresh: both go over
// that one connection; a private channel revives on a connection of its own.
TEST(CallFrame, ARevivedChannelJoinsTheAddresssLiveConnectionUnlessPrivate) {
  // Both rounds go through the same steps; just the kind of channel differs, and with it the
  // outcome of the last comparison.
  for (const bool shared : {true, false}) {
    vossel::testing::TempDir folder;
    std::optional<host::HostProcess> server{std::in_place, VOSSEL_HOST_PROGRAM, folder.path()};
    const auto ports = server->ports();
    SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    Frame frame(server->grpc_url(), fixed_token("t"), {}, shared);
    ASSERT_TRUE(frame.call());
    server.reset();
    ASSERT_FALSE(frame.call());
    server.emplace(VOSSEL_HOST_PROGRAM, folder.path(), ports);
    auto other = vossel::testing::run_await(get_or_connect_channel(server->grpc_url()));
    ASSERT_TRUE(other);
    // The address hands out a new channel here. Were it still the frame's own, the comparison
    // below would hold for the shared case without any joining.
    ASSERT_NE(*other, frame.state->channel);
    auto back = frame.call();
    EXPECT_TRUE(back) << back.error().display();
    // Equal handles are expected exactly when shared is true: the revived channel then takes over
    // the connection that other opened, while the private one must have a different handle.
    EXPECT_EQ((*other)->current() == frame.state->channel->current(), shared) << (shared ? "shared" : "private");
    SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
  }
}

// One row: the host answers count calls with the status code (-1: each one), and requests is the
// total it must have seen, the first one included. Two faults followed by an answer make 3
// requests.
struct FaultCase {
  const char* name;
  int code;
  int count;
  bool idempotent;
  std::size_t requests;
  error_set::KindId result;  // Internal: the call succeeds
};

class CallFrameFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CallFrameFaults, EndsAsTheRulesSay) {
  const auto& c = GetParam();
  testing::HostFixture fixture;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  // The row slow_down_always waits 60 times; at the usual 50 ms or more each, it alone would take
  // at least three seconds.
  set_slow_down_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  Frame frame(fixture.host.grpcs_url(), fixed_token("t"));
  fixture.host.grpc_fault({{"method", kMethod}, {"code", c.code}, {"message", "fault"}, {"count", c.count}});
  auto answer = frame.call(c.idempotent);
  // Internal stands for success in this table, so a row cannot describe a call that should end
  // with an Internal error.
  if (c.result == error_set::KindId::Internal) {
    EXPECT_TRUE(answer) << answer.error().display();
  } else {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.result) << answer.error().display();
  }
  // The number of requests shows what the result alone hides: whether the call was resent, and how
  // often.
  EXPECT_EQ(testing::calls_of(fixture.host, kMethod).size(), c.requests);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
  set_slow_down_delays_for_tests(std::chrono::milliseconds(50), std::chrono::milliseconds(10000));
}

// UNAVAILABLE (14) gets two resends, so two faults are survived and a lasting one ends after 3
// requests. A slow-down (8) has its own, much larger allowance. UNKNOWN (2) may come after the
// server has done the work, which is why the idempotent flag decides there.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CallFrameFaults,
    ::testing::Values(
        FaultCase{"unavailable_always", 14, -1, true, 3, error_set::KindId::Disconnected},
        FaultCase{"unavailable_twice", 14, 2, true, 3, error_set::KindId::Internal},
        FaultCase{"permission_denied", 7, -1, true, 1, error_set::KindId::NotAuthorized},
        FaultCase{"slow_down_then_answer", 8, 3, true, 4, error_set::KindId::Internal},
        // The first request and 60 resends, then the server's word stands.
        FaultCase{"slow_down_always", 8, -1, true, 61, error_set::KindId::SlowDown},
        FaultCase{"unknown_not_resent_when_not_idempotent", 2, -1, false, 1, error_set::KindId::Disconnected},
        FaultCase{"unknown_resent_when_idempotent", 2, 1, true, 2, error_set::KindId::Internal}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::grpc
