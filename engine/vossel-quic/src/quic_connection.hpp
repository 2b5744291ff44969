#pragma once
// One QUIC connection (ngtcp2 with the GnuTLS crypto helper) driven by our
// own event loop: every touch of the ngtcp2 state runs on the connection's
// strand. A client connection owns its UDP socket and receive loop; a server
// connection is fed datagrams by its endpoint and sends through it.
//
// Streams: bidirectional only. Bytes written to a stream are queued whole
// (header and payload parts of one frame together) so that frames never
// interleave; a write completes once its last byte has been handed to the
// QUIC stack (flow control permitting). The queued buffers are kept until the
// peer acknowledges them. Received bytes are handed to the stream's
// callbacks in order, on the strand.
//
// Thread-safe: the public operations post to the strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "response_reader.hpp"
#include "result_slot.hpp"

struct ngtcp2_conn;

namespace vossel::quic {

class TlsClientConfig;
class TlsServerConfig;

struct TransportSettings {
  std::uint64_t connection_window = 0;
  std::uint64_t stream_window = 0;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{500};
  std::chrono::milliseconds handshake_timeout{5'000};
  std::uint64_t peer_bidi_streams = 8;  // streams the peer may open
  bool classic_congestion = false;      // CUBIC instead of BBR
  std::string describe() const;
};

struct StreamCallbacks {
  std::function<void(std::span<const std::uint8_t>)> on_data;
  std::function<void(StreamEnd)> on_end;
};

enum class WriteOutcome { Written, StopSending, Gone, Failed };

// Sends one datagram to the connection's peer (server connections).
using DatagramSender = std::function<void(std::span<const std::uint8_t>)>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Binds a UDP socket of the peer's family to port 0 and runs the handshake
  // for at most settings.handshake_timeout. The error names the cause
  // ("QUIC handshake timeout", the TLS or socket failure).
  static asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> connect_client(
      asio::any_io_executor executor, asio::ip::udp::endpoint peer, std::string server_name,
      std::shared_ptr<TlsClientConfig> tls, TransportSettings settings);

  // A server connection for the first datagram of a client; null when the
  // datagram is no acceptable Initial packet.
  static std::shared_ptr<QuicConnection> accept_server(asio::any_io_executor executor,
                                                       asio::ip::udp::endpoint local, asio::ip::udp::endpoint peer,
                                                       std::span<const std::uint8_t> first,
                                                       std::shared_ptr<TlsServerConfig> tls,
                                                       TransportSettings settings, DatagramSender send);

  // Server: how the streams the client opens are served; set before the
  // first datagram is fed.
  void set_incoming_streams(std::function<StreamCallbacks(std::int64_t)> make);
  // Server: one received datagram (any thread).
  void feed_datagram(std::vector<std::uint8_t> datagram);

  // A new bidirectional stream; a message when the connection is closed or
  // has no stream credit.
  asio::awaitable<std::expected<std::int64_t, std::string>> open_stream(StreamCallbacks callbacks);
  // Queues `parts` (empty ones skipped) as one unit on `stream`.
  asio::awaitable<WriteOutcome> write(std::int64_t stream, std::vector<Payload> parts);
  // The same without waiting: `done` (may be null) runs on the strand.
  void write_detached(std::int64_t stream, std::vector<Payload> parts, std::function<void(WriteOutcome)> done);
  // Resets our sending half and stops reading, with `code`.
  void reset_stream(std::int64_t stream, std::uint64_t code);
  // Sends CONNECTION_CLOSE with an application code and reason, ends every
  // stream (Closed) and stops the loop. Idempotent.
  void close(std::uint64_t code, std::string reason);
  // Ends the connection without telling the peer (a dropped connection).
  void abandon();
  // Waits until the connection has ended.
  asio::awaitable<void> wait_closed();

  bool closed() const;
  // How it ended: "" while open, else the reason ("idle timeout", the peer's
  // reason, our own).
  std::string close_reason() const;
  // Round-trip, window and byte counts.
  std::string stats() const;
  std::string id_text() const { return id_text_; }

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;
  QuicConnection(asio::any_io_executor executor, TransportSettings settings);

  bool setup_client(asio::ip::udp::endpoint local, asio::ip::udp::endpoint peer, const std::string& server_name,
                    const TlsClientConfig& tls, std::string& error);
  asio::awaitable<void> receive_loop();
  void on_packet(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& from);
  // Reads one datagram into the stack without answering it; false once the
  // connection ended. The caller flushes after the last one of a burst.
  bool read_packet(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& from);
  // Flushes once the datagrams already queued on the strand have been read
  // (one answer per burst instead of one per datagram).
  void flush_after_queued();
  void flush();
  void arm_timer();
  void send_datagram(std::span<const std::uint8_t> bytes);
  void end_connection(std::string reason, bool crypto, bool notify_peer, std::uint64_t app_code);
  void complete_writes(Stream& stream);
  void fail_stream_writes(Stream& stream, WriteOutcome outcome);
  static std::uint64_t now_ns();

  asio::strand<asio::any_io_executor> strand_;
  TransportSettings settings_;
  ngtcp2_conn* conn_ = nullptr;
  void* tls_session_ = nullptr;  // gnutls_session_t
  std::shared_ptr<TlsClientConfig> client_tls_;
  std::shared_ptr<TlsServerConfig> server_tls_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  std::unique_ptr<asio::ip::udp::socket> socket_;  // client only
  DatagramSender send_;                             // server only
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint peer_;
  asio::steady_timer timer_;
  std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::int64_t next_flush_stream_ = 0;
  std::function<StreamCallbacks(std::int64_t)> incoming_;
  bool handshake_done_ = false;
  std::shared_ptr<ResultSlot<std::string>> handshake_;  // "" on success
  std::string id_text_;
  // The TLS session keeps a pointer to the name it verifies against.
  std::string server_name_;
  bool flushing_ = false;
  bool flush_queued_ = false;
  // The largest datagram written to this peer, and the buffer of that size
  // a flush writes each packet into.
  std::size_t max_datagram_ = 0;
  std::vector<std::uint8_t> packet_;
  // The expiry the timer waits for (ngtcp2 time); UINT64_MAX: not waiting.
  std::uint64_t armed_expiry_ = UINT64_MAX;

  mutable std::mutex state_lock_;  // guards the two below for readers off the strand
  bool closed_ = false;
  std::string close_reason_;
  std::string last_stats_;
  // A snapshot taken at every flush, for statistics read off the strand.
  std::atomic<std::uint64_t> stat_rtt_ms_{0};
  std::atomic<std::uint64_t> stat_cwnd_{0};
  std::atomic<std::uint64_t> stat_in_flight_{0};
  std::atomic<std::uint64_t> stat_datagrams_sent_{0};
  std::shared_ptr<ResultSlot<bool>> closed_slot_;
};

}  // namespace vossel::quic
