#pragma once
// The gRPC side of one storage stream worker: a bidirectional call that
// writes queued items one after the other and hands every response item, and
// the call's end, to the worker kind built on it. The worker keeps itself
// alive until gRPC is done with the call.
//
// Lock: `mutex_` guards the write queue and `ended_`, and whatever the kind
// built on it keeps beside them (its pending requests). It is held around
// StartWrite (which only queues the write) but never while a reply is
// delivered.
//
// Writes start from outside the call's reactions (whoever queues a
// request), so the call holds the stream open for them: without the hold gRPC
// frees the stream as soon as the status is in, before OnDone, and a write
// queued in between would reach freed memory. The hold goes when the read
// side ends; no write starts after that.
//
// The call opens only on a channel that can take it: when the channel is not
// ready at the start, the wait for it runs on the network runtime's blocking
// threads while requests queue up, and a channel that does not get there
// ends the worker as a call refused with UNKNOWN "Service was not ready: {}".

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "call_frame.hpp"
#include "channel_ready.hpp"
#include "received_message.hpp"
#include "reply_slot.hpp"
#include "vossel/base/runtime.hpp"

namespace vossel::grpc {

template <class RequestItem, class ResponseItem>
class StreamCall : public ::grpc::ClientBidiReactor<RequestItem, ResponseItem> {
 public:
  bool established() const { return established_.load(std::memory_order_acquire); }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The error of a stream the server refused (it ended never accepted); none
  // while it runs or once it had been accepted. A request queued after the
  // refusal came in finds its slot closed, and learns from this why.
  std::optional<TransportError> refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  // Ends the stream (the session was closed); waiting requests fail.
  void cancel() { context_.TryCancel(); }

  // The bearer token the stream was opened with (empty: none), told to its
  // source when the server refuses it. Set once, before the worker is shared.
  std::string carried_token;

