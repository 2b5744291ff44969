/*
 * Implements the storage transport over a local socket, with one live connection per socket path
 * kept in a registry and shared by the clients. A storage call becomes a message builder for
 * `run_command`, which sends on the client's current connection and maps the outcome to a body or
 * an error. A session is known to callers by a local key and to the server by an id that counts on
 * one connection only, so it is started again after a reconnect before the command goes out. Async
 * locks nest in the order start permit, reconnect lock, registry lock; the plain mutexes are not
 * held across a suspension.
 */
#include "vossel/service_link/uds_storage_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "uds_connection.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/quic/session_start.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/fragment_response_check.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"  // last

namespace vossel::service_link {

using detail::UdsConnection;
using detail::UdsOutcome;
using detail::UdsOutgoingMessage;
using detail::UdsPayload;
using transport::TransportError;
using transport::TransportResult;

namespace {

// Completion errors come back as the first tuple element instead of being thrown: an error code
// from socket operations, an exception_ptr from co_spawn. Look at it before using the second
// element.
constexpr auto kClientTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The upper half is an id that `uds_connection_id` does not return, so it matches no connection.
// Zero would not do: the first connection has id 0, and a new session would look as if it were
// started there.
constexpr std::uint64_t kNeverIssued = 0xFFFF'FFFEull << 32;

// The default argument is evaluated at the call, so the error records the caller's place and not
// this line. `current_uds_connection` retries on Disconnected alone, so choosing between this and
// `uds_message` decides whether a failed connect is repeated.
TransportError uds_disconnected(std::source_location loc = std::source_location::current()) {
  return TransportError::make(error_set::Disconnected{}, loc);
}

TransportError uds_message(std::string text, std::source_location loc = std::source_location::current()) {
  return TransportError::internal(std::move(text), loc);
}

void uds_client_log(std::uint32_t level, const std::string& text) {
  if (base::log_enabled(level)) base::emit_vossel_log_message(level, kUdsLogTarget, text);
}

// Terminated alone does not justify a resend; the callers that send again also ask
// `uds_cancelled`.
bool uds_is_terminated(const UdsOutcome& outcome) {
  const auto* status = std::get_if<error_set::QuicStatus>(&outcome);
  return status && status->code == error_set::QuicStatusCode::Terminated;
}

// A request whose caller was cancelled also ends as Terminated; it went out
// on a connection that may well be open, so it is not sent again.
bool uds_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// A body counts as success even when it is empty; its size is the calling operation's business.
// Statuses with a case of their own become typed errors that callers can test for, and the rest
// become text that starts with the command's name.
TransportResult<UdsPayload> uds_map_outcome(UdsOutcome outcome, std::uint8_t cmd) {
  if (auto* body = std::get_if<UdsPayload>(&outcome)) return std::move(*body);
  const auto status = std::get<error_set::QuicStatus>(outcome);
  using error_set::QuicStatusCode;
  switch (status.code) {
    case QuicStatusCode::Terminated: return std::unexpected(uds_disconnected());
    case QuicStatusCode::SlowDown: return std::unexpected(TransportError::make(error_set::SlowDown{}));
    case QuicStatusCode::NotAuthorized: return std::unexpected(TransportError::make(error_set::NotAuthorized{}));
    case QuicStatusCode::NotFound: return std::unexpected(TransportError::make(error_set::NotFound{}));
    case QuicStatusCode::Oversized:
      return std::unexpected(
          TransportError::make(error_set::Oversized{std::string(storage_command_name(cmd)) + ": server rejected oversized fragment"}));
    default:
      return std::unexpected(uds_message(std::string(storage_command_name(cmd)) +
                                         ": Failed sending command: " + quic_status_display(status)));
  }
}

std::string uds_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: 0xA7 gives "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string fragment_debug(const storage::Fragment& f) {
  return "Fragment { flags: " + std::to_string(f.flags) + ", size_payload: " + std::to_string(f.size_payload) +
         ", size_content: " + std::to_string(f.size_content) + " }";
}

// Flags at 0, payload size at 4, content size at 8, all in the host's byte order. The memcpy calls
// allow `p` to point anywhere in a reply, aligned or not. Callers make sure beforehand that 16
// bytes are there.
storage::Fragment read_fragment(const std::uint8_t* p) {
  storage::Fragment f;
  std::memcpy(&f.flags, p, 4);
  std::memcpy(&f.size_payload, p + 4, 4);
  std::memcpy(&f.size_content, p + 8, 8);
  return f;
}

// Inverse of `read_fragment`; the offsets in both must change together.
std::array<std::uint8_t, 16> fragment_bytes(const storage::Fragment& f) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &f.flags, 4);
  std::memcpy(out.data() + 4, &f.size_payload, 4);
  std::memcpy(out.data() + 8, &f.size_content, 8);
  return out;
}

// The hash fills bytes 0 to 31 and the tail starts at 32. `query` relies on the fixed 48 bytes to
// pack addresses without separators.
std::array<std::uint8_t, 48> address_bytes(const storage::Address& a) {
  std::array<std::uint8_t, 48> out{};
  std::copy(a.hash.begin(), a.hash.end(), out.begin());
  std::copy(a.tail.begin(), a.tail.end(), out.begin() + 32);
  return out;
}

