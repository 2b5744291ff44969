/*
 * Runs one QUIC connection, as client or server, on top of ngtcp2 and GnuTLS. Received datagrams
 * go through read_packet into the library, which calls back into Callbacks to deliver stream data
 * and release acknowledged chunks; flush then asks the library for packets to send, and arm_timer
 * wakes it for time-outs. The client side owns a socket read by receive_loop, while the server
 * side is built from a first packet, is fed datagrams and sends through a supplied function.
 * Public calls such as write_detached and close post to the strand, which serialises the protocol
 * state; closed_, close_reason_ and last_stats_ have state_lock_ instead. Every ending goes
 * through end_connection, which acts once.
 */
#include "quic_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_client.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::quic {

namespace {

// Also the threshold in fill_settings: a datagram size above this turns off the library's own size
// discovery.
constexpr std::size_t kMaxDatagram = 1452;
// Packets written per flush before the loop yields to other work.
constexpr int kPacketsPerFlush = 64;

// The largest UDP payload the loopback interface carries unfragmented; 0
// when it cannot be read or is no larger than kMaxDatagram.
std::size_t loopback_datagram(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  bool ok = false;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr = in6addr_loopback;
    // Connecting a UDP socket sends nothing; it only fixes the route, which the kernel needs
    // before it can report a path MTU.
    ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
         ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len) == 0;
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
         ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  }
  ::close(fd);
  if (!ok) return 0;
  // Less the IP and UDP headers; within the largest UDP payload of the family.
  const long payload = std::min<long>(mtu - (v6 ? 48 : 28), v6 ? 65'527 : 65'507);
  // For an interface MTU of 65536, IPv4 gives 65508, capped to 65507, and IPv6 gives 65488. For an
  // MTU of 1500, IPv4 gives 1472, but IPv6 gives 1452, which is no gain and becomes 0.
  return payload > static_cast<long>(kMaxDatagram) ? static_cast<std::size_t>(payload) : 0;
}

// A loopback peer gets datagrams as large as the interface takes: the path
// has no other hop to fragment or drop them, and one 64 KiB packet costs the
// stack the per-packet work (protection, acknowledgement, system call, the
// congestion controller's packet-sized floor) of one 1452-byte packet;
// 1 GiB moves about five times quicker. Other peers stay at kMaxDatagram,
// within the MTU of common paths.
std::size_t datagram_size_for(const asio::ip::udp::endpoint& peer) {
  if (!peer.address().is_loopback()) return kMaxDatagram;
  // Both families are measured once per process, at the first loopback peer, so a later change of
  // the interface MTU goes unnoticed.
  static const std::size_t v4 = loopback_datagram(false);
  static const std::size_t v6 = loopback_datagram(true);
  const std::size_t size = peer.address().is_v6() ? v6 : v4;
  return size != 0 ? size : kMaxDatagram;
}

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// Two digits per byte, high half first: the byte 0x3f becomes "3f".
std::string hex_of(const std::uint8_t* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[data[i] >> 4]);
    s.push_back(d[data[i] & 15]);
  }
  return s;
}

}  // namespace

// What the TLS session's user pointer refers to: the ngtcp2 GnuTLS helpers read it to get from a
// session back to its connection. It lives on the heap, so its address holds for as long as the
// connection object does.
struct QuicConnection::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
};

// State of one bidirectional stream. The send side is three absolute offsets with acked <= sent <=
// queued_end: bytes below sent were taken into packets, and those from sent to queued_end wait for
// flush. Queuing 1000 and then 500 bytes gives chunks starting at 0 and 1000 and a queued_end of
// 1500.
struct QuicConnection::Stream {
  std::int64_t id = 0;
  StreamCallbacks callbacks;
  // The library does not copy stream data but points into it for retransmission, so a sent buffer
  // has to stay here until it is acknowledged.
  struct Chunk {
    Payload buffer;
    std::uint64_t start = 0;  // absolute stream offset of its first byte
  };
  std::deque<Chunk> chunks;  // queued, not yet acknowledged
  // One past the last queued byte, and so the start of the next chunk.
  std::uint64_t queued_end = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  // One pending write: done runs once sent reaches end, the value of queued_end when that write
  // was queued.
  struct Waiter {
    std::uint64_t end = 0;
    std::function<void(WriteOutcome)> done;
  };
  // Ends never decrease from front to back, which is why complete_writes only has to look at the
  // front.
  std::deque<Waiter> waiters;
  // Flow control refused data for this stream; flush passes over it until extend_stream clears the
  // flag.
  bool blocked = false;
  // No more data can be sent; flush skips the stream and new writes are answered with Gone.
  bool write_shut = false;
  // Tells a refusal by the peer (StopSending) from other ends of the write side (Gone).
  bool stopped_by_peer = false;
  // Set before on_end is called, so that a finish, a reset and a close of the same stream report
  // one end between them.
  bool read_ended = false;
};

