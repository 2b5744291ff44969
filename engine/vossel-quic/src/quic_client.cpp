/*
 * Connects to a storage address by racing QUIC handshakes over its resolved endpoints, then runs
 * commands over a pool of streams on the winning connection. run_command calls exchange for one
 * attempt and, depending on the error, returns it, starts the session again or goes through
 * reconnect and repeats. state_lock_ guards the connection and the pool: commands picking a stream
 * share it, code that changes either holds it alone. epoch_ rises with each connection swap and
 * dates the session ids; generation_ rises with each completed reconnect, and 0 means that the
 * client has given up.
 */
#include "quic_client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "tls_client.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::quic {

namespace {

constexpr const char* kClientTarget = "vossel_transport::quic::client";
// QUIC's variable-length integers carry 62 bits, so a window must stay below this to be encoded.
constexpr std::uint64_t kVarIntLimit = 1ULL << 62;

TransportError message_error(std::string text) { return TransportError::internal(std::move(text)); }
TransportError disconnected() { return TransportError::make(error_set::Disconnected{}); }

// Decrements an in-flight counter when the command leaves its stream.
struct InFlightMark {
  // Null until a stream is chosen, so a command that fails earlier takes nothing off. The counter
  // belongs to the client and must outlive this mark.
  std::atomic<std::uint32_t>* counter = nullptr;
  ~InFlightMark() {
    if (counter != nullptr) counter->fetch_sub(1);
  }
};

// However the exchange ends (answered, failed, cancelled or its frame
// destroyed), a response that arrives later has no one left to take it.
struct SlotOwner {
  std::shared_ptr<CommandSlot> slot;
  ~SlotOwner() { slot->abandon(); }
};

}  // namespace

TransportResult<ConnectParams> parse_storage_address(const std::string& address) {
  const std::string text = address.find("://") == std::string::npos ? "vossels://" + address : address;
  auto parsed = auth::parse_url(text);
  if (!parsed || parsed->host.empty())
    return std::unexpected(TransportError::wrap(error_set::make_message_error("the address does not parse as a URL"),
                                                "remote " + address + " is invalid"));
  ConnectParams p;
  p.address_text = address;
  p.host = parsed->host;
  // The brackets belong to the URL syntax only; the resolver takes the bare address. A zone such
  // as %eth0 stays in the host, where it selects the interface.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = parsed->port.value_or(kQuicStorageDefaultPort);
  // A certificate names the address, never the interface its zone picks.
  p.server_name = p.host.substr(0, p.host.find('%'));
  p.secure = !parsed->scheme.empty() && parsed->scheme.back() == 's';
  return p;
}

std::expected<TransportSettings, std::string> quic_transport_settings(const ConnectParams& params) {
  TransportSettings s;
  // What the link carries in one round trip: 100,000,000 per second at 50 ms gives 100,000 * 50 =
  // 5,000,000. Dividing first keeps the product small.
  const std::uint64_t w = (params.bandwidth / 1000) * params.rtt_ms;
  if (w >= kVarIntLimit) {
    VOSSEL_LOG(base::kLogError, kClientTarget, "recv_window " + std::to_string(w) + " exceeds VarInt max");
    return std::unexpected("client initialization failure");
  }
  // Three eighths of the connection window, so one stream cannot use it all: 5,000,000 gives 3 *
  // 625,000 = 1,875,000.
  const std::uint64_t stream = 3 * (w / 8);
  if (stream >= kVarIntLimit) {
    VOSSEL_LOG(base::kLogError, kClientTarget, "stream_recv_window " + std::to_string(stream) + " exceeds VarInt max");
    return std::unexpected("client initialization failure");
  }
  s.connection_window = w;
  s.stream_window = stream;
  s.idle_timeout = params.idle_timeout;
  s.handshake_timeout = params.handshake_timeout;
  s.classic_congestion = params.classic_congestion;
  return s;
}

