#pragma once
// Pieces the service clients share: the client state built from their
// options, the fixed-size conversions of received byte fields, hexadecimal
// log values, and reading a server stream inside the call frame.

#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <grpcpp/generic/generic_stub.h>

#include "call_frame.hpp"
#include "received_message.hpp"
#include "wire_decoders.hpp"
#include "vossel/grpc/service_client.hpp"

namespace vossel::grpc::service {

using wire::bytes_into;
using wire::bytes_into_hash32;
using wire::bytes_into_id16;
using wire::hex_of;
using wire::wire_bytes;

template <class T, class Show>
std::string optional_text(const std::optional<T>& value, Show show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

// The state of a client of `options.service_url` on its shared channel, with
// the authorization of `repository` when the options can sign in.
asio::awaitable<TransportResult<std::unique_ptr<ClientState>>> open_client_state(const ServiceClientOptions& options,
                                                                                 const storage::Id16& repository,
                                                                                 std::string_view log_target);

// The authorization context of `repository` on `channel` (null without sign-in).
asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> authorization_for(const std::shared_ptr<SharedChannel>& channel,
                                                                         const ServiceClientOptions& options,
                                                                         const storage::Id16& repository);

// Call options of a service client: its method, attempt line and the request
// layer of `state` (token where it may travel, routing keys).
inline CallOptions service_call(const ClientState& state, std::string_view method, std::string attempt_line,
                                bool idempotent = true) {
  CallOptions options;
  options.method = method;
  options.attempt_line = std::move(attempt_line);
  options.idempotent = idempotent;
  options.stamp = [&state](::grpc::ClientContext& context) { return add_request_metadata(context, state); };
  return options;
}

// A create sent again after a lost answer (UNAVAILABLE: the server may have
// carried it out) meets its own first send as ALREADY_EXISTS. The watch marks
// that refusal, so that the caller can look for the record it asked for
// before it reports a failure; a refusal without a lost answer before it is
// another writer's record and stays a failure.
struct ResentCreate {
  bool answer_lost = false;
  bool met_existing = false;
};

// Installs `watch` on `options` (as their before_mapping); `watch` must
// outlive the call.
inline void watch_resent_create(CallOptions& options, ResentCreate& watch) {
  options.before_mapping = [&watch](const RemoteStatus& status) -> std::optional<TransportError> {
    if (status.code == static_cast<int>(::grpc::StatusCode::UNAVAILABLE)) watch.answer_lost = true;
    if (status.code == static_cast<int>(::grpc::StatusCode::ALREADY_EXISTS) && watch.answer_lost)
      watch.met_existing = true;
    return std::nullopt;
  };
}

// Reads the server stream of `method`: `on_message` sees each message and
// returns false to stop reading (the read then counts as a success), `done`
// gets the end status. A message that does not decode cuts the call, which
// ends with INTERNAL "failed to decode Protobuf message: ...": its unread
// successors would hold the status back for ever. The call goes out as
// gRPC's generic bidirectional call with one request, the same on the wire,
// so that a message that does not decode can be told from the stream's end.
// Deletes itself when gRPC is done with the call; it holds no channel
// reference, so nothing of the channel is released on gRPC's threads.
template <class Request, class Response>
class StreamReader final : public ::grpc::ClientBidiReactor<Request, Received<Response>> {
 public:
  using OnMessage = std::function<bool(const Response&)>;
  StreamReader(::grpc::ClientContext* context, OnMessage on_message, std::function<void(::grpc::Status)> done)
      : context_(context), on_message_(std::move(on_message)), done_(std::move(done)) {}

  void begin(const std::shared_ptr<::grpc::Channel>& channel, const char* method, const Request& request) {
    ::grpc::TemplatedGenericStub<Request, Received<Response>> stub(channel);
    stub.PrepareBidiStreamingCall(context_, method, ::grpc::StubOptions(), this);
    request_ = request;
    this->StartWriteLast(&request_, ::grpc::WriteOptions());
    this->StartRead(&response_);
    this->StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      if (response_.undecodable) {
        failure_ = undecodable_item_status(response_.head.GetTypeName());
        context_->TryCancel();
      }
      return;
    }
    if (stopped_) return;
    if (!on_message_(response_.head)) {
      stopped_ = true;
      context_->TryCancel();
      return;
    }
    response_.Clear();
    this->StartRead(&response_);
  }
  void OnDone(const ::grpc::Status& status) override {
    auto done = std::move(done_);
    const ::grpc::Status result = failure_ ? *failure_ : stopped_ ? ::grpc::Status::OK : status;
    delete this;
    done(result);
  }

 private:
  ::grpc::ClientContext* context_;
  OnMessage on_message_;
  std::function<void(::grpc::Status)> done_;
  Request request_;
  Received<Response> response_;
  std::optional<::grpc::Status> failure_;
  bool stopped_ = false;
};

}  // namespace vossel::grpc::service