// Functions the library calls, with the QuicConnection as their user pointer. They run inside
// library calls such as ngtcp2_conn_read_pkt, where packets must not be read or written; stream
// callbacks that want to send use write_detached, which posts the work for later.
struct QuicConnection::Callbacks {
  static QuicConnection* self(void* user) { return static_cast<QuicConnection*>(user); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  // The library chooses cidlen and expects datalen to be set to match, along with a token for
  // stateless resets.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    c->handshake_done_ = true;
    // An empty string in this slot means success, and other text is the reason for failure.
    // accept_server creates no slot, hence the null test.
    if (c->handshake_) c->handshake_->set(std::string());
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    // An id not in the map was opened by the peer, as open_stream adds its own at once. Without
    // incoming_ the bytes are dropped, yet still credited below.
    if (it == c->streams_.end() && c->incoming_) {
      auto stream = std::make_unique<Stream>();
      stream->id = stream_id;
      stream->callbacks = c->incoming_(stream_id);
      it = c->streams_.emplace(stream_id, std::move(stream)).first;
    }
    if (it != c->streams_.end()) {
      Stream& s = *it->second;
      if (datalen > 0 && !s.read_ended && s.callbacks.on_data) s.callbacks.on_data(std::span(data, datalen));
      // The last data and the end can come in one call, or the end alone with datalen 0. Data is
      // delivered first, so the consumer has every byte before Finished.
      if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 && !s.read_ended) {
        s.read_ended = true;
        if (s.callbacks.on_end) s.callbacks.on_end(StreamEnd::Finished);
      }
    }
    // Credit goes back at once for the stream and for the connection, whether or not the bytes
    // were delivered. Without it the peer would stall after one window. It also means that a slow
    // on_data consumer does not slow the peer through flow control.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen, void* user,
                   void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    Stream& s = *it->second;
    s.acked = std::max(s.acked, offset + datalen);
    // Only whole chunks are released. With chunks covering 0 to 999 and 1000 to 1499, an
    // acknowledgement up to 1200 frees the first, and the second stays until 1500.
    while (!s.chunks.empty() && s.chunks.front().start + s.chunks.front().buffer->size() <= s.acked)
      s.chunks.pop_front();
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    // Ownership moves out and the entry goes before any callback runs, so the callbacks no longer
    // find the stream in the map while the object itself stays valid to the end of this function.
    auto stream = std::move(it->second);
    c->streams_.erase(it);
    c->fail_stream_writes(*stream, WriteOutcome::Gone);
    if (!stream->read_ended) {
      stream->read_ended = true;
      if (stream->callbacks.on_end) stream->callbacks.on_end(StreamEnd::Reset);
    }
    return 0;
  }

  // The peer gave up its sending side only. Our writes may go on, so the entry stays until
  // stream_close.
  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    Stream& s = *it->second;
    if (!s.read_ended) {
      s.read_ended = true;
      if (s.callbacks.on_end) s.callbacks.on_end(StreamEnd::Reset);
    }
    return 0;
  }

  // The peer wants no more of our data. Pending writes fail now, the flag makes later ones fail at
  // once, and the read side carries on.
  static int stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    it->second->stopped_by_peer = true;
    c->fail_stream_writes(*it->second, WriteOutcome::StopSending);
    return 0;
  }

  // No flush is needed here: the code that fed the packet in flushes after read_packet returns.
  static int extend_stream(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it != c->streams_.end()) it->second->blocked = false;
    return 0;
  }

  // Reads conn_ at the time of the call, so the reference can be filled in by the constructor,
  // before the library connection exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }

  // The roles differ only in how the handshake starts: a server derives its first keys from the
  // client's packet, while a client makes that packet and must also handle a Retry. Entries not
  // set here stay null.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = new_cid;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stop_sending;
    cb.extend_max_stream_data = extend_stream;
    return cb;
  }
};

// The unidirectional stream count is a literal 0 to agree with fill_params, which grants none.
std::string TransportSettings::describe() const {
  return "TransportSettings { idle_timeout_ms: " + std::to_string(idle_timeout.count()) +
         ", keep_alive_ms: " + std::to_string(keep_alive.count()) +
         ", max_concurrent_bidi_streams: " + std::to_string(peer_bidi_streams) +
         ", max_concurrent_uni_streams: 0, receive_window: " + std::to_string(connection_window) +
         ", send_window: " + std::to_string(connection_window) +
         ", stream_receive_window: " + std::to_string(stream_window) + ", congestion: " +
         (classic_congestion ? "cubic" : "bbr") + " }";
}

// Prepares only what needs no peer; conn_ and the TLS session come from setup_client or
// accept_server. The timer is built on the strand so that its handlers run there.
QuicConnection::QuicConnection(asio::any_io_executor executor, TransportSettings settings)
    : strand_(asio::make_strand(executor)), settings_(std::move(settings)), conn_ref_(std::make_unique<ConnRef>()),
      timer_(strand_), closed_slot_(std::make_shared<ResultSlot<bool>>()) {
  conn_ref_->ref.get_conn = Callbacks::get_conn;
  conn_ref_->ref.user_data = this;
}

