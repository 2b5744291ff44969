/*
 * Moves protobuf messages that carry one large bytes field between gRPC buffers and memory,
 * handling that field by itself. Decoding walks the buffer's pieces through PieceReader, collects
 * the payload field in its own vector and re-encodes the other fields into a string that protobuf
 * parses into the head. When that walk refuses the input, the joined bytes go to protobuf as a
 * whole. Encoding serializes the head, appends the payload's tag and length, and attaches the
 * payload as a second slice that shares ownership instead of copying.
 */
#include "vossel/grpc_proto/payload_field.hpp"
#include "vossel/grpc_proto/wire_types.hpp"

#include <grpcpp/support/slice.h>

#include <algorithm>

namespace vossel::grpc_proto {

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 gives 0xac 0x02.
// Zero still gives one byte.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

namespace {

using Held = std::shared_ptr<const std::vector<std::uint8_t>>;

// Runs when gRPC drops the last reference to the slice. It deletes one heap-held shared_ptr, so
// the vector itself lives on while another holder remains.
void release_payload(void* held) { delete static_cast<Held*>(held); }

// The bytes of a message split into pieces, read front to back.
class PieceReader {
 public:
  explicit PieceReader(std::span<const std::span<const std::uint8_t>> pieces) : pieces_(pieces) {
    for (const auto& p : pieces_) left_ += p.size();
    skip_empty();
  }
  std::size_t left() const { return left_; }
  bool byte(std::uint8_t& out) {
    if (left_ == 0) return false;
    out = pieces_[piece_][at_];
    advance(1);
    return true;
  }
  // At most ten bytes; bits past the 64th are dropped, as protobuf drops them.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    // The tenth byte still announced another one, so the number has no valid end.
    return false;
  }
  // Hands the next `n` bytes (at most left()) to `sink` a piece at a time.
  template <class Sink>
  void take(std::size_t n, Sink&& sink) {
    // Pieces of 3 and 5 bytes, read from offset 1 with n = 4, reach the sink as 2 bytes and then 2
    // more. Asking for more than left() would index past the last piece.
    while (n > 0) {
      const auto& p = pieces_[piece_];
      const std::size_t k = std::min(n, p.size() - at_);
      sink(p.data() + at_, k);
      advance(k);
      n -= k;
    }
  }

 private:
  void advance(std::size_t k) {
    at_ += k;
    left_ -= k;
    skip_empty();
  }
  // Keeps the rule that piece_ and at_ name a readable byte whenever left_ is above zero, which
  // byte() and take() rely on. It loops because several empty pieces may follow each other.
  void skip_empty() {
    while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
  }
  std::span<const std::span<const std::uint8_t>> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::size_t left_ = 0;
};

}  // namespace

bool decode_payload_message(std::span<const std::span<const std::uint8_t>> pieces,
                            google::protobuf::Message& head, std::uint32_t payload_field,
                            std::optional<std::vector<std::uint8_t>>& payload) {
  PieceReader in(pieces);
  // Every field but the payload, re-encoded for protobuf to parse as a whole.
  std::string rest;
  auto append_bytes = [&rest](const std::uint8_t* p, std::size_t n) {
    rest.append(reinterpret_cast<const char*>(p), n);
  };
  std::optional<std::vector<std::uint8_t>> last;
  while (in.left() > 0) {
    std::uint64_t tag = 0;
    // The low three bits are the wire type and the rest the field number: 0x1a is field 3, type 2.
    // Field number 0 is not valid.
    if (!in.varint(tag) || tag > 0xffffffffu || (tag >> 3) == 0) return false;
    const auto wire = static_cast<std::uint32_t>(tag & 7);
    const auto field = static_cast<std::uint32_t>(tag >> 3);
    if (wire == 2) {
      std::uint64_t length = 0;
      // Checked against the bytes really present before reserve() and take(), so a claimed length
      // cannot cause a larger allocation or a read past the end.
      if (!in.varint(length) || length > in.left() || length > 0x7fffffffu) return false;
      const auto n = static_cast<std::size_t>(length);
      if (field == payload_field) {
        // Starts a fresh vector each time, so the last occurrence wins. A field of length zero
        // gives an empty vector, which differs from nullopt for an absent field.
        last.emplace();
        last->reserve(n);
        in.take(n, [&](const std::uint8_t* p, std::size_t k) { last->insert(last->end(), p, p + k); });
        continue;
      }
      append_varint(rest, tag);
      append_varint(rest, length);
      in.take(n, append_bytes);
    } else if (wire == 0) {
      std::uint64_t value = 0;
      if (!in.varint(value)) return false;
      append_varint(rest, tag);
      append_varint(rest, value);
    } else if (wire == 1 || wire == 5) {
      const std::size_t n = wire == 1 ? 8 : 4;
      if (in.left() < n) return false;
      append_varint(rest, tag);
      in.take(n, append_bytes);
    } else {
      return false;  // groups and unknown wire types
    }
  }
  if (!head.ParseFromString(rest) || !declared_fields_kept_their_wire_types(head)) return false;
  // Assigned only after both checks pass, so a refusal leaves the caller's payload as it was,
  // though head may already be filled.
  payload = std::move(last);
  return true;
}

::grpc::Status decode_payload_buffer(::grpc::ByteBuffer* buffer, google::protobuf::Message& head,
                                     std::uint32_t payload_field, std::optional<std::vector<std::uint8_t>>& payload) {
  std::vector<::grpc::Slice> slices;
  if (!buffer->Dump(&slices).ok()) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to read the message");
  // These spans borrow the slices' bytes, so slices must outlive them, through the second attempt
  // below as well.
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(slices.size());
  for (const auto& s : slices) pieces.emplace_back(s.begin(), s.size());
  bool decoded = decode_payload_message(pieces, head, payload_field, payload);
  if (!decoded) {
    // Protobuf's verdict stands for what the hand reading refuses; a head
    // the hand reading filled halfway starts again empty.
    std::string whole;
    for (const auto& p : pieces) whole.append(reinterpret_cast<const char*>(p.data()), p.size());
    // On this path payload stays empty, and a payload field in the input is left to head.
    payload.reset();
    decoded = head.ParseFromString(whole) && declared_fields_kept_their_wire_types(head);
  }
  buffer->Clear();
  if (!decoded) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to parse the message");
  return ::grpc::Status::OK;
}

::grpc::Status encode_payload_message(const google::protobuf::MessageLite& head, std::uint32_t payload_field,
                                      Held payload, ::grpc::ByteBuffer* out) {
  std::string front;
  if (!head.SerializeToString(&front)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize message");
  // A null and an empty payload encode alike: the field is left out, and the decoder reports it as
  // absent.
  if (!payload || payload->empty()) {
    ::grpc::Slice only(front);
    ::grpc::ByteBuffer whole(&only, 1);
    out->Swap(&whole);
    return ::grpc::Status::OK;
  }
  append_varint(front, (static_cast<std::uint64_t>(payload_field) << 3) | 2);  // length-delimited
  append_varint(front, payload->size());
  // Pointer and size are taken before payload is moved from. The move hands over ownership without
  // relocating the vector's bytes, so both stay valid.
  auto* data = const_cast<std::uint8_t*>(payload->data());
  const std::size_t size = payload->size();
  ::grpc::Slice slices[2] = {::grpc::Slice(front), ::grpc::Slice(data, size, &release_payload, new Held(std::move(payload)))};
  ::grpc::ByteBuffer whole(slices, 2);
  out->Swap(&whole);
  return ::grpc::Status::OK;
}

}  // namespace vossel::grpc_proto
