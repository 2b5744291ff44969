/*
 * Tests the storage client of the machine server's Unix socket from connect to close. Most cases
 * talk to a child process that records the frames it gets; others use a host process with faults
 * set on it, or a thread of this process that is steered step by step. The test thread waits for
 * the client's coroutines and compares their results with the recorded frames, the log lines and
 * the error texts. Cancellation cases first wait for a sign that the coroutine has reached the
 * intended point.
 */
#include "vossel/service_link/uds_storage_client.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <exception>
#include <fstream>
#include <map>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include <sstream>

#include "link_fixture.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/quic/session_start.hpp"
#include "vossel/remote/remote_protocol.hpp"
#include "vossel/service_link/uds_protocol.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::service_link {
namespace {

using test::run_on_engine;
using transport::StorageTransport;

// The stand-in machine server on a socket of its own, started for one test.
class MachineServer {
 public:
  // Returns after the child has printed "ready", so a test can connect at once. The caller's
  // arguments follow the fixed ones.
  explicit MachineServer(std::vector<std::string> args = {}) : socket_((folder_.path() / "s").string()) {
    testing::ChildOptions options;
    options.exe = std::filesystem::path(VOSSEL_STORAGE_SOCKET_STAND_IN);
    options.args = {"--socket", socket_, "--record", record_path()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    child_.emplace(options);
    std::string out;
    if (!child_->read_until(out, "ready\n")) throw std::runtime_error("the storage socket stand-in did not start");
  }
  const std::string& socket() const { return socket_; }
  std::string record_path() const { return (folder_.path() / "record").string(); }
  // The received frames, one "cmd=.. session=.. size=.." line each.
  std::vector<std::string> received() const {
    // Reads the file afresh on each call; a file that does not exist yet gives an empty list.
    std::ifstream in(record_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // rfind with position 0 accepts a leading match only. A prefix that ends in a space, like "cmd=2
  // ", keeps longer numbers such as 20 from counting.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : received()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  // The folder comes first because socket_ is built from its path, and the child comes last so
  // that it is destroyed before the folder.
  test::ShortFolder folder_;
  std::string socket_;
  std::optional<testing::ChildProcess> child_;
};

// Gives the same token for every repository and sets no exchange for a refused one. The coroutine
// reads the token out of the lambda, so the callback must outlive the call.
UdsCredentials fixed_token(std::string token = "token") {
  UdsCredentials c;
  c.token = [token](const transport::RepositoryId&) -> asio::awaitable<transport::TransportResult<std::string>> {
    co_return token;
  };
  return c;
}

UdsTimings quick_timings() {
  UdsTimings t;
  // The stand-in is another process, which a loaded machine may run late; only
  // a server that never welcomes should meet this limit.
  t.handshake_limit = std::chrono::seconds(60);
  t.watchdog_tick = std::chrono::milliseconds(5);
  t.reconnect = base::RetryState{10, 40, 0, 3, 0.5f};
  return t;
}

// For tests that need a working client: a failed connect throws with its text. Cases about the
// failure itself call new_uds_storage_client_at directly.
std::shared_ptr<StorageTransport> connect_client(const std::string& socket, UdsCredentials credentials = fixed_token(),
                                                 UdsTimings timings = quick_timings()) {
  auto client = run_on_engine(new_uds_storage_client_at("vossel-unix://machine", socket, std::move(credentials), timings));
  if (!client) throw std::runtime_error("connect failed: " + client.error().display());
  return *client;
}

// Different seeds give different addresses, and hash and tail differ within one: seed 1 fills the
// hash with 1 and the tail with 2. At seed 255 the tail wraps to 0.
storage::Address address_of(std::uint8_t seed) {
  storage::Address a;
  a.hash.fill(seed);
  a.tail.fill(static_cast<std::uint8_t>(seed + 1));
  return a;
}

transport::Payload bytes_of(std::size_t n, std::uint8_t value) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, value);
}

TEST(UdsStorageClient, EveryOperationAgainstTheMachineServer) {
  MachineServer server;
  auto client = connect_client(server.socket());
  const transport::RepositoryId repository{7};
  const auto session = *run_on_engine(client->open_session(repository, "corr"));
  // The numbers a caller gets, 1 and 2, are the client's own keys. Frames inside a session carry
  // the server's number instead, 100 for the first, as the recorded lines below show.
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(*run_on_engine(client->open_session(repository, "second")), 2u);
  const auto a = address_of(1);
  const storage::Fragment header{0, 1000, 1000};
  ASSERT_TRUE(run_on_engine(client->put(session, a, header, bytes_of(1000, 9))));
  auto got = run_on_engine(client->get(session, a));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->header, header);
  EXPECT_EQ(*got->payload, std::vector<std::uint8_t>(1000, 9));
  auto meta = run_on_engine(client->get_metadata(session, a));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, header);
  // The answer has one byte per address in the order asked: a was stored, address_of(5) was not.
  const std::vector<storage::Address> batch{a, address_of(5)};
  auto known = run_on_engine(client->query(session, batch));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::vector<std::uint8_t>{1, 0}));
  auto verified = run_on_engine(client->verify(session, a, true));
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->corrupted);
  EXPECT_EQ(verified->healed, 1);
  transport::MutableKey key{};
  key.fill(3);
  transport::MutableValue value{};
  value.fill(4);
  ASSERT_TRUE(run_on_engine(client->mutable_store(session, key, value, 1)));
  auto loaded = run_on_engine(client->mutable_load(session, key, 1));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, value);
  transport::MutableValue next{};
  next.fill(5);
  auto swapped = run_on_engine(client->mutable_cas(session, key, value, next, 1));
  ASSERT_TRUE(swapped && *swapped);
  EXPECT_EQ(**swapped, next);
  auto missing = run_on_engine(client->get(session, address_of(40)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::NotFound>());
  ASSERT_TRUE(run_on_engine(client->close_session(session)));
  ASSERT_TRUE(run_on_engine(client->close_session(99))) << "an unknown key closes without traffic";
  run_on_engine(client->terminate());
  // Session 2 is still open. It was opened on repository 7 like session 1, and it finds the
  // fragment that session 1 stored.
  ASSERT_TRUE(run_on_engine(client->get_metadata(2, a))) << "terminate leaves the connection serving";
  const auto lines = server.received();
  ASSERT_GE(lines.size(), 3u);
  // A start body is 1 operation byte, 16 of context, 1 of key length, the key, 2 of token length
  // and the token: 1 + 16 + 1 + 4 + 2 + 5 = 29 for "corr", and 31 for the six letters of "second".
  EXPECT_EQ(lines[0], "cmd=0 session=0 size=29") << "each session starts when it is opened";
  EXPECT_EQ(lines[1], "cmd=0 session=0 size=31");
  // A put is 48 address bytes, 16 header bytes and the 1000 bytes of the payload.
  EXPECT_EQ(lines[2], "cmd=2 session=100 size=1064");
  EXPECT_EQ(server.count("cmd=0 session=100 size=1"), 1u) << "one end-session frame";
  const auto unknown = run_on_engine(client->get(77, a));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "session 77 is not open");
}

