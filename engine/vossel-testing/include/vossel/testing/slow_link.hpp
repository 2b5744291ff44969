#pragma once
// A loopback TCP relay that behaves like a slow but working link (a satellite
// or hotel network): every chunk it reads is held for a one-way delay, and the
// bytes leave at most at a set rate, so a transfer keeps moving, only slowly.
// Nothing is lost or damaged. Each accepted connection is joined to a new
// connection to the target port; an end closed on one side is passed on after
// the bytes before it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vossel/testing/loopback_listener.hpp"

namespace vossel::testing {

class SlowLink {
 public:
  struct Pace {
    std::chrono::milliseconds one_way_delay{0};
    std::uint64_t bytes_per_second = 0;  // 0: no rate limit
  };

  SlowLink(std::uint16_t target_port, Pace pace) : target_port_(target_port), pace_(pace) {
    listener_ = listen_on_loopback(port_);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  ~SlowLink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    std::vector<std::shared_ptr<Direction>> directions;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      directions.swap(directions_);
      threads.swap(threads_);
    }
    for (auto& d : directions) d->stop();
    for (auto& t : threads) t.join();
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  // Bytes that have crossed the link toward the target and back.
  std::uint64_t bytes_up() const { return up_.load(); }
  std::uint64_t bytes_down() const { return down_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kQueueLimit = 256 * 1024;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  // One way of one connection: the reader queues what it reads with the
  // time it may leave; the writer sends it then, at the link's rate.
  struct Direction {
    int from = -1;
    int to = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::size_t queued = 0;  // bytes read and not yet sent
    bool ended = false;    // the reader saw the end or an error
    bool stopped = false;  // the relay is going away
    void stop() {
      {
        std::lock_guard lock(mutex);
        stopped = true;
      }
      changed.notify_all();
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    }
  };

  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = loopback_address(target_port_);
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      auto up = std::make_shared<Direction>();
      up->from = client;
      up->to = upstream;
      auto down = std::make_shared<Direction>();
      down->from = upstream;
      down->to = client;
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(upstream);
      directions_.push_back(up);
      directions_.push_back(down);
      for (const auto& [d, counter] : {std::pair{up, &up_}, std::pair{down, &down_}}) {
        threads_.emplace_back([this, d] { read_side(*d); });
        threads_.emplace_back([this, d, counter] { write_side(*d, *counter); });
      }
    }
  }

  void read_side(Direction& d) const {
    char buf[16384];
    for (;;) {
      {
        // The link holds a bounded amount, as a real one's queue does, so the
        // sender feels the rate and its progress follows what has crossed.
        std::unique_lock lock(d.mutex);
        d.changed.wait(lock, [&] { return d.stopped || d.queued < kQueueLimit; });
        if (d.stopped) return;
      }
      const ssize_t n = ::recv(d.from, buf, sizeof buf, 0);
      std::lock_guard lock(d.mutex);
      if (n <= 0 || d.stopped) {
        d.ended = true;
        d.changed.notify_all();
        return;
      }
      d.queued += static_cast<std::size_t>(n);
      d.queue.push_back(Chunk{Clock::now() + pace_.one_way_delay, std::string(buf, static_cast<std::size_t>(n))});
      d.changed.notify_all();
    }
  }

  void write_side(Direction& d, std::atomic<std::uint64_t>& counter) const {
    // Slices small enough that the rate holds within a chunk too.
    const std::size_t slice = pace_.bytes_per_second == 0
                                  ? 16384
                                  : static_cast<std::size_t>(std::clamp<std::uint64_t>(pace_.bytes_per_second / 50,
                                                                                      512, 16384));
    Clock::time_point free_at = Clock::now();
    std::unique_lock lock(d.mutex);
    for (;;) {
      d.changed.wait(lock, [&] { return d.stopped || d.ended || !d.queue.empty(); });
      if (d.stopped) return;
      if (d.queue.empty()) {
        // The far side ended and every byte before the end has left.
        ::shutdown(d.to, SHUT_WR);
        return;
      }
      const Clock::time_point due = d.queue.front().due;
      if (d.changed.wait_until(lock, due, [&] { return d.stopped; })) return;
      Chunk chunk = std::move(d.queue.front());
      d.queue.pop_front();
      d.queued -= chunk.bytes.size();
      d.changed.notify_all();
      lock.unlock();
      for (std::size_t at = 0; at < chunk.bytes.size();) {
        const std::size_t n = std::min(slice, chunk.bytes.size() - at);
        if (pace_.bytes_per_second != 0) {
          free_at = std::max(free_at, Clock::now());
          std::this_thread::sleep_until(free_at);
          free_at += std::chrono::microseconds(n * 1'000'000 / pace_.bytes_per_second);
        }
        const ssize_t sent = ::send(d.to, chunk.bytes.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) {
          ::shutdown(d.from, SHUT_RDWR);
          lock.lock();
          return;
        }
        at += static_cast<std::size_t>(sent);
        counter += static_cast<std::uint64_t>(sent);
      }
      lock.lock();
    }
  }

  std::uint16_t target_port_;
  Pace pace_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  mutable std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::shared_ptr<Direction>> directions_;
  std::vector<std::thread> threads_;
  std::thread accepter_;
};

}  // namespace vossel::testing
