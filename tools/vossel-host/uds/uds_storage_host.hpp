#pragma once
// The machine server's storage socket, beside the QUIC storage and over the
// same stores: a Unix-domain stream socket at the path given on the command
// line (`--uds-socket`), answering the 16-byte hello with a 24-byte welcome
// (64 credits), then the storage commands framed with the 12-byte header,
// each answered under its command id as the QUIC side answers it. Replies of
// one connection may leave out of order. Every request is recorded as
// service "uds", method the command name, with "session" and "size".
// Of the QUIC fault knobs, "refuse_token", "status" and "answer_hex" hold
// here too.

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/request_record.hpp"
#include "quic/quic_storage_host.hpp"

namespace vossel_host {

class UdsStorageHost {
 public:
  // Throws std::runtime_error when the socket cannot be bound.
  UdsStorageHost(RequestRecord& record, QuicStorageHost& commands, std::filesystem::path socket_path);
  ~UdsStorageHost();

 private:
  void accept_loop();
  void serve(int fd, std::uint64_t connection);

  RequestRecord& record_;
  QuicStorageHost& commands_;
  const std::filesystem::path path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  asio::thread_pool workers_{8};
  std::mutex lock_;  // guards the set below
  std::set<int> open_;
  std::atomic<std::uint64_t> next_connection_{1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by lock_
};

}  // namespace vossel_host