// The fragment response checks; `offset` skips bytes before the header.
TransportResult<transport::FragmentWithPayload> check_fragment_response(const UdsPayload& body, std::size_t offset,
                                                                        std::string_view name) {
  // Must precede the subtraction below, which would wrap around for a reply shorter than `offset`.
  // With offset 32, a 148-byte reply gives n = 116: 16 bytes of header and 100 that must equal
  // `size_payload`.
  if (body->size() < offset + 16) return std::unexpected(uds_message(std::string(name) + ": Invalid server response"));
  const std::size_t n = body->size() - offset;
  const auto f = read_fragment(body->data() + offset);
  auto invalid = [&](const std::string& reason) {
    return std::unexpected(uds_message(std::string(name) + ": invalid fragment " + fragment_debug(f) + ": " + reason));
  };
  // The header is judged before the lengths are compared, so a bad header is reported with its own
  // reason and not as a length mismatch.
  if (auto problem = storage::check_fragment_response(f)) return invalid(*problem);
  if (n - 16 != f.size_payload)
    return std::unexpected(uds_message(std::string(name) + ": Invalid server payload for fragment " +
                                       fragment_debug(f) + ", got " + std::to_string(n - 16) + " bytes"));
  // Copies the payload into its own buffer, so the result does not depend on the reply staying
  // alive.
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(body->begin() + static_cast<std::ptrdiff_t>(offset + 16),
                                                                   body->end());
  return transport::FragmentWithPayload{f, std::move(payload)};
}

// --- Registry and connect ----------------------------------------------------

struct UdsRegistry {
  // Held through a whole connect and not just the map access, so that two callers for one path end
  // up with one connection. Connects to different paths therefore also run one after another.
  storage::AsyncMutex lock;
  // Strong references, so a connection outlives the clients that use it. A closed one stays until
  // a connect to the same path replaces it.
  std::unordered_map<std::string, std::shared_ptr<UdsConnection>> entries;
};

UdsRegistry& uds_registry() {
  static UdsRegistry* registry = new UdsRegistry();  // lives for the process, as its connections do
  return *registry;
}

// Advanced only after a welcome has passed its check, so failed handshakes use up no ids.
std::atomic<std::uint32_t> g_uds_connection_counter{0};

// The caller must hold the registry's lock. A closed entry counts as absent, which leads the
// caller to connect anew.
std::shared_ptr<UdsConnection> uds_live_entry(const std::string& path) {
  auto& registry = uds_registry();
  auto it = registry.entries.find(path);
  if (it == registry.entries.end() || it->second->closed()) return nullptr;
  return it->second;
}

// Why a handshake failed: an I/O error, or a socket served by another user,
// which is refused before any credentials are sent.
struct UdsHandshakeFailure {
  detail::UdsIoError io;
  // Separates a refusal that waiting cannot cure from I/O failures, which are reported as
  // Disconnected.
  bool foreign_peer = false;
};

// A given `text` replaces the code's own message; the code itself is kept either way.
UdsHandshakeFailure uds_io_failure(std::error_code ec, std::string text = {}) {
  if (text.empty()) text = ec.message();
  return {detail::UdsIoError{ec, std::move(text)}};
}

// Connects `socket`, checks the peer's user id and exchanges hello and
// welcome. Runs on the socket's strand.
asio::awaitable<std::expected<UdsWelcome, UdsHandshakeFailure>> uds_handshake(
    std::shared_ptr<detail::UdsSocket> socket, std::string path) {
  if (auto connected = co_await detail::connect_local_socket(*socket, path); !connected)
    co_return std::unexpected(UdsHandshakeFailure{std::move(connected).error()});
  ucred peer{};
  socklen_t length = sizeof(peer);
  // Needs the connected socket, since there is no peer before that, and has to stay ahead of the
  // hello.
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    co_return std::unexpected(uds_io_failure(std::error_code(errno, std::system_category())));
  // Root is accepted besides the process's own user. With any other user the handshake ends before
  // a byte is written.
  if (peer.uid != ::getuid() && peer.uid != 0) {
    auto refused = uds_io_failure(std::make_error_code(std::errc::permission_denied),
                                  path + " is served by another user; refusing to send it credentials");
    refused.foreign_peer = true;
    co_return std::unexpected(std::move(refused));
  }
  const auto hello = uds_hello_bytes();
  // The composed write and the read below move the whole buffer or report an error, so the byte
  // counts tell nothing more.
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(hello), kClientTuple);
  (void)written;
  if (write_ec) co_return std::unexpected(uds_io_failure(write_ec));
  std::array<std::uint8_t, 24> reply{};
  auto [read_ec, got] = co_await asio::async_read(*socket, asio::buffer(reply), kClientTuple);
  (void)got;
  // The peer closed before all 24 bytes had arrived.
  if (read_ec == asio::error::eof)
    co_return std::unexpected(uds_io_failure(std::make_error_code(std::errc::io_error), "early eof"));
  if (read_ec) co_return std::unexpected(uds_io_failure(read_ec));
  co_return parse_uds_welcome(reply);
}