// Alternates the address families, beginning with that of the resolver's first result, so that an
// unreachable family delays the race by one attempt and not by all of its addresses. Order within
// a family is kept: 6a, 6b, 6c, 4a becomes 6a, 4a, 6b, 6c.
std::vector<asio::ip::udp::endpoint> order_quic_addresses(std::vector<asio::ip::udp::endpoint> addresses) {
  if (addresses.empty()) return addresses;
  const auto family = addresses.front().protocol();
  std::vector<asio::ip::udp::endpoint> first, rest, out;
  for (auto& a : addresses) (a.protocol() == family ? first : rest).push_back(a);
  for (std::size_t i = 0; i < std::max(first.size(), rest.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < rest.size()) out.push_back(rest[i]);
  }
  return out;
}

// Returns the stream with the fewest commands in flight, the lowest index on a tie. Unless the
// caller may use them, the first two are passed over: loads 0, 0, 3, 1 then give index 3. With
// fewer than three streams nothing else would be left, so the restriction is dropped. Other
// commands change the counters during the scan, so the choice balances load but guarantees
// nothing.
std::size_t pick_quic_stream(const std::array<std::atomic<std::uint32_t>, kMaxPoolStreams>& in_flight,
                             std::uint32_t pool_size, bool may_use_first_two) {
  const std::uint32_t size = std::min(pool_size, kMaxPoolStreams);
  if (size == 0) return 0;
  const std::size_t start = (may_use_first_two || size < 3) ? 0 : 2;
  std::size_t best = start;
  for (std::size_t i = start; i < size; ++i)
    if (in_flight[i].load() < in_flight[best].load()) best = i;
  return best;
}

namespace {

// Staggered attempts over the ordered addresses; runs on its own strand.
struct ConnectRace {
  explicit ConnectRace(asio::any_io_executor ex) : strand(asio::make_strand(ex)), stagger(strand) {}
  // Must stay declared before the timer, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer stagger;  // touched on `strand` only
  std::size_t failed = 0;      // on `strand`
  std::shared_ptr<QuicConnection> winner;  // on `strand`
  // Set once when the race ends, with the winner or with null; this is what connect_quic_client
  // waits on.
  ResultSlot<std::shared_ptr<QuicConnection>> done;
};

// Makes one handshake attempt on the io executor, off the race's strand. It is spawned detached,
// so its arguments are held by value. The log line is chosen by the start of the error text, which
// ties these branches to the wording QuicConnection uses.
asio::awaitable<void> run_attempt(std::shared_ptr<ConnectRace> race, asio::ip::udp::endpoint peer,
                                  ConnectParams params, std::shared_ptr<TlsClientConfig> tls,
                                  TransportSettings settings, asio::any_io_executor io) {
  std::ostringstream at;
  at << peer;
  VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC connecting to " + params.host + " at " + at.str());
  auto conn = co_await QuicConnection::connect_client(io, peer, params.server_name, tls, settings);
  if (conn) {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "Success QUIC connecting to " + at.str());
  } else if (conn.error() == "QUIC handshake timeout") {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC handshake timeout to " + at.str());
  } else if (conn.error().starts_with("client initialization") || conn.error().starts_with("configuring")) {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "Failed QUIC connect to " + at.str() + ": " + conn.error());
  } else if (conn.error().starts_with("binding socket: ")) {
    VOSSEL_LOG(base::kLogInfo, kClientTarget,
               "QUIC failed binding socket to " + at.str() + " for " + params.host + ": " +
                   conn.error().substr(std::string_view("binding socket: ").size()));
  } else {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "Failed QUIC connecting to " + at.str() + ": " + conn.error());
  }
  std::shared_ptr<QuicConnection> made = conn ? *conn : nullptr;
  // The outcome is posted to the strand because winner, failed and the timer are touched only
  // there, which spares them a lock.
  asio::post(race->strand, [race, made] {
    if (made) {
      // Two handshakes can both succeed. The first to arrive here wins and the later one is
      // closed, since nobody would use it.
      if (race->winner) {
        made->close(0, "terminate");
      } else {
        race->winner = made;
      }
    } else {
      ++race->failed;
    }
    // Cuts short the wait in drive_race so that it sees the new outcome at once.
    race->stagger.cancel();
  });
}