// The loopback host's storage socket, over its own stores: an open it
// refuses fails with the refusal and leaves no session; a good open serves.
TEST(UdsStorageClient, AnOpenFailsWhenTheServerRefusesTheSessionStart) {
  struct Case {
    nlohmann::json fault;
    std::string text;
  };
  // The first case is refused for its token. The other two faults answer the start itself, with
  // status 7 and with 8 bytes where 4 are due; they must not hit the second open, which is
  // expected to succeed.
  const std::vector<Case> cases = {
      {{{"refuse_token", "refused"}}, "Not authorized to access repository"},
      {{{"cmd", 0}, {"status", 7}}, "authorize: Failed sending command: Server returned error code 7"},
      {{{"cmd", 0}, {"answer_hex", "0102030405060708"}}, "session_start: expected 4-byte response, got 8 bytes"},
  };
  for (const auto& c : cases) {
    test::ShortFolder folder;
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
    ASSERT_FALSE(host.uds_socket().empty());
    host.quic_fault(c.fault);
    // Shared with the callback, which reads it on each call, so the test can change the token
    // after the client is built.
    auto token = std::make_shared<std::string>("refused");
    UdsCredentials credentials;
    credentials.token = [token](const transport::RepositoryId&) -> asio::awaitable<transport::TransportResult<std::string>> {
      co_return *token;
    };
    auto client = connect_client(host.uds_socket(), credentials);
    const transport::RepositoryId repository{9};
    auto refused = run_on_engine(client->open_session(repository, "r"));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().display(), c.text);
    auto stale = run_on_engine(client->get_metadata(1, address_of(1)));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), "session 1 is not open") << "a refused open leaves no session";

    *token = "good";
    auto opened = run_on_engine(client->open_session(repository, "r"));
    ASSERT_TRUE(opened) << c.text << ": " << opened.error().display();
    // The refused open used up key 1, so a caller still holding that key cannot reach the new
    // session.
    EXPECT_EQ(*opened, 2u);
    const storage::Fragment header{0, 300, 300};
    ASSERT_TRUE(run_on_engine(client->put(*opened, address_of(3), header, bytes_of(300, 6))));
    auto got = run_on_engine(client->get(*opened, address_of(3)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got->payload, std::vector<std::uint8_t>(300, 6));
    // Two authorize records stand for the refused and the good open; the put and the get must add
    // none.
    std::size_t starts = 0;
    for (const auto& r : host.record())
      starts += r.value("service", "") == "uds" && r.value("method", "") == "authorize" ? 1 : 0;
    EXPECT_EQ(starts, 2u) << c.text << ": each open sent its start, and only the opens";
  }
}

std::string hex_of(std::uint8_t byte, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The high half comes first: 0xab gives "ab", and 32 such bytes make 64 characters.
  for (std::size_t i = 0; i < count; ++i) out += {digits[byte >> 4], digits[byte & 15]};
  return out;
}

