#pragma once
// A vossel-host started for the test on its own folder, with the engine
// trusting its test CA.

#include <memory>

#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::grpc::testing {

struct HostFixture {
  HostFixture() : host(VOSSEL_HOST_PROGRAM, folder.path()) { set_grpc_extra_ca_file(host.ca_file()); }
  ~HostFixture() { set_grpc_extra_ca_file({}); }
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host;
};

// The gRPC calls the host recorded for `method`.
inline std::vector<nlohmann::json> calls_of(vossel::host::HostProcess& host, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& r : host.record())
    if (r.value("method", "") == method) out.push_back(r);
  return out;
}

// The value of metadata `key` in a recorded call, or "" when absent.
inline std::string metadata_of(const nlohmann::json& call, const std::string& key) {
  for (const auto& kv : call.at("form"))
    if (kv.at(0) == key) return kv.at(1).get<std::string>();
  return {};
}

}  // namespace vossel::grpc::testing
