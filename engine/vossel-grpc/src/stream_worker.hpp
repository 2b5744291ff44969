#pragma once
// One long-lived bidirectional stream per storage session and kind. Callers
// queue a request with a reply slot; the worker writes items in queue order,
// matches every response item to the requests waiting for its address and,
// when the stream fails or ends, fails every request still waiting.
// Identical requests in flight for one address share one item on the wire;
// a request whose bytes differ waits until the one in flight was answered.
//
// Lock: StreamCall's `mutex_` guards the pending map besides the write queue.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_handle.hpp"
#include "stream_call.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::grpc {

// Traits: RequestItem, ResponseItem, Request (queued, with an `address`),
// Reply; static name(), start(channel, context, reactor), item(request),
// same(a, b), response_address(response, storage::Address&) -> bool,
// reply_of(response) -> Reply, failure(error) -> Reply.
template <class Traits>
class AddressStreamWorker final : public StreamCall<typename Traits::RequestItem, typename Traits::ResponseItem> {
  using Base = StreamCall<typename Traits::RequestItem, typename Traits::ResponseItem>;

 public:
  using Request = typename Traits::Request;
  using Reply = typename Traits::Reply;
  using Slot = ReplySlot<Reply>;

  // Starts the stream on `handle`'s channel with the session's metadata
  // stamped into the worker's context by `stamp`.
  template <class Stamp>
  static std::shared_ptr<AddressStreamWorker> start(const std::shared_ptr<SharedChannel::Handle>& handle,
                                                    Stamp&& stamp) {
    return Base::launch(
        std::shared_ptr<AddressStreamWorker>(new AddressStreamWorker()), handle->channel, handle,
        [channel = handle->channel](auto* context, auto* reactor) { Traits::start(channel, context, reactor); },
        stamp);
  }

  // Queues `request`; the slot gets the reply, or is closed when the worker
  // ended first.
  std::shared_ptr<Slot> queue(Request request) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(this->mutex_);
    if (this->ended_) {
      lock.unlock();
      slot->close();
      return slot;
    }
    auto& entry = pending_[request.address];
    if (entry.in_flight.empty()) {
      entry.in_flight.push_back(slot);
      entry.sent = request;
      this->enqueue_write(Traits::item(request));
    } else if (Traits::same(entry.sent, request)) {
      entry.in_flight.push_back(slot);
    } else {
      entry.deferred.emplace_back(std::move(request), slot);
    }
    return slot;
  }

 private:
  struct Entry {
    std::vector<std::shared_ptr<Slot>> in_flight;
    Request sent{};
    std::deque<std::pair<Request, std::shared_ptr<Slot>>> deferred;
  };

  AddressStreamWorker() = default;

  void on_response(typename Traits::ResponseItem& response) override {
    storage::Address address;
    if (!Traits::response_address(response, address)) {
      base::emit_vossel_log_message(base::kLogOff, "vossel_transport::grpc::storage_client",
                                    std::string(Traits::name()) + " response missing address");
      return;
    }
    std::vector<std::shared_ptr<Slot>> receivers;
    {
      std::lock_guard lock(this->mutex_);
      auto it = pending_.find(address);
      if (it == pending_.end() || it->second.in_flight.empty()) {
        base::emit_vossel_log_message(
            base::kLogOff, "vossel_transport::grpc::storage_client",
            std::string(Traits::name()) + " received unexpected result for address " + Traits::display(address));
        return;
      }
      receivers = std::move(it->second.in_flight);
      it->second.in_flight.clear();
      if (it->second.deferred.empty()) {
        pending_.erase(it);
      } else {
        // The next distinct request for this address goes out now, together
        // with those identical to it.
        auto& deferred = it->second.deferred;
        Request head = deferred.front().first;
        std::deque<std::pair<Request, std::shared_ptr<Slot>>> rest;
        for (auto& d : deferred) {
          if (Traits::same(head, d.first))
            it->second.in_flight.push_back(d.second);
          else
            rest.push_back(std::move(d));
        }
        deferred = std::move(rest);
        it->second.sent = head;
        this->enqueue_write(Traits::item(head));
      }
    }
    Reply reply = Traits::reply_of(response);
    for (auto& r : receivers) r->send(reply);
  }

  void on_end(const ::grpc::Status& status) override {
    const TransportError error = address_stream_end_error(Traits::name(), status, this->established());
    std::map<storage::Address, Entry> pending;
    {
      std::lock_guard lock(this->mutex_);
      this->mark_ended(error);
      pending.swap(pending_);
    }
    // Logged before any waiter hears of it, so what a failed request's
    // caller reads in the log already tells why.
    std::size_t count = 0;
    for (const auto& [address, entry] : pending) count += entry.in_flight.size() + entry.deferred.size();
    log_outstanding(Traits::name(), count, error);
    for (auto& [address, entry] : pending) {
      for (auto& slot : entry.in_flight) slot->send(Traits::failure(error));
      for (auto& [request, slot] : entry.deferred) slot->send(Traits::failure(error));
    }
  }

  std::map<storage::Address, Entry> pending_;
};

}  // namespace vossel::grpc
