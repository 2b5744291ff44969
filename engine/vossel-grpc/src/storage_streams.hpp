#pragma once
// The stream kinds of the storage client that key their requests by address:
// get, get_metadata and put.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>

#include "received_message.hpp"
#include "storage.grpc.pb.h"
#include "stream_worker.hpp"
#include "wire_decoders.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::grpc::streams {

namespace storepb = ::vossel::storage::v1;

std::string hex_text(std::span<const std::uint8_t> bytes);
inline std::string address_display(const storage::Address& a) { return hex_text(a.hash) + "-" + hex_text(a.tail); }

template <std::size_t N>
std::string raw_bytes(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

// First N bytes of a received field; a shorter field gives zeros.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_bytes(const std::string& field) {
  std::array<std::uint8_t, N> out{};
  if (field.size() >= N) std::copy_n(field.begin(), N, out.begin());
  return out;
}

inline storage::Address from_wire(const storepb::Address& a) {
  return storage::Address{fixed_bytes<32>(a.hash()), fixed_bytes<16>(a.context())};
}
inline void to_wire(storepb::Address* out, const storage::Address& a) {
  out->set_hash(raw_bytes(a.hash));
  out->set_context(raw_bytes(a.tail));
}

// An item whose last field is a payload: the fields before it are encoded by
// protobuf, the payload goes to gRPC as it is, uncopied, held until gRPC lets
// it go. Its bytes are those protobuf gives for the whole message (`Head`
// with the payload set as field `PayloadField`, its highest-numbered field).
template <class Head, std::uint32_t PayloadField>
struct PayloadItem {
  Head head;  // without the payload
  transport::Payload payload;
};

// The encoding of a PayloadItem into `out`.
::grpc::Status encode_payload_item(const google::protobuf::MessageLite& head, std::uint32_t payload_field,
                                   const transport::Payload& payload, ::grpc::ByteBuffer* out);

// The bidirectional call of `method` with PayloadItem requests, started on
// the channel with gRPC's generic stub (the generated one takes messages only).
template <class Item, class Response, class Reactor>
void start_payload_call(const std::shared_ptr<::grpc::Channel>& channel, const char* method,
                        ::grpc::ClientContext* context, Reactor* reactor) {
  ::grpc::TemplatedGenericStub<Item, Response> generic(channel);
  generic.PrepareBidiStreamingCall(context, method, ::grpc::StubOptions(), reactor);
}

// A received item whose last field is a payload, read by hand: the payload
// goes once from gRPC's buffer into the shared buffer its receivers get (a
// protobuf parse copied it into a string first). The other fields are parsed
// by protobuf from their own bytes, merged as protobuf merges repeated ones.
template <class Head, std::uint32_t PayloadField>
struct FetchedItem {
  Head head;                   // without the payload
  transport::Payload payload;  // null: none was read by hand
  bool undecodable = false;    // the last item's bytes were no valid encoding
  void Clear() {
    head.Clear();
    payload.reset();
    undecodable = false;
  }
};

// Reads the protobuf encoding of `Head` with its payload field from `pieces`
// (the message's bytes, in order, split anywhere): each field of `head`'s
// own is merged into `head`, the last payload field is the payload. False
// when the bytes are no valid encoding (a length past the end, a bad tag or
// varint, a group, a field protobuf refuses).
bool decode_fetched_item(std::span<const std::span<const std::uint8_t>> pieces, google::protobuf::Message& head,
                         std::uint32_t payload_field, transport::Payload& payload);

// A received payload field as a shared buffer. Copied from pointers: from the
// string's iterators the bytes went over one at a time.
inline transport::Payload payload_of(const std::string& field) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(field.data());
  return std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + field.size());
}

// A per-item status: a code above 16 is taken as UNKNOWN.
inline TransportError item_error(const storepb::ItemStatus& status) {
  const int code = status.code() > 16 ? 2 : static_cast<int>(status.code());
  return map_remote_status_error(RemoteStatus{code, status.message(), ""});
}

