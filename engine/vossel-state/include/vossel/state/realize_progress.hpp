#pragma once
// Progress of a realization (writing a state's changes to the working copy:
// deletions, then modified and added files) as the engine's caller sees it:
// a ticker task sends a snapshot of the shared progress record as engine
// event 180 at a steady rate, however long single file operations take.
//
// The realization owns the meaning of the eight counters and the flag and
// updates them from any of its tasks; the ticker only reads them, each on
// its own and without a lock, so a snapshot may mix values from before and
// after one update.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::state {

inline constexpr std::chrono::milliseconds kRealizationTickInterval{100};

struct RealizationProgress {
  std::array<std::atomic<std::uint64_t>, 8> counters{};
  std::atomic<std::uint8_t> flag{0};

  storage::WorkingCopyUpdateProgressEvent snapshot() const;
};

// A running ticker. Started on the caller's executor, so its events carry
// the caller's execution context and reach the call's event channel.
// `stop` may be awaited from any task; once it returns no further event 180
// is sent. Destroying a ticker that was not stopped stops it without waiting.
// A moved-from ticker may only be destroyed or assigned to.
class RealizationTicker {
 public:
  // Spawns the ticker: every `interval` it sends one snapshot of `progress`.
  static asio::awaitable<RealizationTicker> start(std::shared_ptr<const RealizationProgress> progress,
                                                  std::chrono::steady_clock::duration interval = kRealizationTickInterval);

  RealizationTicker(RealizationTicker&&) noexcept = default;
  RealizationTicker& operator=(RealizationTicker&&) noexcept = default;
  ~RealizationTicker();

  // Ends the ticker and waits until its task has finished.
  asio::awaitable<void> stop();

  // Whether the task has finished.
  bool finished() const;

  struct Shared;

 private:
  explicit RealizationTicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void request_stop();
  std::shared_ptr<Shared> shared_;
};

// The ticker's loop: forever, wait for the next tick of `timer`'s interval,
// then send event 180 with a snapshot, until `stopped` is set or the wait is
// cancelled. `timer` must only be touched on its own executor.
asio::awaitable<void> realize_progress_ticker(std::shared_ptr<const RealizationProgress> progress,
                                              asio::steady_timer& timer, std::chrono::steady_clock::duration interval,
                                              const std::atomic<bool>& stopped);

}  // namespace vossel::state
