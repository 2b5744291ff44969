/*
 * Finds declared fields whose data ended up among the unknown fields, as happens when their wire
 * type does not match, in a parsed message and in the messages nested in it.
 */
#include "vossel/grpc_proto/wire_types.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <vector>

namespace vossel::grpc_proto {

bool declared_fields_kept_their_wire_types(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  const auto* descriptor = message.GetDescriptor();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i)
    if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr) return false;
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are present, so the recursion follows the data and ends with it, even
  // for a type that contains itself.
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(message, field);
      for (int i = 0; i < n; ++i)
        if (!declared_fields_kept_their_wire_types(reflection->GetRepeatedMessage(message, field, i))) return false;
    } else if (!declared_fields_kept_their_wire_types(reflection->GetMessage(message, field))) {
      return false;
    }
  }
  return true;
}

}  // namespace vossel::grpc_proto