// The connection goes first because it holds the session as its native handle. Either may be null
// when set-up stopped halfway, for example when no TLS session could be made.
QuicConnection::~QuicConnection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_session_ != nullptr) gnutls_deinit(static_cast<gnutls_session_t>(tls_session_));
}

// Each timestamp given to the library has to come from this one clock, as it must never go
// backwards.
std::uint64_t QuicConnection::now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

void fill_settings(ngtcp2_settings& s, const TransportSettings& t, std::uint64_t now, std::size_t max_datagram) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = t.classic_congestion ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  // These are ceilings for the library's window tuning. fill_params starts both windows at the
  // same values, so they begin at full size.
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  s.max_tx_udp_payload_size = max_datagram;
  if (max_datagram > kMaxDatagram) {
    // The size is the interface's: no growing from 1200 bytes, no probing.
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  // The library counts in nanoseconds: 10000 ms becomes 10,000,000,000.
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
}

// The limits announced to the peer, so they bind what it may send and open. Both kinds of
// bidirectional stream, ours ("local") and the peer's ("remote"), get the same window. The zeros
// refuse unidirectional streams and datagram frames.
void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = 0;
  p.active_connection_id_limit = 7;
}

// The endpoint's size follows its family, and the union has room for either an IPv4 or an IPv6
// address.
void to_ngtcp2_addr(const asio::ip::udp::endpoint& e, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len) {
  std::memcpy(&out, e.data(), e.size());
  len = static_cast<ngtcp2_socklen>(e.size());
}

}  // namespace

// Builds the library connection, then the TLS session, then ties the two together. On failure it
// returns false with a text in error, and whatever was already made is released by the destructor.
// Nothing is sent until the first flush.
bool QuicConnection::setup_client(asio::ip::udp::endpoint local, asio::ip::udp::endpoint peer,
                                  const std::string& server_name, const TlsClientConfig& tls, std::string& error) {
  local_ = local;
  peer_ = peer;
  ngtcp2_cid dcid{}, scid{};
  // A client has to invent the server's id for its first packets, until the server names its own.
  // QUIC version 1 wants at least 8 bytes for this one and allows at most 20.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);
  // Eight bytes give 16 hex digits.
  id_text_ = hex_of(scid.data, 8);
  ngtcp2_path_storage ps;
  ngtcp2_sockaddr_union la{}, ra{};
  ngtcp2_socklen ll = 0, rl = 0;
  to_ngtcp2_addr(local_, la, ll);
  to_ngtcp2_addr(peer_, ra, rl);
  ngtcp2_path_storage_init(&ps, &la.sa, ll, &ra.sa, rl, nullptr);
  max_datagram_ = datagram_size_for(peer_);
  // flush writes each packet into this buffer, so it must hold the largest size announced in the
  // settings.
  packet_.resize(max_datagram_);
  ngtcp2_settings settings;
  fill_settings(settings, settings_, now_ns(), max_datagram_);
  ngtcp2_transport_params params;
  fill_params(params, settings_);
  auto cb = Callbacks::table(false);
  if (int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rc != 0) {
    error = std::string("client initialization failure: ") + ngtcp2_strerror(rc);
    return false;
  }
  server_name_ = server_name;
  auto session = tls.new_session(server_name_);
  if (!session) {
    error = session.error();
    return false;
  }
  tls_session_ = *session;
  // The pointer has to be the reference and not the connection itself, because the TLS helpers
  // cast it to ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(*session, &conn_ref_->ref);
  ngtcp2_conn_set_tls_native_handle(conn_, *session);
  // accept_server makes no such call, so keeping a quiet connection alive is left to the client.
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return true;
}

