#include "vossel/grpc/notification_client.hpp"

#include <deque>
#include <mutex>

#include <grpcpp/generic/generic_stub.h>

#include "notification.grpc.pb.h"
#include "received_message.hpp"
#include "reply_slot.hpp"
#include "service_frame.hpp"
#include "vossel/base/runtime.hpp"

namespace vossel::grpc {
namespace {

// One received frame of the event stream: its event when its bytes decode,
// else marked. Unlike a listing's, the stream goes on past a frame that does
// not decode: its reader gets a failure item for it and decides.
struct EventFrame {
  ::vossel::notification::Event event;
  bool undecodable = false;
  void Clear() {
    event.Clear();
    undecodable = false;
  }
};

}  // namespace
}  // namespace vossel::grpc

namespace grpc {

template <>
class SerializationTraits<vossel::grpc::EventFrame, void> {
 public:
  static Status Serialize(const vossel::grpc::EventFrame&, ByteBuffer*, bool*) {
    return Status(StatusCode::UNIMPLEMENTED, "received frames are not sent");
  }
  // Always OK: a failed read would end the reads, as the stream's end does.
  static Status Deserialize(ByteBuffer* buffer, vossel::grpc::EventFrame* frame) {
    frame->undecodable = !SerializationTraits<::vossel::notification::Event>::Deserialize(buffer, &frame->event).ok() ||
                         !vossel::grpc_proto::declared_fields_kept_their_wire_types(frame->event);
    return Status::OK;
  }
};

}  // namespace grpc

namespace vossel::grpc {

namespace {

namespace notepb = ::vossel::notification;
constexpr const char* kSubscribeMethod = "/vossel.notification.NotificationService/Subscribe";
constexpr std::string_view kNotificationTarget = "vossel_transport::grpc::notification_client";
using service::bytes_into_hash32;
using service::bytes_into_id16;
using Item = std::expected<NotificationEvent, RemoteStatus>;
using wire::event_from_wire;

// One Subscribe call. gRPC holds it (through `self_`) until the call is done;
// the stream handle holds it for reading. Lock: `mutex_` guards the queue,
// the end and cancel marks and the waiter. It goes out as gRPC's generic
// bidirectional call with one request, the same on the wire as the server
// stream, so that a frame that does not decode can be told from the stream's
// end.
class SubscriptionCall final : public ::grpc::ClientBidiReactor<notepb::SubscribeRequest, EventFrame> {
 public:
  // Not started when `stamp` fails: a request without its token never
  // leaves.
  static std::expected<std::shared_ptr<SubscriptionCall>, ::grpc::Status> start(
      std::shared_ptr<SharedChannel::Handle> handle, notepb::SubscribeRequest request,
      const std::function<std::expected<void, ::grpc::Status>(::grpc::ClientContext&)>& stamp) {
    auto call = std::shared_ptr<SubscriptionCall>(new SubscriptionCall());
    if (auto stamped = stamp(call->context_); !stamped) return std::unexpected(std::move(stamped.error()));
    call->self_ = call;
    call->request_ = std::move(request);
    ::grpc::TemplatedGenericStub<notepb::SubscribeRequest, EventFrame> stub(handle->channel);
    stub.PrepareBidiStreamingCall(&call->context_, kSubscribeMethod, ::grpc::StubOptions(), call.get());
    call->keep_alive_ = std::move(handle);
    call->StartWriteLast(&call->request_, ::grpc::WriteOptions());
    call->StartRead(&call->frame_);
    call->StartCall();
    return call;
  }
  ~SubscriptionCall() override = default;

  std::shared_ptr<ReplySlot<bool>> headers() const { return headers_; }
  RemoteStatus end_status() const {
    std::lock_guard lock(mutex_);
    return end_status_;
  }
  // The reader's own end: the CANCELLED status gRPC then ends the call with
  // is no failure of the server's, and events still queued are not wanted. A
  // waiting read wakes with that end, not here: after the reader's own
  // cancel signal, which it may race the read against.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    context_.TryCancel();
  }

