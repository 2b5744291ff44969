#pragma once
// The resolved kinds of the storage stream workers (get_resolved and
// put_resolved): every request carries its own request id and its answer is
// matched by that id, so requests are never merged and answers may come in
// any order. A request queued under an id that still waits replaces the
// earlier one, whose slot is closed without a reply.
//
// Lock: StreamCall's `mutex_` guards the pending map besides the write queue.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage_streams.hpp"

namespace vossel::grpc {

// Traits: RequestItem, ResponseItem, Request (with `request_id`); static
// name(), closed_text(), start(channel, context, reactor), item(request).
template <class Traits>
class RequestIdStreamWorker final
    : public StreamCall<typename Traits::RequestItem, typename Traits::ResponseItem> {
  using Base = StreamCall<typename Traits::RequestItem, typename Traits::ResponseItem>;
  using ResponseItem = typename Traits::ResponseItem;

 public:
  using Request = typename Traits::Request;
  // The whole response item, shared read-only among its holders.
  using Reply = TransportResult<std::shared_ptr<const ResponseItem>>;
  using Slot = ReplySlot<Reply>;

  template <class Stamp>
  static std::shared_ptr<RequestIdStreamWorker> start(const std::shared_ptr<SharedChannel::Handle>& handle,
                                                      Stamp&& stamp) {
    return Base::launch(
        std::shared_ptr<RequestIdStreamWorker>(new RequestIdStreamWorker()), handle->channel, handle,
        [channel = handle->channel](auto* context, auto* reactor) { Traits::start(channel, context, reactor); },
        stamp);
  }

  std::shared_ptr<Slot> queue(Request request) {
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<Slot> replaced;
    {
      std::lock_guard lock(this->mutex_);
      if (!this->ended_) {
        auto& entry = pending_[request.request_id];
        replaced = std::exchange(entry, slot);
        this->enqueue_write(Traits::item(std::move(request)));
        slot = entry;
      } else {
        replaced = slot;
      }
    }
    if (replaced) replaced->close();
    return slot;
  }

 private:
  RequestIdStreamWorker() = default;

  // The protobuf fields of a response item (a payload read by hand sits
  // beside them).
  static const auto& head_of(const ResponseItem& response) {
    if constexpr (requires { response.head; })
      return response.head;
    else
      return response;
  }

  void on_response(ResponseItem& response) override {
    const auto& head = head_of(response);
    std::shared_ptr<Slot> receiver;
    {
      std::lock_guard lock(this->mutex_);
      if (auto it = pending_.find(head.request_id()); it != pending_.end()) {
        receiver = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!receiver) {
      base::emit_vossel_log_message(base::kLogOff, "vossel_transport::grpc::storage_client",
                                    std::string(Traits::name()) + " unexpected result for request_id " +
                                        std::to_string(head.request_id()));
      return;
    }
    if (head.has_status() && head.status().code() != 0) {
      receiver->send(std::unexpected(streams::item_error(head.status())));
      return;
    }
    // The payload moves over, uncopied.
    receiver->send(std::shared_ptr<const ResponseItem>(std::make_shared<ResponseItem>(std::move(response))));
  }

  void on_end(const ::grpc::Status& status) override {
    TransportError error = other_error(std::string(Traits::closed_text()));
    if (!this->established()) {
      if (base::log_enabled(base::kLogInfo))
        base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc::storage_client",
                                      std::string(Traits::name()) + " request failed: " +
                                          display_remote_status(remote_status(status)));
      error = map_remote_status_error(remote_status(status));
    } else if (!status.ok()) {
      error = map_remote_status_error(remote_status(status));
    }
    std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
    {
      std::lock_guard lock(this->mutex_);
      this->mark_ended(error);
      pending.swap(pending_);
    }
    for (auto& [id, slot] : pending) slot->send(std::unexpected(error));
  }

  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
};

}  // namespace vossel::grpc