// Opens the socket, hands set-up to the strand and then waits twice: on start for the set-up
// result, and on handshake for the peer. In both slots an empty string is success, and an empty
// result means that the wait was cancelled.
asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> QuicConnection::connect_client(
    asio::any_io_executor executor, asio::ip::udp::endpoint peer, std::string server_name,
    std::shared_ptr<TlsClientConfig> tls, TransportSettings settings) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(executor, settings));
  c->client_tls_ = tls;
  c->socket_ = std::make_unique<asio::ip::udp::socket>(c->strand_);
  std::error_code ec;
  c->socket_->open(peer.protocol(), ec);
  if (!ec) c->socket_->bind(asio::ip::udp::endpoint(peer.protocol(), 0), ec);
  if (ec) co_return std::unexpected("binding socket: " + ec.message());
  const auto local = c->socket_->local_endpoint(ec);
  if (ec) co_return std::unexpected("binding socket: " + ec.message());
  // The connected form gives the local address the kernel picks for `peer`.
  c->socket_->connect(peer, ec);
  // Being connected also lets send_datagram send without an address and makes the kernel report
  // connection_refused, on which receive_loop relies.
  auto bound = c->socket_->local_endpoint(ec);
  if (ec) bound = local;
  {
    // The receive buffer holds bursts of a high bandwidth-delay path.
    asio::socket_base::receive_buffer_size size;
    c->socket_->get_option(size, ec);
    // A buffer that is already larger is left alone. The kernel may grant another size than asked
    // for, so the log shows what it reports afterwards.
    if (ec || size.value() < 524'288) {
      std::error_code set_ec;
      c->socket_->set_option(asio::socket_base::receive_buffer_size(524'288), set_ec);
      asio::socket_base::receive_buffer_size now;
      c->socket_->get_option(now, set_ec);
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::quic::client",
                 "QUIC socket receive buffer " + std::to_string(now.value()) + " after asking for 524288 bytes: " +
                     (set_ec ? set_ec.message() : std::string("ok")));
    }
  }
  // Has to exist before set-up starts, since both handshake_completed and end_connection put their
  // result in it.
  c->handshake_ = std::make_shared<ResultSlot<std::string>>();
  auto handshake = c->handshake_;
  std::string error;
  // Set up and start on the strand: from here on only it touches the state.
  auto start = std::make_shared<ResultSlot<std::string>>();
  asio::post(c->strand_, [c, bound, peer, server_name, tls, start] {
    std::string err;
    if (!c->setup_client(bound, peer, server_name, *tls, err)) {
      start->set(err.empty() ? std::string("client initialization failure") : err);
      return;
    }
    asio::co_spawn(c->strand_, c->receive_loop(), asio::detached);
    // Sends the first handshake packet and arms the timer; without it neither side would ever
    // start.
    c->flush();
    start->set(std::string());
  });
  auto started = co_await start->wait();
  if (!started || !started->empty()) co_return std::unexpected(started ? *started : std::string("cancelled"));

  asio::steady_timer limit(executor);
  limit.expires_after(settings.handshake_timeout);
  // The timer holds the slot weakly, so a pending wait does not keep it alive.
  std::weak_ptr<ResultSlot<std::string>> weak_handshake = handshake;
  limit.async_wait([weak_handshake](std::error_code e) {
    if (e) return;
    if (auto h = weak_handshake.lock()) h->set("QUIC handshake timeout");
  });
  auto outcome = co_await handshake->wait();
  limit.cancel();
  if (!outcome || !outcome->empty()) {
    const std::string why = outcome ? *outcome : std::string("cancelled");
    // Posted with its own reference to the connection, so it still runs after this coroutine has
    // returned and dropped its own.
    c->close(0, "failed connect");
    co_return std::unexpected(why);
  }
  co_return c;
}

// Returns null if the packet cannot start a connection or set-up fails. The packet is only
// examined for its header here: the handshake begins when the same bytes are passed to on_packet
// or feed_datagram.
std::shared_ptr<QuicConnection> QuicConnection::accept_server(asio::any_io_executor executor,
                                                              asio::ip::udp::endpoint local,
                                                              asio::ip::udp::endpoint peer,
                                                              std::span<const std::uint8_t> first,
                                                              std::shared_ptr<TlsServerConfig> tls,
                                                              TransportSettings settings, DatagramSender send) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return nullptr;
  std::shared_ptr<QuicConnection> c(new QuicConnection(executor, settings));
  c->server_tls_ = tls;
  c->send_ = std::move(send);
  c->local_ = local;
  c->peer_ = peer;
  ngtcp2_cid scid{};
  scid.datalen = 18;
  random_bytes(scid.data, scid.datalen);
  c->id_text_ = hex_of(scid.data, 8);
  ngtcp2_path_storage ps;
  ngtcp2_sockaddr_union la{}, ra{};
  ngtcp2_socklen ll = 0, rl = 0;
  to_ngtcp2_addr(local, la, ll);
  to_ngtcp2_addr(peer, ra, rl);
  ngtcp2_path_storage_init(&ps, &la.sa, ll, &ra.sa, rl, nullptr);
  c->max_datagram_ = datagram_size_for(peer);
  c->packet_.resize(c->max_datagram_);
  ngtcp2_settings s;
  fill_settings(s, settings, now_ns(), c->max_datagram_);
  s.token = hd.token;
  ngtcp2_transport_params params;
  fill_params(params, settings);
  // Must be the id the client put in its first packet; the client compares the two and gives up on
  // a mismatch.
  params.original_dcid = hd.dcid;
  auto cb = Callbacks::table(true);
  // The client's source id becomes the destination of our packets, and scid is the id it will use
  // for us.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &ps.path, hd.version, &cb, &s, &params, nullptr, c.get()) != 0)
    return nullptr;
  auto session = tls->new_session();
  if (!session) return nullptr;
  c->tls_session_ = *session;
  gnutls_session_set_ptr(*session, &c->conn_ref_->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn_, *session);
  return c;
}

