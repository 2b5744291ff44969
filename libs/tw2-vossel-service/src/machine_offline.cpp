/*
 * Tells whether the machine has a network by walking its interfaces: one that is up, running, not
 * loopback and holds a usable address is enough to count as online. The answer is kept for one
 * second, shared by the callers behind a mutex, so asking often stays cheap.
 */
#include "tw2/vossel_service/machine_offline.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace tw2::vossel_service {
namespace {

bool compute_machine_offline() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;  // unknown counts as online
  bool usable = false;
  for (const ifaddrs* it = list; it && !usable; it = it->ifa_next) {
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    usable = is_usable_interface_address(it->ifa_addr);
  }
  ::freeifaddrs(list);
  return !usable;
}

}  // namespace

bool is_usable_interface_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    if (a == 0) return false;
    if ((a >> 24) == 127) return false;
    if ((a >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::uint8_t* b = in6->sin6_addr.s6_addr;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    static const std::uint8_t kZero[16] = {};
    if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
    return true;
  }
  return false;
}

bool machine_offline() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::optional<std::pair<Clock::time_point, bool>> cached;  // guarded by mutex
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  if (cached && now - cached->first < std::chrono::seconds(1)) return cached->second;
  // Runs with the lock held, so callers that arrive together wait for one walk and share its
  // answer. `now` was read before the walk, so a slow walk uses up part of the second.
  const bool offline = compute_machine_offline();
  cached = std::pair{now, offline};
  return offline;
}

}  // namespace tw2::vossel_service
