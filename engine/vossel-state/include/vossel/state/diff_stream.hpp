#pragma once
// State diff streams: a producer task walks two states (or a state and the
// working copy) and sends one `NodeChange` at a time through a bounded
// channel; the consumer reads while the producer still walks. The channel's
// capacity is the only back-pressure (1000 items for streams started here).
//
// A stream is owned by one consumer task. Its producer runs as its own task,
// carrying the starter's execution context; the producer's handle is awaited
// at most once (finish, close or collect). Errors: "Diff receiver dropped"
// (a producer whose consumer went away), "Diff task failed" (a producer that
// ended by an uncaught fault) are `Internal`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/state/node_change.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::state {

inline constexpr std::size_t kDiffStreamCapacity = 1000;
inline constexpr std::size_t kRevisionRelayCapacity = 256;
inline constexpr const char* kDiffLogTarget = "vossel_revision::state::diff";

using DiffSender = storage::ChannelSender<NodeChange>;
using DiffReceiver = storage::ChannelReceiver<NodeChange>;

// The handle of a spawned task that gives `StateResult<void>`: awaitable once
// it ends; a task that ended by an uncaught fault is reported as such.
class DiffTask {
 public:
  struct Outcome {
    std::optional<StateResult<void>> result;  // none: the task ended abnormally
    std::string fault;                        // what the runtime reported then
  };

  DiffTask() = default;
  // Starts `body` on `executor` (posted, never run inline).
  static DiffTask spawn(const asio::any_io_executor& executor, asio::awaitable<StateResult<void>> body);

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // Waits for the end; the handle becomes empty.
  asio::awaitable<Outcome> wait();

 private:
  struct Shared {
    std::mutex lock;
    std::optional<Outcome> outcome;
    storage::WakeAllNotification done;
  };
  std::shared_ptr<Shared> state_;
};

struct StateDiffStream {
  DiffReceiver receiver;
  DiffTask task;  // empty once awaited
};

// --- Consumer side ---------------------------------------------------------

// The next item, or none at the end (every sender gone, nothing queued).
asio::awaitable<std::optional<NodeChange>> recv_state_diff_item(StateDiffStream& stream);
// Reads and drops what is left, then gives the producer's outcome.
asio::awaitable<StateResult<void>> finish_state_diff_stream(StateDiffStream& stream);
// Drops the receiving side first (a sending producer gets "Diff receiver
// dropped"), then awaits the producer and discards its outcome.
asio::awaitable<void> close_state_diff_stream(StateDiffStream& stream);
// Every item in arrival order, or the producer's error (and no items).
asio::awaitable<StateResult<ChangeList>> collect_state_diff_stream(StateDiffStream& stream);
// Success without a task; else the producer's own result, or "Diff task
// failed" for one that ended abnormally.
asio::awaitable<StateResult<void>> join_state_diff_task(DiffTask& task);

// --- Producer side ---------------------------------------------------------

// Sends one item, waiting for room; "Diff receiver dropped" when the
// consumer is gone.
asio::awaitable<StateResult<void>> send_state_diff_item(const DiffSender& sender, NodeChange item);

// The body of a producer: owns the sending side and drops it when it ends.
using StreamProducer = std::move_only_function<asio::awaitable<StateResult<void>>(DiffSender)>;

// Creates the 1000-item channel and spawns `producer` on the caller's
// executor inside the caller's execution context.
asio::awaitable<StateDiffStream> spawn_state_stream_producer(StreamProducer producer,
                                                             std::size_t capacity = kDiffStreamCapacity);

// A stream that ends at its first read.
StateDiffStream empty_state_stream();

// Forwards every item of an inner producer (run with a 256-item channel) to
// `outer`: "revision diff receiver dropped" when the outer consumer is gone
// (the inner stream is closed then); the inner producer's error gets the
// context "calculating revision diff".
asio::awaitable<StateResult<void>> relay_revision_diff(StreamProducer inner, const DiffSender& outer);

}  // namespace vossel::state
