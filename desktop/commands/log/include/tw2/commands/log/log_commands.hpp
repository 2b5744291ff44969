#pragma once
// `log_subscribe`: follows the in-memory log bus on a page's channel. Each
// subscription has its own thread, which ends at the next record once the
// channel's page is gone (reloaded, or its window closed) or when the bus
// closes; `LogStreams` joins them.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/logging/log_record.hpp"

namespace tw2::commands {

// The running subscriptions. Destroying it stops and joins every stream; it
// must go before the context its commands were installed with.
class LogStreams {
 public:
  ~LogStreams();
  // Starts `body` on its own thread; streams that have ended are joined here,
  // so a page that subscribes on every reload leaves no threads behind.
  void start(std::function<void(std::stop_token)> body);
  // Threads held: the running streams and those ended since the last start.
  std::size_t held();
  // The streams that have not ended.
  std::size_t running();
  // Blocks until at most `count` streams are still running.
  void wait_until_running_at_most(std::size_t count);

 private:
  struct Stream {
    std::shared_ptr<bool> ended;  // under mutex_
    std::jthread thread;
  };
  std::mutex mutex_;  // guards streams_ and every stream's `ended`
  std::condition_variable stream_ended_;
  std::vector<Stream> streams_;
};

// Installs the command; the returned streams own the subscriptions.
std::unique_ptr<LogStreams> install_log_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

// {"kind":"record","id":..,"ts_ms":..,"level":"warn","target":..,"message":..,"fields":{..}}
nlohmann::json log_stream_record_json(const logging::LogRecord& record);

}  // namespace tw2::commands
