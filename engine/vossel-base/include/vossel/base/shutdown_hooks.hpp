#pragma once
// How other engine layers take part in shutdown (shutdown.hpp):
// - the client interface installs the in-flight drain (pending edits of open
//   revision trees and pending writes of open stores);
// - the transport fills the connection registry slot when its first
//   connection registers;
// - the store's read path registers buffers it lent to reads of calls that
//   were cut short;
// - the service link installs the reaper of the service processes it
//   started when it keeps its first one.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace vossel::base {

// ---------------------------------------------------------------- in-flight drain

// Installs the operation that completes when all in-flight edits and writes
// have finished (replacing an earlier one). Thread-safe.
void set_in_flight_drain(std::function<asio::awaitable<void>()> drain);

// Runs the installed drain; completes at once when none is installed.
asio::awaitable<void> drain_in_flight_work();

// ---------------------------------------------------------------- connections

// The transport's registry of open connections.
class ConnectionRegistry {
 public:
  virtual ~ConnectionRegistry() = default;
  // Closes every connection and awaits the peers. Must not itself wait for the
  // registry slot, which shutdown holds while this runs.
  virtual asio::awaitable<void> close_connections() = 0;
};

// Fills the process-wide slot when it is empty; returns the registry the slot
// holds afterwards. Blocks while shutdown is closing connections.
std::shared_ptr<ConnectionRegistry> install_connection_registry(std::shared_ptr<ConnectionRegistry> registry);

// The registry in the slot, or null.
std::shared_ptr<ConnectionRegistry> connection_registry();

// Runs `body` with the slot locked and its content taken out (for shutdown).
void with_taken_connection_registry(const std::function<void(std::shared_ptr<ConnectionRegistry>)>& body);

// ---------------------------------------------------------------- started processes

// Installs the step that releases the child processes this process started
// and that have ended (replacing an earlier one); children still running are
// left running. Thread-safe.
void set_started_process_reaper(std::function<void()> reap);

// Runs the installed step; does nothing when none is installed.
void reap_started_processes();

// ---------------------------------------------------------------- lent buffers

// The record of a buffer lent to a read that may still be writing into it.
// The buffer counts as being written while the record is alive; when the last
// holder releases it, the registered waker runs.
class LentBufferRecord {
 public:
  LentBufferRecord();
  ~LentBufferRecord();
  LentBufferRecord(const LentBufferRecord&) = delete;
  LentBufferRecord& operator=(const LentBufferRecord&) = delete;

  // Replaces the waker; it runs once, on the thread that ends the record.
  void set_waker(std::function<void()> waker);

 private:
  struct WakerSlot;
  std::unique_ptr<WakerSlot> slot_;
};

// Adds a weak entry for `record` to the process-wide lent-buffer registry.
void register_lent_buffer(const std::shared_ptr<LentBufferRecord>& record);

// Takes every entry out of the registry (for shutdown).
std::vector<std::weak_ptr<LentBufferRecord>> take_lent_buffers();

}  // namespace vossel::base
