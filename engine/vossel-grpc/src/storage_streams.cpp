/*
 * Non-template bodies behind the payload stream items: gRPC's serialization traits in the header
 * pass the head, field number and payload here, and the grpc_proto helpers do the wire work.
 */
#include "storage_streams.hpp"

#include <grpcpp/support/slice.h>

#include "vossel/grpc_proto/payload_field.hpp"

namespace vossel::grpc::streams {

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so 0xa7 gives "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool decode_fetched_item(std::span<const std::span<const std::uint8_t>> pieces, google::protobuf::Message& head,
                         std::uint32_t payload_field, transport::Payload& payload) {
  std::optional<std::vector<std::uint8_t>> bytes;
  // On failure this returns before `payload` is assigned, so the caller's old value stays.
  if (!grpc_proto::decode_payload_message(pieces, head, payload_field, bytes)) return false;
  // Moving the vector hands over its storage without copying the bytes. An absent field gives
  // null, while a present but empty one gives a non-null, empty buffer.
  payload = bytes ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)) : nullptr;
  return true;
}

::grpc::Status decode_fetched_buffer(::grpc::ByteBuffer* buffer, google::protobuf::Message& head,
                                     std::uint32_t payload_field, transport::Payload& payload) {
  std::optional<std::vector<std::uint8_t>> bytes;
  auto status = grpc_proto::decode_payload_buffer(buffer, head, payload_field, bytes);
  // Assigned whatever the status, unlike in decode_fetched_item, so a reused item can't keep an
  // earlier payload; on null, GetTraits::reply_of falls back to the head's own field.
  payload = bytes ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)) : nullptr;
  return status;
}

::grpc::Status encode_payload_item(const google::protobuf::MessageLite& head, std::uint32_t payload_field,
                                   const transport::Payload& payload, ::grpc::ByteBuffer* out) {
  return grpc_proto::encode_payload_message(head, payload_field, payload, out);
}

}  // namespace vossel::grpc::streams
