#pragma once
// One connection to the machine server's storage socket: the request slots
// (one per credit) with their lock-free free list, the send queue and the
// writer, reader and watchdog tasks. Every socket operation runs on the
// connection's strand of the network runtime; submitters on any thread only
// push onto the send queue under `send_lock_` and wake the writer.
//
// Slot states: 0 free, 1 waiting, 2 completing, 3 completed, 4 abandoned.
// A request id is (generation << 16) | slot index; a reply whose generation
// does not match its slot's is dropped.
//
// Lock order: `send_lock_` and a slot's `outcome_lock` are never held
// together and never across a suspension point.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <expected>
#include <sys/un.h>
#include <vector>

#include "vossel/error_set/quic_status.hpp"
#include "vossel/service_link/uds_frame.hpp"
#include "vossel/service_link/uds_storage_client.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::service_link::detail {

using UdsExecutor = asio::strand<asio::io_context::executor_type>;
using UdsSocket = asio::basic_stream_socket<asio::local::stream_protocol, UdsExecutor>;
using UdsPayload = std::shared_ptr<const std::vector<std::uint8_t>>;
// A reply body, or the protocol error the request ends with.
using UdsOutcome = std::variant<UdsPayload, error_set::QuicStatus>;

inline constexpr std::size_t kInlineBytes = 128;

// One request on its way to the socket: header fields, up to 128 inline bytes
// of small arguments, then shared parts.
struct UdsOutgoingMessage {
  UdsFrameHeader header;
  std::array<std::uint8_t, kInlineBytes> inline_bytes{};
  std::size_t inline_length = 0;
  std::vector<UdsPayload> parts;

  // Copies into the inline area while it stays within 128 bytes and no part
  // exists yet; otherwise into a new part.
  void append_bytes(std::span<const std::uint8_t> bytes);
  // Adds a shared buffer as a part without copying; an empty one is dropped.
  void append_buffer(UdsPayload buffer);
  std::size_t body_length() const;
};

// A failed step of reaching the socket: the underlying error and the text it
// is reported with.
struct UdsIoError {
  std::error_code code;
  std::string text;
};

// Opens `socket` as a stream to `path`; a failure keeps the connect's error
// with the text "connecting to {path}: {cause}".
asio::awaitable<std::expected<void, UdsIoError>> connect_local_socket(UdsSocket& socket, const std::string& path);

class UdsConnection : public std::enable_shared_from_this<UdsConnection> {
 public:
  UdsConnection(UdsSocket socket, std::string path, const UdsWelcome& welcome, std::uint32_t id,
                std::chrono::milliseconds tick);
  ~UdsConnection();

  // Starts the writer, reader and watchdog tasks.
  void start();

  std::uint32_t id() const { return id_; }
  const std::string& path() const { return path_; }
  std::uint32_t max_message_bytes() const { return max_message_bytes_; }
  std::uint32_t slot_count() const { return slot_count_; }
  std::uint32_t silence_limit() const { return silence_limit_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Sends `message` in a slot of its own and waits for the outcome:
  // Terminated when the connection is or becomes closed, ClientMessageTooBig
  // (nothing sent) for a body over max_message_bytes.
  asio::awaitable<UdsOutcome> request(UdsOutgoingMessage message);

  // Closes the connection from any thread (runs on the strand).
  void close_from_outside();

  // For tests: the slot's generation and state.
  std::uint16_t slot_generation(std::uint32_t index) const;
  std::uint8_t slot_state(std::uint32_t index) const;

 private:
  struct Slot {
    std::atomic<std::uint8_t> state{0};
    std::atomic<std::uint16_t> generation{0};
    std::atomic<std::uint32_t> issue_tick{0};
    std::mutex outcome_lock;
    std::optional<UdsOutcome> outcome;
    storage::WakeAllNotification done;
  };
  struct Chunk {
    std::size_t offset = 0;  // into the contiguous area, or into `part`
    std::size_t length = 0;
    UdsPayload part;         // null: a range of the contiguous area
  };

  std::optional<std::uint32_t> pop_free_slot();
  void push_free_slot(std::uint32_t index);
  void release_request_slot(std::uint32_t index);
  void deliver_request_outcome(std::uint32_t request_id, UdsOutcome outcome);
  UdsOutcome take_request_outcome(std::uint32_t index);
  void drop_request_waiter(std::uint32_t index);
  void submit(std::uint32_t index, UdsOutgoingMessage message);

  void append_frame_to_send_buffer(UdsOutgoingMessage& message);
  asio::awaitable<void> uds_writer_task();
  asio::awaitable<void> uds_reader_task();
  // Holds only a weak reference: ends when the connection is gone or closed.
  static asio::awaitable<void> uds_watchdog_task(std::weak_ptr<UdsConnection> weak, std::chrono::milliseconds tick,
                                                 UdsExecutor executor);
  void watchdog_tick();
  void shutdown_uds_io();
  void close_uds_connection();

  UdsSocket socket_;
  const std::string path_;
  const std::uint32_t id_;
  const std::uint32_t max_message_bytes_;
  const std::uint32_t slot_count_;
  const std::uint32_t silence_limit_;
  const std::chrono::milliseconds tick_;

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> free_next_;
  std::atomic<std::uint64_t> free_head_{0};  // tag << 32 | (index + 1); 0 in the low half: empty
  storage::WakeAllNotification slot_freed_;

  std::mutex send_lock_;
  std::deque<UdsOutgoingMessage> send_queue_;
  bool send_closed_ = false;
  std::uint64_t queued_bytes_ = 0;
  storage::WakeAllNotification writer_wake_;
  // Writer-owned send buffer (strand only).
  std::vector<std::uint8_t> area_;
  std::size_t range_start_ = 0;
  std::vector<Chunk> pending_;

  std::atomic<std::uint32_t> ticks_{0};
  std::atomic<std::uint32_t> last_activity_{0};
  std::atomic<bool> io_shut_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace vossel::service_link::detail
