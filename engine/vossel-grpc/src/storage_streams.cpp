#include "storage_streams.hpp"

#include <grpcpp/support/slice.h>

#include "vossel/grpc_proto/payload_field.hpp"

namespace vossel::grpc::streams {

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

void release_payload(void* held) { delete static_cast<transport::Payload*>(held); }

}  // namespace

bool decode_fetched_item(std::span<const std::span<const std::uint8_t>> pieces, google::protobuf::MessageLite& head,
                         std::uint32_t payload_field, transport::Payload& payload) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!grpc_proto::decode_payload_message(pieces, head, payload_field, bytes)) return false;
  payload = bytes ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)) : nullptr;
  return true;
}

::grpc::Status decode_fetched_buffer(::grpc::ByteBuffer* buffer, google::protobuf::MessageLite& head,
                                     std::uint32_t payload_field, transport::Payload& payload) {
  std::optional<std::vector<std::uint8_t>> bytes;
  auto status = grpc_proto::decode_payload_buffer(buffer, head, payload_field, bytes);
  payload = bytes ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)) : nullptr;
  return status;
}

::grpc::Status encode_payload_item(const google::protobuf::MessageLite& head, std::uint32_t payload_field,
                                   const transport::Payload& payload, ::grpc::ByteBuffer* out) {
  std::string front;
  if (!head.SerializeToString(&front)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize message");
  // An empty payload is left out, as protobuf leaves out an empty field.
  if (!payload || payload->empty()) {
    ::grpc::Slice only(front);
    ::grpc::ByteBuffer whole(&only, 1);
    out->Swap(&whole);
    return ::grpc::Status::OK;
  }
  grpc_proto::append_varint(front, (static_cast<std::uint64_t>(payload_field) << 3) | 2);  // length-delimited
  grpc_proto::append_varint(front, payload->size());
  ::grpc::Slice slices[2] = {
      ::grpc::Slice(front),
      ::grpc::Slice(const_cast<std::uint8_t*>(payload->data()), payload->size(), &release_payload,
                    new transport::Payload(payload))};
  ::grpc::ByteBuffer whole(slices, 2);
  out->Swap(&whole);
  return ::grpc::Status::OK;
}

}  // namespace vossel::grpc::streams
