/*
 * Steps the network watchers by hand: a test publishes a state, polls a local io_context, and
 * checks what the waiting coroutines did. Apart from the poller test, which waits on a real timer,
 * progress comes from poll(), so nothing moves between two checks. A network state pairs a count
 * with an offline flag, and one loss followed by a return takes it from {0, false} to {1, false}.
 */
#include "tw2/vossel_service/network_watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tw2/logging/event.hpp"

namespace tw2::vossel_service {
namespace {

// Keeps the text of fields named "message" and drops the rest of the event. The mutex covers both
// collect() and the test's own read.
class MessageRecorder : public logging::Collector {
 public:
  std::mutex mutex;
  std::vector<std::string> messages;
  void collect(const logging::Event& event) override {
    std::lock_guard lock(mutex);
    for (const logging::Field& f : event.fields)
      if (f.name == "message")
        if (const auto* t = std::get_if<logging::DebugText>(&f.value)) messages.push_back(t->text);
  }
};

TEST(NetworkWatch, OfflineAtOpenMarksTheProjectOfflineAtOnce) {
  auto recorder = std::make_shared<MessageRecorder>();
  // If the collector cannot be installed, the message check and the uninstall are skipped while
  // the connection checks still run.
  const bool installed = logging::install_collector(recorder);
  asio::io_context io;
  auto watch = std::make_shared<NetworkWatch>(true);
  auto service = std::make_shared<VosselService>(std::make_shared<VosselState>("/p"), nullptr);
  asio::co_spawn(io, run_network_loss_watcher({watch}, service, "/p"), asio::detached);
  // poll() runs what is ready and returns; run() would not come back while the watcher waits for
  // the next loss.
  io.poll();
  EXPECT_EQ(service->connection_state(), ConnectionState::Offline);
  if (installed) {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->messages, std::vector<std::string>{"vossel-notify: the machine lost its network"});
    logging::uninstall_collector(recorder.get());
  }
  // Back online and lost again: marked offline again after the online mark.
  service->set_connection_state(ConnectionState::Online);
  // A return is published here to arm the next loss. The Online mark was set by hand above, and
  // the watcher leaves it alone.
  watch->publish(false);
  io.poll();
  EXPECT_EQ(service->connection_state(), ConnectionState::Online);
  watch->publish(true);
  io.poll();
  EXPECT_EQ(service->connection_state(), ConnectionState::Offline);
  io.stop();
}

TEST(NetworkWatch, ReturnWaitNeedsALossAndAReturn) {
  asio::io_context io;
  auto watch = std::make_shared<NetworkWatch>(false);
  NetworkReceiver receiver{watch};
  // Taken before the wait starts, as the state that later ones are compared with.
  const NetworkState seen = borrow_network_state(receiver);
  bool back = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await watch_network_state(receiver, seen);
    back = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(back);
  watch->publish(false);  // no change: wakes nobody
  watch->publish(true);
  io.poll();
  EXPECT_FALSE(back);
  watch->publish(false);
  io.poll();
  EXPECT_TRUE(back);
  // The repeated publish(false) did not raise the count: one loss, one return, count 1.
  EXPECT_EQ(watch->current(), (NetworkState{1, false}));
}

TEST(NetworkWatch, ADropAndReturnBetweenLooksCompletesAtOnce) {
  asio::io_context io;
  auto watch = std::make_shared<NetworkWatch>(false);
  NetworkReceiver receiver{watch};
  const NetworkState seen = borrow_network_state(receiver);
  // Both changes land before anyone waits. The flag is false before and after, so the count going
  // from 0 to 1 is what reveals the drop.
  watch->publish(true);
  watch->publish(false);
  bool back = false;
  bool lost = false;
  NetworkReceiver other{watch};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await watch_network_state(receiver, seen);
    back = true;
    // This wait needs a loss that is current. The drop already over does not satisfy it, so `lost`
    // stays false until the next publish(true).
    co_await wait_network_lost(other);
    lost = true;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(back);
  EXPECT_FALSE(lost);
  watch->publish(true);
  io.poll();
  EXPECT_TRUE(lost);
}

TEST(NetworkWatch, PollerPublishesWhatTheProbeSays) {
  asio::io_context io;
  auto watch = std::make_shared<NetworkWatch>(false);
  // The probe walks through these and then repeats the last. The second true changes nothing, so
  // the sequence amounts to one loss and one return.
  std::vector<bool> answers = {false, true, true, false};
  std::size_t asked = 0;
  asio::co_spawn(io, run_network_poller(watch, [&] { return answers[std::min(asked++, answers.size() - 1)]; },
                                        std::chrono::milliseconds(1)),
                 asio::detached);
  NetworkReceiver receiver{watch};
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await watch_network_state(receiver, NetworkState{0, false});
    done = true;
  }, asio::detached);
  while (!done) io.run_one();
  EXPECT_EQ(watch->current(), (NetworkState{1, false}));
  // The return is the fourth answer, so the wait cannot finish on fewer than four probes.
  EXPECT_GE(asked, 4u);
}

}  // namespace
}  // namespace tw2::vossel_service
