/*
 * Runs producers of numbered records against the bounded stream from spawn_limited_diff_stream and
 * checks when they halt, resume and end. The tests drive the io_context by hand: poll() runs what
 * is ready and returns once the producer waits, so the queue length can be checked between steps,
 * while run() goes on until the work is finished. Each record from send_records carries its index
 * in its flags, which lets the reader check order and loss.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vossel/status/collected_changes.hpp"

namespace vossel::status {
namespace diff_buffer_limits_test {

// Sends `count` records, then ends.
asio::awaitable<state::StateResult<void>> send_records(std::size_t count, state::DiffSender sender) {
  for (std::size_t i = 0; i < count; ++i) {
    state::NodeChange change;
    // The cast keeps the index intact up to 65535; the largest one sent here is 4999.
    change.flags = static_cast<std::uint16_t>(i);
    auto sent = co_await state::send_state_diff_item(sender, std::move(change));
    // A failed send ends the loop and becomes the producer's result, which is how joining the task
    // shows that the receiver was dropped.
    if (!sent) co_return sent;
  }
  co_return state::StateResult<void>{};
}

asio::awaitable<state::StateResult<void>> send_then_fail(state::DiffSender sender) {
  // Three records go out before the failure, far below the 2000 at which this producer would have
  // to wait for a reader.
  auto sent = co_await send_records(3, std::move(sender));
  if (!sent) co_return sent;
  co_return std::unexpected(state::internal_error("the walk broke"));
}

state::StreamProducer producer_of(std::size_t count) {
  return [count](state::DiffSender sender) { return send_records(count, std::move(sender)); };
}

// The assertion is fatal for this helper only: on an empty queue it returns from here and the
// calling test goes on.
void take(state::StateDiffStream& stream, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(stream.receiver.try_receive());
}

// A producer stops once 2000 records wait and goes on only when the reader
// has taken them down to 1000; then it fills the buffer up again.
TEST(DiffBufferLimits, TheProducerStopsAtTheHoldMarkAndGoesOnAtTheResumeMark) {
  asio::io_context io;
  state::StateDiffStream stream;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream = co_await spawn_limited_diff_stream(producer_of(5000), kStatusDiffBuffer);
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(stream.receiver.queued(), 2000u);

  // 2000 - 999 leaves 1001, one above the resume mark, so this poll must add nothing; the single
  // take after it reaches 1000 and lets 1000 more records in.
  take(stream, 999);
  io.poll();
  EXPECT_EQ(stream.receiver.queued(), 1001u) << "the producer went on above the resume mark";

  take(stream, 1);
  io.poll();
  EXPECT_EQ(stream.receiver.queued(), 2000u);

  std::optional<state::StateResult<state::ChangeList>> rest;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { rest = co_await state::collect_state_diff_stream(stream); }, asio::detached);
  io.run();
  ASSERT_TRUE(rest && *rest);
  // 1000 of the 5000 records were taken by hand, so 4000 remain, numbered 1000 to 4999.
  ASSERT_EQ((*rest)->size(), 4000u);
  EXPECT_EQ((*rest)->front().flags, 1000u) << "records arrive in the order they were sent";
  EXPECT_EQ((*rest)->back().flags, 4999u);
}

// A reader that goes away while the producer waits ends the producer with
// "Diff receiver dropped"; the producer's own failure reaches the reader.
TEST(DiffBufferLimits, AGoneReaderStopsTheProducerAndAProducerErrorReachesTheReader) {
  asio::io_context io;
  std::optional<state::StateResult<void>> dropped;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await spawn_limited_diff_stream(producer_of(3000), DiffBufferLimits{10, 5});
        auto first = co_await state::recv_state_diff_item(stream);
        EXPECT_TRUE(first.has_value());
        // The task is moved out first so that the producer's result can be joined after the
        // receiver is closed. With 3000 records against limits of 10 and 5, the producer cannot
        // have finished by then.
        state::DiffTask task = std::move(stream.task);
        stream.receiver.close_and_discard();
        dropped = co_await state::join_state_diff_task(task);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(*dropped);
  EXPECT_NE(dropped->error().display().find("Diff receiver dropped"), std::string::npos) << dropped->error().display();

  // The first run() ended for lack of work and left the context stopped; without the restart the
  // second run() would return at once.
  io.restart();
  std::optional<state::StateResult<state::ChangeList>> failed;
  state::StreamProducer failing = [](state::DiffSender sender) { return send_then_fail(std::move(sender)); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await spawn_limited_diff_stream(std::move(failing), kStatusDiffBuffer);
        failed = co_await state::collect_state_diff_stream(stream);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().display().find("the walk broke"), std::string::npos) << failed->error().display();
}

}  // namespace diff_buffer_limits_test
}  // namespace vossel::status
