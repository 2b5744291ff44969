#include <gtest/gtest.h>

#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include "quic_client.hpp"
#include "tls_client.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::quic {
namespace {

TEST(QuicClientRules, StorageAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* server_name;
    std::uint16_t port;
    bool secure;
  } cases[] = {{"vossels://store.example", "store.example", "store.example", 41337, true},
               {"vossel://store.example:9000", "store.example", "store.example", 9000, false},
               {"kvts://[::1]:5000", "::1", "::1", 5000, true},
               {"vossels://[fe80::1%25eth0]:5000", "fe80::1%eth0", "fe80::1", 5000, true},
               {"store.example:7", "store.example", "store.example", 7, true}};
  for (const auto& c : cases) {
    auto p = parse_storage_address(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->server_name, c.server_name) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->secure, c.secure) << c.text;
  }
  auto bad = parse_storage_address("vossels://");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("remote vossels:// is invalid"), std::string::npos) << bad.error().display();
}

TEST(QuicClientRules, WindowsFollowBandwidthAndRoundTrip) {
  ConnectParams p;
  auto s = quic_transport_settings(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection_window, 13'421'700u);
  EXPECT_EQ(s->stream_window, 5'033'136u);
  vossel::testing::LogCapture log;
  p.bandwidth = ~0ull;
  p.rtt_ms = 1'000'000;
  auto over = quic_transport_settings(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "client initialization failure");
  EXPECT_TRUE(log.contains(base::kLogError, "exceeds VarInt max"));
}

TEST(QuicClientRules, AddressesInterleaveByFamily) {
  const auto v6a = asio::ip::udp::endpoint(asio::ip::make_address("::1"), 1);
  const auto v6b = asio::ip::udp::endpoint(asio::ip::make_address("::2"), 1);
  const auto v4 = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 1);
  EXPECT_EQ(order_quic_addresses({v6a, v6b, v4}), (std::vector<asio::ip::udp::endpoint>{v6a, v4, v6b}));
  EXPECT_EQ(order_quic_addresses({v4, v6a}), (std::vector<asio::ip::udp::endpoint>{v4, v6a}));
}

// A peer that takes the datagrams and never answers: the attempt ends at
// the handshake limit, named as such.
TEST(QuicClientRules, AHandshakeThatNeverEndsTimesOut) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto params = parse_storage_address("vossel://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  ASSERT_TRUE(params);
  params->handshake_timeout = std::chrono::milliseconds(300);
  vossel::testing::LogCapture log(base::kLogInfo);
  auto conn = vossel::testing::run_await(connect_quic_client(*params));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is<error_set::Disconnected>()) << conn.error().display();
  const std::string at = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  EXPECT_TRUE(log.contains(base::kLogInfo, "QUIC handshake timeout to " + at));
  EXPECT_FALSE(log.contains("Failed QUIC connecting to " + at));
  EXPECT_TRUE(log.contains(base::kLogInfo, "QUIC connect failed 127.0.0.1"));
}

// The TLS files are read before the transport is set up: a bad file fails
// the connect with its own error, and no transport settings are made.
TEST(QuicClientRules, TlsFilesComeBeforeTheTransportSettings) {
  vossel::testing::TempDir dir;
  auto params = parse_storage_address("vossels://127.0.0.1:9");
  ASSERT_TRUE(params);
  params->files.ca_certificate = dir.path() / "none.pem";
  params->bandwidth = ~0ull;
  params->rtt_ms = 1'000'000;
  vossel::testing::LogCapture log(base::kLogInfo);
  auto conn = vossel::testing::run_await(connect_quic_client(*params));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().display().find("failed to read certificate file: "), std::string::npos)
      << conn.error().display();
  EXPECT_FALSE(log.contains("exceeds VarInt max"));
  EXPECT_FALSE(log.contains("QUIC transport config: "));
}

// No descriptor left for the attempt's socket: the attempt is logged as a
// failed bind with the system's reason, and the connect fails.
TEST(QuicClientRules, ASocketThatCannotBeMadeIsAFailedBind) {
  auto params = parse_storage_address("vossel://127.0.0.1:9");
  ASSERT_TRUE(params);
  // A first connect makes what every connect shares (runtime, resolver,
  // timers) before the limit falls; nobody answers there.
  asio::io_context io;
  ASSERT_FALSE(vossel::testing::run_await(io, connect_quic_client(*params)));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The first connect's socket may still be closing on a runtime thread: a
  // descriptor it frees below the limit would let the next socket be made,
  // so the attempt is made again until one meets the limit (it closes once).
  const std::string bind_failed = "QUIC failed binding socket to 127.0.0.1:9 for 127.0.0.1: Too many open files";
  for (int attempt = 0; attempt < 5; ++attempt) {
    vossel::testing::LogCapture log(base::kLogInfo);
    // The lowest free descriptor becomes the limit: none is left below it.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    auto conn = vossel::testing::run_await(io, connect_quic_client(*params));
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is<error_set::Disconnected>()) << conn.error().display();
    if (log.contains(base::kLogInfo, bind_failed)) return;
    if (attempt == 4) ADD_FAILURE() << ::testing::PrintToString(log.texts());
  }
}

