/*
 * Serves the storage operations of many sessions over one channel, in two ways. Fragment reads,
 * writes and copies go through exchange, which queues them on a long-lived stream worker kept per
 * session and kind and waits on a reply slot; queries, verifies and mutable values go out as unary
 * calls. open_session has to come first, since operations look their session up for its repository
 * and authorization and fail without it. get, get_metadata, put and copy also run inside
 * with_attempts, which reconnects the channel after a Disconnected. close_session and the
 * destructor cancel the streams.
 */
#include "vossel/grpc/storage_client.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "call_frame.hpp"
#include "storage.grpc.pb.h"
#include "permit_pool.hpp"
#include "copy_stream_worker.hpp"
#include "request_id_stream_worker.hpp"
#include "storage_streams.hpp"
#include "vossel/storage/fragment_response_check.hpp"
#include "vossel/base/context_settings.hpp"

namespace vossel::grpc {

namespace {

namespace storepb = ::vossel::storage::v1;
constexpr std::string_view kStorageTarget = "vossel_transport::grpc::storage_client";

// Writes two digits per byte, the high half first: 0xa7 gives b >> 4 = 10, so 'a', then b & 15 =
// 7, so '7'. Empty input gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string log_address(const storage::Address& a) { return hex(a.hash) + "-" + hex(a.tail); }

// Copies the array into a string for a protobuf bytes field. The length is passed along, so zero
// bytes inside the value do not end it early.
template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

// The tail of an address is the field the wire message calls context.
void fill_address(storepb::Address* out, const storage::Address& a) {
  out->set_hash(raw(a.hash));
  out->set_context(raw(a.tail));
}

// Its first 32 bytes when it holds at least 32, else no value.
std::optional<transport::MutableValue> mutable_value(const std::string& bytes) {
  // An unset bytes field reads as an empty string in protobuf, so an answer without a value also
  // ends here.
  if (bytes.size() < 32) return std::nullopt;
  transport::MutableValue v{};
  std::copy_n(bytes.begin(), 32, v.begin());
  return v;
}

// An information line, built only when that level is on (else empty).
template <class Build>
std::string info_line(Build build) {
  return base::log_enabled(base::kLogInfo) ? build() : std::string();
}

// The level is tested here again, which keeps the empty text that info_line returns at a lower
// level from being written.
void log_info(const std::string& text) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kStorageTarget, text);
}

// Maps gRPC status codes for storage callers. PERMISSION_DENIED (7) and UNAUTHENTICATED (16) take
// the common mapping, UNIMPLEMENTED (12) names the operation, and UNAVAILABLE (14) becomes
// SlowDown, which unary looks for afterwards. Other codes keep their status text, wrapped with the
// operation's name.
TransportError map_storage_status_error(const RemoteStatus& status, std::string_view operation) {
  switch (status.code) {
    case 7:
    case 16: return map_remote_status_error(status);
    case 12: return other_error("unsupported: " + std::string(operation));
    case 14: return TransportError::make(error_set::SlowDown{});
    default:
      return TransportError::wrap(error_set::make_message_error(display_remote_status(status)), operation);
  }
}

// What one open session adds to its requests. It is filled in open_session and then shared as
// const, so operations read it without a lock.
struct StorageSession {
  std::string correlation_id;
  transport::RepositoryId repository{};
  std::shared_ptr<AuthorizationContext> authorization;  // null: no sign-in
};

