#pragma once
// Messages whose last field is a large byte payload (a fragment's bytes),
// read and written without protobuf touching the payload: protobuf's parse
// copies it from gRPC's buffer into a string, which its readers copy again
// into the buffer they keep, and a writer copies its buffer into the string
// that protobuf then copies into gRPC's. Read here, the payload goes once
// from gRPC's buffer into a vector the reader owns; written here, gRPC sends
// the writer's own buffer. The other fields are encoded and parsed by
// protobuf from their own bytes, so they mean what protobuf makes of them.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vossel::grpc_proto {

// Appends the protobuf varint encoding of `value` to `out`.
void append_varint(std::string& out, std::uint64_t value);

// Reads the protobuf encoding of `head`'s message with its length-delimited
// field `payload_field` from `pieces` (the message's bytes, in order, split
// anywhere): every other field is merged into `head` as protobuf merges
// fields, in their order; `payload` becomes the last payload field's bytes
// (none when the message has no payload field). False when the bytes are no
// valid encoding (a length past the end, a bad tag or varint, a field
// protobuf refuses, a field in another wire type than its own) or hold a group; `head` and `payload` are then
// unspecified.
bool decode_payload_message(std::span<const std::span<const std::uint8_t>> pieces,
                            google::protobuf::Message& head, std::uint32_t payload_field,
                            std::optional<std::vector<std::uint8_t>>& payload);

// decode_payload_message over a received gRPC buffer, which it empties (as
// gRPC's protobuf decoding does). What the hand reading refuses (a group
// among unknown fields, say) is left to protobuf, whose verdict stands: the
// payload then stays in `head`'s own field and `payload` is none. INTERNAL
// when the bytes do not decode.
::grpc::Status decode_payload_buffer(::grpc::ByteBuffer* buffer, google::protobuf::Message& head,
                                     std::uint32_t payload_field, std::optional<std::vector<std::uint8_t>>& payload);

// The encoding of `head`'s message with `payload` as its length-delimited
// field `payload_field`, into `out`: `head`'s own encoding, then the payload
// field. These are the bytes protobuf gives for the whole message when
// `payload_field` is its highest-numbered field present; otherwise only the
// order of the fields differs, which protobuf's parse does not care about.
// The payload goes to gRPC as it is,
// uncopied, and is held until gRPC lets it go; an absent or empty payload is
// left out, as protobuf leaves out an empty field. `head` must not hold the
// payload field itself. INTERNAL when `head` does not serialize.
::grpc::Status encode_payload_message(const google::protobuf::MessageLite& head, std::uint32_t payload_field,
                                      std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                      ::grpc::ByteBuffer* out);

}  // namespace vossel::grpc_proto
