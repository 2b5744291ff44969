#pragma once
// A loopback HTTP proxy that records what passes through it: CONNECT
// requests are tunnelled to their target, any other request is refused with
// 502 after its head has been kept. Every byte a client sends it is kept, so
// a test can tell whether a secret reached the proxy in the clear.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vossel/testing/loopback_listener.hpp"

namespace vossel::testing {

class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = listen_on_loopback(port_);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    for (int fd : open_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first line of every request the proxy was sent, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // All bytes clients sent, request heads and tunnelled data alike.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // A proxy address where nothing listens: the port was bound and let go.
  static std::string down_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      relays_.emplace_back([this, client] { serve(client); });
    }
  }

  void keep(const char* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    received_.append(data, n);
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      keep(buf, static_cast<std::size_t>(n));
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string first = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(first);
    }
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (first.rfind("CONNECT ", 0) != 0) return reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    const std::string target = first.substr(8, first.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0)
      return reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    const int upstream = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(upstream, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
      ::close(upstream);
      return reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    {
      std::lock_guard lock(mutex_);
      open_.push_back(upstream);
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    if (!rest.empty()) ::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;
      const bool from_client = fds[0].revents & (POLLIN | POLLHUP);
      const int in = from_client ? client : upstream;
      const ssize_t n = ::recv(in, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (from_client) keep(buf, static_cast<std::size_t>(n));
      ::send(from_client ? upstream : client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::shutdown(upstream, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
  }

  // A refusal: the answer, then the end of the connection.
  static void reply(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::vector<std::string> requests_;
  std::string received_;
};

}  // namespace vossel::testing
