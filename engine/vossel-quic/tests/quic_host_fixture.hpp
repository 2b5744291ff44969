#pragma once
// A vossel-host started for the test on its own folder, with the QUIC
// client trusting its test CA, and a connected QUIC storage client.

#include <chrono>
#include <memory>
#include <string>

#include "vossel/host/host_process.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::quic::testing {

// Options for a storage client of `address` with short time-outs for tests.
inline QuicStorageOptions short_timeout_options(std::string address) {
  QuicStorageOptions o;
  o.storage_address = std::move(address);
  o.partition[0] = 0x5a;
  o.idle_timeout = std::chrono::milliseconds(3'000);
  o.handshake_timeout = std::chrono::milliseconds(2'000);
  o.reconnect_first_delay = std::chrono::milliseconds(20);
  o.reconnect_max_delay = std::chrono::milliseconds(100);
  o.credentials.access_token = [](const storage::Id16&) -> asio::awaitable<TransportResult<std::string>> {
    co_return std::string("token-1");
  };
  return o;
}

struct QuicHost {
  QuicHost() : host(VOSSEL_HOST_PROGRAM, folder.path()) { set_quic_extra_ca_file(host.ca_file()); }
  ~QuicHost() { set_quic_extra_ca_file({}); }

  // Options for the host's QUIC port with short time-outs for tests.
  QuicStorageOptions options(bool secure = true) const { return short_timeout_options(host.quic_url(secure)); }

  std::shared_ptr<transport::StorageTransport> connect(QuicStorageOptions o) {
    auto client = vossel::testing::run_await(connect_quic_storage_service(std::move(o)));
    EXPECT_TRUE(client) << client.error().display();
    return client ? *client : nullptr;
  }
  std::shared_ptr<transport::StorageTransport> connect() { return connect(options()); }

  // The QUIC requests the host recorded for `method`.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& r : host.record())
      if (r.value("service", "") == "quic" && r.value("method", "") == method) out.push_back(r);
    return out;
  }

  vossel::testing::TempDir folder;
  vossel::host::HostProcess host;
};

inline std::string field(const nlohmann::json& call, const std::string& key) {
  for (const auto& kv : call.at("form"))
    if (kv.at(0) == key) return kv.at(1).get<std::string>();
  return {};
}

inline transport::RepositoryId repository(std::uint8_t first) {
  transport::RepositoryId id{};
  id[0] = first;
  return id;
}

inline storage::Address address(std::uint8_t n, std::uint8_t tail = 0) {
  storage::Address a;
  a.hash.fill(n);
  a.tail[0] = tail;
  return a;
}

inline transport::Payload bytes(std::size_t n, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

}  // namespace vossel::quic::testing