// The answers are checked as over QUIC, with the same texts.
TEST(UdsStorageClient, AVerifyAnswerOfAnotherSizeNamesTheAddressAsOverQuic) {
  test::ShortFolder folder;
  vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
  host.quic_fault({{"cmd", 6}, {"answer_hex", "010203"}});
  auto client = connect_client(host.uds_socket());
  const auto session = run_on_engine(client->open_session(transport::RepositoryId{9}, "v"));
  ASSERT_TRUE(session) << session.error().display();
  // Two different fill bytes show in the text which part is the hash and which is the tail.
  storage::Address a;
  a.hash.fill(0xab);
  a.tail.fill(0x01);
  auto verified = run_on_engine(client->verify(*session, a, false));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "verify: Invalid server payload for address " + hex_of(0xab, 32) + "-" +
                                              hex_of(0x01, 16) + ", got 3 bytes");
}

TEST(UdsStorageClient, HandshakeRepliesAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string text;  // empty: connects
  };
  // The first case is wrong in magic and version, and the text must name the magic alone. The last
  // two sit on either side of the limit of 262480 bytes.
  const std::vector<Case> cases = {
      {{"--magic", "NOTVOSSL", "--version", "2"}, " is not a Vossel storage socket"},
      {{"--version", "2"}, " speaks storage socket version 2, not 1"},
      {{"--max-message", "262481"}, " states messages of 262481 bytes, more than 262480"},
      {{"--max-message", "262480"}, ""},
  };
  for (const auto& c : cases) {
    MachineServer server(c.args);
    auto client = run_on_engine(new_uds_storage_client_at("vossel-unix://m", server.socket(), fixed_token(), quick_timings()));
    if (c.text.empty()) {
      EXPECT_TRUE(client) << c.args[0];
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().display(), server.socket() + c.text);
    }
  }
}

TEST(UdsStorageClient, CreditsAreClampedAndTheReceivedValueLogged) {
  // 0 is raised to 1 slot and 70000 lowered to 65535, while the log line keeps the number the
  // server sent. The interval of 61 seconds doubles to a silence limit of 122.
  for (auto [credits, slots] : {std::pair<std::string, std::uint32_t>{"0", 1}, {"70000", 65535}}) {
    MachineServer server({"--credits", credits, "--interval", "61"});
    testing::LogCapture logs(base::kLogTrace, std::string(kUdsLogTarget));
    auto client = connect_client(server.socket());
    const auto probe = probe_uds_client(*client);
    EXPECT_EQ(probe.slots, slots);
    EXPECT_EQ(probe.silence_limit, 122u);
    EXPECT_TRUE(logs.contains("Connected to " + server.socket() + " (credits " + credits + ")"));
  }
}

TEST(UdsStorageClient, AServerThatNeverWelcomesIsDisconnectedAfterTheLimit) {
  MachineServer server({"--mode", "no-welcome"});
  testing::LogCapture logs(base::kLogTrace, std::string(kUdsLogTarget));
  UdsTimings timings = quick_timings();
  // Replaces the 60 seconds of quick_timings, since here the limit is meant to run out.
  timings.handshake_limit = std::chrono::milliseconds(300);
  auto client = run_on_engine(new_uds_storage_client_at("vossel-unix://m", server.socket(), fixed_token(), timings));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<error_set::Disconnected>());
  EXPECT_TRUE(logs.contains("Socket " + server.socket() + " unavailable: connection timed out"));
}

TEST(UdsStorageClient, AMissingSocketOrAddressIsRefused) {
  test::ShortFolder folder;
  auto missing = run_on_engine(new_uds_storage_client_at("vossel-unix://m", (folder.path() / "none").string(),
                                                         fixed_token(), quick_timings()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::Disconnected>());
  // The socket path does not exist here either, yet the error is about the address, so the address
  // is looked at first.
  auto invalid = run_on_engine(new_uds_storage_client_at("not a url", (folder.path() / "none").string(), fixed_token()));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "remote not a url is invalid: the address does not parse as a URL");
  ASSERT_NE(invalid.error().source(), nullptr);
  EXPECT_EQ(invalid.error().source()->display(), "the address does not parse as a URL");
  // The refusal names the address without the password or token it holds.
  auto secret = run_on_engine(
      new_uds_storage_client_at("vossel-unix://user:s3cret@[::1", (folder.path() / "none").string(), fixed_token()));
  ASSERT_FALSE(secret);
  // The unclosed bracket stops the address from parsing, so the user part has to be cut out of
  // text that is no valid URL.
  EXPECT_EQ(secret.error().display(), "remote vossel-unix://[::1 is invalid: the address does not parse as a URL");
}

// Runs the whole process under another effective user while it lives, so
// that file permissions apply to a test run as root.
class EffectiveUser {
 public:
  // The switch happens for root alone; for another user the permissions apply as they are, and the
  // destructor has nothing to undo. seteuid leaves the real user id at 0, which lets the
  // destructor switch back.
  EffectiveUser() : switched_(::geteuid() == 0) {
    if (switched_ && ::seteuid(65534) != 0) throw std::runtime_error("seteuid failed");
  }
  ~EffectiveUser() {
    if (switched_) (void)::seteuid(0);
  }

