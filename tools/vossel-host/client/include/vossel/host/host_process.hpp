#pragma once
// The tests' side of vossel-host: starts the program on a folder, waits for
// its ready line (no sleeping), and talks to its control endpoints over HTTPS
// with the test CA. Destroying it closes the program's standard input, which
// ends it, and reaps it.

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  };
  // `options`: further command-line options, passed as given (for example
  // {"--environment-endpoint", "none"}).
  HostProcess(const std::filesystem::path& program, const std::filesystem::path& folder, std::optional<Ports> ports = {},
              const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{program.string(), "--folder", folder.string()};
    if (ports) {
      args.push_back("--ports");
      args.push_back(std::to_string(ports->https) + "," + std::to_string(ports->grpc) + "," +
                     std::to_string(ports->grpcs));
    }
    args.insert(args.end(), options.begin(), options.end());
    // Built before the fork: the child only calls exec.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.value("ready", false)) throw std::runtime_error("vossel-host did not start: " + line);
    port_ = ready.at("port").get<int>();
    ca_file_ = ready.at("ca").get<std::string>();
    issuer_ = ready.at("identity").get<std::string>();
    grpc_port_ = ready.value("grpc_port", 0);
    grpcs_port_ = ready.value("grpcs_port", 0);
    quic_port_ = ready.value("quic_port", 0);
    uds_socket_ = ready.value("uds_socket", "");
  }
  ~HostProcess() { stop(); }
  // Ends the program (SIGTERM) and reaps it; its folder stays for a restart.
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  Ports ports() const { return Ports{port_, grpc_port_, grpcs_port_}; }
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
  nlohmann::json record() {
    auto res = client().Get("/_control/record");
    if (!res || res->status != 200) throw std::runtime_error("vossel-host record");
    return nlohmann::json::parse(res->body);
  }

 private:
  httplib::SSLClient& client() {
    if (!client_) {
      client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
      client_->set_ca_cert_path(ca_file_.c_str());
      client_->enable_server_certificate_verification(true);
    }
    return *client_;
  }
  void post(const std::string& path, const nlohmann::json& body) {
    auto res = client().Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status >= 300) throw std::runtime_error("vossel-host control " + path);
  }

  std::unique_ptr<httplib::SSLClient> client_;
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
