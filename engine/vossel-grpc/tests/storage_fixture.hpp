#pragma once
// Small values shared by the storage client's tests: a client on a host URL,
// addresses, payloads, headers, repositories, and a capture of the level-5
// log lines.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::grpc::testing {

inline std::shared_ptr<transport::StorageTransport> stream_client(const std::string& url) {
  auto client = vossel::testing::run_await(
      connect_grpc_storage_client(StorageClientOptions{url, "server", "storage", false, {}, true}));
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

inline storage::Address address(std::uint8_t first) {
  storage::Address a;
  a.hash[0] = first;
  a.hash[31] = 0x77;
  a.tail[0] = 0x10;
  return a;
}

inline transport::Payload bytes(std::size_t size, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

inline storage::Fragment header_for(std::size_t size) {
  return storage::Fragment{0, static_cast<std::uint32_t>(size), size};
}

inline transport::RepositoryId repo(std::uint8_t n = 3) {
  transport::RepositoryId id{};
  id[3] = n;
  return id;
}

// Collects the lines written without consulting the level filter while it
// lives.
class Level5Lines {
 public:
  Level5Lines() {
    {
      std::lock_guard lock(mutex());
      store().clear();
    }
    previous_ = base::install_vossel_log_sink(&Level5Lines::sink);
  }
  ~Level5Lines() { base::install_vossel_log_sink(previous_); }
  static bool has(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  static std::vector<std::string> lines() {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static void sink(std::uint32_t level, const char*, std::size_t, const char* message, std::size_t length) {
    if (level != base::kLogOff) return;
    std::lock_guard lock(mutex());
    store().emplace_back(message, length);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  base::VosselLogSink previous_;
};

}  // namespace vossel::grpc::testing