 private:
  bool switched_;
};

TEST(UdsStorageClient, AFailedConnectIsLoggedWithThePathAndItsCause) {
  struct Case {
    std::string name;
    std::string suffix;  // appended to the server's socket path
    bool forbid;         // the socket is not writable for the connecting user
    std::string cause;
  };
  // The last suffix needs its explicit length of 2: without it the string would end at the nul
  // character and be empty.
  const std::vector<Case> cases = {
      {"missing", ".none", false, "No such file or directory"},
      {"forbidden", "", true, "Permission denied"},
      {"nul inside", std::string("\0x", 2), false, "Invalid argument"},
  };
  for (const auto& c : cases) {
    MachineServer server;
    const std::string path = server.socket() + c.suffix;
    // Connecting to a Unix socket needs write permission on its file.
    if (c.forbid) std::filesystem::permissions(server.socket(), std::filesystem::perms::none);
    testing::LogCapture logs(base::kLogTrace, std::string(kUdsLogTarget));
    // The other user id is in force for the connect alone. It is given back when the lambda
    // returns, before the server and its folder are torn down.
    auto connect = [&] {
      std::optional<EffectiveUser> user;
      if (c.forbid) user.emplace();
      return run_on_engine(new_uds_storage_client_at("vossel-unix://m", path, fixed_token(), quick_timings()));
    };
    auto client = connect();
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(client.error().is<error_set::Disconnected>()) << c.name << ": " << client.error().display();
    EXPECT_TRUE(logs.contains("Socket " + path + " unavailable: connecting to " + path + ": " + c.cause)) << c.name;
  }
}

TEST(UdsStorageClient, TwoClientsOfOnePathShareOneConnection) {
  MachineServer server;
  auto first = connect_client(server.socket());
  auto second = connect_client(server.socket());
  // Equal ids mean that the second client joined the first one's connection.
  EXPECT_EQ(probe_uds_client(*first).connection_id, probe_uds_client(*second).connection_id);
}