// Sessions share the channel and the permit pool, while streams belong to one session each.
// Repository and authorization therefore come from the StorageSession and not from state_.
class GrpcStorageClient final : public transport::StorageTransport,
                                public std::enable_shared_from_this<GrpcStorageClient> {
 public:
  GrpcStorageClient(std::shared_ptr<SharedChannel> channel, StorageClientOptions options)
      : options_(std::move(options)) {
    // The handle is taken before the next line moves the channel pointer away.
    state_.handle = channel->current();
    state_.channel = std::move(channel);
    state_.log_target = std::string(kStorageTarget);
  }

  // Streams end with the client that owns them.
  ~GrpcStorageClient() override {
    end_all_workers(get_workers_);
    end_all_workers(metadata_workers_);
    end_all_workers(put_workers_);
    end_all_workers(copy_workers_);
    end_all_workers(get_resolved_workers_);
    end_all_workers(put_resolved_workers_);
  }

  asio::awaitable<TransportResult<transport::SessionId>> open_session(const transport::RepositoryId& repository,
                                                                      const std::string& correlation_id) override {
    auto session = std::make_shared<StorageSession>();
    session->correlation_id = correlation_id;
    session->repository = repository;
    // Without an obtain callback the authorization stays null; stamp then adds no token and
    // exchange skips its token check.
    if (options_.obtain) {
      // The auth path is looked up in the caller's execution context, so sessions opened under
      // different auth paths ask for different keys.
      AuthorizationKey key{options_.server, options_.service, hex(repository), options_.has_credentials,
                           base::lookup_execution_context_value(base::kAuthPathSetting)};
      auto context = co_await get_or_create_authorization(state_.channel, key, options_.obtain, options_.forget_refused);
      // A session without its context would send a signed-in caller's
      // requests without a token; it is not opened.
      if (!context) co_return std::unexpected(std::move(context.error()));
      session->authorization = std::move(*context);
    }
    // Ids count up from 1 and are not handed out again, so a closed session's id does not come to
    // mean a later session.
    const transport::SessionId id = next_session_.fetch_add(1);
    // Locked only after the last co_await: a coroutine may resume on another thread, and a
    // standard mutex has to be released by the thread that locked it.
    std::unique_lock lock(sessions_lock_);
    sessions_[id] = std::move(session);
    co_return id;
  }

  asio::awaitable<TransportResult<void>> close_session(transport::SessionId session) override {
    {
      // The session goes before its streams. exchange looks the session up again while it holds a
      // worker map's lock, so a racing request either finds the session gone or has put its worker
      // into the map before end_workers gets there. In the other order a stream could be opened
      // after the sweep. An unknown id is not an error.
      std::unique_lock lock(sessions_lock_);
      sessions_.erase(session);
    }
    // Closing a session ends its streams: nothing of it outlives the close.
    end_workers(get_workers_, session);
    end_workers(metadata_workers_, session);
    end_workers(put_workers_, session);
    end_workers(copy_workers_, session);
    end_workers(get_resolved_workers_, session);
    end_workers(put_resolved_workers_, session);
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get(transport::SessionId id,
                                                                      const storage::Address& address) override {
    // The lookup returns a shared pointer, so the session's data stays alive through the awaits
    // below even when close_session runs in the meantime.
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Named before awaiting: g++ 12 destroys a capturing temporary of a
    // co_await expression twice.
    auto attempt = [&]() {
      log_info(info_line([&] { return "gRPC get fragment: " + log_address(address); }));
      // Not a coroutine itself: it logs and returns the exchange still to be awaited, so the log
      // line is written once per attempt. exchange takes the session by reference, which this
      // method's frame keeps alive.
      return exchange(get_workers_, id, *session, streams::GetTraits<false>::Request{address});
    };
    auto fetched = co_await with_attempts<streams::FetchedFragment>(std::move(attempt));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The header is checked before its size is used for the comparison below.
    if (auto problem = storage::check_fragment_response(fetched->header)) {
      base::emit_vossel_log_message(5, kStorageTarget,
                                    "Invalid fragment in get response " + debug_fragment(fetched->header) + ": " + *problem);
      co_return std::unexpected(other_error("get: invalid fragment: " + *problem));
    }
    // A missing payload counts as 0 bytes, so it passes only with a header that says 0. A header
    // of 4096 with 4000 bytes received is refused.
    const std::size_t length = fetched->payload ? fetched->payload->size() : 0;
    if (length != fetched->header.size_payload) {
      base::emit_vossel_log_message(5, kStorageTarget,
                                    "Fragment payload is invalid in get response : " + std::to_string(length) +
                                        " bytes, expected " + std::to_string(fetched->header.size_payload));
      co_return std::unexpected(other_error("get: Invalid payload"));
    }
    co_return transport::FragmentWithPayload{fetched->header, std::move(fetched->payload)};
  }
  // Works as get does, on a separate stream kind and with the header as the whole result, so there
  // is no payload length to compare.
  asio::awaitable<TransportResult<storage::Fragment>> get_metadata(transport::SessionId id,
                                                                  const storage::Address& address) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto attempt = [&]() {
      log_info(info_line([&] { return "gRPC get_metadata fragment: " + log_address(address); }));
      // The template argument true selects the metadata kind; the request type and the worker map
      // have to belong to the same kind.
      return exchange(metadata_workers_, id, *session, streams::GetTraits<true>::Request{address});
    };
    auto fetched = co_await with_attempts<streams::FetchedFragment>(std::move(attempt));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (auto problem = storage::check_fragment_response(fetched->header)) {
      base::emit_vossel_log_message(
          5, kStorageTarget, "Invalid fragment in get_metadata response " + debug_fragment(fetched->header) + ": " + *problem);
      co_return std::unexpected(other_error("get_metadata: invalid fragment: " + *problem));
    }
    co_return fetched->header;
  }
  asio::awaitable<TransportResult<void>> put(transport::SessionId id, const storage::Address& address,
                                             storage::Fragment header, transport::Payload payload) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // A header that does not describe its payload is refused before sending.
    const std::size_t length = payload ? payload->size() : 0;
    // A null payload counts as 0 bytes and passes with a header that says 0.
    if (length != header.size_payload)
      co_return std::unexpected(other_error("put: payload of " + std::to_string(length) + " bytes, header says " +
                                            std::to_string(header.size_payload)));
    const storage::Address held = address;
    // Built once and kept in this frame: the attempts refer to it, and exchange takes its own copy
    // from it on each of them.
    const streams::PutTraits::Request request{held, header, payload};
    // This lambda is a coroutine, so its body reads the captures from the closure object while it
    // runs. with_attempts holds the closure as its parameter until the last attempt is done; a
    // temporary closure would be gone at the first suspension.
    auto attempt = [this, id, session, &request]() -> asio::awaitable<TransportResult<std::monostate>> {
      log_info(info_line([&] { return "Put fragment: " + log_address(request.address); }));
      auto r = co_await exchange(put_workers_, id, *session, request);
      if (!r) co_return std::unexpected(std::move(r.error()));
      // The worker's reply value is dropped. monostate gives with_attempts a value type for a
      // success that has nothing to tell.
      co_return std::monostate{};
    };
    auto stored = co_await with_attempts<std::monostate>(std::move(attempt));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> copy(transport::SessionId id, const transport::RepositoryId& source_repository,
                                              const storage::Address& source,
                                              const storage::Id16& target_context) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Repository and context become byte strings here, which is why the log line below has to view
    // them as bytes again.
    const CopyQueued request{raw(source_repository), source, raw(target_context)};
    auto attempt = [this, id, session, &request]() -> asio::awaitable<TransportResult<std::monostate>> {
      log_info(info_line([&] {
        return "gRPC copy fragment: " + log_address(*request.source) + " from partition " +
               streams::hex_text(std::span(reinterpret_cast<const std::uint8_t*>(request.source_repository.data()),
                                           request.source_repository.size())) +
               " (target context " +
               streams::hex_text(std::span(reinterpret_cast<const std::uint8_t*>(request.target_context.data()),
                                           request.target_context.size())) +
               ")";
      }));
      auto r = co_await exchange(copy_workers_, id, *session, request);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return std::monostate{};
    };
    auto copied = co_await with_attempts<std::monostate>(std::move(attempt));
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return TransportResult<void>{};
  }

  // Makes one exchange without with_attempts, so a Disconnected goes back to the caller and the
  // channel is not reconnected here. The answer is checked from the outside in: resolved hash
  // length, presence of the fragment, its header, then the payload length.
  asio::awaitable<TransportResult<transport::ResolvedFragment>> get_resolved(transport::SessionId id,
                                                                             const storage::Hash32& hash,
                                                                             const storage::Id16& context,
                                                                             std::uint32_t kind) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    const storage::Address address{hash, context};
    log_info(info_line([&] { return "gRPC get_resolved key: " + log_address(address); }));
    // The id is drawn once per operation; when exchange moves on to another worker, the copied
    // request keeps it.
    streams::GetResolvedTraits::Request request{next_request_id(), address, kind};
    auto reply = co_await exchange(get_resolved_workers_, id, *session, std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Points into the reply's shared item, so `reply` has to stay in place until the result is
    // built.
    const auto& item = (*reply)->head;
    // A payload protobuf parsed (the hand reading refused the item) stays in
    // the head's field.
    const transport::Payload payload =
        (*reply)->payload ? (*reply)->payload : streams::payload_of(item.payload());
    // Has to hold before the copy below, which reads exactly 32 bytes.
    if (item.resolved().size() != 32) {
      base::emit_vossel_log_message(5, kStorageTarget,
                                    "Invalid get_resolved response, resolved hash is " +
                                        std::to_string(item.resolved().size()) + " bytes, expected 32");
      co_return std::unexpected(other_error("get_resolved: Invalid resolved hash length"));
    }
    // An absent fragment would read as a default message, giving a header of zeros instead of an
    // error.
    if (!item.has_fragment()) {
      base::emit_vossel_log_message(5, kStorageTarget, "Invalid get_resolved response, missing fragment");
      co_return std::unexpected(other_error("get_resolved: Missing fragment"));
    }
    // Filled by position: flags, payload size, content size. Swapping the two sizes would change
    // which number the payload is measured against.
    const storage::Fragment header{item.fragment().flags(), item.fragment().size_payload(),
                                   item.fragment().size_content()};
    if (auto problem = storage::check_fragment_response(header)) {
      base::emit_vossel_log_message(
          5, kStorageTarget, "Invalid fragment in get_resolved response " + debug_fragment(header) + ": " + *problem);
      co_return std::unexpected(other_error("get_resolved: invalid fragment: " + *problem));
    }
    if (payload->size() != header.size_payload) {
      base::emit_vossel_log_message(5, kStorageTarget,
                                    "Fragment payload is invalid in get_resolved response: " +
                                        std::to_string(payload->size()) + " bytes, expected " +
                                        std::to_string(header.size_payload));
      co_return std::unexpected(other_error("get_resolved: Invalid payload"));
    }
    transport::ResolvedFragment out;
    std::copy_n(item.resolved().begin(), 32, out.resolved.begin());
    out.header = header;
    // The payload is passed on by its shared pointer; its bytes are not copied.
    out.payload = payload;
    co_return out;
  }

  // As in get_resolved there is one exchange and no reconnect here. The reply's value is not used:
  // a reply without an error means the put was accepted.
  asio::awaitable<TransportResult<void>> put_resolved(transport::SessionId id, const transport::ResolvedValue& resolved,
                                                      const storage::Address& address, storage::Fragment header,
                                                      transport::Payload payload) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    log_info(info_line([&] { return "gRPC put_resolved key: " + hex(resolved) + " -> " + log_address(address); }));
    // The payload can be moved in because it is not needed again here; the tries inside exchange
    // copy the request they were given.
    streams::PutResolvedTraits::Request request{next_request_id(), resolved, address, header, std::move(payload)};
    auto reply = co_await exchange(put_resolved_workers_, id, *session, std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      transport::SessionId id, std::span<const storage::Address> addresses) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    storepb::QueryRequest request;
    for (const auto& a : addresses) fill_address(request.add_addresses(), a);
    // Built before the call and handed over as the attempt line; when the information level is off
    // it is empty, which also makes the call quiet.
    const std::string line = info_line([&] { return "Query " + std::to_string(addresses.size()) + " fragments"; });
    auto answer = co_await unary<storepb::QueryRequest, storepb::QueryResponse>(
        **session, request, "Query", "query", line,
        UnaryMethod{"Query"});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The results keep the order of the answer, narrowed to one byte apiece.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(answer->results_size()));
    for (auto r : answer->results()) out.push_back(static_cast<std::uint8_t>(r));
    co_return out;
  }

  asio::awaitable<TransportResult<transport::VerifyOutcome>> verify(transport::SessionId id,
                                                                   const storage::Address& address,
                                                                   bool heal) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    storepb::VerifyRequest request;
    fill_address(request.mutable_address(), address);
    request.set_heal(heal);
    const std::string line = info_line([&] { return "Verify fragment: " + log_address(address); });
    // The closing true lets a NOT_FOUND status come back as a NotFound error instead of a general
    // wrapped one.
    auto answer = co_await unary<storepb::VerifyRequest, storepb::VerifyResponse>(
        **session, request, "Verify", "verify", line,
        UnaryMethod{"Verify"},
        true);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Only the low byte of `healed` counts, and values above 1 fold into 2: 0 and 1 stay, 7
    // becomes 2, and 256 has a low byte of 0 and becomes 0.
    const std::uint8_t low = static_cast<std::uint8_t>(answer->healed() & 0xff);
    co_return transport::VerifyOutcome{answer->corrupted(), static_cast<std::uint8_t>(low <= 1 ? low : 2)};
  }

  // Absence can show in two ways: a NOT_FOUND status arrives as a NotFound error, while an answer
  // with fewer than 32 value bytes is a success without a value.
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_load(
      transport::SessionId id, const transport::MutableKey& key, std::uint32_t kind) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    storepb::MutableLoadRequest request;
    request.set_key(raw(key));
    request.set_kind(kind);
    const std::string line = info_line([&] { return "gRPC mutable_load: " + hex(key); });
    auto answer = co_await unary<storepb::MutableLoadRequest, storepb::MutableLoadResponse>(
        **session, request, "MutableLoad", "mutable_load", line,
        UnaryMethod{"MutableLoad"},
        true);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return mutable_value(answer->value());
  }

  // Here NOT_FOUND is not singled out; it takes the general mapping with the operation's name.
  asio::awaitable<TransportResult<void>> mutable_store(transport::SessionId id, const transport::MutableKey& key,
                                                       const transport::MutableValue& value,
                                                       std::uint32_t kind) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    storepb::MutableStoreRequest request;
    request.set_key(raw(key));
    request.set_value(raw(value));
    request.set_kind(kind);
    const std::string line = info_line([&] { return "gRPC mutable_store: " + hex(key); });
    auto answer = co_await unary<storepb::MutableStoreRequest, storepb::MutableStoreResponse>(
        **session, request, "MutableStore", "mutable_store", line,
        UnaryMethod{"MutableStore"});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return TransportResult<void>{};
  }

  // Sends the expected and the new value in one request, so the comparison happens on the server.
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId id, const transport::MutableKey& key, const transport::MutableValue& expected,
      const transport::MutableValue& new_value, std::uint32_t kind) override {
    auto session = lookup(id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    storepb::MutableCompareAndSwapRequest request;
    request.set_key(raw(key));
    request.set_expected_value(raw(expected));
    request.set_new_value(raw(new_value));
    request.set_kind(kind);
    const std::string line = info_line([&] { return "gRPC mutable_cas: " + hex(key); });
    auto answer = co_await unary<storepb::MutableCompareAndSwapRequest, storepb::MutableCompareAndSwapResponse>(
        **session, request, "MutableCompareAndSwap", "mutable_cas", line,
        UnaryMethod{"MutableCompareAndSwap"});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Returns the value the server reports, or none if it is shorter than 32 bytes. There is no
    // separate flag for the swap; a caller has this value to judge by.
    co_return mutable_value(answer->current_value());
  }

 private:
  // Takes the lock shared, so lookups do not hold each other up; open_session and close_session
  // take it exclusively. The returned pointer outlives the map entry.
  TransportResult<std::shared_ptr<const StorageSession>> lookup(transport::SessionId id) const {
    std::shared_lock lock(sessions_lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(other_error("gRPC session not found"));
    return it->second;
  }

  // The session's metadata; the token is read from its context per request.
  static std::expected<void, ::grpc::Status> stamp(::grpc::ClientContext& context, const StorageSession& session,
                                                   const ServiceAddress& address, std::string* carried = nullptr) {
    // The same 16-byte-style raw value goes out under two keys. gRPC accepts arbitrary bytes only
    // in keys that end in "-bin", so the suffix has to stay.
    const std::string repository = raw(session.repository);
    context.AddMetadata("vossel-partition-bin", repository);
    context.AddMetadata("kvt-repository-id-bin", repository);
    // An id that cannot stand in a header is left out, and the request goes on without it.
    if (!session.correlation_id.empty() && valid_header_value(session.correlation_id))
      context.AddMetadata("x-morrane-correlation-id", session.correlation_id);
    if (session.authorization) {
      // Asked again for each stamping, so a renewed token is picked up by the next call. When
      // there is none, the UNAUTHENTICATED status is returned in place of a stamped request.
      auto token = session.authorization->bearer_token();
      if (!token) return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "no valid token"));
      const std::string value = "Bearer " + *token;
      // The token goes out only when it is not empty, the address may carry it and the header
      // value is valid. Otherwise the request stays without the header and this still counts as a
      // success.
      if (!token->empty() && may_carry_token(address) && valid_header_value(value)) {
        context.AddMetadata("authorization", value);
        // Tells the caller which token was really sent; it is left untouched when the header was
        // not added.
        if (carried) *carried = *token;
      }
    }
    return {};
  }

  // `line` is the operation's information line, written once per attempt in
  // place of the frame's own (empty: the information level is off).
  CallOptions storage_call_options(const StorageSession& session, std::string_view method, std::string_view operation,
                                   const std::string& line, bool not_found_is_not_found) const {
    CallOptions options;
    options.method = method;
    options.attempt_line = line;
    options.quiet = line.empty();
    // The session is held by reference and has to live until the call ends, which the operations
    // ensure with their shared pointer. The address is copied into the closure.
    options.stamp = [&session, address = state_.channel->address()](::grpc::ClientContext& c) {
      return stamp(c, session, address);
    };
    // `operation` is kept as a view, so it must outlive the call; the operations here pass
    // literals.
    options.map_status = [operation, not_found_is_not_found](const RemoteStatus& status) {
      if (not_found_is_not_found && status.code == 5) return TransportError::make(error_set::NotFound{});
      return map_storage_status_error(status, operation);
    };
    // UNAVAILABLE is mapped to SlowDown above, and repeating such a request is left to the caller.
    options.resend_on_slow_down = false;
    options.authorization = session.authorization;
    return options;
  }

  // Runs one unary call with the session's options. A SlowDown answer is returned as it is, but
  // may first trigger a single rebuild of the channel.
  template <class Request, class Response, class Invoke>
  asio::awaitable<TransportResult<Response>> unary(const StorageSession& session, const Request& request,
                                                   std::string_view method, std::string_view operation, std::string line,
                                                   Invoke invoke, bool not_found_is_not_found = false) {
    // Read before the call, so that the rebuild below names the generation this call set out with
    // and not one that another caller has brought in since.
    const std::uint32_t generation = state_.channel->generation();
    auto answer = co_await call_with_reconnect<storepb::StorageService, Request, Response>(
        state_, request, invoke,
        storage_call_options(session, method, operation, line, not_found_is_not_found));
    // Overload keeps its meaning, but a channel that went down is rebuilt so
    // that the caller's retry finds a live one. One attempt only: the caller
    // owns the retries, and the answer must not wait out a reconnect series.
    if (!answer && answer.error().template is<error_set::SlowDown>()) {
      auto handle = state_.channel->current();
      // The argument false asks for the state without making an idle channel connect. A server
      // that is merely overloaded leaves the channel up, so nothing is rebuilt then.
      const auto channel_state = handle->channel->GetState(false);
      if (channel_state == GRPC_CHANNEL_TRANSIENT_FAILURE || channel_state == GRPC_CHANNEL_SHUTDOWN) {
        auto rebuilt = co_await state_.channel->reconnect_once(generation);
        // A failed rebuild is passed over: the caller gets the SlowDown either way.
        if (rebuilt) {
          // Other calls share state_, so its handle is replaced under the state's lock. Without
          // the guard the old handle stays.
          auto guard = co_await state_.lock.lock();
          if (guard) state_.handle = *rebuilt;
        }
      }
    }
    co_return answer;
  }

  // The mutex guards the map beside it, which holds at most one worker per session.
  template <class Worker>
  using WorkerMap = std::pair<std::mutex, std::map<transport::SessionId, std::shared_ptr<Worker>>>;

  template <class Worker>
  static void end_workers(WorkerMap<Worker>& workers, transport::SessionId session) {
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard lock(workers.first);
      auto it = workers.second.find(session);
      if (it == workers.second.end()) return;
      // Taken out under the lock and cancelled after it is released, so the cancel does not hold
      // up requests of other sessions that need this map.
      worker = std::move(it->second);
      workers.second.erase(it);
    }
    worker->cancel();
  }

  template <class Worker>
  static void end_all_workers(WorkerMap<Worker>& workers) {
    std::map<transport::SessionId, std::shared_ptr<Worker>> taken;
    {
      std::lock_guard lock(workers.first);
      // Swapping empties the map in one step; the cancels then run without its lock.
      taken.swap(workers.second);
    }
    for (auto& [session, worker] : taken) worker->cancel();
  }

  // One counter serves both resolved kinds and the whole client. Requests waiting on one stream
  // must not share an id, because RequestIdStreamWorker closes the earlier slot when an id is
  // queued again.
  std::uint64_t next_request_id() { return request_ids_.fetch_add(1) + 1; }

  static std::string debug_fragment(const storage::Fragment& f) {
    return "Fragment { flags: " + std::to_string(f.flags) + ", size_payload: " + std::to_string(f.size_payload) +
           ", size_content: " + std::to_string(f.size_content) + " }";
  }

  // Up to 3 attempts; a Disconnected attempt reconnects the channel first.
  template <class T, class Attempt>
  asio::awaitable<TransportResult<T>> with_attempts(Attempt attempt) {
    if (auto left = co_await leave_given_up_channel(state_); !left) co_return std::unexpected(std::move(left.error()));
    for (int n = 0; n < 3; ++n) {
      // Read before the attempt, so the reconnect refers to the channel generation that the
      // attempt started from.
      const std::uint32_t generation = state_.channel->generation();
      auto result = co_await attempt();
      // Only Disconnected is worth another attempt here. A refusal or an invalid answer would not
      // change with a new channel and is returned at once.
      if (result || !result.error().template is<error_set::Disconnected>()) co_return result;
      // Also runs after the third failure, so the channel has been reconnected even when this
      // operation gives up. If the reconnect fails, its error is returned and no attempts follow.
      auto rebuilt = co_await state_.channel->reconnect(generation);
      if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
      auto guard = co_await state_.lock.lock();
      if (guard) state_.handle = *rebuilt;
    }
    co_return std::unexpected(disconnected_error());
  }

  // Hands the request to the session's worker of its kind; a worker that
  // broke after its stream was accepted is replaced (at most 8 tries), one
  // that never got its stream accepted fails the request with Disconnected.
  template <class Worker>
  asio::awaitable<typename Worker::Reply> exchange(WorkerMap<Worker>& workers, transport::SessionId id,
                                                   const std::shared_ptr<const StorageSession>& session,
                                                   typename Worker::Request request) {
    // A stream opened now would carry no token, and one already open carries
    // a token that is no longer valid: nothing goes out, as for unary calls.
    if (session->authorization)
      if (auto token = session->authorization->bearer_token(); !token)
        co_return std::unexpected(std::move(token.error()));
    // The permit stays in this frame until the exchange returns, so a request holds one permit
    // through its tries. It is asked for after the token check, which a request without a valid
    // token does not get past.
    auto permit = co_await permits_.acquire();
    if (!permit) co_return std::unexpected(std::move(other_error("permit pool closed")).context("permit acquire"));
    // The worker that the previous try broke on.
    std::shared_ptr<Worker> failed;
    for (int tries = 0; tries < 8; ++tries) {
      std::shared_ptr<Worker> worker;
      {
        // Held while a worker is looked up and, if need be, started, so two requests of one
        // session cannot open two streams of the same kind.
        std::lock_guard lock(workers.first);
        auto& slot = workers.second[id];
        // A new stream is needed when there is no worker yet, when this request has just failed on
        // the one in the map, or when that one has ended. The comparison with `failed` does not
        // depend on the worker already reporting its end. If another request has put in a new
        // worker meanwhile, that one is used.
        if (!slot || slot == failed || slot->ended()) {
          // A session closed while this request waited gets no new stream:
          // the close ended its streams, and nothing may reopen one after.
          if (!lookup(id)) {
            // The [] above made an entry for the id; without the erase an empty one would stay for
            // a closed session.
            workers.second.erase(id);
            co_return std::unexpected(other_error("gRPC session not found"));
          }
          auto handle = state_.channel->current();
          const ServiceAddress address = state_.channel->address();
          // Keeps the token this stream is opened with. The session's token may be renewed while
          // the stream lives, and a later refusal concerns the one it carried.
          std::string carried;
          slot = Worker::start(handle, [&](::grpc::ClientContext& context) {
            (void)stamp(context, *session, address, &carried);
          });
          slot->carried_token = std::move(carried);
        }
        // An own reference keeps the worker alive while this request waits, even when
        // close_session takes it out of the map.
        worker = slot;
      }
      // Named before awaiting: g++ 12 destroys a temporary argument of a
      // co_await expression twice.
      auto slot = worker->queue(request);
      // An empty result means the slot was closed without a reply, as the request-id worker's
      // queue does once it has ended.
      auto reply = co_await Worker::Slot::wait(std::move(slot));
      // Queued after the server's refusal came in: the refusal is the answer,
      // as for the requests queued before it.
      if (!reply)
        if (auto refusal = worker->refusal()) reply.emplace(std::unexpected(std::move(*refusal)));
      if (reply && !*reply) {
        // Reports the error together with the token the stream was opened with, not the one the
        // session would give now.
        auto noting = note_refusal(session->authorization, worker->carried_token, reply->error());
        co_await std::move(noting);
      }
      // A value or an error other than Disconnected is final. What passes this line is a closed
      // slot or a broken connection.
      if (reply && (*reply || !reply->error().template is<error_set::Disconnected>())) co_return std::move(*reply);
      // The stream was not accepted, so another one on the same channel is not tried. Disconnected
      // goes back, and for the operations inside with_attempts that leads to a reconnect.
      if (!worker->established()) {
        std::lock_guard lock(workers.first);
        auto it = workers.second.find(id);
        // Another request may already have replaced the worker; only the one that failed is
        // removed, so a newer stream is not lost from the map.
        if (it != workers.second.end() && it->second == worker) workers.second.erase(it);
        if (reply) co_return std::move(*reply);
        co_return std::unexpected(disconnected_error());
      }
      // The stream had worked before it broke, so the next try opens or finds another one. Inside
      // with_attempts this adds up to at most 3 times 8, or 24, sends of one request.
      failed = worker;
    }
    co_return std::unexpected(disconnected_error());
  }

  StorageClientOptions options_;
  // Shared by the sessions. Its handle is replaced under state_.lock after a reconnect, while
  // exchange asks the channel itself for the current handle.
  ClientState state_;
  // One map per stream kind. A further kind also has to be ended in close_session and in the
  // destructor, or its streams would outlive the session or the client.
  WorkerMap<AddressStreamWorker<streams::GetTraits<false>>> get_workers_;
  WorkerMap<AddressStreamWorker<streams::GetTraits<true>>> metadata_workers_;
  WorkerMap<AddressStreamWorker<streams::PutTraits>> put_workers_;
  WorkerMap<CopyStreamWorker> copy_workers_;
  WorkerMap<RequestIdStreamWorker<streams::GetResolvedTraits>> get_resolved_workers_;
  WorkerMap<RequestIdStreamWorker<streams::PutResolvedTraits>> put_resolved_workers_;
  std::atomic<std::uint64_t> request_ids_{0};  // the first id handed out is 1
  PermitPool permits_{10000};  // worker-served operations waiting on workers
  std::atomic<transport::SessionId> next_session_{1};
  // Guards sessions_. exchange takes it while holding a worker map's mutex, so no code may lock a
  // worker map while holding this one; close_session releases it before it ends the workers.
  mutable std::shared_mutex sessions_lock_;
  std::map<transport::SessionId, std::shared_ptr<const StorageSession>> sessions_;
};

}  // namespace

// Connects and returns a client without sessions; the caller opens one before its first operation.
// A failed connection is returned as the error and no client is built.
asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_grpc_storage_client(
    StorageClientOptions options) {
  // A request for a private connection turns the second argument to false, where open_client_state
  // passes true.
  auto channel = co_await get_or_connect_channel(options.storage_url, !options.private_connection);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return std::make_shared<GrpcStorageClient>(std::move(*channel), std::move(options));
}

}  // namespace vossel::grpc
