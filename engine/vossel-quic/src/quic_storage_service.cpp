/*
 * Implements the storage transport interface on top of the QUIC client. Each operation lays out
 * its arguments as fixed-size parts in a set order, integers low byte first, and sends them
 * through run, which names the session by its local key. Where an operation returns data, the
 * answer's size is checked before its bytes are read. connect_quic_storage_service builds the
 * whole chain: it parses the address, connects, opens the first stream, identifies the client and
 * wraps it in the service. Sessions are opened afterwards, by the caller.
 */
#include "vossel/quic/quic_storage_service.hpp"

#include <cstring>

#include "fragment_response.hpp"
#include "quic_client.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/user_agent.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::quic {

namespace {

constexpr const char* kServiceTarget = "vossel_transport::quic::storage_service::client";
// query refuses more addresses than this before sending anything. At 48 bytes an address, a full
// batch is a body of 65,520 bytes.
constexpr std::size_t kMaxQueryBatch = 1365;

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes, so the payload does not depend on the source object. Callers pass pointers to
// locals and to reference arguments, while a queued payload may be needed for longer than those
// live.
Payload bytes_of(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::make_shared<const Bytes>(p, p + n);
}

// The 48-byte wire form of an address: 32 bytes of hash, then 16 of tail. query writes the same
// layout for each entry of its batch.
Payload address_bytes(const storage::Address& a) {
  Bytes b(48);
  std::memcpy(b.data(), a.hash.data(), 32);
  std::memcpy(b.data() + 32, a.tail.data(), 16);
  return std::make_shared<const Bytes>(std::move(b));
}

// Flags take bytes 0 to 3, size_payload 4 to 7 and size_content 8 to 15. A size_payload of 1000
// puts e8 03 00 00 at offset 4.
Payload fragment_bytes(const storage::Fragment& f) {
  Bytes b(16);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(f.flags >> (8 * i));
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(f.size_payload >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(f.size_content >> (8 * i));
  return std::make_shared<const Bytes>(std::move(b));
}

std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// 64 hex digits of hash, a dash and 32 of tail, for error texts.
std::string address_debug(const storage::Address& a) {
  return hex_bytes(a.hash.data(), 32) + "-" + hex_bytes(a.tail.data(), 16);
}

TransportError response_error(std::string text) { return TransportError::internal(std::move(text)); }

}  // namespace

namespace {

// Holds nothing but the shared client, so session and connection state live there. The methods are
// coroutines that take arguments by reference, and verify still reads its address after the answer
// has arrived: callers keep the arguments alive until the awaited call has finished.
class QuicStorageService final : public transport::StorageTransport {
 public:
  explicit QuicStorageService(std::shared_ptr<QuicStorageClient> client) : client_(std::move(client)) {}
  ~QuicStorageService() override = default;

  asio::awaitable<TransportResult<transport::SessionId>> open_session(const transport::RepositoryId& repository,
                                                                      const std::string& correlation_id) override {
    // The repository id becomes the session's context and the correlation id its session key, so
    // the client's 255-byte limit on keys applies to the correlation id.
    co_return co_await client_->open_session(repository, correlation_id);
  }

