#pragma once
// The tests' side of vossel-host: starts the program on a folder, waits for
// its ready line (no sleeping), and talks to its control endpoints over HTTPS
// with the test CA. Destroying it closes the program's standard input, which
// ends it, and reaps it; its TCP ports stay taken until the process ends, so
// that no later host is reached at an address the client already knows. The
// HTTPS client stays in host_process.cpp: its header costs every test batch
// that starts the host.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossel::host {

class HostProcess {
 public:
  // The ports of an earlier run on the same folder: a restart that keeps
  // every address its clients hold.
  struct Ports {
    int https = 0, grpc = 0, grpcs = 0;
    // Set by ports(): while any copy lives, the TCP ports stay taken, also
    // while the host is down, so no other program (another test's server,
    // an outgoing connection) gets one and shares it with the restarted host.
    // The holding sockets never listen: a connection to a stopped host is
    // refused as before.
    std::shared_ptr<const void> hold;
  };
  // `options`: further command-line options, passed as given (for example
  // {"--environment-endpoint", "none"}).
  HostProcess(const std::filesystem::path& program, const std::filesystem::path& folder, std::optional<Ports> ports = {},
              const std::vector<std::string>& options = {});
  ~HostProcess();
  // Ends the program (SIGTERM) and reaps it; its folder stays for a restart.
  void stop();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  // The program's process id, for reading its CPU time.
  pid_t pid() const { return pid_; }
  // The ports, held for a restart (see Ports::hold).
  Ports ports() const;
  const std::string& ca_file() const { return ca_file_; }
  // The identity provider's issuer URL ("https://127.0.0.1:<port>").
  const std::string& issuer() const { return issuer_; }

  // The gRPC services' ports: in the clear and over TLS with the test CA.
  int grpc_port() const { return grpc_port_; }
  int grpcs_port() const { return grpcs_port_; }
  std::string grpc_url() const { return "grpc://127.0.0.1:" + std::to_string(grpc_port_); }
  std::string grpcs_url() const { return "grpcs://127.0.0.1:" + std::to_string(grpcs_port_); }
  // The QUIC storage protocol's port; "vossels" verifies the certificate
  // (trust the test CA), "vossel" does not.
  int quic_port() const { return quic_port_; }
  // The machine server's storage socket over the same stores (empty: none).
  const std::string& uds_socket() const { return uds_socket_; }
  std::string quic_url(bool secure = true) const {
    return std::string(secure ? "vossels" : "vossel") + "://127.0.0.1:" + std::to_string(quic_port_);
  }
  // {"cmd", "count", "status", "reset", "drop", "abandon", "silent",
  //  "unknown_id", "oversize", "answer_hex", "delay_ms", "refuse_token"}
  void quic_fault(const nlohmann::json& fault) { post("/_control/quic/fault", fault); }
  void quic_loss(double share) { post("/_control/quic/loss", {{"share", share}}); }
  void quic_silent(bool on) { post("/_control/quic/silent", {{"on", on}}); }
  void quic_reset() { post("/_control/quic/reset", nlohmann::json::object()); }
  // {"method", "code", "message", "details_hex", "count", "delay_ms", "drop_after"}
  void grpc_fault(const nlohmann::json& fault) { post("/_control/grpc/fault", fault); }
  // Replaces fields of the environment service's answer.
  void grpc_environment(const nlohmann::json& fields) { post("/_control/grpc/environment", fields); }
  void grpc_reset() { post("/_control/grpc/reset", nlohmann::json::object()); }
  // Calls without "Bearer <token>" are refused (empty: none required).
  void grpc_require_token(const std::string& token) { post("/_control/grpc/require_token", {{"token", token}}); }
  // Calls without a token the login service issued are refused.
  void grpc_require_issued_token() { post("/_control/grpc/require_token", {{"issued", true}}); }

  // Sign-in sessions of the login service wait for a person to answer their
  // login page (see login_service.hpp).
  void login_on_page(bool on) { post("/_control/login/on_page", {{"on", on}}); }

  void identity_config(const nlohmann::json& config) { post("/_control/identity/config", config); }
  void identity_device(const nlohmann::json& plan) { post("/_control/identity/device", plan); }
  void identity_fault(const nlohmann::json& fault) { post("/_control/identity/fault", fault); }
  void identity_reset() { post("/_control/identity/reset", nlohmann::json::object()); }
  void clear_record() { post("/_control/record/clear", nlohmann::json::object()); }
  nlohmann::json record();

 private:
  // The HTTPS client of the control endpoints, made at the first call.
  class Control;
  Control& client();
  void post(const std::string& path, const nlohmann::json& body);

  std::unique_ptr<Control> client_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int grpc_port_ = 0;
  int grpcs_port_ = 0;
  int quic_port_ = 0;
  std::string uds_socket_;
  std::string ca_file_;
  std::string issuer_;
};

}  // namespace vossel::host
