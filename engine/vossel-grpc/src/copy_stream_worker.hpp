#pragma once
// The copy kind of the storage stream workers. A CopyResponse names only the
// source of a copy, while its callers wait under the target address; so at
// most one copy of any source address is on the wire at a time (the flight
// map says which target it is for) and further copies of that source are
// held back until it has been answered. The source repository takes no part
// in any matching.
//
// Lock: StreamCall's `mutex_` guards the pending map, the flight map and the
// held-back copies together, so deciding that a source is free and marking
// it in flight are one step.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage_streams.hpp"

namespace vossel::grpc {

// One queued copy: the source address may be absent and the target context
// must be 16 bytes or empty (then the source context is used) for the copy to
// be valid.
struct CopyQueued {
  std::string source_repository;
  std::optional<storage::Address> source;
  std::string target_context;
};

class CopyStreamWorker final
    : public StreamCall<streams::storepb::CopyRequest, Received<streams::storepb::CopyResponse>> {
  using Base = StreamCall<streams::storepb::CopyRequest, Received<streams::storepb::CopyResponse>>;

 public:
  using Request = CopyQueued;
  using Reply = TransportResult<void>;
  using Slot = ReplySlot<Reply>;

  template <class Stamp>
  static std::shared_ptr<CopyStreamWorker> start(const std::shared_ptr<SharedChannel::Handle>& handle, Stamp&& stamp) {
    return Base::launch(
        std::shared_ptr<CopyStreamWorker>(new CopyStreamWorker()), handle->channel, handle,
        [channel = handle->channel](auto* context, auto* reactor) {
          streams::start_payload_call<streams::storepb::CopyRequest, Received<streams::storepb::CopyResponse>>(
              channel, "/vossel.storage.v1.StorageService/Copy", context, reactor);
        },
        stamp);
  }

  std::shared_ptr<Slot> queue(Request request) {
    auto slot = std::make_shared<Slot>();
    const bool valid =
        request.source && (request.target_context.empty() || request.target_context.size() == storage::Id16{}.size());
    if (!valid) {
      if (base::log_enabled(base::kLogInfo))
        base::emit_vossel_log_message(base::kLogInfo, kTarget,
                                      "Missing source_address or invalid target_context in copy request");
      slot->send(std::unexpected(other_error("copy: invalid request")));
      return slot;
    }
    std::unique_lock lock(this->mutex_);
    if (this->ended_) {
      lock.unlock();
      slot->close();
      return slot;
    }
    auto item = item_of(request);
    const storage::Address source = *request.source;
    const storage::Address target = target_of(item);
    auto& waiting = pending_[target];
    waiting.push_back(slot);
    if (waiting.size() > 1) return slot;  // shares the reply of the copy under way
    if (flight_.contains(source)) {
      held_back_[source].push_back(std::move(item));
    } else {
      flight_[source] = target;
      this->enqueue_write(std::move(item));
    }
    return slot;
  }

 private:
  static constexpr std::string_view kTarget = "vossel_transport::grpc::storage_client";

  CopyStreamWorker() = default;

  static streams::storepb::CopyRequest item_of(const CopyQueued& request) {
    streams::storepb::CopyRequest item;
    if (!request.source_repository.empty()) item.set_source_repository_id(request.source_repository);
    streams::to_wire(item.mutable_source_address(), *request.source);
    if (!request.target_context.empty()) item.set_target_context(request.target_context);
    return item;
  }
  // The target address of a valid item: the source hash under the target
  // context, or under the source context when none was given.
  static storage::Address target_of(const streams::storepb::CopyRequest& item) {
    storage::Address target = streams::from_wire(item.source_address());
    if (!item.target_context().empty()) target.tail = streams::fixed_bytes<16>(item.target_context());
    return target;
  }

  void on_response(Received<streams::storepb::CopyResponse>& item) override {
    const auto& response = item.head;
    if (!response.has_source_address()) {
      base::emit_vossel_log_message(base::kLogOff, kTarget, "copy response missing address");
      return;
    }
    const storage::Address source = streams::from_wire(response.source_address());
    std::vector<std::shared_ptr<Slot>> receivers;
    {
      std::lock_guard lock(this->mutex_);
      std::optional<storage::Address> target;
      if (auto it = flight_.find(source); it != flight_.end()) {
        target = it->second;
        flight_.erase(it);
      }
      // The next held-back copy of this source goes out before the callers
      // of this one are answered.
      if (auto held = held_back_.find(source); held != held_back_.end()) {
        auto next = std::move(held->second.front());
        held->second.pop_front();
        if (held->second.empty()) held_back_.erase(held);
        flight_[streams::from_wire(next.source_address())] = target_of(next);
        this->enqueue_write(std::move(next));
      }
      if (target) {
        if (auto it = pending_.find(*target); it != pending_.end()) {
          receivers = std::move(it->second);
          pending_.erase(it);
        }
      }
    }
    if (receivers.empty()) {
      base::emit_vossel_log_message(base::kLogOff, kTarget,
                                    "copy received unexpected result for address " + streams::address_display(source));
      return;
    }
    Reply reply{};
    if (response.has_status() && response.status().code() != 0) reply = std::unexpected(streams::item_error(response.status()));
    for (auto& r : receivers) r->send(reply);
  }

  void on_end(const ::grpc::Status& status) override {
    const TransportError error = address_stream_end_error("copy", status, this->established());
    std::map<storage::Address, std::vector<std::shared_ptr<Slot>>> pending;
    {
      std::lock_guard lock(this->mutex_);
      this->mark_ended(error);
      pending.swap(pending_);
      flight_.clear();
      held_back_.clear();
    }
    // Logged before any waiter hears of it (as the address streams do).
    std::size_t count = 0;
    for (const auto& [target, slots] : pending) count += slots.size();
    log_outstanding("copy", count, error);
    for (auto& [target, slots] : pending)
      for (auto& slot : slots) slot->send(std::unexpected(error));
  }

  std::map<storage::Address, std::vector<std::shared_ptr<Slot>>> pending_;  // by target address
  std::map<storage::Address, storage::Address> flight_;                    // source -> target on the wire
  std::map<storage::Address, std::deque<streams::storepb::CopyRequest>> held_back_;  // by source address
};

}  // namespace vossel::grpc