TEST(QuicClientRules, StreamPicking) {
  std::array<std::atomic<std::uint32_t>, kMaxPoolStreams> in_flight{};
  EXPECT_EQ(pick_quic_stream(in_flight, 3, false), 2u);
  EXPECT_EQ(pick_quic_stream(in_flight, 3, true), 0u);
  EXPECT_EQ(pick_quic_stream(in_flight, 2, false), 0u);
  in_flight[2] = 4;
  in_flight[3] = 1;
  EXPECT_EQ(pick_quic_stream(in_flight, 5, false), 4u);
  in_flight[4] = 2;
  EXPECT_EQ(pick_quic_stream(in_flight, 5, false), 3u);
}

TEST(QuicClientRules, FinalErrorsMapToTransportErrors) {
  struct Case {
    QuicError error;
    std::string text;
  } cases[] = {
      {QuicError{QuicErrorKind::Terminated}, "Disconnected from server"},
      {QuicError{QuicErrorKind::SlowDown}, "Store overloaded, slow down"},
      {QuicError{QuicErrorKind::NotAuthorized}, "Not authorized to access repository"},
      {QuicError{QuicErrorKind::NotFound}, "Not found"},
      {QuicError{QuicErrorKind::Oversized}, "Oversized: get: server rejected oversized fragment"},
      {QuicError{QuicErrorKind::ServerError, 7}, "get: Failed sending command: Server returned error code 7"},
      {QuicError{QuicErrorKind::ClientMessageTooBig},
       "get: Failed sending command: The client did not send the message because it is larger than the agreed "
       "chunk size"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_quic_error(c.error, 1).display(), c.text);
}

TEST(QuicClientRules, SessionStartBodyAndKeys) {
  storage::Id16 context{};
  context[0] = 0xc0;
  const auto body = encode_session_start(context, std::string(10, 'k'), std::string(500, 't'));
  ASSERT_EQ(body.size(), 530u);
  EXPECT_EQ(body[0], 0);
  EXPECT_EQ(body[1], 0xc0);
  EXPECT_EQ(body[17], 0x0a);
  EXPECT_EQ(body[18], 'k');
  EXPECT_EQ(body[28], 0xf4);
  EXPECT_EQ(body[29], 0x01);
  EXPECT_EQ(body[30], 't');

  const struct {
    std::vector<std::uint8_t> answer;
    std::string error;  // empty: the answer is a session id
  } answers[] = {
      {{0x2a, 0x01, 0, 0x80}, ""},
      {{}, "session_start: expected 4-byte response, got 0 bytes"},
      {std::vector<std::uint8_t>(8, 1), "session_start: expected 4-byte response, got 8 bytes"},
  };
  for (const auto& a : answers) {
    const auto id = read_session_start_answer(a.answer);
    if (a.error.empty()) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, 0x8000012au);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().display(), a.error);
    }
  }

  QuicSessionTable table;
  EXPECT_EQ(table.insert(context, "a")->key, 1u);
  EXPECT_EQ(table.insert(context, "b")->key, 2u);
  EXPECT_TRUE(table.remove(2));
  EXPECT_FALSE(table.lookup(2));
  EXPECT_EQ(table.insert(context, "c")->key, 3u);
  EXPECT_EQ(table.lookup(1)->session_key, "a");
}

