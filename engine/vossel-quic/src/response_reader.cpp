/*
 * Cuts a stream's bytes into frames and completes the command waiting under each frame's id.
 * on_data feeds the assembler, takes the matching slot out of the table and sets it; on_end and
 * protocol faults go through finish, which closes the table. A command must be registered before
 * its request is written, or its response finds no slot and ends the reader.
 */
#include "response_reader.hpp"

#include <algorithm>
#include <cstring>

#include "vossel/base/log_sink.hpp"

namespace vossel::quic {

namespace {
constexpr const char* kReaderTarget = "vossel_transport::quic::response_reader";
}

std::optional<QuicError> FrameAssembler::feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
  while (!bytes.empty() || (header_ && have_payload_ == payload_->size())) {
    if (!header_) {
      // A header may arrive in pieces; they collect in header_bytes_, and the next feed goes on
      // from have_header_.
      const std::size_t take = std::min(header_length_ - have_header_, bytes.size());
      std::memcpy(header_bytes_ + have_header_, bytes.data(), take);
      have_header_ += take;
      bytes = bytes.subspan(take);
      if (have_header_ < header_length_) break;
      const auto parsed = parse_command_header(std::span(header_bytes_, header_length_), header_length_);
      have_header_ = 0;
      // The field is a size only while error is clear; otherwise it is a status, which may exceed
      // the limit and brings no payload. Checking before the allocation keeps each buffer within
      // payload_limit_.
      if (!parsed.error && parsed.size_or_status > payload_limit_) {
        VOSSEL_LOG(base::kLogError, kReaderTarget, "Bad header: " + parsed.debug());
        return QuicError{QuicErrorKind::InvalidResponse, 0, parsed};
      }
      header_ = parsed;
      payload_ = std::make_shared<std::vector<std::uint8_t>>(parsed.error ? 0 : parsed.size_or_status);
      have_payload_ = 0;
    }
    const std::size_t take = std::min(payload_->size() - have_payload_, bytes.size());
    if (take > 0) {
      std::memcpy(payload_->data() + have_payload_, bytes.data(), take);
      have_payload_ += take;
      bytes = bytes.subspan(take);
    }
    // A 5-byte payload arriving as 3 and then 2 bytes breaks here with have_payload_ at 3; the
    // next feed copies 2 and completes the frame. A zero size passes at once.
    if (have_payload_ < payload_->size()) break;
    out.push_back(Frame{*header_, std::move(payload_)});
    header_.reset();
    payload_.reset();
    have_payload_ = 0;
  }
  return std::nullopt;
}

std::expected<std::uint32_t, QuicError> PendingCommands::register_command(std::shared_ptr<CommandSlot> slot) {
  std::lock_guard lock(lock_);
  if (closed_) return std::unexpected(QuicError{QuicErrorKind::Terminated});
  // With next_id_ at 4294967295 this call returns that id and leaves 0; the following call skips 0
  // and returns 1.
  std::uint32_t id = next_id_++;
  if (id == 0) id = next_id_++;  // the counter wrapped; 0 is never a valid id
  slots_.emplace(id, std::move(slot));
  return id;
}

std::shared_ptr<CommandSlot> PendingCommands::take(std::uint32_t id) {
  std::lock_guard lock(lock_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return nullptr;
  auto slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

void PendingCommands::forget(std::uint32_t id) {
  std::lock_guard lock(lock_);
  slots_.erase(id);
}

std::vector<std::shared_ptr<CommandSlot>> PendingCommands::close() {
  std::lock_guard lock(lock_);
  // Flag and table change under one lock, so a sender either has its slot in the returned list or
  // gets Terminated from register_command.
  closed_ = true;
  std::vector<std::shared_ptr<CommandSlot>> out;
  out.reserve(slots_.size());
  for (auto& [id, slot] : slots_) out.push_back(std::move(slot));
  slots_.clear();
  return out;
}

bool PendingCommands::closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

std::size_t PendingCommands::size() const {
  std::lock_guard lock(lock_);
  return slots_.size();
}

void ResponseReader::on_data(std::span<const std::uint8_t> bytes) {
  if (ended_) return;
  frames_.clear();
  // Frames cut before a fault are delivered first; the fault ends the reader after the loop.
  auto fault = assembler_.feed(bytes, frames_);
  for (auto& frame : frames_) {
    if (frame.header.command_id == 0) {
      finish(QuicError{QuicErrorKind::InvalidResponse, 0, frame.header}, false);
      return;
    }
    auto slot = pending_->take(frame.header.command_id);
    if (!slot) {
      finish(QuicError{QuicErrorKind::UnexpectedCommand, 0, frame.header}, false);
      return;
    }
    const bool delivered = frame.header.error ? slot->set(std::unexpected(error_from_status(frame.header.size_or_status)))
                                              : slot->set(std::move(frame.payload));
    if (!delivered) VOSSEL_LOG(base::kLogInfo, kReaderTarget, "Failed to transfer QUIC command result back to reader");
  }
  frames_.clear();
  if (fault) finish(std::move(fault), false);
}

void ResponseReader::on_end(StreamEnd how) {
  if (ended_) return;
  switch (how) {
    case StreamEnd::Finished: finish(std::nullopt, false); break;
    case StreamEnd::CryptoClosed: finish(QuicError{QuicErrorKind::CrytpoError}, true); break;
    case StreamEnd::Reset:
    case StreamEnd::Closed: finish(QuicError{QuicErrorKind::Read}, false); break;
  }
}

void ResponseReader::finish(std::optional<QuicError> outcome, bool crypto) {
  ended_ = true;
  outcome_ = std::move(outcome);
  // Commands still pending fail even after an orderly end, as no response can reach them now. The
  // precise cause stays in outcome_.
  const QuicError given{crypto ? QuicErrorKind::CrytpoError : QuicErrorKind::Terminated};
  for (auto& slot : pending_->close()) slot->set(std::unexpected(given));
}

}  // namespace vossel::quic