// A machine server of one connection, played by hand: it can hold its
// welcome back until told to send it, answers every session start, leaves
// the first data command unanswered and answers later ones with status 4.
// It accepts no second connection.
class HandServer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. Without hold_welcome the promise is fulfilled in advance and serve does
  // not stop at it.
  explicit HandServer(bool hold_welcome) : path_((folder_.path() / "s").string()) {
    if (!hold_welcome) send_welcome();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating nul; the path has to be short enough to leave
    // room for it.
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~HandServer() {
    // serve can be waiting in three places, each with its own way out: stop_ ends the poll loop,
    // the welcome releases go_, and the shutdown ends a blocked read. stop_ is set first so that a
    // thread released from go_ returns instead of serving.
    stop_ = true;
    send_welcome();
    if (const int peer = peer_.load(); peer >= 0) ::shutdown(peer, SHUT_RDWR);
    thread_.join();
    // Closed after the join, because the thread uses the descriptors until it ends.
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  const std::string& path() const { return path_; }
  // May be called once per server, as a promise hands out its future a single time.
  bool hello_arrived() { return hello_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void send_welcome() {
    // The exchange lets one caller through: a test and the destructor both come here, and a second
    // set_value would throw.
    if (!released_.exchange(true)) go_.set_value();
  }
  std::size_t data_commands() const { return data_commands_.load(); }

 private:
  static bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const auto r = ::read(fd, p + done, n - done);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Header and body go out in one send. MSG_NOSIGNAL matters because the client may have hung up,
  // and SIGPIPE would end the whole test program.
  static void reply(int fd, UdsFrameHeader h, std::vector<std::uint8_t> body = {}) {
    const auto head = encode_uds_header(h);
    body.insert(body.begin(), head.begin(), head.end());
    (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  }
  void serve() {
    // Polls in steps of 20 ms so that stop_ is noticed even if no client connects; a plain accept
    // would block.
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 20) == 0) {
    }
    if (stop_) return;
    const int peer = ::accept(listener_, nullptr, nullptr);
    peer_ = peer;
    std::array<std::uint8_t, 16> hello{};
    if (!read_exact(peer, hello.data(), hello.size())) return;
    // Signalled before the wait on go_, which gives a test a point where the handshake is half
    // done.
    hello_.set_value();
    go_.get_future().wait();
    if (stop_) return;
    UdsWelcome w;
    std::memcpy(w.magic.data(), kUdsMagic.data(), 8);
    w.version = 1;
    w.max_message_bytes = 1000;
    w.credits = 4;
    const auto welcome = uds_welcome_bytes(w);
    (void)::send(peer, welcome.data(), welcome.size(), MSG_NOSIGNAL);
    std::array<std::uint8_t, kUdsHeaderBytes> head{};
    while (read_exact(peer, head.data(), head.size())) {
      const auto h = parse_uds_header(head);
      std::vector<std::uint8_t> body(h.size_or_status);
      if (!read_exact(peer, body.data(), body.size())) return;
      // A body starting with 0 is a session start and gets its 4-byte answer. Other operations of
      // command 0, such as a session's end, get no reply.
      if (h.cmd == 0) {
        if (!body.empty() && body[0] == 0) reply(peer, UdsFrameHeader{0, 4, false, h.command_id, 0}, {1, 0, 0, 0});
      } else if (data_commands_++ > 0) {
        // The counter is raised after the comparison, so the first data command sees 0 and gets
        // silence. The 4 is a status here and not a length, because the error flag is set.
        reply(peer, UdsFrameHeader{h.cmd, 4, true, h.command_id, 0});
      }
    }
  }

  test::ShortFolder folder_;
  std::string path_;
  int listener_ = -1;
  // The atomics are shared by the test thread and serve. peer_ stays -1 until a client has been
  // accepted.
  std::atomic<int> peer_{-1};
  std::promise<void> hello_;
  std::promise<void> go_;
  std::atomic<bool> released_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> data_commands_{0};
  std::thread thread_;
};

// The handshake runs as a task of its own: a caller cancelled in the middle
// of it leaves the connection to land in the registry for the next caller.
TEST(UdsStorageClient, ACancelledCallerLeavesTheHandshakeToFinish) {
  HandServer server(true);
  UdsTimings timings = quick_timings();
  asio::cancellation_signal cancel;
  auto first = asio::co_spawn(base::net_runtime_handle().executor(),
                              new_uds_storage_client_at("vossel-unix://m", server.path(), fixed_token(), timings),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The client has sent its hello and has no welcome yet, so the cancellation falls inside the
  // handshake.
  ASSERT_TRUE(server.hello_arrived());
  std::promise<void> emitted;
  asio::post(base::net_runtime_handle().executor(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Without this wait the welcome could overtake the cancellation, and the case would test an
  // ordinary connect.
  emitted.get_future().wait();
  server.send_welcome();
  std::optional<transport::TransportResult<std::shared_ptr<StorageTransport>>> cancelled;
  try {
    cancelled = first.get();
  } catch (const std::exception&) {
  }
  // The server accepts no second connection: only the registered one serves.
  auto second = run_on_engine(new_uds_storage_client_at("vossel-unix://m", server.path(), fixed_token(), quick_timings()));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(probe_uds_client(**second).closed);
  // The three stars go through the optional, the result and the shared pointer. If the first
  // caller got a client after all, it must be on the same connection.
  if (cancelled && *cancelled) {
    EXPECT_EQ(probe_uds_client(***cancelled).connection_id, probe_uds_client(**second).connection_id);
  }
}

// A request whose caller was cancelled ends as a value, without a second
// sending: the connection it went out on is still open. Either way of
// taking a cancellation: throwing at the next step, or going on, as a caller
// that gathers its cancelled steps' outcomes does.
TEST(UdsStorageClient, ACancelledRequestIsNotSentAgain) {
  for (const bool throw_if_cancelled : {true, false}) {
    HandServer server(false);
    auto client = connect_client(server.path());
    const auto session = run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
    ASSERT_TRUE(session) << session.error().display();
    asio::cancellation_signal cancel;
    const auto id = *session;
    auto got = asio::co_spawn(
        base::net_runtime_handle().executor(),
        [client, id, throw_if_cancelled]() -> asio::awaitable<transport::TransportResult<transport::FragmentWithPayload>> {
          // With true, an await after the cancellation throws; with false the coroutine goes on
          // and has to look for the cancellation itself.
          co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
          co_return co_await client->get(id, address_of(1));
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The first data command is left unanswered, so once it is counted the get can do nothing but
    // wait for its reply.
    ASSERT_TRUE(testing::poll_until([&] { return server.data_commands() == 1; }));
    asio::post(base::net_runtime_handle().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    const auto outcome = got.get();
    ASSERT_FALSE(outcome) << throw_if_cancelled;
    EXPECT_TRUE(outcome.error().is<error_set::Disconnected>()) << outcome.error().display();
    EXPECT_FALSE(probe_uds_client(*client).closed);
    // A second sending would raise the count to 2 and be answered with status 4, which is not the
    // Disconnected expected above.
    EXPECT_EQ(server.data_commands(), 1u) << throw_if_cancelled;
  }
}

// The server is gone, so each reconnect attempt fails at once, and the wait
// after the first lasts an hour unless cancelled. A second attempt would
// begin a second wait. The get runs on a context of this thread: once the
// first wait is announced, it is in place. Both ways of taking a
// cancellation: going on, and throwing at the next step.
TEST(UdsStorageClient, CancellingDuringAReconnectWaitEndsTheRequest) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    std::optional<MachineServer> server;
    server.emplace();
    // Shared, because the callback goes along with the client's timings and may outlive this loop
    // body.
    auto waits = std::make_shared<std::atomic<int>>(0);
    UdsTimings timings = quick_timings();
    timings.reconnect = base::RetryState{3'600'000, 3'600'000, 0, 10, 0.5f};
    timings.before_reconnect_wait = [waits] { ++*waits; };
    auto client = connect_client(server->socket(), fixed_token(), timings);
    const auto session = run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
    ASSERT_TRUE(session) << session.error().display();
    // The order matters: with the server gone before the connection breaks, a reconnect finds
    // nobody listening.
    server.reset();
    break_uds_connection(*client);
    ASSERT_TRUE(testing::poll_until([&] { return probe_uds_client(*client).closed; }));
    // poll_until drives this context on the test thread, so the signal can be emitted directly,
    // without the post used by the cases on the runtime.
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    std::optional<transport::TransportResult<transport::FragmentWithPayload>> outcome;
    std::exception_ptr escaped;
    bool done = false;
    const auto id = *session;
    asio::co_spawn(
        ctx,
        [&, throw_if_cancelled]() -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
          outcome.emplace(co_await client->get(id, address_of(1)));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          escaped = e;
          done = true;
        }));
    ASSERT_TRUE(testing::poll_until(ctx, [&] { return waits->load() == 1; }));
    cancel.emit(asio::cancellation_type::terminal);
    // Stops at the end of the request or at a second wait, whichever comes first, so a wrong retry
    // is told apart from a slow finish.
    ASSERT_TRUE(testing::poll_until(ctx, [&] { return done || waits->load() > 1; }));
    ASSERT_TRUE(done);
    // In both modes the cancellation has to come back as an error value; an exception out of get
    // would land here.
    ASSERT_FALSE(escaped);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().is<error_set::Disconnected>()) << outcome->error().display();
    EXPECT_EQ(waits->load(), 1);
  }
}

// Runs `count` gets of one stored fragment at once.
std::vector<transport::TransportResult<transport::FragmentWithPayload>> concurrent_gets(
    const std::shared_ptr<StorageTransport>& client, transport::SessionId session, std::size_t count) {
  std::vector<std::future<transport::TransportResult<transport::FragmentWithPayload>>> futures;
  for (std::size_t i = 0; i < count; ++i) {
    // Get i asks for address_of(10 + i), where store_fragments put fragment i.
    auto a = address_of(static_cast<std::uint8_t>(10 + i));
    futures.push_back(asio::co_spawn(
        base::net_runtime_handle().executor(),
        [client, session, a]() -> asio::awaitable<transport::TransportResult<transport::FragmentWithPayload>> {
          co_return co_await client->get(session, a);
        },
        asio::use_future));
  }
  // Waiting begins after all gets have been started. Results are taken in the order of starting,
  // whatever order the replies came in, so entry i belongs to get i.
  std::vector<transport::TransportResult<transport::FragmentWithPayload>> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

void store_fragments(const std::shared_ptr<StorageTransport>& client, transport::SessionId session, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Fragment i has 100 + i bytes of value i, so a mixed-up reply shows in both length and
    // content: fragment 2 is 102 bytes of 2.
    const auto n = 100 + i;
    ASSERT_TRUE(run_on_engine(client->put(session, address_of(static_cast<std::uint8_t>(10 + i)),
                                          storage::Fragment{0, static_cast<std::uint32_t>(n), n},
                                          bytes_of(n, static_cast<std::uint8_t>(i)))));
  }
}

TEST(UdsStorageClient, RepliesAreMatchedByRequestIdInAnyOrderAndStaleGenerationsDropped) {
  for (const char* mode : {"reorder", "stale"}) {
    MachineServer server({"--mode", mode});
    auto client = connect_client(server.socket());
    const auto session = *run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
    store_fragments(client, session, 4);
    const auto results = concurrent_gets(client, session, 4);
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << mode << " " << i << ": " << results[i].error().display();
      EXPECT_EQ(results[i]->payload->size(), 100 + i) << mode;
      EXPECT_EQ((*results[i]->payload)[0], i) << mode;
    }
  }
}

TEST(UdsStorageClient, OneCreditServesConcurrentRequestsInTurn) {
  // With a single slot, a get has to wait until the one before it has given the slot back.
  MachineServer server({"--credits", "1"});
  auto client = connect_client(server.socket());
  const auto session = *run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
  store_fragments(client, session, 3);
  for (const auto& r : concurrent_gets(client, session, 3)) EXPECT_TRUE(r);
}

TEST(UdsStorageClient, ErrorStatusesBecomeTheirKinds) {
  struct Case {
    const char* status;
    std::string text;
  };
  // 100 and 2 give fixed texts; 5 and 7 also name the command, and 7 keeps its number.
  const std::vector<Case> cases = {{"100", "Store overloaded, slow down"},
                                   {"2", "Not authorized to access repository"},
                                   {"5", "Oversized: get: server rejected oversized fragment"},
                                   {"7", "get: Failed sending command: Server returned error code 7"}};
  for (const auto& c : cases) {
    MachineServer server({"--mode", std::string("status:") + c.status});
    auto client = connect_client(server.socket());
    const auto session = *run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
    auto got = run_on_engine(client->get(session, address_of(1)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.text);
  }
}

TEST(UdsStorageClient, ABodyOverTheAgreedSizeIsNeverSent) {
  MachineServer server({"--max-message", "1000"});
  auto client = connect_client(server.socket());
  const auto session = *run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
  ASSERT_TRUE(run_on_engine(client->put(session, address_of(1), storage::Fragment{0, 936, 936}, bytes_of(936, 1))))
      << "48 + 16 + 936 = 1000 bytes fit";
  // One byte more makes 48 + 16 + 937 = 1001, over the limit.
  auto put = run_on_engine(client->put(session, address_of(2), storage::Fragment{0, 937, 937}, bytes_of(937, 1)));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().display(),
            "put: Failed sending command: The client did not send the message because it is larger than the agreed "
            "chunk size");
  // The record holds the first put alone, so the second was refused before its frame went out.
  EXPECT_EQ(server.count("cmd=2 "), 1u);
}

TEST(UdsStorageClient, AReplacedConnectionReissuesTheSessionOnce) {
  MachineServer server;
  auto client = connect_client(server.socket());
  const auto session = *run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
  store_fragments(client, session, 1);
  const auto before = probe_uds_client(*client).connection_id;
  break_uds_connection(*client);
  // The next get must meet a closed connection, so the test waits until the break has taken
  // effect.
  ASSERT_TRUE(testing::poll_until([&] { return probe_uds_client(*client).closed; }));
  // The caller goes on using its old session key; the client reconnects and sends the session's
  // start again beneath it.
  ASSERT_TRUE(run_on_engine(client->get(session, address_of(10))));
  EXPECT_NE(probe_uds_client(*client).connection_id, before);
  ASSERT_TRUE(run_on_engine(client->get(session, address_of(10))));
  // One start belongs to the open and one to the get after the break; the last get adds none.
  // Frames inside a session carry its number, so session=0 picks out the starts.
  EXPECT_EQ(server.count("cmd=0 session=0 "), 2u) << "one start per connection";
}

TEST(UdsStorageClient, ASilentServerIsGivenUpByTheWatchdog) {
  MachineServer server({"--mode", "silent"});
  testing::LogCapture logs(base::kLogTrace, std::string(kUdsLogTarget));
  auto client = connect_client(server.socket());
  // The session's start is the first request the server leaves unanswered.
  auto opened = run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<error_set::Disconnected>()) << opened.error().display();
  EXPECT_TRUE(logs.contains(base::kLogError, "The storage socket answered nothing for 120s with requests waiting; reconnecting"));
}

