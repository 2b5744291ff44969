#pragma once
// A UDP relay for tests that stands between a QUIC client and its server.

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vossel::testing {

// A UDP relay between the client and the host that spoils the path the way
// Wi-Fi and VPNs do: every n-th datagram is dropped, duplicated, held back
// behind the next one, delayed, cut short or damaged, everything may be dropped
// for a while, and the port it sends from toward the host can change (a laptop
// moving to another network). Counts run over both directions from 1.
class LossyRelay {
 public:
  struct Knobs {
    int drop_every = 0;
    int duplicate_every = 0;
    int reorder_every = 0;
    int truncate_every = 0;
    std::size_t truncate_to = 0;
    // Every n-th datagram (only the n-th with `corrupt_once`) has its byte at
    // `corrupt_at` (when it has one) flipped.
    int corrupt_every = 0;
    std::size_t corrupt_at = 0;
    bool corrupt_once = false;
    // Every n-th datagram arrives `delay` late, after those sent behind it.
    int delay_every = 0;
    std::chrono::milliseconds delay{0};
    // Datagrams numbered from `blackout_from` (counted from 1 over both
    // directions) up to `blackout_to` are all lost: a path gone for a while.
    std::uint64_t blackout_from = 0;
    std::uint64_t blackout_to = 0;
    // A slow but working link: every datagram takes `one_way_delay`, and each
    // direction carries at most `bytes_per_second` (0: no limit) through a
    // queue that holds `queue_time` worth of bytes; past that it drops, as a
    // full router queue does.
    std::chrono::milliseconds one_way_delay{0};
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds queue_time{200};
  };

  LossyRelay(std::uint16_t host_port, Knobs knobs)
      : knobs_(knobs), host_(asio::ip::make_address("127.0.0.1"), host_port), front_(io_), back_(io_) {
    front_.open(asio::ip::udp::v4());
    front_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    open_back();
    receive_front();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LossyRelay() {
    asio::post(io_, [this] {
      std::error_code ec;
      front_.close(ec);
      back_.close(ec);
    });
    thread_.join();
  }

  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::string url(const std::string& scheme = "vossels") const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
  }
  void blackout(bool on) { blackout_.store(on); }
  // Later datagrams toward the host leave from a new port.
  void switch_port() {
    asio::post(io_, [this] {
      std::error_code ec;
      back_.close(ec);
      open_back();
      ++switches_;
    });
  }
  int switches() const { return switches_.load(); }
  std::uint64_t forwarded() const { return forwarded_.load(); }

 private:
  void open_back() {
    back_ = asio::ip::udp::socket(io_);
    back_.open(asio::ip::udp::v4());
    back_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    receive_back(++generation_);
  }

  // Applies the knobs to one datagram in either direction.
  void pass(std::vector<std::uint8_t> d, bool toward_host) {
    if (blackout_.load()) return;
    const std::uint64_t n = ++count_;
    if (n >= knobs_.blackout_from && n <= knobs_.blackout_to) return;
    if (knobs_.drop_every > 0 && n % static_cast<std::uint64_t>(knobs_.drop_every) == 0) return;
    if (knobs_.truncate_every > 0 && n % static_cast<std::uint64_t>(knobs_.truncate_every) == 0)
      d.resize(std::min(d.size(), knobs_.truncate_to));
    const auto every = static_cast<std::uint64_t>(knobs_.corrupt_every);
    if (every > 0 && n % every == 0 && (!knobs_.corrupt_once || n == every) && knobs_.corrupt_at < d.size())
      d[knobs_.corrupt_at] ^= 0xff;
    auto send = [this, toward_host](const std::vector<std::uint8_t>& bytes) {
      std::error_code ec;
      if (toward_host)
        back_.send_to(asio::buffer(bytes), host_, 0, ec);
      else if (client_)
        front_.send_to(asio::buffer(bytes), *client_, 0, ec);
      ++forwarded_;
    };
    if (knobs_.bytes_per_second > 0 || knobs_.one_way_delay.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      auto& free_at = toward_host ? free_up_ : free_down_;
      auto leaves = now;
      if (knobs_.bytes_per_second > 0) {
        free_at = std::max(free_at, now);
        if (free_at - now > knobs_.queue_time) return;
        free_at += std::chrono::microseconds(d.size() * 1'000'000 / knobs_.bytes_per_second);
        leaves = free_at;
      }
      auto timer = std::make_shared<asio::steady_timer>(io_, leaves + knobs_.one_way_delay);
      timer->async_wait([timer, send, paced = std::move(d)](std::error_code ec) {
        if (!ec) send(paced);
      });
      return;
    }
    if (knobs_.delay_every > 0 && n % static_cast<std::uint64_t>(knobs_.delay_every) == 0) {
      auto timer = std::make_shared<asio::steady_timer>(io_, knobs_.delay);
      timer->async_wait([timer, send, late = std::move(d)](std::error_code ec) {
        if (!ec) send(late);
      });
      return;
    }
    auto& held = toward_host ? held_up_ : held_down_;
    if (knobs_.reorder_every > 0 && n % static_cast<std::uint64_t>(knobs_.reorder_every) == 0 && !held) {
      held = std::move(d);
      return;
    }
    send(d);
    if (knobs_.duplicate_every > 0 && n % static_cast<std::uint64_t>(knobs_.duplicate_every) == 0) send(d);
    if (held) {
      send(*held);
      held.reset();
    }
  }

  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buffer_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !front_.is_open()) return;
      if (!ec) {
        client_ = from_;
        pass(std::vector<std::uint8_t>(front_buffer_.begin(), front_buffer_.begin() + static_cast<std::ptrdiff_t>(n)),
             true);
      }
      receive_front();
    });
  }

  // A handler of a socket closed by a port switch ends without reading on.
  void receive_back(int generation) {
    auto on_datagram = [this, generation](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || generation != generation_ || !back_.is_open()) return;
      const auto end = back_buffer_.begin() + static_cast<std::ptrdiff_t>(n);
      if (!ec) pass(std::vector<std::uint8_t>(back_buffer_.begin(), end), false);
      receive_back(generation);
    };
    back_.async_receive_from(asio::buffer(back_buffer_), back_from_, on_datagram);
  }

  Knobs knobs_;
  asio::io_context io_;
  asio::ip::udp::endpoint host_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  std::array<std::uint8_t, 65'536> front_buffer_{};
  std::array<std::uint8_t, 65'536> back_buffer_{};
  asio::ip::udp::endpoint from_, back_from_;
  std::optional<asio::ip::udp::endpoint> client_;
  std::optional<std::vector<std::uint8_t>> held_up_, held_down_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point free_up_{}, free_down_{};
  int generation_ = 0;
  std::atomic<bool> blackout_{false};
  std::atomic<int> switches_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace vossel::testing
