#pragma once
// Serves the bare repositories below one folder over HTTP on 127.0.0.1, the
// way a real git host does: every request is handed to `git http-backend`
// (the CGI program that ships with git), so clones, fetches and pushes run
// git's smart HTTP protocol end to end, server hooks included. Pushes are
// allowed (the backend sees an authenticated user). Opt-in: git-lfs's batch
// API and object transfers beside it (lfs_routes.hpp), and HTTPS with a given
// certificate. Tests and benchmarks only.
//
// Fault knob: `fail_requests` answers chosen requests with an error status,
// a server failing part way through a transfer.
//
// Lifetime: the listener runs on its own thread from construction until the
// object is destroyed. Requests are served one at a time per connection, on a
// pool wide enough for git-lfs's parallel transfers and git's own connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "tw2/tools/lfs_routes.hpp"
#include "tw2/tools/listen_in_background.hpp"

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tw2::tools {

struct GitHttpHostOptions {
  bool lfs = false;  // serve git-lfs objects too, kept in each repository's lfs/ folder
  // Both set: HTTPS with this certificate (PEM files) instead of plain HTTP.
  std::filesystem::path cert_file, key_file;
  // Connections served at once: git-lfs keeps lfs.concurrenttransfers (8 by
  // default) open beside git's, and an idle kept-alive one holds its thread.
  std::size_t threads = 32;
};

class GitHttpHost {
 public:
  explicit GitHttpHost(std::filesystem::path root, GitHttpHostOptions options = {}) : root_(std::move(root)) {
    if (!options.cert_file.empty() && !options.key_file.empty()) {
      server_ = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("git http host: cannot serve with this certificate");
    const std::size_t threads = options.threads;
    server_->new_task_queue = [threads, meter = meter_] { return new MeteredPool(threads, meter); };
    // Every object is a request of its own: a connection closed every few
    // requests would add a handshake per few objects.
    server_->set_keep_alive_max_count(1u << 20);
    // git opens its connection before the pre-push hook runs and sends the
    // pack on it after git-lfs has uploaded every object: closed while idle
    // (5 s by default), that send breaks. Idle connections end when their
    // client exits, so a long wait does not hold up the host's end.
    server_->set_keep_alive_timeout(300);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const int status = take_failure(req.path);
      if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = status;
      return httplib::Server::HandlerResponse::Handled;
    });
    if (options.lfs) add_lfs_routes(*server_, root_, [this] { return base_url(); });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("git http host: no port");
    thread_ = listen_in_background(*server_);
  }
  ~GitHttpHost() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  GitHttpHost(const GitHttpHost&) = delete;
  GitHttpHost& operator=(const GitHttpHost&) = delete;

  // The next `count` requests whose path holds `path_part` (git's
  // "/git-upload-pack", git-lfs's "/info/lfs/objects/") are answered with
  // `status` and reach nothing else; a count of 0 fails nothing. Replaces an
  // earlier setting.
  void fail_requests(std::string path_part, int count, int status = 500) {
    std::lock_guard lock(failure_mutex_);
    failure_path_ = std::move(path_part);
    failures_left_ = count;
    failure_status_ = status;
  }

  // "<scheme>://127.0.0.1:<port>/<name>" for the repository root/<name>.
  std::string url(const std::string& name) const { return base_url() + "/" + name; }

  // The CPU seconds this host's threads have spent on connections so far
  // (`git http-backend` runs as a child process and is not in it). Waits
  // until no connection is open, so that one whose client has exited is
  // counted whole: call it when no client is running.
  double served_cpu_seconds() {
    std::unique_lock lock(meter_->mutex);
    meter_->idle.wait(lock, [this] { return meter_->open == 0; });
    return static_cast<double>(meter_->cpu_ns) / 1e9;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root_.string(), "GIT_HTTP_EXPORT_ALL=1", "REMOTE_USER=tester",
        "REMOTE_ADDR=127.0.0.1", "REQUEST_METHOD=" + req.method, "PATH_INFO=" + req.path,
        "QUERY_STRING=" + query_of(req), "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()), "GIT_CONFIG_NOSYSTEM=1",
        "PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};
    if (req.has_header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"));
    if (req.has_header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
    if (const char* home = ::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    std::string out;
    if (!run_backend(env, req.body, out)) {
      res.status = 500;
      return;
    }
    // CGI answer: headers, a blank line, the body.
    std::size_t end = out.find("\r\n\r\n");
    std::size_t skip = 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      res.status = 500;
      return;
    }
    res.status = 200;
    std::string content_type = "application/octet-stream";
    std::size_t pos = 0;
    const std::string headers = out.substr(0, end);
    while (pos < headers.size()) {
      std::size_t eol = headers.find('\n', pos);
      if (eol == std::string::npos) eol = headers.size();
      std::string line = headers.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = eol + 1;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Status") res.status = std::stoi(value);
      else if (name == "Content-Type") content_type = value;
      else res.set_header(name, value);
    }
    res.set_content(out.substr(end + skip), content_type);
  }

  // The status to answer `path` with, or 0 to serve it.
  int take_failure(const std::string& path) {
    std::lock_guard lock(failure_mutex_);
    if (failures_left_ <= 0 || path.find(failure_path_) == std::string::npos) return 0;
    --failures_left_;
    return failure_status_;
  }

  static std::string query_of(const httplib::Request& req) {
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    return q;
  }

  // Runs the backend with `input` on its standard input; false when it could
  // not run. Its exit status does not matter: failures come as a CGI status.
  static bool run_backend(const std::vector<std::string>& env, const std::string& input, std::string& output) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char git[] = "git";
    char backend[] = "http-backend";
    char* argv[] = {git, backend, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    // Feed and drain together: neither side may block the other.
    std::size_t written = 0;
    bool input_open = true;
    if (input.empty()) {
      ::close(in[1]);
      input_open = false;
    }
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{out[0], POLLIN, 0}, {input_open ? in[1] : -1, POLLOUT, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (input_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          ::close(in[1]);
          input_open = false;
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (input_open) ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return true;
  }

  std::string base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  struct Meter {
    std::mutex mutex;
    std::condition_variable idle;
    int open = 0;  // connections being served
    std::uint64_t cpu_ns = 0;
  };
  // The server's pool, each connection's thread CPU time added to the meter.
  class MeteredPool : public httplib::TaskQueue {
   public:
    MeteredPool(std::size_t threads, std::shared_ptr<Meter> meter) : pool_(threads), meter_(std::move(meter)) {}
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard lock(meter_->mutex);
        ++meter_->open;
      }
      pool_.enqueue([fn = std::move(fn), meter = meter_] {
        const std::uint64_t start = thread_cpu_ns();
        fn();
        const std::uint64_t spent = thread_cpu_ns() - start;
        std::lock_guard lock(meter->mutex);
        meter->cpu_ns += spent;
        if (--meter->open == 0) meter->idle.notify_all();
      });
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    static std::uint64_t thread_cpu_ns() {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    httplib::ThreadPool pool_;
    std::shared_ptr<Meter> meter_;
  };

  std::shared_ptr<Meter> meter_ = std::make_shared<Meter>();

  std::mutex failure_mutex_;  // guards the three failure fields
  std::string failure_path_;
  int failures_left_ = 0;
  int failure_status_ = 500;

  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
};

// A host on 127.0.0.1 that answers every request with 401 and a Basic
// challenge: the remote that asks for credentials. Tests only.
class CredentialDemandingHost {
 public:
  CredentialDemandingHost() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("credential host: no port");
    thread_ = listen_in_background(server_);
  }
  ~CredentialDemandingHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CredentialDemandingHost(const CredentialDemandingHost&) = delete;
  CredentialDemandingHost& operator=(const CredentialDemandingHost&) = delete;

  // "http://127.0.0.1:<port>/<name>".
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tw2::tools