struct FetchedFragment {
  storage::Fragment header;
  transport::Payload payload;
};

template <bool Metadata>
struct GetTraits {
  using RequestItem = storepb::Address;
  using ResponseItem = FetchedItem<storepb::GetResponse, 3>;
  struct Request {
    storage::Address address;
  };
  using Reply = TransportResult<FetchedFragment>;
  static constexpr std::string_view name() { return Metadata ? "get_metadata" : "get"; }
  static std::string display(const storage::Address& a) { return address_display(a); }
  template <class Reactor>
  static void start(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext* context,
                    Reactor* reactor) {
    start_payload_call<RequestItem, ResponseItem>(
        channel,
        Metadata ? "/vossel.storage.v1.StorageService/GetMetadata" : "/vossel.storage.v1.StorageService/Get",
        context, reactor);
  }
  static RequestItem item(const Request& r) {
    RequestItem item;
    to_wire(&item, r.address);
    return item;
  }
  static bool same(const Request&, const Request&) { return true; }
  static bool response_address(const ResponseItem& r, storage::Address& out) {
    if (!r.head.has_address()) return false;
    out = from_wire(r.head.address());
    return true;
  }
  static Reply reply_of(ResponseItem& item) {
    const auto& r = item.head;
    if (r.has_status() && r.status().code() != 0) return std::unexpected(item_error(r.status()));
    if (!r.has_fragment()) return std::unexpected(other_error("get: successful response has no fragment"));
    FetchedFragment out;
    out.header = storage::Fragment{r.fragment().flags(), r.fragment().size_payload(), r.fragment().size_content()};
    // A payload protobuf parsed (the hand reading refused the item) stays in
    // the head's field.
    out.payload = item.payload ? std::move(item.payload) : payload_of(r.payload());
    return out;
  }
  static Reply failure(const TransportError& e) { return std::unexpected(e); }
};

struct PutTraits {
  using RequestItem = PayloadItem<storepb::PutRequest, 3>;
  using ResponseItem = ::vossel::grpc::Received<storepb::PutResponse>;
  struct Request {
    storage::Address address;
    storage::Fragment header;
    transport::Payload payload;
  };
  using Reply = TransportResult<void>;
  static constexpr std::string_view name() { return "put"; }
  static std::string display(const storage::Address& a) { return address_display(a); }
  template <class Reactor>
  static void start(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext* context,
                    Reactor* reactor) {
    start_payload_call<RequestItem, ResponseItem>(channel, "/vossel.storage.v1.StorageService/Put", context, reactor);
  }
  static RequestItem item(const Request& r) {
    RequestItem item;
    to_wire(item.head.mutable_address(), r.address);
    auto* f = item.head.mutable_fragment();
    f->set_flags(r.header.flags);
    f->set_size_payload(r.header.size_payload);
    f->set_size_content(r.header.size_content);
    item.payload = r.payload;
    return item;
  }
  // Only callers with the very bytes that went out may share its answer.
  static bool same(const Request& a, const Request& b) {
    if (a.header.flags != b.header.flags || a.header.size_payload != b.header.size_payload ||
        a.header.size_content != b.header.size_content)
      return false;
    if (a.payload == b.payload) return true;
    if (!a.payload || !b.payload) return false;
    return *a.payload == *b.payload;
  }
  static bool response_address(const ResponseItem& r, storage::Address& out) {
    if (!r.head.has_address()) return false;
    out = from_wire(r.head.address());
    return true;
  }
  static Reply reply_of(const ResponseItem& r) {
    if (r.head.has_status() && r.head.status().code() != 0) return std::unexpected(item_error(r.head.status()));
    return {};
  }
  static Reply failure(const TransportError& e) { return std::unexpected(e); }
};

