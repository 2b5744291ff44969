#pragma once
// Protobuf's parse keeps a field whose wire type is not its declared one as
// an unknown field of the same number instead of refusing the message; a
// received message must be refused then, as a message a reader cannot trust.

#include <google/protobuf/message.h>

namespace vossel::grpc_proto {

// False when `message`, or any message nested in it, holds an unknown field
// whose number is one of its type's own fields: the field came with another
// wire type. Unknown fields of numbers the type does not declare are fine.
bool declared_fields_kept_their_wire_types(const google::protobuf::Message& message);

}  // namespace vossel::grpc_proto
