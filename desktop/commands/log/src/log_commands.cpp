/*
 * Runs one thread per `log_subscribe` call, which turns records from the global log bus into JSON
 * and sends them to the page. The command body subscribes, starts the thread and replies null
 * without waiting for it. `LogStreams` keeps each thread beside a flag that the thread sets under
 * `mutex_` once its body returns; counting, waiting and clearing out read the flags under the same
 * lock. No thread is joined while that lock is held.
 */
#include "tw2/commands/log/log_commands.hpp"

#include <algorithm>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/log_bus.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::commands {

LogStreams::~LogStreams() {
  // Taken out under the lock but joined without it, since a finishing thread needs `mutex_` to set
  // its flag. All are asked to stop before the vector's destruction joins the first.
  std::vector<Stream> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& s : streams) s.thread.request_stop();
}

void LogStreams::start(std::function<void(std::stop_token)> body) {
  std::vector<Stream> ended;  // joined outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (*it->ended) {
      ended.push_back(std::move(*it));
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  auto flag = std::make_shared<bool>(false);
  // A body may return at once, but its flag waits for `mutex_`, so the entry is in the list by
  // then.
  streams_.push_back(Stream{flag, std::jthread([this, body = std::move(body), flag](std::stop_token stop) {
                              body(stop);
                              std::lock_guard done(mutex_);
                              *flag = true;
                              stream_ended_.notify_all();
                            })});
}

std::size_t LogStreams::held() {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t LogStreams::running() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(streams_, [](const Stream& s) { return !*s.ended; }));
}

void LogStreams::wait_until_running_at_most(std::size_t count) {
  std::unique_lock lock(mutex_);
  stream_ended_.wait(lock, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(streams_, [](const Stream& s) { return !*s.ended; })) <= count;
  });
}

nlohmann::json log_stream_record_json(const logging::LogRecord& r) {
  // An object from the start, so that a record without fields gives {} and not null.
  nlohmann::json fields = nlohmann::json::object();
  // The bus redacts; scrubbing again costs little and keeps a stream clean
  // even of records published before the bus's own rules applied.
  for (const auto& [k, v] : r.fields) fields[k] = dispatch::lossy_text(logging::scrub_text(v));
  return {{"kind", "record"},
          {"id", r.id},
          {"ts_ms", r.ts_ms},
          {"level", std::string(logging::level_name(r.level))},
          {"target", dispatch::lossy_text(r.target)},
          {"message", dispatch::lossy_text(logging::scrub_text(r.message))},
          {"fields", std::move(fields)}};
}

std::unique_ptr<LogStreams> install_log_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  auto streams = std::make_unique<LogStreams>();
  LogStreams* owner = streams.get();
  // `ctx` is read when the command runs: hooks set after installation count for later
  // subscriptions.
  d.set_body("log_subscribe", [&ctx, owner](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    std::string channel = a.get("channel")->get<std::string>();
    std::string window = a.window;
    // Subscribed before the reply, so that a record logged right after it is not missed.
    auto receiver = std::make_shared<logging::LogReceiver>(logging::LogBus::global().subscribe());
    auto send = ctx.send_channel;
    // A reloaded page numbers its channels from the start again: the old
    // page's stream would go on for ever into a channel of the new one.
    auto page_of = ctx.page_of;
    const std::uint64_t page = a.calling_page(page_of);
    owner->start([receiver, send, page_of, page, channel, window](std::stop_token stop) {
      using Kind = logging::RecvError::Kind;
      while (!stop.stop_requested()) {
        // The time limit brings an idle stream back to the stop check, within about 200 ms.
        auto next = receiver->recv(std::chrono::milliseconds(200));
        nlohmann::json message;
        if (next) message = log_stream_record_json(*next);
        else if (next.error().kind == Kind::Lagged) message = {{"kind", "lagged"}};
        else if (next.error().kind == Kind::Closed) return;
        else continue;
        if (page_of && page_of(window) != page) return;
        if (!send || !send(channel, window, message)) return;
      }
    });
    return nullptr;
  });
  return streams;
}

}  // namespace tw2::commands
