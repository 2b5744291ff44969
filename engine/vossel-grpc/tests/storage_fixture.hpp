#pragma once
// Small values shared by the storage client's tests: a client on a host URL,
// addresses, payloads, headers, repositories, answers in hexadecimal, and a
// capture of log lines.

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

// Raw bytes in lower-case hexadecimal, as the host's "answer_hex" takes them.
inline std::string hex_of(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline transport::RepositoryId repo(std::uint8_t n = 3) {
  transport::RepositoryId id{};
  id[3] = n;
  return id;
}

// Collects every log line (with the level filter at information) while it
// lives.
class LogLines {
 public:
  LogLines() : previous_level_(base::max_log_level()) {
    {
      std::lock_guard lock(mutex());
      store().clear();
    }
    base::set_max_log_level(base::kLogInfo);
    previous_ = base::install_vossel_log_sink(&LogLines::sink);
  }
  ~LogLines() {
    base::install_vossel_log_sink(previous_);
    base::set_max_log_level(previous_level_);
  }
  // How often `line` was written at `level`.
  static std::size_t count(std::uint32_t level, const std::string& line) {
    std::lock_guard lock(mutex());
    std::size_t n = 0;
    for (const auto& [l, text] : store()) n += (l == level && text == line) ? 1 : 0;
    return n;
  }
  static bool has(std::uint32_t level, const std::string& line) { return count(level, line) != 0; }

 private:
  static void sink(std::uint32_t level, const char*, std::size_t, const char* message, std::size_t length) {
    std::lock_guard lock(mutex());
    store().emplace_back(level, std::string(message, length));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::uint32_t, std::string>>& store() {
    static std::vector<std::pair<std::uint32_t, std::string>> s;
    return s;
  }
  base::VosselLogSink previous_;
  std::uint32_t previous_level_;
};

}  // namespace vossel::grpc::testing