  void OnReadInitialMetadataDone(bool ok) override { established_.store(ok, std::memory_order_release); }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) return;
    writes_.pop_front();
    if (!writes_.empty() && !ended_ && !reads_over_) {
      writing_ = true;
      this->StartWrite(&writes_.front());
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // OnDone follows with the status, once the hold is gone.
      {
        std::lock_guard lock(mutex_);
        reads_over_ = true;
      }
      // An item that did not decode ends the reads but not the call: the
      // server waits for more requests. The call is cut, and it ends with
      // the decode failure.
      if (response_.undecodable) {
        undecodable_ = undecodable_item_status(response_.head.GetTypeName());
        context_.TryCancel();
      }
      this->RemoveHold();
      return;
    }
    on_response(response_);
    response_.Clear();
    this->StartRead(&response_);
  }

  void OnDone(const ::grpc::Status& status) override {
    // A server that closes at once with OK may send its end without headers
    // (a trailers-only answer, also when it asked for headers first but they
    // were not written yet): the stream was accepted all the same.
    if (status.ok() && !undecodable_) established_.store(true, std::memory_order_release);
    on_end(undecodable_ ? *undecodable_ : status);
    // The worker may hold the last reference of its channel (its context and
    // `keep_alive_` both do). A channel released on one of gRPC's own
    // callback threads shuts down the callback queue that thread is serving,
    // and the queue is then freed twice; so the worker is let go on the
    // engine's network runtime instead.
    asio::post(base::net_runtime_handle().executor(), [self = std::move(self_)]() mutable { self.reset(); });
  }

 protected:
  StreamCall() = default;

  // Starts the call of `worker` on `channel` with the metadata `stamp` puts
  // in its context, once the channel is ready; `keep_alive` holds the
  // channel for as long as the call runs. `start` binds the call to the
  // context and reactor it is given; it may run later, on another thread.
  template <class Worker, class Start, class Stamp>
  static std::shared_ptr<Worker> launch(std::shared_ptr<Worker> worker, std::shared_ptr<::grpc::Channel> channel,
                                        std::shared_ptr<const void> keep_alive, Start start, Stamp&& stamp) {
    StreamCall& call = *worker;
    call.self_ = worker;
    call.keep_alive_ = std::move(keep_alive);
    stamp(call.context_);
    call.open_ = [start = std::move(start)](::grpc::ClientContext* context,
                                            ::grpc::ClientBidiReactor<RequestItem, ResponseItem>* reactor) {
      start(context, reactor);
    };
    if (channel->GetState(false) == GRPC_CHANNEL_READY) {
      call.open_call();
      return worker;
    }
    asio::co_spawn(base::net_runtime_handle().executor(), open_when_ready(worker, std::move(channel)), asio::detached);
    return worker;
  }

  // One response item (the worker may take its fields); called without
  // `mutex_`.
  virtual void on_response(ResponseItem& response) = 0;
  // The call ended with `status`; fails what still waits. Runs once.
  virtual void on_end(const ::grpc::Status& status) = 0;

  // Under `mutex_`.
  // A request queued once the read side has ended is not written; on_end
  // fails it. One queued before the call is open goes out when it opens.
  void enqueue_write(RequestItem item) {
    if (ended_ || reads_over_) return;
    writes_.push_back(std::move(item));
    if (opened_ && !writing_) {
      writing_ = true;
      this->StartWrite(&writes_.front());
    }
  }
  // Under `mutex_`: nothing more is written or queued. A stream the server
  // never accepted keeps the error it ended with (`refusal()`).
  void mark_ended(const TransportError& error) {
    ended_ = true;
    writes_.clear();
    if (!established()) refusal_ = error;
  }

  mutable std::mutex mutex_;
  bool ended_ = false;

 private:
  std::optional<TransportError> refusal_;  // guarded by `mutex_`

  // How long a stream start waits for a channel that is not ready.
  static constexpr std::chrono::seconds kReadyLimit{20};

  // Binds the call, starts the first write queued before it opened, if any,
  // and starts the call.
  void open_call() {
    open_(&context_, this);
    this->StartRead(&response_);
    this->AddHold();
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
      if (!writes_.empty() && !writing_ && !ended_) {
        writing_ = true;
        this->StartWrite(&writes_.front());
      }
    }
    this->StartCall();
  }

  static asio::awaitable<void> open_when_ready(std::shared_ptr<StreamCall> call,
                                               std::shared_ptr<::grpc::Channel> channel) {
    std::move_only_function<std::optional<std::string>()> wait = [channel] {
      return wait_until_ready(*channel, std::chrono::system_clock::now() + kReadyLimit);
    };
    auto waited = co_await base::net_runtime_handle().spawn_blocking<std::optional<std::string>>(std::move(wait));
    std::optional<std::string> cause = waited ? std::move(*waited) : std::optional<std::string>(waited.error().message);
    if (!cause) {
      call->open_call();
      co_return;
    }
    // No call was made, so gRPC reports no end: the worker ends here.
    call->on_end(::grpc::Status(::grpc::StatusCode::UNKNOWN, "Service was not ready: " + *cause));
    call->self_.reset();
  }

  std::function<void(::grpc::ClientContext*, ::grpc::ClientBidiReactor<RequestItem, ResponseItem>*)> open_;
  bool opened_ = false;  // under mutex_: the call is bound, writes may start
  ::grpc::ClientContext context_;
  ResponseItem response_;
  std::deque<RequestItem> writes_;  // front: the item being written
  bool writing_ = false;
  bool reads_over_ = false;  // the call's reads ended: it writes no more
  std::atomic<bool> established_{false};
  std::optional<::grpc::Status> undecodable_;  // set by the failed read, before OnDone
  std::shared_ptr<StreamCall> self_;  // held until gRPC is done with the call
  std::shared_ptr<const void> keep_alive_;
};

// The error that requests still waiting on an address-keyed stream get when
// it ends: the mapped status of a call that never opened (logged), else
// Disconnected, with the status as context when the stream failed.
inline TransportError address_stream_end_error(std::string_view name, const ::grpc::Status& status,
                                               bool established) {
  if (!established) {
    if (base::log_enabled(base::kLogInfo))
      base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc::storage_client",
                                    std::string(name) + " request failed: " +
                                        display_remote_status(remote_status(status)));
    return map_remote_status_error(remote_status(status));
  }
  if (status.ok()) return disconnected_error();
  return std::move(disconnected_error())
      .context(std::string(name) + " stream terminated: " + display_remote_status(remote_status(status)));
}

inline void log_outstanding(std::string_view name, std::size_t count, const TransportError& error) {
  if (count != 0 && base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc::storage_client",
                                  std::string(name) + " stream ended with " + std::to_string(count) +
                                      " request(s) outstanding: " + error.display());
}

}  // namespace vossel::grpc