TEST(UdsStorageClient, SessionKeysAndTokensAreRefusedBeforeFramingWhenTooLong) {
  MachineServer server;
  // Both lengths in this test are one past what their fields hold: two bytes count to 65535 for
  // the token, one byte to 255 for the key.
  auto client = connect_client(server.socket(), fixed_token(std::string(65'536, 't')));
  auto refused = run_on_engine(client->open_session(transport::RepositoryId{}, "k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session_start: access token of 65536 bytes exceeds 65535 bytes");
  auto keyed = connect_client(server.socket());
  auto too_long = run_on_engine(keyed->open_session(transport::RepositoryId{}, std::string(256, 'k')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "session_start: session key of 256 bytes exceeds 255 bytes");
  EXPECT_EQ(server.count("cmd=0 "), 0u);
}

// The session start goes out as over QUIC: the same body builder, whose
// layout is operation 0, the context, the key's length and the key, the
// token's two-byte length and the token.
TEST(UdsStorageClient, TheSessionStartBodyIsTheOneTheQuicClientSends) {
  const std::string key(10, 'k');
  const std::string token(500, 't');
  MachineServer server;
  auto client = connect_client(server.socket(), fixed_token(token));
  const transport::RepositoryId repository{0xc0};
  ASSERT_TRUE(run_on_engine(client->open_session(repository, key)));
  // The parts add up to 1 + 16 + 1 + 10 + 2 + 500 = 530 bytes.
  EXPECT_EQ(server.count("cmd=0 session=0 size=530"), 1u);

  const auto body = quic::build_session_start(repository, key, token);
  ASSERT_TRUE(body);
  // Operation 0 and the 16-byte context make 17 bytes; resize fills the remaining 15 of the
  // context with zeros.
  std::vector<std::uint8_t> expected{0, 0xc0};
  expected.resize(17, 0);
  expected.push_back(0x0a);
  expected.insert(expected.end(), key.begin(), key.end());
  // 500 is 0x01f4, written low byte first.
  expected.push_back(0xf4);
  expected.push_back(0x01);
  expected.insert(expected.end(), token.begin(), token.end());
  EXPECT_EQ(*body, expected);
}

// The exchange is for the refused session's context, whose token the retry
// reads again: a connection serves sessions of many repositories.
TEST(UdsStorageClient, ARefusedTokenIsExchangedOnceForTheSessionsContext) {
  // fresh plays the token store, keyed by context; exchanged notes the contexts an exchange was
  // asked for, in order.
  struct Tokens {
    std::map<transport::RepositoryId, std::string> fresh;
    std::vector<transport::RepositoryId> exchanged;
  };
  const transport::RepositoryId context{0x5e, 0x01};
  for (bool exchange_helps : {true, false}) {
    MachineServer server;
    auto tokens = std::make_shared<Tokens>();
    UdsCredentials credentials;
    // Until an exchange has stored a token for this context, the answer is one that the server
    // refuses.
    credentials.token = [tokens](const transport::RepositoryId& id) -> asio::awaitable<transport::TransportResult<std::string>> {
      auto it = tokens->fresh.find(id);
      co_return it == tokens->fresh.end() ? std::string("refuse") : it->second;
    };
    // Reports success in both runs, even when no new token was stored, so success alone does not
    // tell the client that a retry is worth sending.
    credentials.exchange_refused = [tokens, exchange_helps](const transport::RepositoryId& id, const std::string&)
        -> asio::awaitable<transport::TransportResult<void>> {
      tokens->exchanged.push_back(id);
      if (exchange_helps) tokens->fresh[id] = "fresh";
      co_return transport::TransportResult<void>{};
    };
    auto client = connect_client(server.socket(), credentials);
    auto opened = run_on_engine(client->open_session(context, "k"));
    EXPECT_EQ(tokens->exchanged, std::vector<transport::RepositoryId>{context});
    if (exchange_helps) {
      ASSERT_TRUE(opened) << opened.error().display();
      auto got = run_on_engine(client->get_metadata(*opened, address_of(1)));
      // NotFound comes from a session that is open: nothing was stored at this address, and a
      // session that never started would give a different error.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is<error_set::NotFound>()) << "started with the new token";
      EXPECT_EQ(server.count("cmd=0 session=0 "), 2u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().is<error_set::NotAuthorized>());
      EXPECT_EQ(server.count("cmd=0 session=0 "), 1u) << "the same token is not sent again";
    }
  }
}

TEST(UdsStorageClient, AServerOfAnotherUserGetsNoHelloAndNoToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener under another user id";
  test::ShortFolder folder;
  // The child creates its socket in this folder under another user id, so the folder must be open
  // to it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const std::string path = (folder.path() / "s").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups and group id are changed before the user id, since those calls would fail once root
    // is given up.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Listening comes before the byte on the pipe, so the parent cannot connect too early. The
    // child leaves through _exit, which skips destructors and exit handlers, so its copy of the
    // folder object does not clean up the parent's folder.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)::write(ready[1], "r", 1);
    int peer = ::accept(fd, nullptr, nullptr);
    char byte = 0;
    // Reports whether anything arrived before the client hung up.
    const auto n = ::read(peer, &byte, 1);
    ::_exit(n > 0 ? 3 : 0);
  }
  ::close(ready[1]);
  // The parent has closed its writing end, so a child that dies early makes this read return 0
  // instead of blocking.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto client = run_on_engine(new_uds_storage_client_at("vossel-unix://m", path, fixed_token(), quick_timings()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), path + " is served by another user; refusing to send it credentials");
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means that the child's read found no byte before the client hung up; one byte
  // would have made it 3.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the foreign server received nothing";
}

TEST(UdsSocketPath, ReadOnceAndEmptyCountsAsUnset) {
  testing::EnvGuard env;
  // The first read in the process settles the value. Both tests that depend on it set it to empty
  // beforehand, so either may run first.
  env.set("VOSSEL_UDS_SOCKET", std::string(""));
  auto first = uds_socket_path_from_env();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(),
            "a vossel-unix remote is reached through the machine server's socket, which VOSSEL_UDS_SOCKET must name");
  env.set("VOSSEL_UDS_SOCKET", std::string("/run/vossel.sock"));
  EXPECT_FALSE(uds_socket_path_from_env()) << "later changes are not seen";
}

// "vossel-unix" remotes are known once the link registered their protocol;
// its storage is the storage-socket client, which needs VOSSEL_UDS_SOCKET.
TEST(UdsProtocol, TheVosselUnixSchemeReachesTheStorageSocket) {
  testing::EnvGuard env;
  env.set("VOSSEL_UDS_SOCKET", std::string(""));
  // Expects the scheme to be unknown still, so nothing earlier in the process may have registered
  // it.
  auto unknown = remote::resolve_remote_address("vossel-unix://machine/project");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().display().find("protocol vossel-unix was not recognized"), std::string::npos)
      << unknown.error().display();
  // Called twice to show that a repeated registration does no harm.
  register_vossel_unix_protocol();
  register_vossel_unix_protocol();
  // Known now, but refused while no storage socket is named.
  auto refused = remote::resolve_remote_address("vossel-unix://machine/project");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "a vossel-unix remote is reached through the machine server's socket, which VOSSEL_UDS_SOCKET must name");
}

}  // namespace
}  // namespace vossel::service_link