struct GetResolvedTraits {
  using RequestItem = storepb::GetResolvedRequest;
  // The payload is read by hand, as for get, so it reaches the caller uncopied.
  using ResponseItem = FetchedItem<storepb::GetResolvedResponse, 5>;
  struct Request {
    std::uint64_t request_id = 0;
    storage::Address address;
    std::uint32_t kind = 0;
  };
  static constexpr std::string_view name() { return "get_resolved"; }
  // What waiting requests get when the server ends the stream without error.
  static constexpr std::string_view closed_text() { return "get_resolved: stream closed before responding"; }
  template <class Reactor>
  static void start(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext* context,
                    Reactor* reactor) {
    start_payload_call<RequestItem, ResponseItem>(channel, "/vossel.storage.v1.StorageService/GetResolved", context,
                                                  reactor);
  }
  static RequestItem item(Request r) {
    RequestItem item;
    item.set_request_id(r.request_id);
    to_wire(item.mutable_address(), r.address);
    item.set_kind(r.kind);
    return item;
  }
};

struct PutResolvedTraits {
  using RequestItem = PayloadItem<storepb::PutResolvedRequest, 5>;
  using ResponseItem = ::vossel::grpc::Received<storepb::PutResolvedResponse>;
  struct Request {
    std::uint64_t request_id = 0;
    storage::Hash32 resolved{};
    storage::Address address;
    storage::Fragment header;
    transport::Payload payload;
  };
  static constexpr std::string_view name() { return "put_resolved"; }
  static constexpr std::string_view closed_text() { return "put_resolved: stream closed before responding"; }
  template <class Reactor>
  static void start(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext* context,
                    Reactor* reactor) {
    start_payload_call<RequestItem, ResponseItem>(channel, "/vossel.storage.v1.StorageService/PutResolved", context,
                                                  reactor);
  }
  static RequestItem item(Request r) {
    RequestItem item;
    item.head.set_request_id(r.request_id);
    item.head.set_resolved(raw_bytes(r.resolved));
    to_wire(item.head.mutable_address(), r.address);
    auto* f = item.head.mutable_fragment();
    f->set_flags(r.header.flags);
    f->set_size_payload(r.header.size_payload);
    f->set_size_content(r.header.size_content);
    item.payload = std::move(r.payload);
    return item;
  }
};

// decode_fetched_item over a received buffer, which it empties (as gRPC's
// protobuf decoding does); INTERNAL when the bytes do not decode.
::grpc::Status decode_fetched_buffer(::grpc::ByteBuffer* buffer, google::protobuf::Message& head,
                                     std::uint32_t payload_field, transport::Payload& payload);

}  // namespace vossel::grpc::streams

namespace grpc {

// gRPC's encoding of the payload items; they are only ever sent.
template <class Head, std::uint32_t PayloadField>
class SerializationTraits<vossel::grpc::streams::PayloadItem<Head, PayloadField>, void> {
 public:
  static Status Serialize(const vossel::grpc::streams::PayloadItem<Head, PayloadField>& item, ByteBuffer* out,
                          bool* own_buffer) {
    *own_buffer = true;
    return vossel::grpc::streams::encode_payload_item(item.head, PayloadField, item.payload, out);
  }
  static Status Deserialize(ByteBuffer*, vossel::grpc::streams::PayloadItem<Head, PayloadField>*) {
    return Status(StatusCode::UNIMPLEMENTED, "payload items are not read");
  }
};

// gRPC's decoding of the fetched items; they are only ever received.
template <class Head, std::uint32_t PayloadField>
class SerializationTraits<vossel::grpc::streams::FetchedItem<Head, PayloadField>, void> {
 public:
  static Status Serialize(const vossel::grpc::streams::FetchedItem<Head, PayloadField>&, ByteBuffer*, bool*) {
    return Status(StatusCode::UNIMPLEMENTED, "fetched items are not sent");
  }
  static Status Deserialize(ByteBuffer* buffer, vossel::grpc::streams::FetchedItem<Head, PayloadField>* item) {
    auto status = vossel::grpc::streams::decode_fetched_buffer(buffer, item->head, PayloadField, item->payload);
    item->undecodable = !status.ok();
    return status;
  }
};

}  // namespace grpc
