#pragma once
// What the clients make of the messages a server sends: the fixed-size
// conversions of received byte fields and one conversion per record, kept
// apart from the calls so that the fuzz targets reach them without gRPC.
// None of them fails: checks that can fail give their reason text.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "environment.pb.h"
#include "lock.pb.h"
#include "notification.pb.h"
#include "repository.pb.h"
#include "revision.pb.h"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/lock_client.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/storage/fragment_header.hpp"

namespace vossel::grpc::wire {

// First N bytes of a received field; a shorter field gives zeros.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_into(const std::string& field) {
  std::array<std::uint8_t, N> out{};
  if (field.size() >= N) std::copy_n(field.begin(), N, out.begin());
  return out;
}
inline storage::Id16 bytes_into_id16(const std::string& field) { return bytes_into<16>(field); }
inline storage::Hash32 bytes_into_hash32(const std::string& field) { return bytes_into<32>(field); }

template <std::size_t N>
std::string wire_bytes(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

std::string hex_of(std::span<const std::uint8_t> bytes);

RemoteBranch remote_branch_from_message(const ::vossel::revision::v1::Branch& b);
RemoteRepository remote_repository_from_message(const ::vossel::repository::v1::Repository& r);
LockResource resource_from_wire(const ::kvt::lock::Resource& r);
std::vector<LockEntry> entries_of(const google::protobuf::RepeatedPtrField<::kvt::lock::Lock>& locks);
NotificationEvent event_from_wire(const ::vossel::notification::Event& e);
EnvironmentConfig environment_from_wire(const ::vossel::environment::v1::Environment& wire);

}  // namespace vossel::grpc::wire
