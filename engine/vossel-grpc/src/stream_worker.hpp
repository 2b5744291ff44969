#pragma once
// One long-lived bidirectional stream per storage session and kind. Callers
// queue a request with a reply slot; the worker writes items in queue order,
// matches every response item to the requests waiting for its address and,
// when the stream fails or ends, fails every request still waiting.
// Identical requests in flight for one address share one item on the wire;
// a request whose bytes differ waits until the one in flight was answered.
//
// Lock: `mutex_` guards the pending map, the write queue and the state
// flags. It is held around StartWrite (which only queues the write) but
// never while a reply is delivered.

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_frame.hpp"
#include "vossel/base/runtime.hpp"
#include "reply_slot.hpp"

namespace vossel::grpc {

// Traits: RequestItem, ResponseItem, Request (queued, with an `address`),
// Reply; static name(), start(stub_async, context, reactor), item(request),
// same(a, b), response_address(response, storage::Address&) -> bool,
// reply_of(response) -> Reply, failure(error) -> Reply.
template <class Traits>
class AddressStreamWorker final : public ::grpc::ClientBidiReactor<typename Traits::RequestItem,
                                                                   typename Traits::ResponseItem> {
 public:
  using Request = typename Traits::Request;
  using Reply = typename Traits::Reply;
  using Slot = ReplySlot<Reply>;

  // Starts the stream on `channel` with the session's metadata already
  // stamped into the worker's context by `stamp`.
  // `keep_alive` holds the channel for as long as the call runs.
  template <class Stub, class Stamp>
  static std::shared_ptr<AddressStreamWorker> start(Stub& stub, std::shared_ptr<const void> keep_alive, Stamp&& stamp) {
    auto worker = std::shared_ptr<AddressStreamWorker>(new AddressStreamWorker());
    worker->self_ = worker;
    worker->keep_alive_ = std::move(keep_alive);
    stamp(worker->context_);
    Traits::start(stub.async(), &worker->context_, worker.get());
    worker->StartRead(&worker->response_);
    worker->StartCall();
    return worker;
  }

  // Queues `request`; the slot gets the reply, or is closed when the worker
  // ended first.
  std::shared_ptr<Slot> queue(Request request) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(mutex_);
    if (ended_) {
      lock.unlock();
      slot->close();
      return slot;
    }
    auto& entry = pending_[request.address];
    if (entry.in_flight.empty()) {
      entry.in_flight.push_back(slot);
      entry.sent = request;
      enqueue_write(Traits::item(request));
    } else if (Traits::same(entry.sent, request)) {
      entry.in_flight.push_back(slot);
    } else {
      entry.deferred.emplace_back(std::move(request), slot);
    }
    return slot;
  }

  bool established() const { return established_.load(std::memory_order_acquire); }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Ends the stream (the session was closed); waiting requests fail.
  void cancel() { context_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override { established_.store(ok, std::memory_order_release); }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) return;
    writes_.pop_front();
    if (!writes_.empty() && !ended_) {
      writing_ = true;
      this->StartWrite(&writes_.front());
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows with the status
    storage::Address address;
    if (!Traits::response_address(response_, address)) {
      base::emit_vossel_log_message(base::kLogOff, "vossel_transport::grpc::storage_client",
                                    std::string(Traits::name()) + " response missing address");
    } else {
      std::vector<std::shared_ptr<Slot>> receivers;
      std::optional<std::pair<Request, std::vector<std::shared_ptr<Slot>>>> next;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(address);
        if (it == pending_.end() || it->second.in_flight.empty()) {
          base::emit_vossel_log_message(base::kLogOff, "vossel_transport::grpc::storage_client",
                                        std::string(Traits::name()) + " received unexpected result for address " +
                                            Traits::display(address));
        } else {
          receivers = std::move(it->second.in_flight);
          it->second.in_flight.clear();
          if (it->second.deferred.empty()) {
            pending_.erase(it);
          } else {
            // The next distinct request for this address goes out now,
            // together with those identical to it.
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
            enqueue_write(Traits::item(head));
          }
        }
      }
      if (!receivers.empty()) {
        Reply reply = Traits::reply_of(response_);
        for (auto& r : receivers) r->send(reply);
      }
    }
    response_.Clear();
    this->StartRead(&response_);
  }

  void OnDone(const ::grpc::Status& status) override {
    TransportError error = disconnected_error();
    if (!established()) {
      if (base::log_enabled(base::kLogInfo))
        base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc::storage_client",
                                      std::string(Traits::name()) + " request failed: " +
                                          display_remote_status(remote_status(status)));
      error = map_remote_status_error(remote_status(status));
    } else if (!status.ok()) {
      error = std::move(disconnected_error())
                  .context(std::string(Traits::name()) + " stream terminated: " +
                           display_remote_status(remote_status(status)));
    }
    std::map<storage::Address, Entry> pending;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      pending.swap(pending_);
      writes_.clear();
    }
    std::size_t count = 0;
    for (auto& [address, entry] : pending) {
      for (auto& slot : entry.in_flight) {
        slot->send(Traits::failure(error));
        ++count;
      }
      for (auto& [request, slot] : entry.deferred) {
        slot->send(Traits::failure(error));
        ++count;
      }
    }
    if (count != 0 && base::log_enabled(base::kLogInfo))
      base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc::storage_client",
                                    std::string(Traits::name()) + " stream ended with " + std::to_string(count) +
                                        " request(s) outstanding: " + error.display());
    // The worker may hold the last reference of its channel (its context and
    // `keep_alive_` both do). A channel released on one of gRPC's own
    // callback threads shuts down the callback queue that thread is serving,
    // and the queue is then freed twice; so the worker is let go on the
    // engine's network runtime instead.
    asio::post(base::net_runtime_handle().executor(), [self = std::move(self_)]() mutable { self.reset(); });
  }

 private:
  struct Entry {
    std::vector<std::shared_ptr<Slot>> in_flight;
    Request sent{};
    std::deque<std::pair<Request, std::shared_ptr<Slot>>> deferred;
  };

  AddressStreamWorker() = default;

  // Under `mutex_`.
  void enqueue_write(typename Traits::RequestItem item) {
    writes_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      this->StartWrite(&writes_.front());
    }
  }

  ::grpc::ClientContext context_;
  typename Traits::ResponseItem response_;
  mutable std::mutex mutex_;
  std::map<storage::Address, Entry> pending_;
  std::deque<typename Traits::RequestItem> writes_;  // front: the item being written
  bool writing_ = false;
  bool ended_ = false;
  std::atomic<bool> established_{false};
  std::shared_ptr<AddressStreamWorker> self_;  // held until gRPC is done with the call
  std::shared_ptr<const void> keep_alive_;
};

}  // namespace vossel::grpc
