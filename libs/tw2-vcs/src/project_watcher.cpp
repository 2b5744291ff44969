/*
 * Watches a project folder and calls a handler with the changed paths gathered into batches. The
 * platform watcher runs the filter closure, which turns an event into a raw batch and sends it on
 * the channel. The debounce task receives it on a strand, merges what follows and starts the
 * handler on the plain executor. State ties the two ends together: destroying it stops the
 * platform watcher and then closes the channel, which ends the task.
 */
#include "tw2/vcs/project_watcher.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "project_watcher_channel.hpp"
#include "project_watcher_filter.hpp"
#include "tw2/file_events/recursive_watcher.hpp"

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path canonical_or_unchanged(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

void add_raw_batch(WatchBatch& pending, const RawWatchBatch& raw) {
  if (raw.overflowed) {
    pending.structural.mark_overflowed();
    pending.changed.mark_overflowed();
  }
  for (const auto& path : raw.structural) pending.structural.insert(path);
  for (const auto& path : raw.changed) pending.changed.insert(path);
}

// Parameters by value: the task owns the handler and its batch even after the watcher is gone.
asio::awaitable<void> call_handler(std::shared_ptr<const WatchHandler> handler, WatchBatch batch) {
  co_await (*handler)(std::move(batch));
}

// With a quiet period of 100 ms and a deadline of 1 s, batches at 0, 80 and 160 ms move the quiet
// end to 100, 180 and 260 ms, and the handler gets all three at 260 ms. A stream without pauses is
// handed over after about 1 s.
asio::awaitable<void> debounce(std::shared_ptr<RawBatchChannel> channel, std::shared_ptr<const WatchHandler> handler,
                               Clock::duration quiet_period, Clock::duration batch_deadline,
                               asio::any_io_executor handler_executor) {
  for (;;) {
    auto first = co_await channel->receive_until(Clock::time_point::max());
    if (!first) co_return;  // closed: without a deadline nothing else ends the wait
    WatchBatch pending;
    add_raw_batch(pending, *first);
    const Clock::time_point started = Clock::now();
    const Clock::time_point due = started + batch_deadline;
    Clock::time_point quiet = started + quiet_period;
    for (;;) {
      auto next = co_await channel->receive_until(std::min(quiet, due));
      if (!next) {
        if (next.error() == RawBatchChannel::End::Closed) co_return;  // pending paths are dropped
        break;
      }
      add_raw_batch(pending, *next);
      const Clock::time_point now = Clock::now();
      // receive_until returns a queued batch even after its deadline, so without this check a
      // steady stream could keep the batch open without end.
      if (now >= due) break;
      quiet = now + quiet_period;
    }
    // Not awaited: the task goes straight back to collecting, so a slow handler may still be
    // running when the next call starts.
    asio::co_spawn(handler_executor, call_handler(handler, std::move(pending)), asio::detached);
  }
}

}  // namespace

// Holds paths up to and including the limit. One more distinct path empties the set and marks it
// overflowed, after which inserts are ignored.
void WatchPathSet::insert(const fs::path& path) {
  if (overflowed) return;
  paths.insert(path);
  if (paths.size() > kWatchBatchPathLimit) mark_overflowed();
}

void WatchPathSet::mark_overflowed() {
  paths.clear();
  overflowed = true;
}

struct ProjectWatcher::State {
  std::unique_ptr<file_events::RecursiveWatcher> platform;
  std::shared_ptr<RawBatchChannel> channel;

  ~State() {
    // Joining the platform thread first guarantees no batch is sent after the close.
    platform.reset();
    if (channel) channel->close();
  }
};

ProjectWatcher::ProjectWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying it through the unique_ptr needs its
// full definition.
ProjectWatcher::ProjectWatcher(ProjectWatcher&&) noexcept = default;
ProjectWatcher& ProjectWatcher::operator=(ProjectWatcher&&) noexcept = default;
ProjectWatcher::~ProjectWatcher() = default;

std::expected<ProjectWatcher, file_events::WatchError> start_project_watcher(
    const fs::path& project_folder, WatchConfig config, WatchHandler handler,
    std::shared_ptr<const WatchSuppressionCounter> suppression, const asio::any_io_executor& executor) {
  // Both folders are resolved so that the filter can compare root with event paths part by part. A
  // folder that cannot be resolved is used as given.
  const fs::path project = canonical_or_unchanged(project_folder);
  config.root = canonical_or_unchanged(config.root.is_relative() ? project / config.root : config.root);

  auto state = std::make_unique<ProjectWatcher::State>();
  const asio::any_io_executor strand = asio::make_strand(executor);
  state->channel = RawBatchChannel::create(strand);
  // Reads the periods out of config before the filter below takes config by move.
  asio::co_spawn(strand,
                 debounce(state->channel, std::make_shared<const WatchHandler>(std::move(handler)),
                          config.quiet_period, config.batch_deadline, executor),
                 asio::detached);

  auto filter = [channel = state->channel, suppression = std::move(suppression),
                 config = std::move(config)](const file_events::EventResult& event) {
    // While the counter is not zero, events are dropped rather than held back, and that includes
    // reports of lost events.
    if (suppression && suppression->load(std::memory_order_relaxed) != 0) return;
    if (auto raw = filter_watch_event(event, config)) channel->send(std::move(*raw));
  };
  auto platform = file_events::watch_recursive(project, std::move(filter));
  if (!platform) return std::unexpected(platform.error());  // `state` closes the channel: the task ends
  state->platform = std::move(*platform);
  return ProjectWatcher(std::move(state));
}

}  // namespace tw2::vcs
