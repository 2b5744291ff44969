#pragma once
// The QUIC storage protocol of the host, beside the gRPC storage service and
// over the same stores: identify, authorize (start and end session) and
// commands 1 to 13 of the 12-byte header form. Absent content answers status
// 4, a malformed body status 3, an unknown command (4, 5, above 14) status 1,
// a command outside an open session of its connection status 2.
//
// Fault knobs (HTTPS control, JSON bodies):
//   POST /_control/quic/fault {"cmd": n (-1 any), "count": n (-1 always),
//        "status": s (answer this error status), "reset": true (reset the
//        stream instead of answering), "drop": true (close the connection),
//        "abandon": true (forget it without a word), "silent": true (the whole
//        endpoint stops answering), "unknown_id": true (answer under a
//        command id never sent), "oversize": true (a header announcing more
//        than the limit), "answer_hex": ".." (this body instead),
//        "delay_ms": n, "refuse_token": ".." (authorize: refuse this token)}
//   POST /_control/quic/loss {"share": 0.05}   drop that share of datagrams sent
//   POST /_control/quic/silent {"on": bool}
//   POST /_control/quic/reset                  forget every knob
// Every request is recorded as service "quic", method the command name, with
// "session", "size" and, for authorize, "context", "key", "token"; for
// client_identify "agent".

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/request_record.hpp"
#include "storage/storage_service.hpp"
#include "vossel/quic/server_endpoint.hpp"

namespace httplib {
class Server;
}

namespace vossel_host {

struct QuicFault {
  int cmd = -1;
  int count = 1;
  std::optional<std::uint32_t> status;
  bool reset = false;
  bool drop = false;
  bool abandon = false;
  bool silent = false;
  bool unknown_id = false;
  bool oversize = false;
  std::optional<std::string> answer;
  int delay_ms = 0;
};

class QuicStorageHost {
 public:
  // Throws std::runtime_error when the endpoint cannot start.
  // Listens on UDP `port` when free (the gRPC TLS port's number, so that one
  // "vossels://host:port" remote serves both), else on any port.
  QuicStorageHost(RequestRecord& record, StoreAccess stores, const std::filesystem::path& cert_file,
                  const std::filesystem::path& key_file, std::uint16_t port);
  ~QuicStorageHost();
  void mount(httplib::Server& server);
  int port() const;

  // The storage commands themselves (identify, authorize and 1 to 13), over
  // the sessions of `connection`, without the fault knobs: the local storage
  // socket serves them too. Blocks on the stores, and a write on the flush
  // that covers it; `send` is called once.
  void answer_store_command(std::uint64_t connection, const vossel::quic::CommandHeader& header,
                            const std::vector<std::uint8_t>& body,
                            const std::function<void(vossel::quic::CommandHeader, vossel::transport::Payload)>& send);
  // Ends the sessions of a connection that closed.
  void forget_connection(std::uint64_t connection);
  // The first fault set for `cmd` (counted down), for the storage socket's
  // use of the "status" and "answer_hex" knobs.
  std::optional<QuicFault> take_fault(int cmd);

 private:
  struct Session {
    vossel::storage::Id16 partition{};
  };
  void on_request(vossel::quic::ServerStream stream, vossel::quic::CommandHeader header, vossel::transport::Payload body);
  void answer(vossel::quic::ServerStream stream, vossel::quic::CommandHeader header, vossel::transport::Payload body);

  RequestRecord& record_;
  StoreAccess stores_;
  asio::thread_pool workers_{16};
  std::unique_ptr<vossel::quic::QuicServerEndpoint> endpoint_;
  std::mutex lock_;  // guards the maps below
  std::map<std::pair<std::uint64_t, std::uint32_t>, Session> sessions_;
  std::uint32_t next_session_ = 1;
  std::vector<QuicFault> faults_;
  std::vector<std::string> refused_tokens_;
};

}  // namespace vossel_host
