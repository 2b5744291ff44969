/*
 * Runs a QUIC server on one loopback UDP socket, with an asio loop shared by one or more threads.
 * A single receive coroutine maps each datagram to a connection by the sender's address, creating
 * one where none is live, and feeds it in. Each incoming stream gets its own frame assembler,
 * whose completed requests go to the on_request handler together with a ServerStream for
 * answering. Sends from the connections come back through send_to, which can drop them to imitate
 * a lossy or dead network. The mutex in Impl covers the connection table, the numbering, the
 * random generator and socket sends.
 */
#include "vossel/quic/server_endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "quic_connection.hpp"
#include "response_reader.hpp"
#include "tls_client.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::quic {

struct ServerStreamState {
  // Weak, so a handler that keeps a ServerStream does not keep its connection alive; once the
  // connection is gone, the calls on the stream do nothing.
  std::weak_ptr<QuicConnection> connection;
  std::int64_t stream = -1;
  std::uint64_t number = 0;
};

void ServerStream::reply(CommandHeader header, transport::Payload payload) const {
  auto conn = state_->connection.lock();
  if (!conn) return;
  // The size sent comes from the payload, whatever the caller put in the header: 10 bytes give
  // size 10, no payload gives 0. For an error the field holds the caller's status and must stay as
  // it is.
  if (!header.error) header.size_or_status = payload ? static_cast<std::uint32_t>(payload->size()) : 0;
  header.v4 = true;
  const auto bytes = encode_command_header(header);
  std::vector<transport::Payload> parts{std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())};
  // An error reply is the header alone, since the receiving assembler expects no payload after a
  // set error flag; bytes sent here would be read as the next header.
  if (payload && !header.error) parts.push_back(std::move(payload));
  conn->write_detached(state_->stream, std::move(parts), nullptr);
}

void ServerStream::write_raw(transport::Payload bytes) const {
  if (auto conn = state_->connection.lock()) conn->write_detached(state_->stream, {std::move(bytes)}, nullptr);
}

void ServerStream::reset(std::uint64_t code) const {
  if (auto conn = state_->connection.lock()) conn->reset_stream(state_->stream, code);
}

void ServerStream::drop_connection(std::string reason) const {
  if (auto conn = state_->connection.lock()) conn->close(0, std::move(reason));
}

void ServerStream::abandon_connection() const {
  if (auto conn = state_->connection.lock()) conn->abandon();
}

std::uint64_t ServerStream::connection_number() const { return state_->number; }

struct QuicServerEndpoint::Impl {
  ServerEndpointOptions options;
  std::shared_ptr<TlsServerConfig> tls;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after io because it is built from it; members are destroyed in reverse order, so the
  // socket goes before its loop.
  asio::ip::udp::socket socket{io};
  asio::ip::udp::endpoint local;
  std::vector<std::thread> threads;
  std::mutex lock;  // guards `connections`, `next_number`, `send` on the socket, `rng`
  std::map<asio::ip::udp::endpoint, std::pair<std::shared_ptr<QuicConnection>, std::uint64_t>> connections;
  std::uint64_t next_number = 1;
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<double> loss{0.0};
  std::atomic<bool> silent{false};
  std::atomic<bool> stopped{false};

