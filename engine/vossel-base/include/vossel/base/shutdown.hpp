#pragma once
// The engine's orderly stop, called once per process by the program's quit
// path after its windows have closed. In order: drain in-flight work (10 s),
// close transport connections (5 s), release the service processes started
// here that have ended, stop both runtimes on a thread of their
// own after draining the background task set (each runtime waits at most 10 s
// for its blocking threads), finalise the allocator, and wait for reads that
// still write into buffers lent by calls that were cut short (10 s). An
// expired limit is logged, never raised: shutdown itself never fails.
// The hooks through which other layers take part: shutdown_hooks.hpp.

#include <chrono>
#include <cstddef>

namespace vossel::base {

// Stops the engine. Returns true when this call performed the shutdown (a
// bounded wait that ran out is logged, and the shutdown goes on); false when
// shutdown had already been called (that call logs "Shutdown was already
// called" and changes nothing). Safe from any thread, inside or
// outside a runtime; blocks the caller for the whole shutdown.
bool shutdown_vossel_runtime();

// The time limits of the bounded waits.
struct ShutdownLimits {
  std::chrono::milliseconds in_flight_drain{10'000};
  std::chrono::milliseconds connections{5'000};
  std::chrono::milliseconds runtime_blocking{10'000};
  std::chrono::milliseconds lent_buffers{10'000};
};

// shutdown_vossel_runtime with other limits (tests shorten them).
bool shutdown_vossel_runtime_with_limits(const ShutdownLimits& limits);

// Whether shutdown has been called in this process.
bool shutdown_was_called();

// How many "vossel-shutdown-wait" threads shutdown started (diagnostics).
std::size_t shutdown_wait_threads_started();

}  // namespace vossel::base
