/*
 * Runs a QUIC storage client against a real host process, makes that host misbehave on request,
 * and checks what the caller gets back. Each test builds its own QuicHost, and most then call open
 * for a client with one session and queue faults through quic_fault before the command that should
 * meet them. Results are judged from three sides: the returned error, the captured log lines and
 * the requests the host recorded. The connect and the session start in open are recorded too, so
 * expected counts of client_identify and authorize include one of each unless the record was
 * cleared.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "quic_host_fixture.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::quic {
namespace {

using testing::address;
using testing::bytes;
using testing::repository;
using vossel::testing::run_await;

// Turns each byte into two lowercase digits, high half first, which is the form "answer_hex"
// takes: the byte 0x1f becomes "1f", and 15 bytes become 30 characters.
std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// A null client means that the connect failed. A session still at 0 means that the connect worked
// but no session was opened.
struct Opened {
  std::shared_ptr<transport::StorageTransport> client;
  transport::SessionId session = 0;
};

// A function that returns a value cannot use the ASSERT macros, which return from it without one.
// A failure is therefore only recorded here and the test runs on, so callers must assert the
// client before they use it.
Opened open(testing::QuicHost& h, QuicStorageOptions options) {
  Opened o;
  o.client = h.connect(std::move(options));
  if (!o.client) return o;
  auto s = run_await(o.client->open_session(repository(1), "s"));
  EXPECT_TRUE(s) << s.error().display();
  if (s) o.session = *s;
  return o;
}

// A failing status is still a complete answer, so the connection stays in use. All five cases run
// one after the other on the same client and session.
TEST(QuicFaults, ErrorStatusesBecomeTransportErrorsWithoutReconnecting) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  struct Case {
    std::uint32_t status;
    // The expected text shows how a status is mapped: 100, 2 and 4 give a fixed message, while 7
    // gives the general form, which names the command and repeats the code.
    std::string text;
  } cases[] = {{100, "Store overloaded, slow down"},
               {2, "Not authorized to access repository"},
               {4, "Not found"},
               {5, "Oversized: get: server rejected oversized fragment"},
               {7, "get: Failed sending command: Server returned error code 7"}};
  for (const auto& c : cases) {
    // A fault without a "count" is used up by one command, so each round has to queue its own.
    h.host.quic_fault({{"cmd", 1}, {"status", c.status}});
    auto r = run_await(o.client->get(o.session, address(1)));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // The single identification is the one made while connecting. A reconnect after any of the
  // statuses would have raised the count.
  EXPECT_EQ(h.calls("client_identify").size(), 1u);
}

// Each fault replaces the body of an answer, so the client's own checks of length and content have
// to catch the damage. The expected lengths differ by command, and most cases miss them by a
// single byte.
TEST(QuicFaults, ResponsesThatFailTheirChecks) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  // 16 bytes is the full length of a Fragment, so the length check passes and it is the zero sizes
  // inside the header that get refused.
  std::vector<std::uint8_t> zero_payload(16, 0);
  h.host.quic_fault({{"cmd", 1}, {"answer_hex", hex(zero_payload)}});
  auto got = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("get: invalid fragment Fragment { flags: 0, size_payload: 0, size_content: 0 }"),
            std::string::npos);
  h.host.quic_fault({{"cmd", 11}, {"answer_hex", hex(std::vector<std::uint8_t>(15))}});
  auto meta = run_await(o.client->get_metadata(o.session, address(1)));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().display(), "get_metadata: expected 16 bytes for Fragment, got 15");
  h.host.quic_fault({{"cmd", 6}, {"answer_hex", hex(std::vector<std::uint8_t>(3))}});
  auto verified = run_await(o.client->verify(o.session, address(1), false));
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().display().find(", got 3 bytes"), std::string::npos);
  // Two bytes is a length verify accepts. The first, 01, sets corrupted; the second, 07, is
  // reported as healed 2, so the byte does not reach the caller unchanged.
  h.host.quic_fault({{"cmd", 6}, {"answer_hex", "0107"}});
  auto healed = run_await(o.client->verify(o.session, address(1), true));
  ASSERT_TRUE(healed);
  EXPECT_TRUE(healed->corrupted);
  EXPECT_EQ(healed->healed, 2);
  transport::MutableKey key{};
  // One byte too many must fail as well. Cutting the answer down to 32 bytes would hand the caller
  // a value the host never sent.
  h.host.quic_fault({{"cmd", 10}, {"answer_hex", hex(std::vector<std::uint8_t>(33, 1))}});
  auto cas = run_await(o.client->mutable_cas(o.session, key, key, key, 0));
  ASSERT_FALSE(cas);
  EXPECT_EQ(cas.error().display(), "mutable_cas: Invalid server response, expected 32 bytes got 33");
  // A short value is a damaged answer, never an absent key.
  h.host.quic_fault({{"cmd", 10}, {"answer_hex", hex(std::vector<std::uint8_t>(31, 1))}});
  auto short_value = run_await(o.client->mutable_cas(o.session, key, key, key, 0));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().display(), "mutable_cas: Invalid server response, expected 32 bytes got 31");
  // The sizes lie on both sides of the required 32. An answer of 0 bytes must also be an error,
  // because a caller would otherwise take it for a key that has no value.
  for (const std::size_t size : {0u, 31u, 33u}) {
    h.host.quic_fault({{"cmd", 8}, {"answer_hex", hex(std::vector<std::uint8_t>(size, 1))}});
    auto loaded = run_await(o.client->mutable_load(o.session, key, 0));
    ASSERT_FALSE(loaded) << size;
    EXPECT_EQ(loaded.error().display(),
              "mutable_load: Invalid server response, expected 32 bytes got " + std::to_string(size));
  }
  // The answer starts with the resolved value and the 16-byte Fragment, together 48 bytes, and the
  // payload follows. That is why 48 is a minimum here and not an exact size, and why 47 is the
  // longest answer that must fail.
  h.host.quic_fault({{"cmd", 12}, {"answer_hex", hex(std::vector<std::uint8_t>(47))}});
  auto resolved = run_await(o.client->get_resolved(o.session, key, {}, 0));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().display(), "get_resolved: Invalid server response, expected at least 48 bytes got 47");
  // A query is answered with one byte for each address, in order, so two addresses need two bytes.
  // With a single byte the second address would have no answer.
  h.host.quic_fault({{"cmd", 3}, {"answer_hex", "01"}});
  std::vector<storage::Address> two{address(1), address(2)};
  auto queried = run_await(o.client->query(o.session, two));
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().display(), "query: Server returned query payload of wrong size, expected 2 got 1");
}

TEST(QuicFaults, SizesAreCheckedBeforeAnythingIsSent) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  // Removes the session start made by open from the record, so that the last check of this test
  // can demand that no authorize was received at all.
  h.host.clear_record();
  std::vector<storage::Address> many(1366);
  auto too_many = run_await(o.client->query(o.session, many));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "query: Invalid address batch count: 1366");
  // An empty batch is valid, unlike one that is too long: it is sent and gives an empty list.
  std::vector<storage::Address> none;
  auto empty = run_await(o.client->query(o.session, none));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  // 64 bytes of address and header plus the payload: exactly the limit is
  // sent (the store may still refuse a payload that large).
  const std::uint32_t fits = kMaxPayload - 64;
  auto exact = run_await(o.client->put(o.session, address(3), storage::Fragment{0, fits, fits}, bytes(fits, 1)));
  if (!exact) {
    EXPECT_EQ(exact.error().display(), "put: Failed sending command: Server returned error code 13");
  }
  auto big = run_await(o.client->put(o.session, address(4), storage::Fragment{0, fits + 1, fits + 1}, bytes(fits + 1, 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "put: Failed sending command: The client did not send the message because it is larger than the agreed "
            "chunk size");
  const auto puts = h.calls("put");
  ASSERT_EQ(puts.size(), 1u);
  // The recorded size covers the whole message: fits payload bytes plus the 64 in front of them,
  // which is kMaxPayload. The put with fits + 1 would come to kMaxPayload + 1 and is not recorded.
  EXPECT_EQ(testing::field(puts[0], "size"), std::to_string(kMaxPayload));
  // Two queries were made, and the one recorded is the empty batch. The batch of 1366 was refused
  // before it reached the host.
  EXPECT_EQ(h.calls("query").size(), 1u);
  // Session keys and tokens that do not fit their length fields are refused.
  auto long_key = run_await(o.client->open_session(repository(2), std::string(256, 'k')));
  ASSERT_FALSE(long_key);
  EXPECT_NE(long_key.error().display().find("session key of 256 bytes"), std::string::npos);
  auto options = h.options();
  options.credentials.access_token = [](const storage::Id16&) -> asio::awaitable<TransportResult<std::string>> {
    // 65'536 is one more than two bytes can count, just as the session key of 256 characters above
    // is one more than a single byte can count.
    co_return std::string(65'536, 't');
  };
  // The token callback is part of the connect options, so this case needs a second client.
  // Connecting has to succeed, since the long token is refused only when a session is opened.
  auto big_token = h.connect(options);
  ASSERT_TRUE(big_token);
  auto refused = run_await(big_token->open_session(repository(2), "k"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("access token of 65536 bytes"), std::string::npos);
  EXPECT_TRUE(h.calls("authorize").empty());
}

// After each fault the command reconnects, identifies, starts its session
// again on the new connection and succeeds.
TEST(QuicFaults, BrokenStreamsAndConnectionsReconnect) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  // The fragment is stored before the first fault, so that each repeated get has something to
  // return and a success proves that the command really ran again.
  const storage::Fragment header{0, 100, 100};
  ASSERT_TRUE(run_await(o.client->put(o.session, address(9), header, bytes(100, 9))));
  // All four faults hit the same client in turn, so each round starts on the connection that the
  // round before it rebuilt.
  const nlohmann::json faults[] = {{{"cmd", 1}, {"reset", true}},
                                   {{"cmd", 1}, {"drop", true}},
                                   {{"cmd", 1}, {"unknown_id", true}},
                                   {{"cmd", 1}, {"oversize", true}}};
  // Starts at 1 for the connect and session start in open. The first fault raises both counts to 2
  // and the fourth to 5; a higher count would mean that a fault cost more than one reconnect.
  std::size_t round = 1;
  for (const auto& fault : faults) {
    h.host.quic_fault(fault);
    // The caller keeps using the session id from open. Although the session is started again on
    // the new connection, the id stays valid.
    auto got = run_await(o.client->get(o.session, address(9)));
    ASSERT_TRUE(got) << fault.dump() << ": " << got.error().display();
    EXPECT_EQ(got->payload->size(), 100u);
    ++round;
    EXPECT_EQ(h.calls("client_identify").size(), round) << fault.dump();
    EXPECT_EQ(h.calls("authorize").size(), round) << fault.dump();
  }
}

// The line a broken read leaves names what the transport reported.
TEST(QuicFaults, AFailedReadLogsTheConnectionsError) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_transport::quic::client");
  h.host.quic_fault({{"cmd", 1}, {"drop", true}});
  auto got = run_await(o.client->get(o.session, address(1)));
  // Nothing is stored there: the get after the reconnect is answered "not found".
  ASSERT_FALSE(got);
  // NotFound shows that the reconnect worked and the host answered the second get. Had the
  // reconnect failed, the error would be Disconnected.
  EXPECT_TRUE(got.error().is<error_set::NotFound>()) << got.error().display();
  EXPECT_TRUE(log.contains(base::kLogInfo, "Error reading chunk: dropped by the host")) << ::testing::PrintToString(log.texts());
}

TEST(QuicFaults, ARefusedReidentificationIsNotAuthorized) {
  testing::QuicHost h;
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto options = h.options();
  // The callback is kept in the client's options and may run on another thread than the test,
  // hence a shared counter that is atomic.
  options.mark_remote_closed = [closed] { ++*closed; };
  auto o = open(h, options);
  ASSERT_TRUE(o.client);
  // The first fault breaks the connection on the get, and the second refuses the identification
  // that follows. Both are queued after open, because the connect there identifies too and would
  // meet the refusal itself.
  h.host.quic_fault({{"cmd", 1}, {"drop", true}});
  h.host.quic_fault({{"cmd", 14}, {"status", 2}});
  auto got = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::NotAuthorized>()) << got.error().display();
  EXPECT_EQ(closed->load(), 1);
}

TEST(QuicFaults, RestartsOfOneCommandAreCapped) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  // A count of -1 keeps the fault in force, so no get is ever answered and only the cap ends the
  // command.
  h.host.quic_fault({{"cmd", 1}, {"unknown_id", true}, {"count", -1}});
  auto got = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::Disconnected>()) << got.error().display();
  // 16 restarts: each lost answer costs one for the reconnect and one for
  // starting the session again, so 9 gets go out and 9 reconnects follow.
  EXPECT_EQ(h.calls("get").size(), 9u);
  // Eight lost answers at two restarts each use up the 16. The ninth get is lost too and its
  // reconnect is still made, but the command then ends. Nine reconnects and the first connect make
  // 10 identifications.
  EXPECT_EQ(h.calls("client_identify").size(), 10u);
}

TEST(QuicFaults, ConcurrentCommandsShareOneReconnectAndOneSessionStart) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  ASSERT_TRUE(run_await(o.client->put(o.session, address(9), storage::Fragment{0, 10, 10}, bytes(10, 9))));
  // Warm the pool so that the commands below spread over several streams.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run_await(o.client->get(o.session, address(9))));
  // The delay gives the ten gets time to get under way, so that the drop hits them together.
  // Without it the first could fail before the others had started.
  h.host.quic_fault({{"cmd", 1}, {"drop", true}, {"delay_ms", 100}});
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns the
  // client for as long as it runs.
  auto all = [](std::shared_ptr<transport::StorageTransport> client, transport::SessionId s) -> asio::awaitable<int> {
    std::vector<std::future<TransportResult<transport::FragmentWithPayload>>> futures;
    auto ex = base::net_runtime_handle().executor();
    // The address outlives every get: the interface keeps the reference.
    const storage::Address where = address(9);
    for (int i = 0; i < 10; ++i) futures.push_back(asio::co_spawn(ex, client->get(s, where), asio::use_future));
    int ok = 0;
    // Waits for every get, which also keeps the address alive until the last one is done. A get
    // that returns an error adds 0, so the sum is 10 only if all succeeded.
    for (auto& f : futures) ok += f.get().has_value();
    co_return ok;
  };
  EXPECT_EQ(run_await(all(o.client, o.session)), 10);
  EXPECT_EQ(h.calls("client_identify").size(), 2u);
  EXPECT_EQ(h.calls("authorize").size(), 2u);
}

TEST(QuicFaults, RefusedSessionExchangesItsTokenOnce) {
  testing::QuicHost h;
  // Both callbacks work on this one list: access_token hands out its front, and exchange_refused
  // removes that front so that the next start sends "new".
  auto tokens = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"old", "new"});
  auto exchanges = std::make_shared<int>(0);
  auto options = h.options();
  options.credentials.access_token = [tokens](const storage::Id16&) -> asio::awaitable<TransportResult<std::string>> {
    co_return tokens->front();
  };
  options.credentials.exchange_refused = [tokens, exchanges](const storage::Id16&, const std::string& refused)
      -> asio::awaitable<TransportResult<void>> {
    ++*exchanges;
    // The front is removed only if it is the refused token, so a token that has already been
    // replaced is not thrown away. Keeping at least one entry matters because front() on an empty
    // vector is undefined.
    if (tokens->size() > 1 && tokens->front() == refused) tokens->erase(tokens->begin());
    co_return TransportResult<void>{};
  };
  auto client = h.connect(options);
  ASSERT_TRUE(client);
  h.host.quic_fault({{"refuse_token", "old"}});
  auto s = run_await(client->open_session(repository(1), "k"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*exchanges, 1);
  auto starts = h.calls("authorize");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(testing::field(starts[1], "token"), "new");
  // The exchange gives the same token again: the refusal stands after one start.
  h.host.quic_fault({{"refuse_token", "new"}});
  h.host.clear_record();
  auto refused = run_await(client->open_session(repository(2), "k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Not authorized to access repository");
  EXPECT_EQ(h.calls("authorize").size(), 1u);
}

TEST(QuicFaults, SecureSchemesVerifyTheServer) {
  testing::QuicHost h;
  // The QuicHost constructor has just registered its test CA for the whole process. Clearing it
  // makes the host's certificate unknown, so the secure connect has to fail.
  set_quic_extra_ca_file({});
  auto untrusted = run_await(connect_quic_storage_service(h.options(true)));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is<error_set::Disconnected>()) << untrusted.error().display();
  // The address being connected to stands in the trace, not necessarily in the displayed error, so
  // the frames are searched. A frame may have no context, which is why it is tested before use.
  bool has_context = false;
  for (const auto& frame : untrusted.error().trace().locations)
    has_context = has_context || (frame.context && frame.context->starts_with("connecting to vossels://"));
  EXPECT_TRUE(has_context);
  auto plain = run_await(connect_quic_storage_service(h.options(false)));
  ASSERT_TRUE(plain) << plain.error().display();
  TlsFiles files;
  files.ca_certificate = h.host.ca_file();
  auto options = h.options(true);
  options.tls_files = files;
  auto with_file = run_await(connect_quic_storage_service(options));
  ASSERT_TRUE(with_file) << with_file.error().display();
  // The file's anchors served that connection only.
  auto after = run_await(connect_quic_storage_service(h.options(true)));
  EXPECT_FALSE(after);
}

// A refused identification after a reconnect fails the command as not
// authorised; its note is an error line, sent unless logging is off.
TEST(QuicFaults, ARefusedIdentificationAfterAReconnectFailsTheCommand) {
  const struct {
    std::uint32_t max_level;
    std::size_t lines;
  } cases[] = {{base::kLogError, 1}, {base::kLogOff, 0}};
  for (const auto& c : cases) {
    // Each case gets a new host and client, so that no queued fault or ended connection carries
    // over to the next log level.
    testing::QuicHost h;
    auto o = open(h, h.options());
    ASSERT_TRUE(o.client);
    vossel::testing::LogCapture log(c.max_level);
    h.host.quic_fault({{"cmd", 1}, {"drop", true}});
    h.host.quic_fault({{"cmd", static_cast<int>(Command::ClientIdentify)}, {"status", 2}});
    auto got = run_await(o.client->get(o.session, address(1)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<error_set::NotAuthorized>()) << got.error().display();
    EXPECT_EQ(log.count("Failed to reconnect, authorization failed: "), c.lines) << "max level " << c.max_level;
  }
}

TEST(QuicFaults, ASilentPeerEndsInDisconnected) {
  testing::QuicHost h;
  auto options = h.options();
  // Silence is noticed only through time-outs, which the fixture sets to 3 seconds idle and 2
  // seconds for a handshake. Two attempts keep the test short and still show that the limit is
  // obeyed.
  options.reconnect_attempts = 2;
  auto closed = std::make_shared<std::atomic<int>>(0);
  options.mark_remote_closed = [closed] { ++*closed; };
  auto o = open(h, options);
  ASSERT_TRUE(o.client);
  vossel::testing::LogCapture log(base::kLogInfo);
  h.host.quic_fault({{"cmd", 1}, {"silent", true}});
  auto got = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::Disconnected>()) << got.error().display();
  EXPECT_EQ(closed->load(), 1);
  EXPECT_TRUE(log.contains("Reconnecting to 127.0.0.1 attempt 2 / 2"));
  EXPECT_TRUE(log.contains("Reconnect attempts exhausted, giving up"));
  // A dead client fails at once, without connecting again.
  h.host.quic_reset();
  // Empties the capture, as the lines of the first get would otherwise satisfy the search for
  // "Reconnecting to" below.
  log.take();
  auto again = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<error_set::Disconnected>());
  EXPECT_FALSE(log.contains("Reconnecting to"));
}

TEST(QuicFaults, AStoppedHostExhaustsTheReconnectAttempts) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  vossel::testing::LogCapture log(base::kLogInfo);
  h.host.stop();
  auto got = run_await(o.client->get(o.session, address(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::Disconnected>()) << got.error().display();
  // The fixture leaves reconnect_attempts alone, so 10 is the default. With its delays capped at
  // 100 ms, the nine waits between the attempts add up to 900 ms at most.
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(log.contains("attempt " + std::to_string(i) + " / 10")) << i;
  EXPECT_TRUE(log.contains("Reconnect attempts exhausted, giving up"));
}

// The back-off before a second attempt lasts an hour; a command cancelled
// during it makes no further attempt, and the client is not given up for the
// next caller. Both ways of taking a cancellation: going on, and throwing at
// the next step.
TEST(QuicFaults, CancellingDuringTheReconnectBackOffEndsTheCommand) {
  testing::QuicHost h;
  auto options = h.options();
  // With an hour to wait, a second attempt cannot come about by itself during the test. If one is
  // logged, the cancellation cut the wait short and the command went on.
  options.reconnect_first_delay = std::chrono::hours(1);
  options.reconnect_max_delay = std::chrono::hours(1);
  auto o = open(h, options);
  ASSERT_TRUE(o.client);
  h.host.stop();
  // Both rounds use the same client, and the second depends on the first not having ended it: a
  // client that has given up fails at once and would never log a failed attempt.
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    vossel::testing::LogCapture log(base::kLogInfo);
    // The failure's log line and the start of the back-off run in one handler.
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return o.client->get(o.session, address(1)); },
        [&] { return log.contains("Reconnect attempt failed"); }, [&] { return log.contains("attempt 2 / 10"); });
    ASSERT_TRUE(run.paused);
    EXPECT_EQ(log.count("attempt 2 / 10"), 0u);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    // There are two layers here: the optional says whether the command delivered a result at all,
    // and the result inside it says whether that was a success or an error.
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().display(), "reconnect cancelled");
    EXPECT_FALSE(log.contains("Reconnect attempts exhausted"));
  }
}

TEST(QuicFaults, TransfersCompleteWhenDatagramsAreLost) {
  testing::QuicHost h;
  auto o = open(h, h.options());
  ASSERT_TRUE(o.client);
  // Loss starts only after open, so the connect and the session start are not affected. About 2.4
  // MB then travel in each direction with 5 percent loss.
  h.host.quic_loss(0.05);
  constexpr int kFragments = 40;
  for (int i = 0; i < kFragments; ++i) {
    // Size, fill byte and address all depend on i, so a fragment mixed up with another one differs
    // in length as well as in content.
    const std::uint32_t size = 60'000 + static_cast<std::uint32_t>(i);
    auto put = run_await(o.client->put(o.session, address(static_cast<std::uint8_t>(i), 1), storage::Fragment{0, size, size},
                                       bytes(size, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(put) << i << ": " << put.error().display();
  }
  for (int i = 0; i < kFragments; ++i) {
    auto got = run_await(o.client->get(o.session, address(static_cast<std::uint8_t>(i), 1)));
    ASSERT_TRUE(got) << i << ": " << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(60'000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  }
}

}  // namespace
}  // namespace vossel::quic