// Starts the attempts one after another until one wins or all have failed. With two addresses the
// second starts 250 ms after the first, or at 100 ms if the first fails then. Earlier attempts
// keep running when a later one starts.
asio::awaitable<void> drive_race(std::shared_ptr<ConnectRace> race, std::vector<asio::ip::udp::endpoint> order,
                                 ConnectParams params, std::shared_ptr<TlsClientConfig> tls,
                                 TransportSettings settings, asio::any_io_executor io) {
  std::size_t started = 0;
  for (;;) {
    if (race->winner) break;
    // Also true on the first pass, where 0 >= 0 starts the first address without a wait.
    if (started < order.size() && race->failed >= started) {
      // Nothing in flight (all started ones failed): start the next at once.
      asio::co_spawn(io, run_attempt(race, order[started], params, tls, settings, io), asio::detached);
      ++started;
      continue;
    }
    if (started == order.size() && race->failed == order.size()) break;
    const auto failed_before = race->failed;
    // Once every address has been started only outcomes matter; the hour is just a long sleep that
    // run_attempt's cancel ends.
    race->stagger.expires_after(started < order.size() ? std::chrono::milliseconds(250) : std::chrono::hours(1));
    auto [ec] = co_await race->stagger.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (race->winner) break;
    // Goes on when the stagger time ran out or when a failure woke the timer. The count taken
    // before the wait tells a new failure from an older one.
    if (started < order.size() && (!ec || race->failed > failed_before)) {
      asio::co_spawn(io, run_attempt(race, order[started], params, tls, settings, io), asio::detached);
      ++started;
    }
  }
  // Set even when the winner is null, or the waiting connect would not learn that every attempt
  // failed.
  race->done.set(race->winner);
}

}  // namespace

// Builds the TLS and transport settings before it touches the network, so a bad certificate file
// or window fails without a lookup. The parameters are held by reference, so they must outlive the
// awaited call.
asio::awaitable<TransportResult<std::shared_ptr<QuicConnection>>> connect_quic_client(const ConnectParams& params) {
  auto tls = TlsClientConfig::build(params.secure, params.files, params.alpn);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  auto settings = quic_transport_settings(params);
  if (!settings) co_return std::unexpected(message_error(settings.error()));
  VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC transport config: " + settings->describe());
  if (params.initial_congestion_window)
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC initial congestion window is not configurable here; ignored");

  auto io = base::net_runtime_handle().executor();
  asio::ip::udp::resolver resolver(io);
  // As a tuple the resolver's failure arrives as a code instead of an exception; it leaves the
  // address list empty and ends in the same error as a lookup without results.
  auto [ec, results] = co_await resolver.async_resolve(params.host, std::to_string(params.port),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  std::vector<asio::ip::udp::endpoint> addresses;
  if (!ec)
    for (const auto& r : results) addresses.push_back(r.endpoint());
  if (addresses.empty()) co_return std::unexpected(message_error("could not resolve to any addresses"));
  auto order = order_quic_addresses(std::move(addresses));

  auto race = std::make_shared<ConnectRace>(io);
  // The race runs detached and can outlive this coroutine, so it gets copies of the parameters and
  // settings.
  asio::co_spawn(race->strand, drive_race(race, std::move(order), params, *tls, *settings, io), asio::detached);
  auto winner = co_await race->done.wait();
  // Covers both a wait that ended without a value and a race in which every attempt failed.
  if (!winner || !*winner) {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC connect failed " + params.host);
    co_return std::unexpected(disconnected());
  }
  co_return std::move(*winner);
}

// Kinds with a transport error of their own keep their type, so callers can test for them. The
// others become text under the command's name, for example "get: Failed sending command: Failed to
// read chunks from stream".
TransportError map_quic_error(const QuicError& error, std::uint8_t cmd) {
  const std::string name(command_name(cmd));
  switch (error.kind) {
    case QuicErrorKind::Terminated: return disconnected();
    case QuicErrorKind::SlowDown: return TransportError::make(error_set::SlowDown{});
    case QuicErrorKind::NotAuthorized: return TransportError::make(error_set::NotAuthorized{});
    case QuicErrorKind::NotFound: return TransportError::make(error_set::NotFound{});
    case QuicErrorKind::Oversized:
      return TransportError::make(error_set::Oversized{name + ": server rejected oversized fragment"});
    default: return message_error(name + ": Failed sending command: " + error.display());
  }
}

QuicStorageClient::QuicStorageClient(ConnectParams params, QuicStorageOptions options,
                                     std::shared_ptr<QuicConnection> first)
    : params_(std::move(params)), options_(std::move(options)), conn_(std::move(first)) {
  // With 0 the loop in reconnect would not run at all.
  if (options_.reconnect_attempts == 0) options_.reconnect_attempts = 1;
}

QuicStorageClient::~QuicStorageClient() {
  // A destructor cannot await the lock, so it only tries. If the lock is busy it leaves conn_
  // alone, since another holder may be using it.
  auto guard = state_lock_.try_lock_shared();
  if (guard) {
    if (conn_) conn_->close(0, "terminate");
  } else {
    VOSSEL_LOG(base::kLogError, kClientTarget, "QUIC connection busy on close, server not notified");
  }
}

std::uint64_t QuicStorageClient::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - built_).count());
}

