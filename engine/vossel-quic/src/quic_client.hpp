#pragma once
// `QuicStorageClient`: one QUIC connection to a storage server with its
// stream pool, the command exchange, the execution loop every storage
// command runs through, the serialised reconnect and the session table.
//
// Lock order: the reconnect permit, then `state_lock_` (an asynchronous
// read-write lock). A command holds the read lock only while it picks its
// stream and registers; growing or emptying the pool and installing a
// connection take the write lock. Counters are atomics.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fragment_response.hpp"
#include "quic_connection.hpp"
#include "response_reader.hpp"
#include "vossel/quic/command_header.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/quic/session_start.hpp"
#include "vossel/session/counting_permits.hpp"
#include "vossel/storage/async_rw_lock.hpp"

namespace vossel::quic {

inline constexpr std::uint32_t kMaxPoolStreams = 8;
inline constexpr std::uint32_t kReservedEpoch = 0xFFFF'FFFEu;
// Restarts of one command (after reconnects, re-issues or a moved
// generation) before it gives up as Disconnected.
inline constexpr int kMaxCommandRestarts = 16;

// Everything `connect_quic_client` needs, kept for reconnects.
struct ConnectParams {
  std::string address_text;  // as given, for messages
  std::string host;          // brackets of an IPv6 literal removed, its zone kept
  std::uint16_t port = kQuicStorageDefaultPort;
  std::string server_name;   // the host without a zone
  std::string alpn = kQuicStorageAlpn;
  bool secure = true;
  std::uint64_t bandwidth = 134'217'728;
  std::uint64_t rtt_ms = 100;
  std::optional<std::uint64_t> initial_congestion_window;  // not supported by the stack; logged
  bool classic_congestion = false;
  TlsFiles files;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{5'000};
};

// Host, port and secure flag of `address` (a text without "://" is taken as
// "vossels://"); "remote {} is invalid" when it does not parse or has no host.
TransportResult<ConnectParams> parse_storage_address(const std::string& address);

// The flow-control windows of the parameters: W = bandwidth / 1000 x rtt_ms
// for the connection, 3 x (W / 8) per stream; an error text when either does
// not fit below 2^62.
std::expected<TransportSettings, std::string> quic_transport_settings(const ConnectParams& params);

// Resolves, orders by family and races staggered attempts (250 ms apart, or
// at once after a failure); the first handshake that succeeds wins.
asio::awaitable<TransportResult<std::shared_ptr<QuicConnection>>> connect_quic_client(const ConnectParams& params);

// The order connection attempts take: the first address's family and the
// other interleaved, starting with the first.
std::vector<asio::ip::udp::endpoint> order_quic_addresses(std::vector<asio::ip::udp::endpoint> addresses);

// The stream for a command: the least busy in range, the lowest on ties; the
// range starts at 2 unless `may_use_first_two` or the pool has fewer than 3.
std::size_t pick_quic_stream(const std::array<std::atomic<std::uint32_t>, kMaxPoolStreams>& in_flight,
                             std::uint32_t pool_size, bool may_use_first_two);

// One storage session of a client.
struct QuicSessionRecord {
  std::uint32_t key = 0;
  storage::Id16 context{};
  std::string session_key;
  // Low 32 bits: the server's session id; high 32 bits: the epoch it was issued on.
  std::atomic<std::uint64_t> issued{static_cast<std::uint64_t>(kReservedEpoch) << 32};
  std::atomic<std::uint32_t> start_epoch{kReservedEpoch};
  session::CountingPermits start_permit{1};
  std::mutex reissue_lock;
  struct Reissue {
    std::uint32_t epoch = 0;
    std::shared_ptr<ResultSlot<TransportResult<void>>> result;
  };
  std::optional<Reissue> reissue;  // guarded by reissue_lock
};

// Sorted by key, published through one atomic pointer; readers never lock.
class QuicSessionTable {
 public:
  std::shared_ptr<QuicSessionRecord> insert(const storage::Id16& context, std::string session_key);
  std::shared_ptr<QuicSessionRecord> lookup(std::uint32_t key) const;
  std::shared_ptr<QuicSessionRecord> remove(std::uint32_t key);
  std::size_t size() const;