// Stores the function without going through the strand, so it has to be called before the first
// packet is fed in. Streams the peer opens earlier have their data dropped.
void QuicConnection::set_incoming_streams(std::function<StreamCallbacks(std::int64_t)> make) {
  incoming_ = std::move(make);
}

// Takes the bytes by value because they are read later, on the strand. Ten datagrams posted in a
// row are read one after another, and the single flush queued by the first answers those read
// before it runs.
void QuicConnection::feed_datagram(std::vector<std::uint8_t> datagram) {
  asio::post(strand_, [self = shared_from_this(), d = std::move(datagram)] {
    if (self->read_packet(d, self->peer_)) self->flush_after_queued();
  });
}

asio::awaitable<void> QuicConnection::receive_loop() {
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65'536);
  asio::ip::udp::endpoint from;
  asio::ip::udp::socket* socket = socket_.get();
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
    // While it waits the loop has only a weak reference and so does not keep the connection alive.
    // The lock has to succeed before any member is touched.
    auto self = weak.lock();
    if (!self || self->closed()) co_return;
    if (ec) {
      // The socket was closed, as end_connection does.
      if (ec == asio::error::operation_aborted) co_return;
      // Nobody listens there: an attempt still in its handshake ends now
      // rather than at its time-out. Later, the loss timers decide.
      if (ec == asio::error::connection_refused && !self->handshake_done_) {
        self->end_connection("connection refused", false, false, 0);
        co_return;
      }
      continue;
    }
    // Every datagram already waiting is read before the one answer to them
    // all: a burst costs one flush (acknowledgements, new data) instead of
    // one per datagram.
    bool alive = self->read_packet(std::span(buffer.data(), n), from);
    // Up to 65 datagrams, the first one included, are read per flush. The bound keeps a steady
    // stream of input from delaying acknowledgements and other work on the strand.
    for (int more = 0; alive && more < 64; ++more) {
      std::error_code again;
      // Checked first because receive_from would otherwise wait for the next datagram and hold up
      // the strand.
      if (socket->available(again) == 0 || again) break;
      const std::size_t got = socket->receive_from(asio::buffer(buffer), from, 0, again);
      if (again) break;
      alive = self->read_packet(std::span(buffer.data(), got), from);
    }
    if (alive) self->flush();
  }
}

// Works at once instead of posting, so the caller must already be on the strand.
void QuicConnection::on_packet(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& from) {
  if (read_packet(bytes, from)) flush();
}

void QuicConnection::flush_after_queued() {
  if (flush_queued_) return;
  flush_queued_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the flush, so that datagrams read afterwards can queue another one.
    self->flush_queued_ = false;
    self->flush();
  });
}

// Returns true if the connection is still up and a flush should follow; false if it was already
// closed or this packet ended it.
bool QuicConnection::read_packet(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& from) {
  if (conn_ == nullptr || closed()) return false;
  ngtcp2_path_storage ps;
  ngtcp2_sockaddr_union la{}, ra{};
  ngtcp2_socklen ll = 0, rl = 0;
  to_ngtcp2_addr(local_, la, ll);
  // The path is built from the actual sender for each packet, which is how the library notices a
  // peer whose address has changed.
  to_ngtcp2_addr(from, ra, rl);
  ngtcp2_path_storage_init(&ps, &la.sa, ll, &ra.sa, rl, nullptr);
  ngtcp2_pkt_info pi{};
  const int rc = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, bytes.data(), bytes.size(), now_ns());
  if (rc != 0) {
    // The peer has closed the connection. Its reason is passed on, and nothing may be sent in
    // reply, so notify_peer is false.
    if (rc == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      // QUIC carries a TLS alert in the low byte of this range: alert 42, bad certificate, arrives
      // as 0x12a.
      const bool crypto = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                          ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff;
      end_connection(reason.empty() ? "closed by peer (code " + std::to_string(ccerr.error_code) + ")" : reason,
                     crypto, false, 0);
      return false;
    }
    if (rc == NGTCP2_ERR_DROP_CONN) {
      end_connection("dropped", false, false, 0);
      return false;
    }
    // The failure arose on this side. The text gets more exact step by step: the library's error,
    // then the name of the alert, then, for a client still in its handshake, why the certificate
    // was rejected.
    const bool crypto = rc == NGTCP2_ERR_CRYPTO;
    std::string why = std::string("read: ") + ngtcp2_strerror(rc);
    if (crypto) {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      if (tls_session_ != nullptr && alert != 0)
        why = std::string("TLS alert: ") + gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      if (handshake_ && !handshake_done_ && tls_session_ != nullptr) {
        const auto status = gnutls_session_get_verify_cert_status(static_cast<gnutls_session_t>(tls_session_));
        if (status != 0) {
          gnutls_datum_t text{};
          if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            why = "invalid peer certificate: " + std::string(reinterpret_cast<char*>(text.data), text.size);
            // GnuTLS allocated the text; it can be freed now that why has its copy.
            gnutls_free(text.data);
          }
        }
      }
    }
    end_connection(why, crypto, true, 0);
    return false;
  }
  return true;
}

