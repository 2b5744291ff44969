#pragma once
// A bounded, lossy line queue drained by a thread of its own.
//
// Producers never wait: a line that finds `capacity` lines pending (queued or
// being written) is dropped, silently. The thread hands each line to the sink
// in the order it was enqueued; the sink runs only on that thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tw2::logging {

class BackgroundWriter {
 public:
  using Sink = std::move_only_function<void(std::string_view line)>;
  static constexpr std::size_t kQueueCapacity = 128'000;

  // Starts the writer thread. `sink` lives as long as the thread needs it.
  explicit BackgroundWriter(Sink sink, std::size_t capacity = kQueueCapacity);
  // Stops as stop() does.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues `line`. False when it was dropped (queue full, or stopping).
  bool enqueue(std::string line);

  // Waits up to `timeout` until nothing is pending. True when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  // Asks the thread to write out what is queued and end; enqueue drops from
  // now on. Does not wait.
  void request_stop();

  // request_stop(), then waits up to `confirm_timeout` for the thread to end.
  // True when it ended and was joined; otherwise it is left to finish on its
  // own (it keeps the sink alive until then). Idempotent: later calls return
  // the first call's answer.
  bool stop(std::chrono::milliseconds confirm_timeout = std::chrono::seconds(1));

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool joined_ = true;  // false once the thread was left to finish on its own
};

}  // namespace tw2::logging