 private:
  using List = std::vector<std::shared_ptr<QuicSessionRecord>>;
  std::atomic<std::shared_ptr<const List>> list_{std::make_shared<const List>()};
  std::mutex writer_lock_;  // serialises writers; readers do not take it
  std::uint32_t counter_ = 0;  // guarded by writer_lock_
};

// Which session a command runs in.
struct SessionBinding {
  enum class Kind { None, Key, Explicit } kind = Kind::None;
  std::uint32_t key = 0;        // Kind::Key: the session table's key
  std::uint32_t server_id = 0;  // Kind::Explicit
  std::uint32_t epoch = 0;      // Kind::Explicit
};

class QuicStorageClient : public std::enable_shared_from_this<QuicStorageClient> {
 public:
  // Authorises a freshly connected client (ClientIdentify). During a
  // reconnect its QuicError kind decides between retrying and giving up.
  using Reauthorize = std::function<asio::awaitable<std::expected<void, QuicError>>(QuicStorageClient&)>;

  QuicStorageClient(ConnectParams params, QuicStorageOptions options, std::shared_ptr<QuicConnection> first);
  ~QuicStorageClient();

  void set_reauthorize(Reauthorize step) { reauthorize_ = std::move(step); }

  // Opens one stream, spawns its reader and makes it the whole pool.
  asio::awaitable<std::expected<void, QuicError>> open_initial_stream();
  // One more stream when the pool holds fewer than 8.
  asio::awaitable<std::expected<void, QuicError>> grow_stream_pool();

  // Sends one command and waits for its response.
  asio::awaitable<CommandResult> exchange(std::uint8_t cmd, SessionBinding session, std::vector<Payload> parts,
                                          bool may_use_first_two);
  // The execution loop: permits, exchange, reconnect, re-issue, mapping.
  asio::awaitable<TransportResult<Payload>> run_command(std::uint8_t cmd, SessionBinding session,
                                                        std::vector<Payload> parts, bool may_use_first_two = false);
  // Replaces a broken connection unless another caller already did.
  asio::awaitable<TransportResult<void>> reconnect(std::uint32_t seen_generation);

  // Sessions.
  asio::awaitable<TransportResult<std::uint32_t>> open_session(const storage::Id16& context, std::string session_key);
  asio::awaitable<void> close_session(std::uint32_t key);
  asio::awaitable<TransportResult<void>> start_session(const std::shared_ptr<QuicSessionRecord>& record);
  asio::awaitable<TransportResult<void>> reissue_session(std::uint32_t key, std::uint8_t cmd);

  // Empties the pool and closes the connection ("terminate").
  asio::awaitable<void> terminate();

  std::uint32_t generation() const { return generation_.load(); }
  std::uint32_t epoch() const { return epoch_.load(); }
  std::uint32_t pool_size() const { return pool_size_.load(); }
  std::uint32_t reconnects() const { return reconnects_.load(); }
  const ConnectParams& params() const { return params_; }
  const QuicStorageOptions& options() const { return options_; }
  QuicSessionTable& sessions() { return sessions_; }
  // The current connection (for tests and statistics).
  std::shared_ptr<QuicConnection> connection();

 private:
  struct PooledStream {
    std::int64_t id = -1;
    std::shared_ptr<ResponseReader> reader;
  };
  asio::awaitable<std::expected<PooledStream, QuicError>> open_pooled_stream(const std::shared_ptr<QuicConnection>& conn);
  std::uint64_t elapsed_ms() const;
  asio::awaitable<TransportResult<std::string>> session_token(std::shared_ptr<QuicSessionRecord> record);
  asio::awaitable<TransportResult<void>> send_session_start(std::shared_ptr<QuicSessionRecord> record, std::string token);

  ConnectParams params_;
  QuicStorageOptions options_;
  storage::AsyncRwLock state_lock_;
  std::shared_ptr<QuicConnection> conn_;  // guarded by state_lock_
  std::vector<PooledStream> pool_;        // guarded by state_lock_
  std::atomic<std::uint32_t> pool_size_{0};
  std::array<std::atomic<std::uint32_t>, kMaxPoolStreams> in_flight_{};
  std::atomic<std::uint32_t> command_counter_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> generation_{1};
  std::atomic<std::uint32_t> reconnects_{0};
  std::optional<std::uint32_t> reconnect_limit_;
  session::CountingPermits command_permits_{10'000};
  session::CountingPermits reconnect_permit_{1};
  std::chrono::steady_clock::time_point built_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> last_send_ms_{0};
  std::atomic<std::uint64_t> last_recv_ms_{0};
  Reauthorize reauthorize_;
  QuicSessionTable sessions_;
};

// The transport error a final QuicError becomes for command `cmd`.
TransportError map_quic_error(const QuicError& error, std::uint8_t cmd);

}  // namespace vossel::quic
