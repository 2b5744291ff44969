#include "tw2/logging/log_router.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "tw2/logging/background_writer.hpp"
#include "tw2/logging/channel_writer.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/filters.hpp"
#include "tw2/logging/log_bus.hpp"
#include "tw2/logging/log_line.hpp"

namespace tw2::logging {
namespace detail {

// The collector the router installs. `channels_` is filled before the
// collector is installed and never changes afterwards, so logging threads
// read it without a lock; each writer guards its own queue.
class RouterCollector final : public Collector {
 public:
  struct Slot {
    std::string prefix;
    std::unique_ptr<BackgroundWriter> writer;
  };

  void collect(const Event& event) override {
    if (file_consumer_sees(event.level, event.target)) {
      if (auto index = channel_for_target(event.target)) {
        Slot& slot = channels_[*index];
        // A line that finds the queue full is dropped; the event is never delayed.
        if (slot.writer) slot.writer->enqueue(format_log_line(event, std::chrono::system_clock::now()));
      }
    }
    if (bus_consumer_sees(event.level, event.target)) LogBus::global().publish(event);
  }

  // Asks every writer to stop first, so they drain in parallel, then waits
  // for each one at most `confirm_timeout`.
  void stop_all(std::chrono::milliseconds confirm_timeout) {
    for (Slot& slot : channels_) {
      if (slot.writer) slot.writer->request_stop();
    }
    for (Slot& slot : channels_) {
      if (slot.writer) slot.writer->stop(confirm_timeout);
    }
  }

  bool wait_idle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const Slot& slot : channels_) {
      if (!slot.writer) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (!slot.writer->wait_idle(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
  }

  std::array<Slot, kChannels.size()> channels_;
};

}  // namespace detail

namespace {
constexpr std::chrono::seconds kDrainConfirmTimeout{1};
}  // namespace

bool verbose_requested_by_environment() {
  const char* value = std::getenv("TW2_LOG");
  return value != nullptr && std::string_view(value) == "verbose";
}

std::filesystem::path log_folder(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

LogRouterConfig application_log_router_config(const std::filesystem::path& data_dir) {
  LogRouterConfig config;
  config.log_dir = log_folder(data_dir);
  config.verbose = verbose_requested_by_environment();
  return config;
}

LogRouter::LogRouter(std::shared_ptr<detail::RouterCollector> collector) : collector_(std::move(collector)) {}

LogRouter::LogRouter(LogRouter&& other) noexcept : collector_(std::move(other.collector_)) {}

LogRouter& LogRouter::operator=(LogRouter&& other) noexcept {
  if (this != &other) {
    shut_down();
    collector_ = std::move(other.collector_);
  }
  return *this;
}

LogRouter::~LogRouter() { shut_down(); }

void LogRouter::shut_down() {
  if (!collector_) return;
  // Threads that fetched the collector just before this still hold a share
  // of it; their lines meet stopped writers and are dropped.
  uninstall_collector(collector_.get());
  collector_->stop_all(kDrainConfirmTimeout);
  collector_.reset();
}

std::string LogRouter::prefix(std::string_view channel) const {
  if (!collector_) return {};
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    if (kChannels[i].name == channel) return collector_->channels_[i].prefix;
  }
  return {};
}

bool LogRouter::wait_until_written(std::chrono::milliseconds timeout) const {
  return !collector_ || collector_->wait_idle(timeout);
}

std::expected<LogRouter, LogInitError> init_log_router(LogRouterConfig config) {
  std::error_code ec;
  std::filesystem::create_directories(config.log_dir, ec);
  if (!ec && !std::filesystem::is_directory(config.log_dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    return std::unexpected(
        LogInitError{LogInitError::Kind::LogDirectory, config.log_dir.string() + ": " + ec.message()});
  }

  // Destroying the collector stops the writers already started, which
  // releases their locks.
  auto collector = std::make_shared<detail::RouterCollector>();
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    auto writer = ChannelWriter::open(config.log_dir / kChannels[i].folder, config.file_prefix,
                                      config.max_file_size, config.max_files);
    if (!writer) {
      collector->stop_all(kDrainConfirmTimeout);
      return std::unexpected(std::move(writer.error()));
    }
    auto& slot = collector->channels_[i];
    slot.prefix = writer->prefix();
    // Write errors cost only the line being written.
    slot.writer = std::make_unique<BackgroundWriter>(
        [w = std::move(*writer)](std::string_view line) mutable { (void)w.write(line); });
  }

  if (!install_collector(collector)) {
    collector->stop_all(kDrainConfirmTimeout);
    return std::unexpected(LogInitError{LogInitError::Kind::AlreadyInitialized, {}});
  }
  set_verbose_logging(config.verbose);
  return LogRouter(std::move(collector));
}

}  // namespace tw2::logging
