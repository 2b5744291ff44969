/*
 * Decides whether a repository call has to stay off the network, and reads the repository's id.
 * The decision runs through the thread's override, the machine's interfaces, the configured remote
 * and a process-wide set of remotes marked unreachable, and stops at the first one that demands
 * local work. Interface entries are first copied into plain address records, so the functions that
 * judge them make no system calls. The id file is read as bytes, turned into hex and, where
 * wanted, parsed back into 16 bytes.
 */
#include "tw2/vossel/offline.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <set>
#include <shared_mutex>

#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/credential_calls/credential_calls.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/repository/instance_files.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalPseudoRemote = "vossel://localhost";

// Lock: `mutex` guards `urls`.
struct UnreachableServers {
  std::shared_mutex mutex;
  // The transparent comparator lets lookups take a string_view without building a string.
  std::set<std::string, std::less<>> urls;
};

// The set is allocated once and never freed, so threads still running while statics are destroyed
// can go on using it and its mutex.
UnreachableServers& unreachable_servers() {
  static UnreachableServers* const servers = new UnreachableServers();
  return *servers;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_usable_online_address(const NetworkInterfaceAddress& a) {
  if (!a.up_and_running || a.loopback) return false;
  const auto& b = a.bytes;
  if (a.family == NetworkInterfaceAddress::Family::IPv4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  if (a.family == NetworkInterfaceAddress::Family::IPv6) {
    // The mask keeps the top two bits of the second byte, so fe80 through febf match while fec0
    // does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    bool zero_prefix = true;
    for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
    return true;
  }
  return false;
}

bool offline_from_interfaces(std::span<const NetworkInterfaceAddress> addresses) {
  for (const auto& address : addresses) {
    if (is_usable_online_address(address)) return false;
  }
  // An empty list also ends here and counts as offline; a failed listing is told apart by the
  // caller.
  return true;
}

std::optional<std::vector<NetworkInterfaceAddress>> list_network_interface_addresses() {
  ifaddrs* list = nullptr;
  // None means the system call failed, which differs from an empty list: is_offline reads the
  // first as online and the second as offline.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetworkInterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterfaceAddress address;
    address.up_and_running = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface without an address has a null pointer here, so this test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr) {
      address.family = NetworkInterfaceAddress::Family::None;
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      address.family = NetworkInterfaceAddress::Family::IPv4;
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in4->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.family = NetworkInterfaceAddress::Family::IPv6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      address.family = NetworkInterfaceAddress::Family::Other;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

// The mutex stays held while the lister runs, so callers that arrive together wait for one probe
// and share its answer.
bool OfflineProbeCache::is_offline(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A `now` before the cached probe was read while that probe held the lock:
  // the answer is newer than the call, so it is shared, not probed again.
  if (taken_ && (now < *taken_ || now - *taken_ < std::chrono::seconds(1))) return offline_;
  auto addresses = lister_ ? lister_() : std::nullopt;
  ++probes_;
  // A missing lister or a failed listing counts as online, so a broken probe does not force calls
  // to run locally. That answer is cached for a second like any other.
  offline_ = addresses ? offline_from_interfaces(*addresses) : false;
  taken_ = now;
  return offline_;
}

std::uint64_t OfflineProbeCache::probe_count() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::atomic<int> g_forced_offline{-1};  // -1 none, 0 online, 1 offline

bool is_machine_offline() {
  // A forced value wins before the cache is touched, so no probe runs while one is set.
  if (const int forced = g_forced_offline.load(std::memory_order_acquire); forced >= 0) return forced == 1;
  static OfflineProbeCache* const cache = new OfflineProbeCache(list_network_interface_addresses);
  return cache->is_offline(std::chrono::steady_clock::now());
}

void set_machine_offline_for_testing(std::optional<bool> offline) {
  g_forced_offline.store(offline ? (*offline ? 1 : 0) : -1, std::memory_order_release);
}

std::optional<fs::path> repository_state_folder(const fs::path& root) {
  std::error_code error;
  fs::path folder = ::vossel::repository::find_repository_folder(root);
  // The error_code overload turns a missing or unreadable folder into none instead of an
  // exception.
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<std::string> configured_remote_url(const fs::path& root) {
  auto url = ::vossel::credential_calls::read_repository_config_value_at(root);
  // The localhost pseudo remote is treated like having no remote, so such a repository runs
  // local-only.
  if (!url || *url == kLocalPseudoRemote) return std::nullopt;
  return url;
}

bool is_remote_marked_unreachable(std::string_view url) {
  auto& servers = unreachable_servers();
  std::shared_lock lock(servers.mutex);
  return servers.urls.find(url) != servers.urls.end();
}

void mark_remote_unreachable(std::string url) {
  auto& servers = unreachable_servers();
  std::unique_lock lock(servers.mutex);
  servers.urls.insert(std::move(url));
}

void mark_remote_reachable(std::string_view url) {
  auto& servers = unreachable_servers();
  std::unique_lock lock(servers.mutex);
  if (auto it = servers.urls.find(url); it != servers.urls.end()) servers.urls.erase(it);
}

// An override of false does not force online work: it only fails to match the first test, and the
// remaining checks still decide. A repository without a usable remote is local-only even on a
// connected machine.
bool call_must_run_local_only(const fs::path& root) {
  if (current_local_only_override() == true) return true;
  if (is_machine_offline()) return true;
  const auto url = configured_remote_url(root);
  if (!url) return true;
  return is_remote_marked_unreachable(*url);
}

std::optional<std::string> read_repository_id_hex(const fs::path& root) {
  const auto folder = repository_state_folder(root);
  if (!folder) return std::nullopt;
  // The engine's own whole-file read: a named pipe in the file's place would
  // hold a plain stream in open() for good.
  const auto bytes = ::vossel::io::PsyncBackend().read_whole_file((*folder / "id").native());
  if (!bytes) return std::nullopt;
  return hex_of_bytes(*bytes);
}

// Accepts exactly 32 hex digits in either case, high digit first: "a7" becomes 10 * 16 + 7 = 167.
// One bad digit rejects the whole text.
std::optional<std::array<std::uint8_t, 16>> parse_id16_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

std::optional<std::array<std::uint8_t, 16>> read_repository_id(const fs::path& root) {
  const auto hex = read_repository_id_hex(root);
  if (!hex) return std::nullopt;
  // Hex of any length other than 32 gives none here, although read_repository_id_hex still returns
  // it.
  return parse_id16_hex(*hex);
}

}  // namespace tw2::vossel