  asio::awaitable<std::optional<Item>> next() {
    for (;;) {
      std::shared_ptr<ReplySlot<bool>> wake;
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) co_return std::nullopt;
        if (!items_.empty()) {
          Item item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<Item>(std::move(item));
        }
        if (ended_) co_return std::nullopt;
        wake = waiter_ = std::make_shared<ReplySlot<bool>>();
      }
      auto woken = co_await ReplySlot<bool>::wait(std::move(wake));
      (void)woken;
    }
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) headers_->send(true);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (frame_.undecodable)
      push(std::unexpected(remote_status(undecodable_item_status(notepb::Event::descriptor()->full_name()))));
    else
      push(event_from_wire(frame_.event));
    frame_.Clear();
    StartRead(&frame_);
  }
  void OnDone(const ::grpc::Status& status) override {
    const RemoteStatus remote = remote_status(status);
    {
      std::lock_guard lock(mutex_);
      end_status_ = remote;
    }
    if (!status.ok()) push(std::unexpected(remote));
    std::shared_ptr<ReplySlot<bool>> waiter;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->send(true);
    headers_->send(false);  // no effect once the headers were there
    // The call may hold the last reference of its channel: released on the
    // network runtime, never on gRPC's callback thread.
    asio::post(base::net_runtime_handle().executor(), [self = std::move(self_)]() mutable { self.reset(); });
  }

 private:
  SubscriptionCall() = default;

  void push(Item item) {
    std::shared_ptr<ReplySlot<bool>> waiter;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->send(true);
  }

  ::grpc::ClientContext context_;
  notepb::SubscribeRequest request_;
  EventFrame frame_;
  std::shared_ptr<ReplySlot<bool>> headers_ = std::make_shared<ReplySlot<bool>>();
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool ended_ = false;
  bool cancelled_ = false;
  RemoteStatus end_status_;
  std::shared_ptr<ReplySlot<bool>> waiter_;
  std::shared_ptr<SubscriptionCall> self_;
  std::shared_ptr<const void> keep_alive_;
};

class GrpcNotificationStream final : public NotificationStream {
 public:
  explicit GrpcNotificationStream(std::shared_ptr<SubscriptionCall> call) : call_(std::move(call)) {}
  ~GrpcNotificationStream() override { call_->cancel(); }
  asio::awaitable<std::optional<Item>> next() override { co_return co_await call_->next(); }
  void cancel() override { call_->cancel(); }

 private:
  std::shared_ptr<SubscriptionCall> call_;
};

class GrpcNotificationClient final : public NotificationClient {
 public:
  explicit GrpcNotificationClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}

  asio::awaitable<std::expected<std::unique_ptr<NotificationStream>, RemoteStatus>> subscribe(
      storage::Id16 repository) override {
    notepb::SubscribeRequest request;
    request.set_repository(service::wire_bytes(repository));
    std::string carried;
    auto handle = co_await stream_channel();
    auto started = SubscriptionCall::start(std::move(handle), std::move(request), [&](::grpc::ClientContext& context) {
      auto stamped = add_request_metadata(context, *state_);
      if (stamped) carried = token_carried(state_->authorization, *state_->channel);
      return stamped;
    });
    if (!started) co_return std::unexpected(remote_status(started.error()));
    auto call = std::move(*started);
    auto opened = co_await ReplySlot<bool>::wait(call->headers());
    if (!opened || !*opened) {
      const auto status = call->end_status();
      // Ended with OK before any header (a trailers-only answer): a
      // subscription with nothing to say, not a refused one.
      if (opened && status.code == 0)
        co_return std::unique_ptr<NotificationStream>(std::make_unique<GrpcNotificationStream>(std::move(call)));
      // A refused token is replaced before the caller's next attempt.
      const TransportError mapped = map_remote_status_error(status);
      auto noting = note_refusal(state_->authorization, carried, mapped);
      co_await std::move(noting);
      co_return std::unexpected(status);
    }
    co_return std::unique_ptr<NotificationStream>(std::make_unique<GrpcNotificationStream>(std::move(call)));
  }

 private:
  // The channel to open a stream on: a given-up one revived; one in gRPC's
  // own reconnect back-off (where a new call fails at once, even with the
  // server back) connected afresh. A failed attempt still gives the current
  // channel: the stream then fails and the caller's retry tries again.
  asio::awaitable<std::shared_ptr<SharedChannel::Handle>> stream_channel() {
    SharedChannel& channel = *state_->channel;
    if (channel.generation() == 0) {
      auto revived = co_await channel.revive();
      co_return revived ? *revived : channel.current();
    }
    const std::uint32_t generation = channel.generation();
    auto handle = channel.current();
    if (handle->channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) co_return handle;
    auto rebuilt = co_await channel.reconnect_once(generation);
    co_return rebuilt ? *rebuilt : handle;
  }

  std::unique_ptr<ClientState> state_;
};

}  // namespace

asio::awaitable<TransportResult<std::shared_ptr<NotificationClient>>> connect_notification_client(
    ServiceClientOptions options) {
  auto state = co_await service::open_client_state(options, options.repository, kNotificationTarget);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::make_shared<GrpcNotificationClient>(std::move(*state));
}

}  // namespace vossel::grpc