  asio::awaitable<TransportResult<void>> close_session(transport::SessionId session) override {
    // The client reports no outcome for a close, so this succeeds even for an unknown session or
    // when the server could not be told.
    co_await client_->close_session(session);
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get(transport::SessionId session,
                                                                       const storage::Address& address) override {
    co_return co_await get_on(session, address, false);
  }

  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get_alternate(
      transport::SessionId session, const storage::Address& address) override {
    // Differs from get only in the any_stream flag that is passed down to run_command.
    co_return co_await get_on(session, address, true);
  }

  asio::awaitable<TransportResult<storage::Fragment>> get_metadata(transport::SessionId session,
                                                                  const storage::Address& address) override {
    std::vector<Payload> parts{address_bytes(address)};
    auto r = co_await run(Command::GetMetadata, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if ((*r)->size() != 16)
      co_return std::unexpected(response_error("get_metadata: expected 16 bytes for Fragment, got " +
                                               std::to_string((*r)->size())));
    co_return read_fragment_header((*r)->data());
  }

  asio::awaitable<TransportResult<void>> put(transport::SessionId session, const storage::Address& address,
                                             storage::Fragment header, Payload payload) override {
    // The body is 48 bytes of address, 16 of header and then the payload. A null payload is left
    // out, which makes a body of 64 bytes. Only the success of the request counts; the content of
    // the answer is not looked at.
    std::vector<Payload> parts{address_bytes(address), fragment_bytes(header)};
    if (payload) parts.push_back(std::move(payload));
    auto r = co_await run(Command::Put, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      transport::SessionId session, std::span<const storage::Address> addresses) override {
    if (addresses.size() > kMaxQueryBatch)
      co_return std::unexpected(response_error("query: Invalid address batch count: " + std::to_string(addresses.size())));
    // One buffer for the whole batch instead of a part per address. Entry i starts at i * 48: the
    // hash of entry 2 is at 96 and its tail at 128.
    Bytes body(addresses.size() * 48);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      std::memcpy(body.data() + i * 48, addresses[i].hash.data(), 32);
      std::memcpy(body.data() + i * 48 + 32, addresses[i].tail.data(), 16);
    }
    std::vector<Payload> parts{std::make_shared<const Bytes>(std::move(body))};
    auto r = co_await run(Command::Query, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The answer holds one byte per address, so 10 addresses need exactly 10 bytes. Their values
    // go to the caller uninterpreted.
    if ((*r)->size() != addresses.size())
      co_return std::unexpected(response_error("query: Server returned query payload of wrong size, expected " +
                                               std::to_string(addresses.size()) + " got " +
                                               std::to_string((*r)->size())));
    co_return std::vector<std::uint8_t>(**r);
  }

  asio::awaitable<TransportResult<transport::VerifyOutcome>> verify(transport::SessionId session,
                                                                   const storage::Address& address, bool heal) override {
    const std::uint8_t heal_byte = heal ? 1 : 0;
    std::vector<Payload> parts{address_bytes(address), bytes_of(&heal_byte, 1)};
    auto r = co_await run(Command::Verify, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if ((*r)->size() != 2)
      co_return std::unexpected(response_error("verify: Invalid server payload for address " + address_debug(address) +
                                               ", got " + std::to_string((*r)->size()) + " bytes"));
    transport::VerifyOutcome out;
    out.corrupted = (**r)[0] != 0;
    // The second byte has three outcomes: 0 and 1 are kept and every other value becomes 2. An
    // answer of 01 05 therefore reads as corrupted, with healed at 2.
    out.healed = (**r)[1] == 0 ? 0 : (**r)[1] == 1 ? 1 : 2;
    co_return out;
  }

  asio::awaitable<TransportResult<void>> copy(transport::SessionId session, const transport::RepositoryId& source_repository,
                                              const storage::Address& source,
                                              const storage::Id16& target_context) override {
    // The order is source repository, source address, target context, 80 bytes in all. Both ids
    // are 16 bytes wide, so exchanging them would still give a body of the right size.
    std::vector<Payload> parts{bytes_of(source_repository.data(), 16), address_bytes(source), bytes_of(target_context.data(), 16)};
    auto r = co_await run(Command::Copy, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_load(
      transport::SessionId session, const transport::MutableKey& key, std::uint32_t kind) override {
    // The mutable operations send the kind as one byte, so it has to be at most 255; get_resolved
    // sends four bytes.
    const auto kind_byte = static_cast<std::uint8_t>(kind);
    std::vector<Payload> parts{bytes_of(key.data(), 32), bytes_of(&kind_byte, 1)};
    auto r = co_await run(Command::MutableLoad, session, std::move(parts));
    co_return value_of("mutable_load", r);
  }

  asio::awaitable<TransportResult<transport::ResolvedFragment>> get_resolved(transport::SessionId session,
                                                                            const storage::Hash32& hash,
                                                                            const storage::Id16& context,
                                                                            std::uint32_t kind) override {
    // 32 bytes of hash, 16 of context and 4 of kind, the kind starting at offset 48.
    Bytes body(52);
    std::memcpy(body.data(), hash.data(), 32);
    std::memcpy(body.data() + 32, context.data(), 16);
    for (int i = 0; i < 4; ++i) body[48 + i] = static_cast<std::uint8_t>(kind >> (8 * i));
    std::vector<Payload> parts{std::make_shared<const Bytes>(std::move(body))};
    auto r = co_await run(Command::GetResolved, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The smallest answer is the 32-byte resolved value plus a 16-byte fragment header. The check
    // comes before the copy of the first 32 bytes below, and the offset 32 makes the fragment
    // check start behind them. An answer of 148 bytes leaves 100 for the payload.
    if ((*r)->size() < 48)
      co_return std::unexpected(response_error("get_resolved: Invalid server response, expected at least 48 bytes got " +
                                               std::to_string((*r)->size())));
    auto fragment = check_fragment_response("get_resolved", *r, 32);
    if (!fragment) co_return std::unexpected(std::move(fragment.error()));
    transport::ResolvedFragment out;
    std::memcpy(out.resolved.data(), (*r)->data(), 32);
    out.header = fragment->header;
    out.payload = std::move(fragment->payload);
    co_return out;
  }

  asio::awaitable<TransportResult<void>> put_resolved(transport::SessionId session, const transport::ResolvedValue& resolved,
                                                      const storage::Address& address, storage::Fragment header,
                                                      Payload payload) override {
    // The resolved value comes first, then the same parts as in put, so 96 bytes precede the
    // payload.
    std::vector<Payload> parts{bytes_of(resolved.data(), 32), address_bytes(address), fragment_bytes(header)};
    if (payload) parts.push_back(std::move(payload));
    auto r = co_await run(Command::PutResolved, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<void>> mutable_store(transport::SessionId session, const transport::MutableKey& key,
                                                       const transport::MutableValue& value, std::uint32_t kind) override {
    const auto kind_byte = static_cast<std::uint8_t>(kind);
    std::vector<Payload> parts{bytes_of(key.data(), 32), bytes_of(value.data(), 32), bytes_of(&kind_byte, 1)};
    auto r = co_await run(Command::MutableStore, session, std::move(parts));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId session, const transport::MutableKey& key, const transport::MutableValue& expected,
      const transport::MutableValue& new_value, std::uint32_t kind) override {
    const auto kind_byte = static_cast<std::uint8_t>(kind);
    // The expected value goes before the new one. Both are 32 bytes, so no size check would notice
    // them swapped.
    std::vector<Payload> parts{bytes_of(key.data(), 32), bytes_of(expected.data(), 32), bytes_of(new_value.data(), 32),
                           bytes_of(&kind_byte, 1)};
    auto r = co_await run(Command::MutableCas, session, std::move(parts));
    co_return value_of("mutable_cas", r);
  }

  asio::awaitable<void> terminate() override { co_await client_->terminate(); }

  const std::shared_ptr<QuicStorageClient>& client() const { return client_; }

 private:
  // The common path of the session-bound operations. Binding by key leaves the server id to the
  // client, so callers can keep using their key after a reconnect has changed that id.
  asio::awaitable<TransportResult<Payload>> run(Command cmd, transport::SessionId session, std::vector<Payload> parts,
                                                bool any_stream = false) {
    co_return co_await client_->run_command(static_cast<std::uint8_t>(cmd),
                                            SessionBinding{SessionBinding::Kind::Key, session}, std::move(parts),
                                            any_stream);
  }

  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get_on(transport::SessionId session,
                                                                          const storage::Address& address,
                                                                          bool any_stream) {
    std::vector<Payload> parts{address_bytes(address)};
    auto r = co_await run(Command::Get, session, std::move(parts), any_stream);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return check_fragment_response("get", *r, 0);
  }

  // Every answer is exactly one value: a short one is a damaged answer, not
  // an absent key (a truncated swap answer read as "absent" would mislead the
  // caller about whether its swap took place). The server answers an absent
  // key with 32 zero bytes, which is the interface's "no value".
  static TransportResult<std::optional<transport::MutableValue>> value_of(std::string_view op,
                                                                          const TransportResult<Payload>& r) {
    if (!r) return std::unexpected(r.error());
    if ((*r)->size() != 32)
      return std::unexpected(response_error(std::string(op) + ": Invalid server response, expected 32 bytes got " +
                                            std::to_string((*r)->size())));
    transport::MutableValue v{};
    std::memcpy(v.data(), (*r)->data(), 32);
    // The size was checked above, so an empty optional here comes from a complete answer and not
    // from a short one. A single nonzero byte is enough to make it a value.
    if (v == transport::MutableValue{}) return std::optional<transport::MutableValue>{};
    return std::optional<transport::MutableValue>{v};
  }

  std::shared_ptr<QuicStorageClient> client_;
};

// ClientIdentify: the user agent as the whole body; the answer is ignored.
asio::awaitable<std::expected<void, QuicError>> identify(QuicStorageClient& client) {
  const auto& agent = base::transport_user_agent();
  std::vector<Payload> parts{bytes_of(agent.data(), agent.size())};
  // Goes through exchange rather than run_command and carries no session, since the client
  // identifies itself before a session exists. Only a failed exchange is reported.
  auto r = co_await client.exchange(static_cast<std::uint8_t>(Command::ClientIdentify), SessionBinding{},
                                    std::move(parts), false);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, QuicError>{};
}

}  // namespace

// The steps depend on each other, and the first failure ends the attempt. From connecting onwards,
// an error also carries the address as context; a parse error is returned as it is.
asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_quic_storage_service(
    QuicStorageOptions options) {
  const auto start = std::chrono::steady_clock::now();
  auto params = parse_storage_address(options.storage_address);
  if (!params) co_return std::unexpected(std::move(params.error()));
  params->files = options.tls_files;
  params->idle_timeout = options.idle_timeout;
  params->handshake_timeout = options.handshake_timeout;
  const std::string context = "connecting to " + options.storage_address;
  auto conn = co_await connect_quic_client(*params);
  if (!conn) co_return std::unexpected(std::move(conn.error()).context(context));
  // These copies are taken before options is moved into the client, because the messages below
  // still need them.
  const auto partition = options.partition;
  const auto number = options.connect_number;
  const std::string address = options.storage_address;
  auto client = std::make_shared<QuicStorageClient>(*params, std::move(options), std::move(*conn));
  // Registered before the first stream is opened, so the client has the hook from then on. The
  // explicit call further down identifies this first connection, and the service is handed out
  // only after it has succeeded.
  client->set_reauthorize(identify);
  auto opened = co_await client->open_initial_stream();
  if (!opened)
    co_return std::unexpected(TransportError::internal("creating initial QUIC stream to " + address + " for partition " +
                                                       hex_bytes(partition.data(), 16))
                                  .context(context));
  auto identified = co_await identify(*client);
  if (!identified)
    co_return std::unexpected(TransportError::internal("sending ClientIdentify: " + identified.error().display())
                                  .context(context));
  // Measured on the steady clock, so a change of the system time cannot distort it. The cast drops
  // fractions: 1.9 ms is logged as 1ms.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  VOSSEL_LOG(base::kLogInfo, kServiceTarget,
             "QUIC connection " + std::to_string(number) + " to " + address + " for partition " +
                 hex_bytes(partition.data(), 16) + " complete in " + std::to_string(took.count()) + "ms");
  co_return std::shared_ptr<transport::StorageTransport>(std::make_shared<QuicStorageService>(std::move(client)));
}

}  // namespace vossel::quic