asio::awaitable<TransportResult<std::shared_ptr<UdsConnection>>> connect_uds_storage_client(std::string path,
                                                                                            UdsTimings timings) {
  auto& registry = uds_registry();
  auto guard = co_await registry.lock.lock();
  if (!guard) co_return std::unexpected(uds_disconnected());
  // Asked again under the lock, because another caller may have finished connecting while this one
  // was waiting for it.
  if (auto live = uds_live_entry(path)) co_return live;
  auto executor = asio::make_strand(base::net_runtime_handle().executor());
  // Shared between this coroutine, the handshake and the timer's handler, each of which keeps it
  // alive.
  auto socket = std::make_shared<detail::UdsSocket>(executor);
  // The limit closes the socket, which ends whatever step of the handshake
  // is waiting; the timer, the socket and the handshake all live on the strand.
  auto limit = std::make_shared<asio::steady_timer>(executor);
  // Tells an expiry from other failures: closing the socket makes the pending step fail with an
  // error of its own, which would say nothing of a timeout.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  limit->expires_after(timings.handshake_limit);
  limit->async_wait([socket, timed_out](std::error_code ec) {
    // A cancelled wait arrives here with an error and must leave the socket open.
    if (ec) return;
    timed_out->store(true);
    std::error_code ignored;
    socket->close(ignored);
  });
  auto handshake = uds_handshake(socket, path);
  auto [failure, welcome] = co_await asio::co_spawn(executor, std::move(handshake), kClientTuple);
  // On the strand from here: the limit's handler cannot run while the socket
  // is taken over.
  co_await asio::post(executor, asio::use_awaitable);
  limit->cancel();
  // A handshake that threw is a failed task, not a silent socket: the
  // reconnect policy must not wait on it as on a server that is away.
  if (failure) std::rethrow_exception(failure);
  // Timeout is the assumed result and is replaced only when the flag is clear. A handshake that
  // finished just as the limit expired still counts as timed out, because its socket has been
  // closed.
  std::expected<UdsWelcome, UdsHandshakeFailure> done =
      std::unexpected(uds_io_failure(std::make_error_code(std::errc::timed_out), "connection timed out"));
  if (!timed_out->load()) done = std::move(welcome);
  if (!done) {
    uds_client_log(base::kLogInfo, "Socket " + path + " unavailable: " + done.error().io.text);
    // Neither this error nor a failed welcome check below is Disconnected, so the reconnect loop
    // stops at once. A server that is absent or silent gives Disconnected and is tried again.
    if (done.error().foreign_peer) co_return std::unexpected(uds_message(done.error().io.text));
    co_return std::unexpected(uds_disconnected());
  }
  if (auto problem = check_uds_welcome(*done, path)) co_return std::unexpected(uds_message(*problem));
  const std::uint32_t id = uds_connection_id(g_uds_connection_counter.fetch_add(1));
  // Moves the socket out of its shared holder, which must not be used for I/O afterwards. The path
  // is copied, since the log line and the map key still need it.
  auto connection = std::make_shared<UdsConnection>(std::move(*socket), path, *done, id, timings.watchdog_tick);
  connection->start();
  uds_client_log(base::kLogInfo, "Connected to " + path + " (credits " + std::to_string(done->credits) + ")");
  // Replaces a closed entry for the same path, if there is one. Clients that still hold the old
  // connection keep it until they reconnect.
  registry.entries[path] = connection;
  co_return connection;
}

