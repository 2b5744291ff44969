#pragma once
// Collecting what a producer task streams: the producer runs as a task of its
// own and sends items (values or errors) through a bounded channel; the
// collector appends values as they arrive, so memory stays bounded by the
// collection plus the channel's slots, and a slow collector holds the
// producer back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/util/producer_task.hpp"

namespace vossel::util {

inline constexpr std::size_t kCollectStreamCapacity = 256;
inline constexpr const char* kProducerDidNotFinish = "streaming producer task did not finish";

// One streamed item: a value, or an error that ends the collection.
template <class T, class E>
using StreamItem = std::expected<T, E>;

template <class T, class E>
using StreamSender = storage::ChannelSender<StreamItem<T, E>>;

// The producer's body: sends items, then returns its own outcome. A failed
// send means the collector wants no more; the body should return then.
template <class T, class E>
using ProducerBody = std::move_only_function<asio::awaitable<std::expected<void, E>>(StreamSender<T, E>)>;

// An error type that can be raised from a plain message (every engine error set).
template <class E>
concept MessageRaisable = requires(std::string text, std::source_location loc) {
  { E::internal(text, loc) } -> std::convertible_to<E>;
};

// Starts `body` on `producer_executor` with the sending end of a channel of
// 256 items and collects the items in send order. The first item error is the
// result (later items are dropped and further sends fail; once what was queued
// is drained, the producer is awaited without waiting for senders); otherwise the
// producer's own error, or "streaming producer task did not finish" when the
// producer was destroyed before returning or this collector was cancelled
// before the stream ended. An exception escaping the body is raised again here.
template <class T, MessageRaisable E>
asio::awaitable<std::expected<std::vector<T>, E>> collect_stream(ProducerBody<T, E> body,
                                                                 asio::any_io_executor producer_executor) {
  auto [sender, receiver] = storage::make_bounded_channel<StreamItem<T, E>>(kCollectStreamCapacity);
  auto producer = ProducerTask<std::expected<void, E>>::spawn(producer_executor, std::move(body), std::move(sender));

  std::vector<T> items;
  std::optional<E> first_error;
  bool stopped = false;  // this collector was cancelled before the stream ended
  for (;;) {
    // Looked at before every await: a cancellation that came while a wake was
    // already on its way ends no wait, and asio would end this coroutine with
    // an exception at its next await instead.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      stopped = true;
      break;
    }
    if (receiver.is_finished()) break;
    // Closed after the first error, the channel takes no more items, so an
    // empty queue ends the stream even while a copy of the sender lives on.
    if (first_error && receiver.queued() == 0) break;
    auto item = co_await receiver.receive();
    if (!item) {
      if (receiver.is_finished()) continue;
      stopped = true;  // the wait was cancelled
      break;
    }
    if (item->has_value()) {
      if (!first_error) items.push_back(std::move(**item));
    } else if (!first_error) {
      first_error.emplace(std::move(item->error()));
      // The producer stops at its next send; what is queued is drained.
      receiver.close();
    }
  }
  if (stopped) {
    // It stops here, and the producer stops at its next send.
    receiver.close();
    if (first_error) co_return std::unexpected(std::move(*first_error));
    co_return std::unexpected(E::internal(std::string(kProducerDidNotFinish), std::source_location::current()));
  }

  auto outcome = co_await producer.join();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (!outcome.value) co_return std::unexpected(E::internal(std::string(kProducerDidNotFinish), std::source_location::current()));
  if (!outcome.value->has_value()) co_return std::unexpected(std::move(outcome.value->error()));
  co_return items;
}

// As above, with the producer on the runtime the caller runs in (the engine's
// main runtime outside any).
template <class T, MessageRaisable E>
asio::awaitable<std::expected<std::vector<T>, E>> collect_stream(ProducerBody<T, E> body) {
  auto executor = asio::any_io_executor(base::current_or_main_runtime_handle().executor());
  co_return co_await collect_stream<T, E>(std::move(body), std::move(executor));
}

}  // namespace vossel::util