void QuicConnection::send_datagram(std::span<const std::uint8_t> bytes) {
  if (send_) {
    send_(bytes);
    return;
  }
  if (!socket_) return;
  std::error_code ec;
  socket_->send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  // A full socket buffer or a transient error loses the datagram; the loss
  // recovery of the stack resends what was in it.
}

// Each round picks a stream, gathers its unsent bytes and lets the library fill a packet, until
// there is nothing to send or the packet limit is reached. flushing_ turns away a nested call, as
// write callbacks run inside the loop.
void QuicConnection::flush() {
  if (conn_ == nullptr || closed() || flushing_) return;
  flushing_ = true;
  std::span<std::uint8_t> packet(packet_);
  const auto ts = now_ns();
  int packets = 0;
  bool more = false;
  for (;;) {
    // The next stream with queued bytes that flow control lets through.
    Stream* stream = nullptr;
    if (!streams_.empty()) {
      // Streams take turns: the search starts at the first id not below next_flush_stream_ and
      // wraps around. With streams 0, 4 and 8 and stream 4 served last, the order is 8, 0, 4.
      auto it = streams_.lower_bound(next_flush_stream_);
      for (std::size_t n = 0; n < streams_.size(); ++n) {
        if (it == streams_.end()) it = streams_.begin();
        Stream& s = *it->second;
        if (!s.blocked && !s.write_shut && s.sent < s.queued_end) {
          stream = &s;
          break;
        }
        ++it;
      }
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvec = 0;
    if (stream != nullptr) {
      for (const auto& chunk : stream->chunks) {
        const std::uint64_t end = chunk.start + chunk.buffer->size();
        // Wholly sent chunks only wait for acknowledgement, and the library resends from them by
        // itself. With chunks 0 to 999 and 1000 to 1499 and sent at 1200, the first is skipped and
        // the second gives its last 300 bytes.
        if (end <= stream->sent) continue;
        const std::uint64_t skip = stream->sent > chunk.start ? stream->sent - chunk.start : 0;
        vecs[nvec].base = const_cast<std::uint8_t*>(chunk.buffer->data() + skip);
        vecs[nvec].len = static_cast<std::size_t>(chunk.buffer->size() - skip);
        // Chunks beyond 16 get their turn in a later round, once sent has moved on.
        if (++nvec == vecs.size()) break;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    // With this flag the library may keep a packet open for more data, and the next call must then
    // pass the same buffer. Stream id -1 offers no stream data, which finishes an open packet and
    // lets out acknowledgements and handshake data.
    const auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, packet.data(), packet.size(), &accepted,
                                             NGTCP2_WRITE_STREAM_FLAG_MORE, stream ? stream->id : -1,
                                             nvec ? vecs.data() : nullptr, nvec, ts);
    // Comes before the error checks because bytes are also accepted when the call returns
    // NGTCP2_ERR_WRITE_MORE.
    if (stream != nullptr && accepted > 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      complete_writes(*stream);
    }
    if (n < 0) {
      // The packet still has room, so the next round offers it to another stream first.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (stream != nullptr) next_flush_stream_ = stream->id + 1;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream != nullptr) {
        // Without this mark the same stream would be picked again and the loop would not end.
        stream->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && stream != nullptr) {
        stream->write_shut = true;
        fail_stream_writes(*stream, stream->stopped_by_peer ? WriteOutcome::StopSending : WriteOutcome::Gone);
        continue;
      }
      flushing_ = false;
      end_connection(std::string("write: ") + ngtcp2_strerror(static_cast<int>(n)), false, true, 0);
      return;
    }
    // Nothing is left to send, or congestion control and pacing allow no more for now.
    if (n == 0) break;
    send_datagram(std::span(packet.data(), static_cast<std::size_t>(n)));
    if (stream != nullptr) next_flush_stream_ = stream->id + 1;
    if (++packets >= kPacketsPerFlush) {
      more = true;
      break;
    }
  }
  // Lets the library work out when pacing permits the next packet. That time becomes part of the
  // expiry, so this has to come before arm_timer.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  {
    // Copied into atomics so that stats can read them from any thread without entering the strand.
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn_, &st);
    stat_rtt_ms_.store(st.smoothed_rtt / NGTCP2_MILLISECONDS, std::memory_order_relaxed);
    stat_cwnd_.store(st.cwnd, std::memory_order_relaxed);
    stat_in_flight_.store(st.bytes_in_flight, std::memory_order_relaxed);
    stat_datagrams_sent_.fetch_add(static_cast<std::uint64_t>(packets), std::memory_order_relaxed);
  }
  flushing_ = false;
  if (more) {
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }
  arm_timer();
}

