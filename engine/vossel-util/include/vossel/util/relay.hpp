#pragma once
// The event relay loop: engine calls send their events into an unbounded
// channel, and one relay task hands them to the caller's event callback, one
// at a time and in send order. When every sender has gone and the queue is
// drained, the callback gets one last, closing event and the relay ends.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "vossel/base/cancel.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::util {

// The tag of the event that ends every relay; it carries no payload.
inline constexpr std::uint32_t kRelayClosingTag = 5;

// Messages handled before the relay gives its thread to other tasks.
inline constexpr std::size_t kRelayBudget = 128;

template <class Payload>
struct RelayEvent {
  std::uint32_t tag = 0;
  std::optional<Payload> payload;
};

// An event, and where the callback's result goes when the sender wants it:
// the sender keeps the receiving end of a channel and awaits one value (none
// arrives when the message is dropped unanswered). `Reply` is a value type, not void.
template <class Payload, class Reply>
struct RelayMessage {
  RelayEvent<Payload> event;
  std::optional<storage::ChannelSender<Reply>> reply;
};

template <class Payload, class Reply>
using RelayCallback = std::function<Reply(const RelayEvent<Payload>&)>;

// Delivers every message of `receiver` to `callback` in order, answering
// reply slots with the callback's result; after the last sender has gone and
// the queue is drained (or a cancellation signal ended the wait), calls
// `callback` with the closing event, releases the receiver, the callback and
// `cancel`, and completes. `cancel` is carried for the call's own work; the
// relay does not stop on it.
template <class Payload, class Reply>
asio::awaitable<void> relay_events(storage::ChannelReceiver<RelayMessage<Payload, Reply>> receiver,
                                   RelayCallback<Payload, Reply> callback, base::CancelToken cancel) {
  std::size_t handled_without_yield = 0;
  for (;;) {
    auto message = receiver.try_receive();
    if (message) {
      if (++handled_without_yield >= kRelayBudget) {
        handled_without_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    } else {
      handled_without_yield = 0;
      message = co_await receiver.receive();
      if (!message) break;
    }
    Reply result = callback(message->event);
    if (message->reply) message->reply->try_send(std::move(result));
  }
  callback(RelayEvent<Payload>{kRelayClosingTag, std::nullopt});
  receiver = storage::ChannelReceiver<RelayMessage<Payload, Reply>>();
  callback = nullptr;
  cancel = base::CancelToken();
}

}  // namespace vossel::util
