#pragma once
// Messages whose last field is a large byte payload (a fragment's bytes),
// read without protobuf: protobuf's parse copies the payload from gRPC's
// buffer into a string, and its readers then copy it again into the buffer
// they keep. Read here, the payload goes once from gRPC's buffer into a
// vector the reader owns. The other fields are parsed by protobuf from their
// own bytes, so they mean what protobuf makes of them.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <google/protobuf/message_lite.h>

#include <cstdint>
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
// protobuf refuses) or hold a group; `head` and `payload` are then
// unspecified.
bool decode_payload_message(std::span<const std::span<const std::uint8_t>> pieces,
                            google::protobuf::MessageLite& head, std::uint32_t payload_field,
                            std::optional<std::vector<std::uint8_t>>& payload);

// decode_payload_message over a received gRPC buffer, which it empties (as
// gRPC's protobuf decoding does). What the hand reading refuses (a group
// among unknown fields, say) is left to protobuf, whose verdict stands: the
// payload then stays in `head`'s own field and `payload` is none. INTERNAL
// when the bytes do not decode.
::grpc::Status decode_payload_buffer(::grpc::ByteBuffer* buffer, google::protobuf::MessageLite& head,
                                     std::uint32_t payload_field, std::optional<std::vector<std::uint8_t>>& payload);

}  // namespace vossel::grpc_proto