// Keeps at most one useful wait, with armed_expiry_ as its time and UINT64_MAX for none. If it is
// armed for 50 ms and the expiry moves to 80 ms, the wait stays: it wakes at 50, and the flush
// that follows arms it for 80.
void QuicConnection::arm_timer() {
  if (conn_ == nullptr || closed()) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  const auto now = now_ns();
  // A wait for an earlier time stays: it wakes, handles what expired and
  // waits again. Re-arming for every packet cancelled a wait each time, and
  // every cancelled wait is one more handler on the strand.
  if (armed_expiry_ <= expiry) return;
  armed_expiry_ = expiry;
  // The values are unsigned, so an expiry already in the past has to become a zero wait rather
  // than wrap to a huge one.
  const auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Has to be reset before the flush below; otherwise the old, earlier time would make arm_timer
    // return without a new wait.
    self->armed_expiry_ = UINT64_MAX;
    if (self->closed() || self->conn_ == nullptr) return;
    const int rc = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
    if (rc != 0) {
      // The peer is not told, as an idle time-out ends a QUIC connection silently.
      if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        self->end_connection("idle timeout", false, false, 0);
      } else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // The stack's handshake limit runs from the first packet and so
        // expires just before the attempt's own: the same expiry, the same name.
        self->end_connection("QUIC handshake timeout", false, true, 0);
      } else {
        self->end_connection(std::string("timer: ") + ngtcp2_strerror(rc), false, true, 0);
      }
      return;
    }
    // Handling an expiry only marks what is due, such as a loss probe; the flush sends it and arms
    // the next wait.
    self->flush();
  });
}

// Written means that the bytes went into packets, not that the peer has them. With waiters ending
// at 1000 and 1500 and sent at 1200, only the first completes. Each waiter leaves the queue before
// its callback runs.
void QuicConnection::complete_writes(Stream& stream) {
  while (!stream.waiters.empty() && stream.waiters.front().end <= stream.sent) {
    auto done = std::move(stream.waiters.front().done);
    stream.waiters.pop_front();
    if (done) done(WriteOutcome::Written);
  }
}

// Moving sent up to queued_end makes the stream look drained, so flush no longer picks it. The
// waiters are taken out first, so the callbacks run with the stream's own queue already empty.
void QuicConnection::fail_stream_writes(Stream& stream, WriteOutcome outcome) {
  auto waiters = std::move(stream.waiters);
  stream.waiters.clear();
  stream.chunks.clear();
  stream.sent = stream.queued_end;
  for (auto& w : waiters)
    if (w.done) w.done(outcome);
}

// The first call decides the reason, and later ones return at once. The lock is not held between
// the test and the setting of closed_, so it is the strand that makes this happen once. crypto
// selects which end the streams are told.
void QuicConnection::end_connection(std::string reason, bool crypto, bool notify_peer, std::uint64_t app_code) {
  {
    std::lock_guard lock(state_lock_);
    if (closed_) return;
  }
  if (conn_ != nullptr) {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn_, &st);
    std::lock_guard lock(state_lock_);
    last_stats_ = "rtt_ms: " + std::to_string(st.smoothed_rtt / NGTCP2_MILLISECONDS) +
                  ", cwnd: " + std::to_string(st.cwnd) + ", bytes_in_flight: " + std::to_string(st.bytes_in_flight);
  }
  // A draining connection was closed by the peer, and QUIC forbids sending anything more on it.
  if (notify_peer && conn_ != nullptr && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    std::array<std::uint8_t, kMaxDatagram> packet;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, packet.data(), packet.size(), &ccerr, now_ns());
    if (n > 0) send_datagram(std::span(packet.data(), static_cast<std::size_t>(n)));
  }
  {
    std::lock_guard lock(state_lock_);
    // Set after the close packet is sent but before any callback, so that whatever a callback
    // starts already finds the connection closed; a new write, for example, is answered with Gone.
    closed_ = true;
    close_reason_ = reason;
  }
  timer_.cancel();
  // The map is emptied before the callbacks, so none of them can change the container being
  // walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    fail_stream_writes(*s, WriteOutcome::Gone);
    if (!s->read_ended) {
      s->read_ended = true;
      if (s->callbacks.on_end) s->callbacks.on_end(crypto ? StreamEnd::CryptoClosed : StreamEnd::Closed);
    }
  }
  // Never an empty text, since that would read as a successful handshake.
  if (handshake_) handshake_->set(reason.empty() ? std::string("connection closed") : reason);
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
  // Comes last, so the reason, the final figures and the stream ends are all settled when
  // wait_closed is released.
  closed_slot_->set(true);
}