asio::awaitable<TransportResult<std::shared_ptr<UdsConnection>>> get_or_connect_uds(std::string path,
                                                                                    UdsTimings timings) {
  {
    // The guard has to be gone before the task below is awaited: the task takes the same lock, so
    // keeping it would leave both waiting forever. When no guard is obtained the quick look is
    // skipped and the task does it.
    auto guard = co_await uds_registry().lock.lock();
    if (guard)
      if (auto live = uds_live_entry(path)) co_return live;
  }
  // Not tied to this caller's cancellation: a caller cancelled mid-handshake
  // leaves the task to finish and its connection to the registry.
  auto task = connect_uds_storage_client(path, timings);
  auto [failure, result] = co_await asio::co_spawn(base::net_runtime_handle().executor(), std::move(task),
                                                   asio::bind_cancellation_slot(asio::cancellation_slot(), kClientTuple));
  if (failure) {
    // Remains the text when the thrown object is not a std::exception.
    std::string text = "socket connect task ended without a result";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    // A text error and not Disconnected, so the reconnect loop does not repeat a connect that
    // threw.
    auto error = uds_message(text);
    error.push_frame(error_set::Location::with_context("socket connect task"));
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(result);
}

// --- The client ------------------------------------------------------------

struct UdsSession {
  // The number callers hold. It is not sent to the server, which sees the lower half of `issued`
  // instead.
  std::uint32_t key = 0;
  transport::RepositoryId context{};
  // Goes into each start of this session, so a restart after a reconnect carries the same key as
  // the first.
  std::string session_key;
  // Both halves sit in one atomic word, so a reader cannot pair one connection's id with a session
  // id from another.
  std::atomic<std::uint64_t> issued{kNeverIssued};  // connection id << 32 | server session id
  // Lets one start run at a time for this session and makes `close_session` wait for it.
  storage::AsyncMutex start_permit;
};

// Several clients may share one connection, and calls on one client may overlap. `current_` is
// read without a lock but replaced only under `reconnect_lock_`; `sessions_` and its counter
// belong to `sessions_lock_`, and `last_failure_` to `failure_lock_`. Sessions outlive
// connections: after a reconnect each is started again by the first command that needs it.
class UdsStorageClient final : public transport::StorageTransport {
 public:
  UdsStorageClient(std::string address, std::string path, UdsCredentials credentials, UdsTimings timings,
                   std::shared_ptr<UdsConnection> connection)
      : address_(std::move(address)),
        path_(std::move(path)),
        credentials_(std::move(credentials)),
        timings_(timings),
        current_(std::move(connection)) {}

  std::shared_ptr<UdsConnection> current() const { return current_.load(); }

  asio::awaitable<TransportResult<transport::SessionId>> open_session(const transport::RepositoryId& repository,
                                                                      const std::string& correlation_id) override {
    auto session = std::make_shared<UdsSession>();
    session->context = repository;
    session->session_key = correlation_id;
    {
      std::lock_guard guard(sessions_lock_);
      // Incremented before use, so the first key is 1.
      session->key = ++session_counter_;
      sessions_[session->key] = session;
    }
    // Started here, so that a refusal fails the open and not some later read.
    auto connection = co_await current_uds_connection();
    TransportResult<void> started;
    if (connection)
      started = co_await ensure_started(session, *connection);
    else
      started = std::unexpected(std::move(connection.error()));
    if (!started) {
      // The caller gets no key from a failed open and could not close the session, so the entry is
      // removed here.
      std::lock_guard guard(sessions_lock_);
      sessions_.erase(session->key);
      co_return std::unexpected(std::move(started.error()));
    }
    co_return TransportResult<transport::SessionId>(session->key);
  }

  asio::awaitable<TransportResult<void>> close_session(transport::SessionId key) override {
    auto session = find(key);
    // Closing an unknown or already closed key succeeds and sends nothing.
    if (!session) co_return TransportResult<void>{};
    // Waits for a start in progress, so that `issued` is read after that start has stored its id
    // and the server is told to end the right session.
    auto permit = co_await session->start_permit.lock();
    {
      std::lock_guard guard(sessions_lock_);
      // Erased before the end is sent, so commands that look up the key from now on are refused.
      sessions_.erase(key);
    }
    const std::uint64_t issued = session->issued.load();
    // Released before the request, which may wait a long time for the server's answer.
    permit.reset();
    auto connection = current();
    // The server's id has a meaning only on the connection that issued it. If that one is closed
    // or replaced, no end is sent, and no connection is opened just for it.
    if (connection && !connection->closed() && static_cast<std::uint32_t>(issued >> 32) == connection->id()) {
      UdsOutgoingMessage end;
      // Command 0 both starts and ends sessions: `start_once` sends it with session id 0 and a
      // start body, this call with the issued id and the single byte 1.
      end.header.cmd = 0;
      end.header.session_id = static_cast<std::uint32_t>(issued);
      const std::uint8_t one = 1;
      end.append_bytes(std::span(&one, 1));
      // The entry is already gone, so the close succeeds whatever the outcome.
      auto ignored = co_await connection->request(std::move(end));
      (void)ignored;
    }
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get(transport::SessionId session,
                                                                      const storage::Address& address) override {
    // Packed once and captured by value, since `run_command` may call the builder a second time
    // after a reconnect. The other operations follow the same pattern.
    const auto a = address_bytes(address);
    Build build = [a](UdsOutgoingMessage& m) { m.append_bytes(a); };
    auto body = co_await run_command(session, 1, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Here the fragment header opens the reply; `get_resolved` has 32 bytes in front of it.
    co_return check_fragment_response(*body, 0, "get");
  }

  asio::awaitable<TransportResult<storage::Fragment>> get_metadata(transport::SessionId session,
                                                                  const storage::Address& address) override {
    const auto a = address_bytes(address);
    Build build = [a](UdsOutgoingMessage& m) { m.append_bytes(a); };
    auto body = co_await run_command(session, 11, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The reply is a bare fragment header, so a length other than 16 is an error, and this is what
    // allows `read_fragment` below.
    if ((*body)->size() != 16)
      co_return std::unexpected(
          uds_message("get_metadata: expected 16 bytes for Fragment, got " + std::to_string((*body)->size())));
    co_return read_fragment((*body)->data());
  }

  asio::awaitable<TransportResult<void>> put(transport::SessionId session, const storage::Address& address,
                                             storage::Fragment header, transport::Payload payload) override {
    const auto a = address_bytes(address);
    const auto f = fragment_bytes(header);
    // Address and header make 48 + 16 = 64 bytes, which fit the inline area. The payload goes last
    // as a shared part, so a resend copies a pointer and not the data.
    Build build = [a, f, payload](UdsOutgoingMessage& m) {
      m.append_bytes(a);
      m.append_bytes(f);
      m.append_buffer(payload);
    };
    auto body = co_await run_command(session, 2, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      transport::SessionId session, std::span<const storage::Address> addresses) override {
    // Refused before anything is sent. An empty batch passes: `append_buffer` drops its empty
    // buffer, the command goes out without a body, and the answer has to be 0 bytes long.
    if (addresses.size() > kMaxQueryBatch)
      co_return std::unexpected(uds_message("query: Invalid address batch count: " + std::to_string(addresses.size())));
    // Packed once for both possible attempts, which share the buffer. Three addresses make 144
    // bytes.
    auto packed = std::make_shared<std::vector<std::uint8_t>>();
    packed->reserve(addresses.size() * 48);
    for (const auto& address : addresses) {
      const auto a = address_bytes(address);
      packed->insert(packed->end(), a.begin(), a.end());
    }
    UdsPayload shared = packed;
    const std::size_t n = addresses.size();
    Build build = [shared](UdsOutgoingMessage& m) { m.append_buffer(shared); };
    auto body = co_await run_command(session, 3, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The server answers one byte per address, so three addresses need exactly three bytes. Any
    // other length would leave results that cannot be matched to addresses.
    if ((*body)->size() != n)
      co_return std::unexpected(uds_message("query: Server returned query payload of wrong size, expected " +
                                            std::to_string(n) + " got " + std::to_string((*body)->size())));
    co_return std::vector<std::uint8_t>(**body);
  }

  asio::awaitable<TransportResult<transport::VerifyOutcome>> verify(transport::SessionId session,
                                                                   const storage::Address& address, bool heal) override {
    const auto a = address_bytes(address);
    const std::uint8_t flag = heal ? 1 : 0;
    Build build = [a, flag](UdsOutgoingMessage& m) {
      m.append_bytes(a);
      m.append_bytes(std::span(&flag, 1));
    };
    auto body = co_await run_command(session, 6, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    if ((*body)->size() != 2)
      co_return std::unexpected(uds_message("verify: Invalid server payload for address " + uds_hex(address.hash) +
                                            "-" + uds_hex(address.tail) + ", got " + std::to_string((*body)->size()) +
                                            " bytes"));
    // 0 and 1 are kept and anything higher is folded into 2, so a reply of 1, 7 gives true and 2.
    const std::uint8_t healed = (**body)[1];
    co_return transport::VerifyOutcome{(**body)[0] != 0, static_cast<std::uint8_t>(healed <= 1 ? healed : 2)};
  }

  asio::awaitable<TransportResult<void>> copy(transport::SessionId session, const transport::RepositoryId& source_repository,
                                              const storage::Address& source, const storage::Id16& target_context) override {
    const auto a = address_bytes(source);
    const auto partition = source_repository;
    const auto target = target_context;
    // The order is the wire layout: source repository, source address, target context. The fields
    // carry no tags, so the server can tell them apart by position only.
    Build build = [a, partition, target](UdsOutgoingMessage& m) {
      m.append_bytes(partition);
      m.append_bytes(a);
      m.append_bytes(target);
    };
    auto body = co_await run_command(session, 7, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_load(
      transport::SessionId session, const transport::MutableKey& key, std::uint32_t kind) override {
    const auto k = key;
    // The mutable commands send the kind as one byte, whereas `get_resolved` sends four.
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    Build build = [k, kind_byte](UdsOutgoingMessage& m) {
      m.append_bytes(k);
      m.append_bytes(std::span(&kind_byte, 1));
    };
    auto body = co_await run_command(session, 8, std::move(build));
    co_return value_of(std::move(body), "mutable_load");
  }

  asio::awaitable<TransportResult<transport::ResolvedFragment>> get_resolved(transport::SessionId session,
                                                                            const storage::Hash32& hash,
                                                                            const storage::Id16& context,
                                                                            std::uint32_t kind) override {
    const auto h = hash;
    const auto c = context;
    std::array<std::uint8_t, 4> value{};
    std::memcpy(value.data(), &kind, 4);
    Build build = [h, c, value](UdsOutgoingMessage& m) {
      m.append_bytes(h);
      m.append_bytes(c);
      m.append_bytes(value);
    };
    auto body = co_await run_command(session, 12, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // 32 resolved bytes plus a 16-byte header are the least a reply can have; the payload may be
    // empty. The check also covers the 32-byte copy further down.
    if ((*body)->size() < 48)
      co_return std::unexpected(uds_message("get_resolved: Invalid server response, expected at least 48 bytes got " +
                                            std::to_string((*body)->size())));
    // Offset 32 skips the resolved value, so the payload length is compared with what follows the
    // header alone.
    auto fragment = check_fragment_response(*body, 32, "get_resolved");
    if (!fragment) co_return std::unexpected(std::move(fragment.error()));
    transport::ResolvedFragment out;
    std::copy_n((*body)->begin(), 32, out.resolved.begin());
    out.header = fragment->header;
    out.payload = std::move(fragment->payload);
    co_return out;
  }

  asio::awaitable<TransportResult<void>> put_resolved(transport::SessionId session,
                                                      const transport::ResolvedValue& resolved,
                                                      const storage::Address& address, storage::Fragment header,
                                                      transport::Payload payload) override {
    const auto r = resolved;
    const auto a = address_bytes(address);
    const auto f = fragment_bytes(header);
    // The layout of `put` with the resolved value in front. The payload stays a shared part here
    // too.
    Build build = [r, a, f, payload](UdsOutgoingMessage& m) {
      m.append_bytes(r);
      m.append_bytes(a);
      m.append_bytes(f);
      m.append_buffer(payload);
    };
    auto body = co_await run_command(session, 13, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<void>> mutable_store(transport::SessionId session, const transport::MutableKey& key,
                                                       const transport::MutableValue& value,
                                                       std::uint32_t kind) override {
    const auto k = key;
    const auto v = value;
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    Build build = [k, v, kind_byte](UdsOutgoingMessage& m) {
      m.append_bytes(k);
      m.append_bytes(v);
      m.append_bytes(std::span(&kind_byte, 1));
    };
    auto body = co_await run_command(session, 9, std::move(build));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId session, const transport::MutableKey& key, const transport::MutableValue& expected,
      const transport::MutableValue& new_value, std::uint32_t kind) override {
    const auto k = key;
    const auto e = expected;
    const auto n = new_value;
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    // The expected value goes before the new one. Both have the same type, so swapping them would
    // compile and keep the length, and only the server's behaviour would show it.
    Build build = [k, e, n, kind_byte](UdsOutgoingMessage& m) {
      m.append_bytes(k);
      m.append_bytes(e);
      m.append_bytes(n);
      m.append_bytes(std::span(&kind_byte, 1));
    };
    auto body = co_await run_command(session, 10, std::move(build));
    // The answer is a value without a flag for whether the swap took place; it is passed on as
    // received.
    co_return value_of(std::move(body), "mutable_cas");
  }

  // The connection stays in the registry and keeps serving other clients.
  asio::awaitable<void> terminate() override { co_return; }

 private:
  using Build = std::function<void(UdsOutgoingMessage&)>;

  static TransportResult<std::optional<transport::MutableValue>> value_of(TransportResult<UdsPayload> body,
                                                                          std::string_view name) {
    if (!body) return std::unexpected(std::move(body.error()));
    // A success always holds a value, since a reply of any length but 32 is an error. A NotFound
    // status does not become an empty optional: it has already been turned into an error by
    // `uds_map_outcome`.
    if ((*body)->size() != 32)
      return std::unexpected(uds_message(std::string(name) + ": Invalid server response, expected 32 bytes got " +
                                         std::to_string((*body)->size())));
    transport::MutableValue v{};
    std::copy_n((*body)->begin(), 32, v.begin());
    return std::optional<transport::MutableValue>(v);
  }

  // Hands out shared ownership, so a session that is closed meanwhile stays valid for the command
  // that found it.
  std::shared_ptr<UdsSession> find(std::uint32_t key) const {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

  static UdsOutgoingMessage build_message(std::uint8_t cmd, std::uint32_t session_id, const Build& build) {
    UdsOutgoingMessage m;
    m.header.cmd = cmd;
    m.header.session_id = session_id;
    // The builder adds only the body. Keeping the session id out of it lets the same builder serve
    // another connection, where the server's id differs.
    build(m);
    return m;
  }

  // The client's current connection, reconnecting with the policy when it
  // is closed.
  asio::awaitable<TransportResult<std::shared_ptr<UdsConnection>>> current_uds_connection() {
    // The common case takes no lock. The look is repeated under `reconnect_lock_`, because a
    // caller ahead in the queue may have reconnected by then.
    auto connection = current();
    if (connection && !connection->closed()) co_return connection;
    // Taken before the wait for the lock, so that failures during that wait can be recognised.
    const auto start = std::chrono::steady_clock::now();
    auto guard = co_await reconnect_lock_.lock();
    if (!guard) co_return std::unexpected(uds_disconnected());
    connection = current();
    if (connection && !connection->closed()) co_return connection;
    {
      std::lock_guard spin(failure_lock_);
      // Spares queued callers a backoff round of their own after one has just failed. A caller
      // that started at second 1 and finds a failure from second 5 gives up; one that starts at
      // second 6 tries for itself.
      if (last_failure_ && *last_failure_ > start) co_return std::unexpected(uds_disconnected());
    }
    // A copy, so each reconnect begins with an unused backoff.
    base::RetryState policy = timings_.reconnect;
    while (true) {
      auto fresh = co_await get_or_connect_uds(path_, timings_);
      if (fresh) {
        // Stored while the lock is still held, so the callers behind find it in their second look
        // and do not connect again.
        current_.store(*fresh);
        std::lock_guard spin(failure_lock_);
        last_failure_.reset();
        co_return std::move(*fresh);
      }
      // Errors such as a foreign peer or a wrong version end the loop without a wait. No failure
      // time is recorded for them, so queued callers make their own attempt.
      if (!fresh.error().is<error_set::Disconnected>()) co_return std::unexpected(std::move(fresh.error()));
      if (timings_.before_reconnect_wait) timings_.before_reconnect_wait();
      const bool waited = co_await base::wait_retry_backoff(policy);
      if (!waited) {
        std::lock_guard spin(failure_lock_);
        // The time of giving up, not of the first failed attempt, so it covers the callers that
        // queued while the backoff ran.
        last_failure_ = std::chrono::steady_clock::now();
        co_return std::unexpected(std::move(fresh.error()));
      }
      // A cancelled wait reads as a finished one. Its caller has gone: no
      // further attempt, and no failure recorded for the waiters behind it.
      if (uds_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(uds_disconnected());
    }
  }

  // Starts `session` on `connection` unless it is issued there already.
  asio::awaitable<TransportResult<void>> ensure_started(std::shared_ptr<UdsSession> session,
                                                        std::shared_ptr<UdsConnection> connection) {
    // Commands that find the session unissued at the same time queue here. The first one starts it
    // and the others leave at the id comparison below, so the server sees one start.
    auto permit = co_await session->start_permit.lock();
    if (!permit) co_return std::unexpected(uds_disconnected());
    if (static_cast<std::uint32_t>(session->issued.load() >> 32) == connection->id()) co_return TransportResult<void>{};
    if (!credentials_.token) co_return std::unexpected(uds_message("no access token source for the storage socket"));
    // Asked for at each start, since no copy is kept in the client.
    auto token = co_await credentials_.token(session->context);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto started = co_await start_once(*session, connection, *token);
    // A refused authorization gets one exchange and one more start at most. Other errors, and a
    // refusal without an exchange callback, are returned as they are.
    if (!started && started.error().is<error_set::NotAuthorized>() && credentials_.exchange_refused) {
      uds_client_log(base::kLogInfo, "Session start for " + uds_hex(session->context) +
                                         " refused its authorization; exchanging another");
      auto exchanged = co_await credentials_.exchange_refused(session->context, *token);
      if (!exchanged) co_return std::unexpected(std::move(started.error()));
      auto again = co_await credentials_.token(session->context);
      // An empty token, or the one just refused, is not worth sending. This and the other failed
      // steps of the exchange return the server's first refusal, not an error about the exchange.
      if (!again || again->empty() || *again == *token) co_return std::unexpected(std::move(started.error()));
      started = co_await start_once(*session, connection, *again);
    }
    co_return started;
  }

  // One session start; resent once after a reconnect when the connection
  // ended under it.
  asio::awaitable<TransportResult<void>> start_once(UdsSession& session, std::shared_ptr<UdsConnection> connection,
                                                    const std::string& token) {
    // The same start body and answer as over QUIC.
    auto built = quic::build_session_start(session.context, session.session_key, token);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // Built once and shared, because a resend differs only in the connection that carries it.
    UdsPayload shared = std::make_shared<std::vector<std::uint8_t>>(std::move(*built));
    for (int attempt = 0; attempt < 2; ++attempt) {
      UdsOutgoingMessage start;
      start.header.cmd = 0;
      start.header.session_id = 0;
      start.append_buffer(shared);
      // Noted for each attempt, as a resend goes over another connection.
      const std::uint32_t epoch = connection->id();
      auto outcome = co_await connection->request(std::move(start));
      // Only the first attempt gets here with a caller still waiting. A second Terminated goes to
      // `uds_map_outcome` and comes back as Disconnected.
      if (uds_is_terminated(outcome) && attempt == 0 && !uds_cancelled(co_await asio::this_coro::cancellation_state)) {
        // Takes `reconnect_lock_` while the caller holds the start permit, so code under that lock
        // must never wait for a start permit.
        auto fresh = co_await current_uds_connection();
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        connection = *fresh;
        continue;
      }
      auto body = uds_map_outcome(std::move(outcome), 0);
      if (!body) co_return std::unexpected(std::move(body.error()));
      auto server_id = quic::read_session_start_answer(**body);
      if (!server_id) co_return std::unexpected(std::move(server_id.error()));
      // Connection 3 and server id 7 give 0x0000000300000007. After a resend the upper half names
      // the newer connection, not the one passed in, which is why `run_command` compares it again.
      session.issued.store((std::uint64_t{epoch} << 32) | *server_id);
      co_return TransportResult<void>{};
    }
    co_return std::unexpected(uds_disconnected());
  }

  // A data operation: sent on the current connection when the session is
  // issued there; once more after reconnecting and re-issuing when that
  // connection turned out to be closed.
  asio::awaitable<TransportResult<UdsPayload>> run_command(std::uint32_t key, std::uint8_t cmd, Build build) {
    auto session = find(key);
    if (!session) co_return std::unexpected(uds_message("session " + std::to_string(key) + " is not open"));
    auto connection = current();
    const std::uint64_t issued = session->issued.load();
    // False for a session not yet issued or issued on an earlier connection; such a command is not
    // sent until the session has been started below.
    if (connection && static_cast<std::uint32_t>(issued >> 32) == connection->id()) {
      auto message = build_message(cmd, static_cast<std::uint32_t>(issued), build);
      auto outcome = co_await connection->request(std::move(message));
      // A Terminated whose caller is still there falls through to the reconnect. Everything else
      // is final, server errors included.
      if (!uds_is_terminated(outcome) || uds_cancelled(co_await asio::this_coro::cancellation_state))
        co_return uds_map_outcome(std::move(outcome), cmd);
    }
    // Returns the same connection when it is still open, as happens when only the session was
    // missing on it.
    auto fresh = co_await current_uds_connection();
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto started = co_await ensure_started(session, *fresh);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // `close_session` may have run while this call was suspended, so the key is looked up again.
    session = find(key);
    if (!session) co_return std::unexpected(uds_message("session " + std::to_string(key) + " is not open"));
    const std::uint64_t reissued = session->issued.load();
    // If the connection ended during the start, `start_once` has issued the session on a newer
    // one. The id then means nothing on `fresh`, and the command ends as Disconnected.
    if (static_cast<std::uint32_t>(reissued >> 32) != (*fresh)->id()) co_return std::unexpected(uds_disconnected());
    // Built anew, because the first message was moved into its request and the server's id may
    // have changed.
    auto message = build_message(cmd, static_cast<std::uint32_t>(reissued), build);
    auto outcome = co_await (*fresh)->request(std::move(message));
    // There is no third attempt: another Terminated reaches the caller as Disconnected.
    co_return uds_map_outcome(std::move(outcome), cmd);
  }

  friend UdsClientProbe service_link::probe_uds_client(const transport::StorageTransport&);
  friend void service_link::break_uds_connection(const transport::StorageTransport&);

  const std::string address_;
  const std::string path_;
  const UdsCredentials credentials_;
  const UdsTimings timings_;
  std::atomic<std::shared_ptr<UdsConnection>> current_;
  storage::AsyncMutex reconnect_lock_;
  std::mutex failure_lock_;
  // Empty until a backoff round has been given up, and again after a successful reconnect.
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
  // Mutable because `find` is const and still has to lock.
  mutable std::mutex sessions_lock_;
  std::map<std::uint32_t, std::shared_ptr<UdsSession>> sessions_;
  std::uint32_t session_counter_ = 0;
};

bool uds_address_is_url(std::string_view address) {
  const auto colon = address.find("://");
  // Position 0 means an empty scheme. Ruling it out also makes `address[0]` below valid.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : address.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  return std::isalpha(static_cast<unsigned char>(address[0])) != 0 && auth::parse_url(address).has_value();
}

// The address is only validated; the socket path never comes from it.
TransportResult<void> check_uds_address(const std::string& address,
                                        std::source_location loc = std::source_location::current()) {
  if (uds_address_is_url(address)) return {};
  // User info is taken out of the address before it goes into the error text.
  return std::unexpected(TransportError::wrap(error_set::make_message_error("the address does not parse as a URL"),
                                              "remote " + auth::without_user_info(address) + " is invalid", loc));
}

}  // namespace

// Kept from the first socket remote on, apart from the process reading the
// connections and the sign-in take earlier: a test process names the socket
// only for its socket-remote tests. Same rule: an empty value is unset.
transport::TransportResult<std::string> uds_socket_path_from_env() {
  // Set by the first call, and an absent value is kept too: naming the socket in the environment
  // later does not change the answer.
  static const std::optional<std::string> path = base::uds_socket_setting_value(std::getenv(kUdsSocketVariable.data()));
  if (!path)
    return std::unexpected(uds_message("a vossel-unix remote is reached through the machine server's socket, which " +
                                       std::string(kUdsSocketVariable) + " must name"));
  return *path;
}

asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> new_uds_storage_client_at(
    std::string storage_address, std::string socket_path, UdsCredentials credentials, UdsTimings timings) {
  if (auto valid = check_uds_address(storage_address); !valid) co_return std::unexpected(std::move(valid.error()));
  // One attempt without backoff, so a client is created only with a connection in hand; the
  // reconnect policy applies from then on. The path is passed as a copy, since the client takes it
  // over below.
  auto connection = co_await get_or_connect_uds(socket_path, timings);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return std::make_shared<UdsStorageClient>(std::move(storage_address), std::move(socket_path),
                                               std::move(credentials), timings, std::move(*connection));
}

asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> new_uds_storage_client(
    std::string storage_address, UdsCredentials credentials, UdsTimings timings) {
  // Checked ahead of the environment, so a bad address is reported even when no socket is named.
  if (auto valid = check_uds_address(storage_address); !valid) co_return std::unexpected(std::move(valid.error()));
  auto path = uds_socket_path_from_env();
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto client = co_await new_uds_storage_client_at(std::move(storage_address), *path, std::move(credentials), timings);
  co_return client;
}

UdsClientProbe probe_uds_client(const transport::StorageTransport& client) {
  const auto* uds = dynamic_cast<const UdsStorageClient*>(&client);
  // Any other transport gives a default probe, as does a client without a connection.
  if (!uds) return {};
  auto connection = uds->current();
  if (!connection) return {};
  return UdsClientProbe{connection->id(), connection->closed(), connection->slot_count(), connection->silence_limit()};
}

// Closes the connection but leaves it as the client's current one, so the next command finds it
// closed and reconnects. Other clients on the same path lose it as well. For any other transport
// this does nothing.
void break_uds_connection(const transport::StorageTransport& client) {
  const auto* uds = dynamic_cast<const UdsStorageClient*>(&client);
  if (!uds) return;
  if (auto connection = uds->current()) connection->close_from_outside();
}

}  // namespace vossel::service_link