Payload body_of(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

std::vector<std::uint8_t> fragment_body(std::uint32_t flags, std::uint32_t size_payload, std::uint64_t size_content,
                                        std::size_t payload_bytes) {
  std::vector<std::uint8_t> b(16 + payload_bytes, 0);
  std::memcpy(b.data(), &flags, 4);
  std::memcpy(b.data() + 4, &size_payload, 4);
  std::memcpy(b.data() + 8, &size_content, 8);
  return b;
}

TEST(QuicClientRules, FragmentResponseChecks) {
  struct Case {
    std::vector<std::uint8_t> body;
    std::string error;  // empty: passes
  } cases[] = {
      {std::vector<std::uint8_t>(15), "get: Invalid server response"},
      {fragment_body(0, 0, 0, 0),
       "get: invalid fragment Fragment { flags: 0, size_payload: 0, size_content: 0 }: fragment response has "
       "size_payload == 0"},
      {fragment_body(0, 262'145, 262'145, 262'145), "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {fragment_body(0, 10, 9, 10), "fragment response size_payload exceeds size_content"},
      {fragment_body(1, 262'144, 10'000'000, 262'144), ""},
      {fragment_body(3, 262'144, 10'000'000, 262'144), "fragment response has both fragmented and compressed flags set"},
      {fragment_body(0, 10, 262'145, 10), "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {fragment_body(0, 10, 10, 11),
       "get: Invalid server payload for fragment Fragment { flags: 0, size_payload: 10, size_content: 10 }, got 11 bytes"},
  };
  for (const auto& c : cases) {
    auto r = check_fragment_response("get", body_of(c.body), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->payload->size(), r->header.size_payload);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(QuicTls, PemFilesAndKeys) {
  vossel::testing::TempDir dir;
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  auto empty = load_pem_certificates(write("empty.pem", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto damaged = load_pem_certificates(write("bad.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().display().find("invalid certificate: "), std::string::npos) << damaged.error().display();
  auto missing = load_pem_certificates(dir.path() / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("failed to read certificate file: "), std::string::npos);
  // A chain file of one certificate and a key section; a key file without keys.
  const std::string cert =
      "-----BEGIN CERTIFICATE-----\nMIIBfzCCASWgAwIBAgIUJ2m1zzXyv0ozm7xRCLx6ao0n2v8wCgYIKoZIzj0EAwIw\nFTETMBEGA1UEAwwKdW5pdCB0ZXN0czAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDEw\nMDAwMDBaMBUxEzARBgNVBAMMCnVuaXQgdGVzdHMwWTATBgcqhkjOPQIBBggqhkjO\nPQMBBwNCAAQ3m8b8Yt9Xh1pzJ1g7p6qvE5oH8S2bV5q8sP6p2y3n9Q7b1v6m8o0Z\nh8c1m2b3x4v5n6w7q8e9r0t1y2u3i4o5o1NTMFEwHQYDVR0OBBYEFK4i6Bq+1Rj0\nH2w0pyv2j1rQ3tVXMB8GA1UdIwQYMBaAFK4i6Bq+1Rj0H2w0pyv2j1rQ3tVXMA8G\nA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgU1h3m3n5Tq4k1yFz0eHq\nY0o6yQzgN3wN2Kq8pO8k0pYCIQDc6m2xB3j0p2WmQe7fQnJ8lE3x0g0n2o6b7J1t\nS0mB4g==\n-----END CERTIFICATE-----\n";
  auto two = load_pem_certificates(write("two.pem", cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + cert));
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->size(), 2u);
  TlsFiles files;
  files.client_certificate = write("client.pem", cert);
  files.private_key = write("key.pem", cert);
  auto built = TlsClientConfig::build(false, files, "x");
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().display().find("no private keys found"), std::string::npos) << built.error().display();
}

// A file that opens but cannot be read is an error, not a file without
// certificates: a CA file naming a folder must not leave the extra anchors out.
TEST(QuicTls, UnreadableFilesFailWithTheSystemsReason) {
  vossel::testing::TempDir dir;
  auto folder = load_pem_certificates(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "failed to read certificate file: Is a directory");
  auto missing = load_pem_certificates(dir.path() / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to read certificate file: No such file or directory");
  TlsFiles files;
  files.ca_certificate = dir.path();
  auto built = TlsClientConfig::build(true, files, "x");
  ASSERT_FALSE(built);
  bool has_context = false;
  for (const auto& frame : built.error().trace().locations)
    has_context = has_context || (frame.context && *frame.context == "loading CA certificate from " + dir.path().string());
  EXPECT_TRUE(has_context) << built.error().display();
  // The key file likewise names why it could not be read.
  std::ofstream(dir.path() / "client.pem").flush();
  for (const auto& [key, reason] : {std::pair{dir.path(), std::string("Is a directory")},
                                    std::pair{dir.path() / "none.pem", std::string("No such file or directory")}}) {
    TlsFiles client;
    client.client_certificate = dir.path() / "client.pem";
    client.private_key = key;
    auto refused = TlsClientConfig::build(false, client, "x");
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().display(), "loading private key from " + key.string() + ": malformed private key: " + reason);
  }
}

}  // namespace
}  // namespace vossel::quic