// Null can mean a busy lock as well as no connection, so a caller cannot take it as proof that the
// connection is gone.
std::shared_ptr<QuicConnection> QuicStorageClient::connection() {
  auto guard = state_lock_.try_lock_shared();
  return guard ? conn_ : nullptr;
}

// Takes no lock itself; both callers hold state_lock_ exclusively. The new stream is returned and
// not added to the pool, so a failed open leaves the pool as it was.
asio::awaitable<std::expected<QuicStorageClient::PooledStream, QuicError>> QuicStorageClient::open_pooled_stream(
    const std::shared_ptr<QuicConnection>& conn) {
  if (!conn) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
  auto reader = std::make_shared<ResponseReader>(kLongHeaderSize, kMaxPayload);
  // The callbacks hold the client and the connection weakly, so an open stream keeps neither
  // alive. The reader is held strongly, because bytes may still arrive for waiting commands.
  std::weak_ptr<QuicStorageClient> weak = weak_from_this();
  StreamCallbacks callbacks;
  callbacks.on_data = [reader, weak](std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->last_recv_ms_.store(self->elapsed_ms());
    reader->on_data(bytes);
  };
  // A closed connection has recorded why by the time its streams end, so
  // the line names the transport's own error.
  callbacks.on_end = [reader, weak_conn = std::weak_ptr<QuicConnection>(conn)](StreamEnd how) {
    if (how != StreamEnd::Finished) {
      std::string why = "stream reset by peer";
      if (how != StreamEnd::Reset) {
        auto c = weak_conn.lock();
        why = c ? c->close_reason() : std::string();
        if (why.empty()) why = how == StreamEnd::CryptoClosed ? "connection closed with a TLS alert" : "connection lost";
      }
      VOSSEL_LOG(base::kLogInfo, kClientTarget, "Error reading chunk: " + why);
    }
    // The reader is told of every ending, clean ones too, since commands may still be waiting for
    // answers on this stream.
    reader->on_end(how);
  };
  auto id = co_await conn->open_stream(std::move(callbacks));
  if (!id) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
  co_return PooledStream{*id, reader};
}

asio::awaitable<std::expected<void, QuicError>> QuicStorageClient::open_initial_stream() {
  auto guard = co_await state_lock_.lock();
  if (!guard) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
  auto stream = co_await open_pooled_stream(conn_);
  if (!stream) co_return std::unexpected(stream.error());
  // Replaces whatever the pool held, and only after the open succeeded. pool_size_ mirrors the
  // pool's length so that exchange can read it without the lock.
  pool_.clear();
  pool_.push_back(std::move(*stream));
  pool_size_.store(1);
  co_return std::expected<void, QuicError>{};
}