  void send_to(const asio::ip::udp::endpoint& peer, std::span<const std::uint8_t> bytes) {
    if (silent.load()) return;
    std::lock_guard guard(lock);
    const double share = loss.load();
    // The draw lies in [0, 1): a share of 0.25 drops about one datagram in four, and 1.0 drops all
    // of them.
    if (share > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng) < share) return;
    std::error_code ec;
    // The error is ignored on purpose of the protocol: to QUIC a failed send is just a lost
    // datagram.
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), peer, 0, ec);
  }

  TransportSettings settings() const {
    TransportSettings s;
    s.connection_window = 13'421'700;
    s.stream_window = 5'033'136;
    s.idle_timeout = std::chrono::milliseconds(30'000);
    s.keep_alive = std::chrono::milliseconds(0);
    s.peer_bidi_streams = 128;
    return s;
  }

  void serve_stream(const std::shared_ptr<QuicConnection>& conn, std::int64_t id, std::uint64_t number,
                    StreamCallbacks& cb) {
    // One assembler per stream, shared by the copies of the callback, because a frame may be
    // spread over several on_data calls.
    auto assembler = std::make_shared<FrameAssembler>(kLongHeaderSize, kMaxPayload);
    auto state = std::make_shared<ServerStreamState>(ServerStreamState{conn, id, number});
    auto handler = options.on_request;
    // The callbacks hold the connection weakly, so they cannot keep it alive through a cycle.
    std::weak_ptr<QuicConnection> weak = conn;
    cb.on_data = [assembler, state, handler, weak](std::span<const std::uint8_t> bytes) {
      std::vector<Frame> frames;
      auto fault = assembler->feed(bytes, frames);
      // Requests completed before a fault still reach the handler; the stream is reset afterwards.
      for (auto& f : frames)
        if (handler) handler(ServerStream(state), f.header, std::move(f.payload));
      if (fault)
        if (auto c = weak.lock()) c->reset_stream(state->stream, 1);
    };
    cb.on_end = [](StreamEnd) {};
  }

  asio::awaitable<void> receive_loop() {
    std::vector<std::uint8_t> buffer(65'536);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      if (stopped.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      // Silent mode still drains the socket but throws the datagrams away, so nothing old is
      // waiting when it is switched off.
      if (silent.load()) continue;
      std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      std::shared_ptr<QuicConnection> conn;
      {
        std::lock_guard guard(lock);
        auto it = connections.find(from);
        if (it != connections.end() && it->second.first->closed()) {
          // A closed connection is noticed when its address sends again, and its end is reported
          // then. The callback runs with the lock held, so it must not do anything that takes the
          // lock.
          if (options.on_connection_end) options.on_connection_end(it->second.second);
          connections.erase(it);
          it = connections.end();
        }
        if (it != connections.end()) conn = it->second.first;
      }
      if (!conn) {
        // A copy, because the next receive overwrites from while the send callback goes on using
        // this address.
        const auto peer = from;
        // Done without the lock, which send_to takes itself and which is not recursive.
        auto made = QuicConnection::accept_server(
            io.get_executor(), local, peer, datagram, tls, settings(),
            [this, peer](std::span<const std::uint8_t> bytes) { send_to(peer, bytes); });
        if (!made) continue;
        std::uint64_t number = 0;
        {
          std::lock_guard guard(lock);
          number = next_number++;
          connections[from] = {made, number};
        }
        std::weak_ptr<QuicConnection> weak = made;
        // Set before the first datagram is fed below, so a stream opened by it already finds its
        // callbacks.
        made->set_incoming_streams([this, weak, number](std::int64_t id) {
          StreamCallbacks cb;
          if (auto c = weak.lock()) serve_stream(c, id, number, cb);
          return cb;
        });
        conn = made;
      }
      conn->feed_datagram(std::move(datagram));
    }
  }
};

QuicServerEndpoint::QuicServerEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<QuicServerEndpoint>, std::string> QuicServerEndpoint::start(ServerEndpointOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto tls = TlsServerConfig::build(impl->options.cert_file, impl->options.key_file, impl->options.alpn);
  if (!tls) return std::unexpected(tls.error());
  impl->tls = *tls;
  std::error_code ec;
  impl->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) impl->socket.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), impl->options.port), ec);
  // When the wanted port cannot be bound, the system picks a free one instead of start failing, so
  // callers must ask port() for the real number.
  if (ec && impl->options.port != 0) {
    ec.clear();
    impl->socket.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  }
  if (ec) return std::unexpected("QUIC server socket: " + ec.message());
  // Best effort: a system that refuses 4 MiB buffers leaves the smaller ones, and the server
  // starts anyway.
  impl->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  impl->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  impl->local = impl->socket.local_endpoint();
  // Keeps run() from returning while the loop has nothing to do; stop() releases it.
  impl->work.emplace(impl->io.get_executor());
  // Moving the unique_ptr does not move the Impl, so this pointer stays good until stop() has
  // joined the threads.
  Impl* raw = impl.get();
  asio::co_spawn(impl->io, raw->receive_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, impl->options.threads); ++i)
    impl->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<QuicServerEndpoint>(new QuicServerEndpoint(std::move(impl)));
}

QuicServerEndpoint::~QuicServerEndpoint() { stop(); }

std::uint16_t QuicServerEndpoint::port() const { return impl_->local.port(); }
void QuicServerEndpoint::set_loss(double share) { impl_->loss.store(share); }
void QuicServerEndpoint::set_silent(bool silent) { impl_->silent.store(silent); }

void QuicServerEndpoint::stop() {
  // Only the first call does the work, so an explicit stop followed by the destructor is fine. It
  // must not run on a loop thread, which would then join itself.
  if (impl_->stopped.exchange(true)) return;
  {
    std::lock_guard guard(impl_->lock);
    for (auto& [peer, entry] : impl_->connections) entry.first->close(0, "server stopped");
  }
  // Under the lock the sends hold: the connections' closes go out on the
  // other threads of the loop, and a send must not meet the socket mid-close.
  asio::post(impl_->io, [raw = impl_.get()] {
    std::lock_guard guard(raw->lock);
    std::error_code ec;
    raw->socket.close(ec);
  });
  impl_->work.reset();
  // Let the closes go out, then end the loop.
  asio::post(impl_->io, [raw = impl_.get()] {
    std::lock_guard guard(raw->lock);
    raw->connections.clear();
  });
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace vossel::quic
