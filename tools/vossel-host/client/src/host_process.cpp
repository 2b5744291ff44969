#include "vossel/host/host_process.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vossel::host {

class HostProcess::Control : public httplib::SSLClient {
 public:
  using httplib::SSLClient::SSLClient;
};

namespace {

// Bound beside the host's own sockets, which all take SO_REUSEPORT (the
// gRPC server and the HTTPS server both do): the kernel then gives none of
// the ports to a program that binds or connects without naming a port. Best
// effort: a port that cannot be bound is not held.
class PortHold {
 public:
  explicit PortHold(std::initializer_list<int> ports) {
    for (const int port : ports) {
      if (port <= 0 || port > 65535) continue;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~PortHold() {
    for (const int fd : fds_) ::close(fd);
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  std::vector<int> fds_;
};

// Every host's TCP ports stay taken until the process ends: the client keeps
// what it learnt of a server by its address for the process (its
// environment, channels trusting the CA it had), and a later host given one
// of those ports would be met with another host's CA and settings.
void hold_for_the_process(std::initializer_list<int> ports) {
  static std::mutex& lock = *new std::mutex;
  static auto& held = *new std::vector<std::unique_ptr<const PortHold>>;  // guarded by lock
  auto hold = std::make_unique<const PortHold>(ports);
  std::lock_guard guard(lock);
  held.push_back(std::move(hold));
}

}  // namespace

HostProcess::HostProcess(const std::filesystem::path& program, const std::filesystem::path& folder,
                         std::optional<Ports> ports, const std::vector<std::string>& options) {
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
  // Close-on-exec: a host started meanwhile by another thread would hold
  // this one's output open, and the wait for its ready line would not end
  // when it dies.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("fork");
  }
  stdin_ = in[1];
  std::string line;
  char c;
  // The host takes a while to start: a signal meanwhile cuts the read short,
  // and the line is not over until its newline or the host's end.
  for (;;) {
    const ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  // A constructor that throws runs no destructor: a host that did not start
  // is ended and reaped here, or it stays a zombie with its input open.
  try {
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.value("ready", false))
      throw std::runtime_error("vossel-host did not start: " + line);
    port_ = ready.at("port").get<int>();
    ca_file_ = ready.at("ca").get<std::string>();
    issuer_ = ready.at("identity").get<std::string>();
    grpc_port_ = ready.value("grpc_port", 0);
    grpcs_port_ = ready.value("grpcs_port", 0);
    quic_port_ = ready.value("quic_port", 0);
    uds_socket_ = ready.value("uds_socket", "");
  } catch (...) {
    stop();
    throw;
  }
  hold_for_the_process({port_, grpc_port_, grpcs_port_});
}

HostProcess::Ports HostProcess::ports() const {
  auto hold = std::make_shared<const PortHold>(std::initializer_list<int>{port_, grpc_port_, grpcs_port_});
  return Ports{port_, grpc_port_, grpcs_port_, std::move(hold)};
}

HostProcess::~HostProcess() { stop(); }

void HostProcess::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

nlohmann::json HostProcess::record() {
  auto res = client().Get("/_control/record");
  if (!res || res->status != 200) throw std::runtime_error("vossel-host record");
  return nlohmann::json::parse(res->body);
}

HostProcess::Control& HostProcess::client() {
  if (!client_) {
    client_ = std::make_unique<Control>("127.0.0.1", port_);
    client_->set_ca_cert_path(ca_file_.c_str());
    client_->enable_server_certificate_verification(true);
    // A control request may carry a canned answer of tens of megabytes, which
    // a loaded machine or a sanitizer build parses for longer than the
    // library's 5 s.
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);
  }
  return *client_;
}

void HostProcess::post(const std::string& path, const nlohmann::json& body) {
  auto res = client().Post(path.c_str(), body.dump(), "application/json");
  if (!res || res->status >= 300) throw std::runtime_error("vossel-host control " + path);
}

}  // namespace vossel::host
