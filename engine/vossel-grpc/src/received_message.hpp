#pragma once
// A received gRPC message decoded by protobuf, marked when its bytes do not
// decode: gRPC only tells the reader that the read failed, as it does at the
// end of a stream, and a stream whose next message was not read never ends
// by itself.

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include <string>

#include "vossel/grpc_proto/wire_types.hpp"

namespace vossel::grpc {

template <class Message>
struct Received {
  Message head;
  bool undecodable = false;
  void Clear() {
    head.Clear();
    undecodable = false;
  }
};

// The status a stream ends with when a message of `message_type` (its full
// protobuf name) did not decode.
inline ::grpc::Status undecodable_item_status(const std::string& message_type) {
  const auto dot = message_type.rfind('.');
  return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                        "failed to decode Protobuf message: " +
                            (dot == std::string::npos ? message_type : message_type.substr(dot + 1)) +
                            ": invalid encoding");
}

}  // namespace vossel::grpc

namespace grpc {

// gRPC's decoding of the received messages; they are only ever received.
template <class Message>
class SerializationTraits<vossel::grpc::Received<Message>, void> {
 public:
  static Status Serialize(const vossel::grpc::Received<Message>&, ByteBuffer*, bool*) {
    return Status(StatusCode::UNIMPLEMENTED, "received messages are not sent");
  }
  static Status Deserialize(ByteBuffer* buffer, vossel::grpc::Received<Message>* item) {
    auto status = SerializationTraits<Message>::Deserialize(buffer, &item->head);
    if (status.ok() && !vossel::grpc_proto::declared_fields_kept_their_wire_types(item->head))
      status = Status(StatusCode::INTERNAL, "a field came in another wire type than its own");
    item->undecodable = !status.ok();
    return status;
  }
};

}  // namespace grpc
