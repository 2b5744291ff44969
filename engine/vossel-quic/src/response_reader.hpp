#pragma once
// Cutting one stream's bytes into frames and handing each response to the
// command that waits for it.
//
// `FrameAssembler` is the pure part: bytes in stream order in, complete
// frames (header, payload) out. A payload is allocated once at its final size
// when its header is known, and filled as bytes arrive. It is also the
// server's request parser (the request framing is the same).
//
// `PendingCommands` is the table of commands waiting on one stream, shared by
// the stream's senders and its reader; `ResponseReader` drives both. The
// reader runs on its connection's strand; senders register from any thread.
// Lock: `PendingCommands::lock_` is held only for a map operation and never
// while a slot is completed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "result_slot.hpp"
#include "vossel/quic/command_header.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::quic {

using transport::Payload;
using CommandResult = std::expected<Payload, QuicError>;
using CommandSlot = ResultSlot<CommandResult>;

struct Frame {
  CommandHeader header;
  Payload payload;  // empty buffer for a status or a zero size
};

class FrameAssembler {
 public:
  FrameAssembler(std::size_t header_length, std::uint32_t payload_limit)
      : header_length_(header_length), payload_limit_(payload_limit) {}

  // Appends the frames that `bytes` completes to `out`, in stream order. A
  // header with `error` clear whose size exceeds the limit ends the stream:
  // InvalidResponse with that header (frames before it are still given). The
  // assembler must not be fed again after a fault.
  std::optional<QuicError> feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);

  // True between frames (no partial header or payload buffered).
  bool at_frame_boundary() const { return have_header_ == 0 && !header_; }

 private:
  std::size_t header_length_;
  std::uint32_t payload_limit_;
  std::uint8_t header_bytes_[kLongHeaderSize] = {};
  std::size_t have_header_ = 0;
  std::optional<CommandHeader> header_;
  std::shared_ptr<std::vector<std::uint8_t>> payload_;
  std::size_t have_payload_ = 0;
};

class PendingCommands {
 public:
  // Takes the next command id (from 1) and files `slot` under it; Terminated
  // when the reader has ended.
  std::expected<std::uint32_t, QuicError> register_command(std::shared_ptr<CommandSlot> slot);
  // The slot of `id`, removed from the table; null when none is pending.
  std::shared_ptr<CommandSlot> take(std::uint32_t id);
  // Removes `id` if still pending (a sender that gave up before writing).
  void forget(std::uint32_t id);
  // Sets the closed flag and gives back every slot still pending.
  std::vector<std::shared_ptr<CommandSlot>> close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  bool closed_ = false;
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<CommandSlot>> slots_;
};

// How a stream's reading ended, as the connection saw it.
enum class StreamEnd {
  Finished,        // orderly end of the stream
  Reset,           // the peer reset the stream
  Closed,          // the connection closed or failed
  CryptoClosed,    // the connection closed with a TLS alert (0x100..0x1ff)
};

class ResponseReader {
 public:
  ResponseReader(std::size_t header_length, std::uint32_t payload_limit)
      : assembler_(header_length, payload_limit), pending_(std::make_shared<PendingCommands>()) {}

  const std::shared_ptr<PendingCommands>& pending() const { return pending_; }

  // Stream bytes in order; dispatches every completed response. A protocol
  // fault ends the reader.
  void on_data(std::span<const std::uint8_t> bytes);
  // The stream ended; completes everything still pending.
  void on_end(StreamEnd how);

  bool ended() const { return ended_; }
  // None for an orderly end; Read, CrytpoError, InvalidResponse or
  // UnexpectedCommand otherwise. Meaningful once ended().
  const std::optional<QuicError>& outcome() const { return outcome_; }

 private:
  void finish(std::optional<QuicError> outcome, bool crypto);

  FrameAssembler assembler_;
  std::shared_ptr<PendingCommands> pending_;
  std::vector<Frame> frames_;
  bool ended_ = false;
  std::optional<QuicError> outcome_;
};

}  // namespace vossel::quic