asio::awaitable<std::expected<void, QuicError>> QuicStorageClient::grow_stream_pool() {
  auto guard = co_await state_lock_.lock();
  if (!guard) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
  // Tested again under the lock, because several commands may have asked for growth at the same
  // time; the late ones succeed without opening anything.
  if (pool_.size() >= kMaxPoolStreams) co_return std::expected<void, QuicError>{};
  auto stream = co_await open_pooled_stream(conn_);
  if (!stream) {
    if (pool_.empty()) VOSSEL_LOG(base::kLogInfo, kClientTarget, "Unable to open base stream: " + stream.error().display());
    co_return std::unexpected(stream.error());
  }
  pool_.push_back(std::move(*stream));
  pool_size_.store(static_cast<std::uint32_t>(pool_.size()));
  co_return std::expected<void, QuicError>{};
}

asio::awaitable<CommandResult> QuicStorageClient::exchange(std::uint8_t cmd, SessionBinding session,
                                                           std::vector<Payload> parts, bool may_use_first_two) {
  const std::uint32_t counter = command_counter_.fetch_add(1);
  // Grows the pool step by step as commands come in. With a limit of 8 and 3 streams open, counter
  // 10 gives 2 and uses the pool as it is, while counter 11 gives 3 and opens a fourth stream
  // first.
  if (counter % kMaxPoolStreams >= pool_size_.load() && pool_size_.load() < kMaxPoolStreams) {
    auto grown = co_await grow_stream_pool();
    if (!grown) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
  }
  last_send_ms_.store(elapsed_ms());

  std::shared_ptr<QuicConnection> conn;
  std::int64_t stream_id = -1;
  std::shared_ptr<PendingCommands> pending;
  std::uint32_t command_id = 0;
  // Stays 0 for a command bound to neither a key nor an explicit session.
  std::uint32_t server_session = 0;
  auto slot = std::make_shared<CommandSlot>();
  const SlotOwner owner{slot};
  // Declared outside the locked block so that the command counts as in flight until its answer is
  // in, not just until the lock is released.
  InFlightMark mark;
  {
    // Session, stream and connection are read under one shared lock, so they belong to the same
    // connection; a reconnect needs the lock alone and cannot swap them halfway. The lock is
    // released before the write, so a slow answer does not hold up a reconnect.
    auto guard = co_await state_lock_.lock_shared();
    if (!guard) co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
    if (pool_.empty()) {
      VOSSEL_LOG(base::kLogInfo, kClientTarget, "No quic stream available when sending command");
      co_return std::unexpected(QuicError{QuicErrorKind::StreamOpen});
    }
    const std::uint32_t current_epoch = epoch_.load();
    if (session.kind == SessionBinding::Kind::Key) {
      auto record = sessions_.lookup(session.key);
      // One 64-bit value packs the epoch above the server's session id, so a single load reads a
      // matching pair: epoch 2 with id 7 is 0x0000000200000007. A missing record gets the reserved
      // epoch, which counts as stale and leads run_command to start the session again.
      const std::uint64_t issued = record ? record->issued.load() : static_cast<std::uint64_t>(kReservedEpoch) << 32;
      if (static_cast<std::uint32_t>(issued >> 32) != current_epoch)
        co_return std::unexpected(QuicError{QuicErrorKind::StaleSession});
      server_session = static_cast<std::uint32_t>(issued);
    } else if (session.kind == SessionBinding::Kind::Explicit) {
      if (session.epoch != current_epoch) co_return std::unexpected(QuicError{QuicErrorKind::StaleSession});
      server_session = session.server_id;
    }
    const auto index = pick_quic_stream(in_flight_, static_cast<std::uint32_t>(pool_.size()), may_use_first_two);
    in_flight_[index].fetch_add(1);
    mark.counter = &in_flight_[index];
    pending = pool_[index].reader->pending();
    // Registered before the frame is written, or a fast answer could arrive with no command to
    // match it.
    auto registered = pending->register_command(slot);
    if (!registered) co_return std::unexpected(registered.error());
    command_id = *registered;
    conn = conn_;
    stream_id = pool_[index].id;
  }

  std::size_t total = 0;
  for (const auto& p : parts)
    if (p) total += p->size();
  // The limit applies to the sum of the parts, null ones counting as nothing. No frame has gone
  // out at this point, so the registration can be dropped: no answer will come for it.
  if (total > kMaxPayload) {
    pending->forget(command_id);
    VOSSEL_LOG(base::kLogInfo, kClientTarget,
               "Client '" + std::to_string(cmd) + "' message too big - message size '" + std::to_string(total) +
                   "' exceeds " + std::to_string(kMaxPayload));
    co_return std::unexpected(QuicError{QuicErrorKind::ClientMessageTooBig});
  }
  CommandHeader header{static_cast<std::uint32_t>(total), command_id, server_session, cmd, false, true};
  const auto bytes = encode_command_header(header);
  // The header travels as the first part of the same write, ahead of the payload it describes.
  parts.insert(parts.begin(), std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  const auto written = co_await conn->write(stream_id, std::move(parts));
  if (written != WriteOutcome::Written) {
    // A wait given up leaves the frame queued whole, so its answer will come:
    // it must find the command registered (and gone), not unknown, which
    // would end the stream's reader and every command waiting on it.
    if (written != WriteOutcome::Failed) pending->forget(command_id);
    if (written == WriteOutcome::StopSending) {
      VOSSEL_LOG(base::kLogError, kClientTarget, "QUIC write: the peer stopped the stream");
      co_return std::unexpected(QuicError{QuicErrorKind::Terminated});
    }
    if (written == WriteOutcome::Gone) co_return std::unexpected(QuicError{QuicErrorKind::Terminated});
    VOSSEL_LOG(base::kLogError, kClientTarget, "QUIC write failed");
    co_return std::unexpected(QuicError{QuicErrorKind::WriteChunks});
  }
  auto result = co_await slot->wait();
  // An empty result means that the slot was given up without an outcome; a server's refusal
  // arrives as a result that holds an error.
  if (!result) {
    VOSSEL_LOG(base::kLogError, kClientTarget, "QUIC command result dropped without an answer");
    co_return std::unexpected(QuicError{QuicErrorKind::Read});
  }
  co_return std::move(*result);
}

asio::awaitable<TransportResult<Payload>> QuicStorageClient::run_command(std::uint8_t cmd, SessionBinding session,
                                                                         std::vector<Payload> parts,
                                                                         bool may_use_first_two) {
  for (int restarts = 0;; ++restarts) {
    // The first run is not a restart, so a command runs at most kMaxCommandRestarts + 1 times.
    if (restarts > kMaxCommandRestarts) {
      VOSSEL_LOG(base::kLogWarn, kClientTarget,
                 std::string(command_name(cmd)) + ": gave up after " + std::to_string(kMaxCommandRestarts) + " restarts");
      co_return std::unexpected(disconnected());
    }
    auto permit = co_await command_permits_.acquire();
    if (!permit.held()) co_return std::unexpected(message_error("permit acquire"));
    // Read before the attempt, so that a failure can be compared with reconnects made meanwhile.
    // If two commands both saw 3 and the first reconnects, the second finds 4 and simply runs
    // again.
    const std::uint32_t seen = generation_.load();
    // The parts are passed as a copy because a restart needs them again; only the list of shared
    // pointers is copied, not the payload bytes.
    auto result = co_await exchange(cmd, session, parts, may_use_first_two);
    if (result) co_return std::move(*result);
    {
      // Gives the permit back now, so a command waiting for a reconnect or a new session does not
      // occupy a place others could use.
      auto released = std::move(permit);
    }
    const QuicError error = result.error();
    switch (error.kind) {
      case QuicErrorKind::StreamOpen:
      case QuicErrorKind::Terminated: {
        auto again = co_await reconnect(seen);
        // Only this caller has gone: no command goes out again for it, and the
        // connection is not given up for the next one.
        if (base::was_cancelled(co_await asio::this_coro::cancellation_state))
          co_return std::unexpected(message_error("reconnect cancelled"));
        if (again) continue;
        // Reached when the reconnect failed for good, so the owner learns that its next use must
        // connect anew.
        if (options_.mark_remote_closed) options_.mark_remote_closed();
        // A refused identification is an authorisation failure the caller
        // must see as such, not a lost connection to retry.
        if (again.error().is<error_set::NotAuthorized>() || again.error().is<error_set::NotAuthenticated>())
          co_return std::unexpected(std::move(again.error()));
        co_return std::unexpected(disconnected());
      }
      case QuicErrorKind::StaleSession: {
        auto reissued = co_await reissue_session(session.key, cmd);
        if (reissued) continue;
        co_return std::unexpected(std::move(reissued.error()));
      }
      case QuicErrorKind::ClientMessageTooBig:
      case QuicErrorKind::SlowDown:
      case QuicErrorKind::NotAuthorized:
      case QuicErrorKind::NotFound: co_return std::unexpected(map_quic_error(error, cmd));
      case QuicErrorKind::CrytpoError: co_return std::unexpected(disconnected());
      default:
        // Another command may have reconnected while this one was waiting; its error then belongs
        // to the old connection and it runs again. With the generation unchanged the error is the
        // command's own and is returned.
        if (generation_.load() == 0) co_return std::unexpected(disconnected());
        if (generation_.load() > seen) continue;
        co_return std::unexpected(map_quic_error(error, cmd));
    }
  }
}

// The permit lets one caller reconnect at a time. Those who waited look at the generation first: 0
// means that an earlier holder gave up, a higher value than they saw means that the work is done.
asio::awaitable<TransportResult<void>> QuicStorageClient::reconnect(std::uint32_t seen_generation) {
  auto permit = co_await reconnect_permit_.acquire();
  if (!permit.held()) co_return std::unexpected(disconnected());
  if (generation_.load() == 0) co_return std::unexpected(disconnected());
  if (generation_.load() > seen_generation) co_return TransportResult<void>{};
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<QuicConnection> old;
  {
    auto guard = co_await state_lock_.lock_shared();
    old = conn_;
    if (old) {
      const auto now_s = elapsed_ms() / 1000;
      VOSSEL_LOG(base::kLogError, kClientTarget,
                 "QUIC lost connection " + old->id_text() + " to " + params_.host + " after " + std::to_string(now_s) +
                     "s: " + old->close_reason() + " (last send: " +
                     std::to_string((elapsed_ms() - last_send_ms_.load()) / 1000) +
                     "s, last recv: " + std::to_string((elapsed_ms() - last_recv_ms_.load()) / 1000) + "s)");
      VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC connection " + old->id_text() + " stats: " + old->stats());
      old->close(0, "lost connection");
    }
  }
  // Counts completed reconnects over the client's whole life, unlike reconnect_attempts, which
  // bounds the tries within one call. Storing 0 makes later callers fail without trying.
  if (reconnect_limit_ && reconnects_.load() >= *reconnect_limit_) {
    VOSSEL_LOG(base::kLogWarn, kClientTarget, "Total reconnects to " + params_.host + " exhausted - not reconnecting");
    generation_.store(0);
    co_return std::unexpected(disconnected());
  }
  base::RetryState backoff{static_cast<std::uint64_t>(options_.reconnect_first_delay.count()),
                           static_cast<std::uint64_t>(options_.reconnect_max_delay.count()), 0,
                           options_.reconnect_attempts, 0.5f};
  std::shared_ptr<QuicConnection> fresh;
  for (std::uint32_t attempt = 1; attempt <= options_.reconnect_attempts; ++attempt) {
    // The first attempt goes out at once, so ten attempts include at most nine waits.
    if (attempt > 1) {
      const bool waited = co_await base::wait_retry_backoff(backoff);
      if (!waited) break;
      // A cancelled wait reads as a finished one; the caller that cancelled
      // it must get no further attempt.
      if (base::was_cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(message_error("reconnect cancelled"));
    }
    VOSSEL_LOG(base::kLogWarn, kClientTarget,
               "Reconnecting to " + params_.host + " attempt " + std::to_string(attempt) + " / " +
                   std::to_string(options_.reconnect_attempts));
    auto made = co_await connect_quic_client(params_);
    if (!made) {
      VOSSEL_LOG(base::kLogInfo, kClientTarget, "Reconnect attempt failed: " + made.error().display());
      continue;
    }
    fresh = *made;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    VOSSEL_LOG(base::kLogInfo, kClientTarget,
               "QUIC reconnected to " + params_.host + " in " + std::to_string(ms.count()) + "ms");
    {
      // Holding the lock alone waits for commands still choosing a stream and keeps new ones out
      // until connection, pool and epoch fit together.
      auto guard = co_await state_lock_.lock();
      if (old) co_await old->wait_closed();
      pool_.clear();
      pool_size_.store(0);
      conn_ = fresh;
      // Session ids hold for one connection only, so raising the epoch makes every id issued
      // before stale. This happens even if the identification below fails, whereas generation_
      // moves only after it succeeds.
      epoch_.fetch_add(1);
    }
    // Called after the block above has ended, because it takes the same lock exclusively and would
    // otherwise wait on itself.
    std::expected<void, QuicError> auth = co_await open_initial_stream();
    if (auth && reauthorize_) auth = co_await reauthorize_(*this);
    if (auth) {
      pool_size_.store(std::max<std::uint32_t>(pool_size_.load(), 1));
      const std::uint32_t before = generation_.load();
      // Raised only once the stream is open and the client identified, since waiting commands take
      // a higher generation as leave to run again.
      generation_.fetch_add(1);
      reconnects_.fetch_add(1);
      const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      VOSSEL_LOG(base::kLogInfo, kClientTarget,
                 "QUIC reconnection " + fresh->id_text() + " to " + params_.host + " complete in " +
                     std::to_string(total.count()) + "ms (" + std::to_string(before) + " -> " +
                     std::to_string(before + 1) + ")");
      VOSSEL_LOG(base::kLogWarn, kClientTarget, "Reconnected to " + params_.host);
      co_return TransportResult<void>{};
    }
    const auto kind = auth.error().kind;
    // These kinds can pass with a new connection, so the loop goes on. The others mean that the
    // identification itself failed; trying again would not help, and the client gives up.
    if (kind == QuicErrorKind::StreamOpen || kind == QuicErrorKind::Terminated || kind == QuicErrorKind::SlowDown) {
      VOSSEL_LOG(base::kLogInfo, kClientTarget, "Reconnect authorization failed, retry");
      // The connection just made becomes the old one, so the next round waits for it to close
      // before replacing it.
      old = fresh;
      fresh->close(0, "lost connection");
      continue;
    }
    fresh->close(0, "failed authorization");
    generation_.store(0);
    VOSSEL_LOG(base::kLogError, kClientTarget, "Failed to reconnect, authorization failed: " + auth.error().display());
    // A refusal of the identification is an authorisation failure, not an
    // overloaded store: the caller must not retry it as one.
    if (kind == QuicErrorKind::NotAuthorized) co_return std::unexpected(TransportError::make(error_set::NotAuthorized{}));
    co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
  }
  // Reached when the attempts are used up or the back-off ended the loop early. Each failure
  // inside the loop that is not worth another attempt has returned already.
  VOSSEL_LOG(base::kLogInfo, kClientTarget, "Reconnect attempts exhausted, giving up");
  {
    auto guard = co_await state_lock_.lock_shared();
    if (conn_) conn_->close(0, "failed connect");
  }
  generation_.store(0);
  co_return std::unexpected(disconnected());
}

asio::awaitable<void> QuicStorageClient::terminate() {
  auto guard = co_await state_lock_.lock();
  // A cancelled wait holds nothing: the pool and connection belong to whoever
  // holds the lock (a reconnect swapping them); the destructor closes later.
  if (!guard) co_return;
  if (conn_) {
    VOSSEL_LOG(base::kLogInfo, kClientTarget, "QUIC connection " + conn_->id_text() + " stats: " + conn_->stats());
  }
  // The lock stays held until the connection has closed, so no command can pick a stream in
  // between.
  pool_.clear();
  pool_size_.store(0);
  if (conn_) {
    conn_->close(0, "terminate");
    co_await conn_->wait_closed();
  }
}

}  // namespace vossel::quic
