#pragma once
// The server side of the QUIC storage protocol's transport, for the loopback
// stand-in of the storage servers: one UDP socket on 127.0.0.1, TLS 1.3 with
// a certificate file, the storage protocol's ALPN, and request frames (the
// 12-byte header form) handed to a callback. The answer is written back on
// the stream the request came on. Fault knobs drop a share of the outgoing
// datagrams or make the endpoint fall silent.
//
// Thread-safe. The endpoint runs its own threads; `on_request` is called on
// the strand of the request's connection and must not block (hand store work
// to other threads and answer through the `ServerStream`, from any thread).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vossel/quic/command_header.hpp"
#include "vossel/quic/quic_storage_service.hpp"

namespace vossel::quic {

struct ServerStreamState;

// One stream of one client connection. Copyable; outliving the connection is
// harmless (the calls then do nothing).
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<ServerStreamState> state) : state_(std::move(state)) {}
  // The header (its size set from `payload` unless `error`) then the payload.
  void reply(CommandHeader header, transport::Payload payload) const;
  // Raw bytes on the stream (a malformed answer for tests).
  void write_raw(transport::Payload bytes) const;
  void reset(std::uint64_t code) const;
  // Closes the connection with CONNECTION_CLOSE (application code 0).
  void drop_connection(std::string reason) const;
  // Forgets the connection without telling the client.
  void abandon_connection() const;
  // Numbers the connections of an endpoint from 1.
  std::uint64_t connection_number() const;

 private:
  std::shared_ptr<ServerStreamState> state_;
};

struct ServerEndpointOptions {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string alpn = kQuicStorageAlpn;
  // The UDP port to listen on; 0 or a port in use: any free one.
  std::uint16_t port = 0;
  std::function<void(ServerStream, CommandHeader, transport::Payload)> on_request;
  std::function<void(std::uint64_t connection)> on_connection_end;  // may be null
  unsigned threads = 2;
};

class QuicServerEndpoint {
 public:
  static std::expected<std::unique_ptr<QuicServerEndpoint>, std::string> start(ServerEndpointOptions options);
  ~QuicServerEndpoint();
  QuicServerEndpoint(const QuicServerEndpoint&) = delete;
  QuicServerEndpoint& operator=(const QuicServerEndpoint&) = delete;

  std::uint16_t port() const;
  // Share (0 to 1) of the outgoing datagrams dropped at random.
  void set_loss(double share);
  // A silent endpoint neither reads nor sends datagrams.
  void set_silent(bool silent);
  // Stops the threads and forgets every connection.
  void stop();

  struct Impl;

 private:
  explicit QuicServerEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vossel::quic