// Opens a stream on the strand and returns its id. It does not wait for the peer to allow more
// streams: when the limit is used up, the caller gets the library's error text. The peer learns of
// the stream only when something is sent on it.
asio::awaitable<std::expected<std::int64_t, std::string>> QuicConnection::open_stream(StreamCallbacks callbacks) {
  auto slot = std::make_shared<ResultSlot<std::expected<std::int64_t, std::string>>>();
  asio::post(strand_, [self = shared_from_this(), slot, cb = std::move(callbacks)]() mutable {
    if (self->closed() || self->conn_ == nullptr) {
      slot->set(std::unexpected(std::string("connection closed")));
      return;
    }
    std::int64_t id = -1;
    const int rc = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
    if (rc != 0) {
      slot->set(std::unexpected(std::string(ngtcp2_strerror(rc))));
      return;
    }
    auto stream = std::make_unique<Stream>();
    stream->id = id;
    stream->callbacks = std::move(cb);
    self->streams_.emplace(id, std::move(stream));
    slot->set(id);
  });
  auto out = co_await slot->wait();
  if (!out) co_return std::unexpected(std::string("cancelled"));
  co_return std::move(*out);
}

// Queues the parts in order and reports through done, which runs on the strand. The buffers are
// shared with the send queue and not copied here.
void QuicConnection::write_detached(std::int64_t stream_id, std::vector<Payload> parts,
                                    std::function<void(WriteOutcome)> done) {
  asio::post(strand_, [self = shared_from_this(), stream_id, parts = std::move(parts), done = std::move(done)]() mutable {
    auto it = self->streams_.find(stream_id);
    if (self->closed() || it == self->streams_.end()) {
      if (done) done(WriteOutcome::Gone);
      return;
    }
    Stream& s = *it->second;
    if (s.stopped_by_peer) {
      if (done) done(WriteOutcome::StopSending);
      return;
    }
    if (s.write_shut) {
      if (done) done(WriteOutcome::Gone);
      return;
    }
    for (auto& p : parts) {
      // Null and empty parts are skipped, so each chunk in the queue has at least one byte.
      if (!p || p->empty()) continue;
      const auto size = p->size();
      s.chunks.push_back(Stream::Chunk{std::move(p), s.queued_end});
      s.queued_end += size;
    }
    // Reached when the write added nothing and earlier data is all sent. If earlier data is still
    // waiting, an empty write completes along with it.
    if (s.sent >= s.queued_end) {
      if (done) done(WriteOutcome::Written);
      return;
    }
    s.waiters.push_back(Stream::Waiter{s.queued_end, std::move(done)});
    self->flush();
  });
}

// Failed stands for a wait that ended without a result, as opposed to an outcome reported by the
// stream.
asio::awaitable<WriteOutcome> QuicConnection::write(std::int64_t stream, std::vector<Payload> parts) {
  auto slot = std::make_shared<ResultSlot<WriteOutcome>>();
  write_detached(stream, std::move(parts), [slot](WriteOutcome o) { slot->set(o); });
  auto out = co_await slot->wait();
  co_return out ? *out : WriteOutcome::Failed;
}

// Gives up both directions of the stream with the given code. Pending writes fail with Gone at
// once, while the map entry stays until the library reports the stream closed.
void QuicConnection::reset_stream(std::int64_t stream_id, std::uint64_t code) {
  asio::post(strand_, [self = shared_from_this(), stream_id, code] {
    if (self->closed() || self->conn_ == nullptr) return;
    auto it = self->streams_.find(stream_id);
    if (it != self->streams_.end()) {
      it->second->write_shut = true;
      self->fail_stream_writes(*it->second, WriteOutcome::Gone);
    }
    ngtcp2_conn_shutdown_stream(self->conn_, stream_id, code);
    self->flush();
  });
}

// Only posts the request, so the connection may still be open on return; wait_closed tells when it
// has ended. The code and reason are sent to the peer.
void QuicConnection::close(std::uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->end_connection(std::move(reason), false, true, code);
  });
}

// Ends this side without sending anything, so the peer has to find out through its own time-outs.
void QuicConnection::abandon() {
  asio::post(strand_, [self = shared_from_this()] { self->end_connection("abandoned", false, false, 0); });
}

asio::awaitable<void> QuicConnection::wait_closed() { (void)co_await closed_slot_->wait(); }

bool QuicConnection::closed() const {
  std::lock_guard lock(state_lock_);
  return closed_;
}

std::string QuicConnection::close_reason() const {
  std::lock_guard lock(state_lock_);
  return close_reason_;
}

// Once the connection has ended this gives the final snapshot, which has no datagrams_sent. Before
// that it gives the figures stored by the latest flush.
std::string QuicConnection::stats() const {
  {
    std::lock_guard lock(state_lock_);
    if (!last_stats_.empty()) return last_stats_;
  }
  return "rtt_ms: " + std::to_string(stat_rtt_ms_.load()) + ", cwnd: " + std::to_string(stat_cwnd_.load()) +
         ", bytes_in_flight: " + std::to_string(stat_in_flight_.load()) +
         ", datagrams_sent: " + std::to_string(stat_datagrams_sent_.load());
}

}  // namespace vossel::quic
