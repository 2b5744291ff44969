#pragma once
// Whether a call may talk to the server, and the small repository facts the
// operations need without asking the engine: the state folder, the
// configured server, the repository's identifier, and the process-wide set
// of servers marked unreachable.
//
// Locks: the offline cache's lock is held during an interface probe (one
// probe at a time; concurrent callers share its result). The unreachable set
// has its own read-write lock. The two are never held together. Both are
// RAII locks: a holder that fails unwinds and unlocks, the data stays valid.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::vossel {

// One address of one network interface.
struct NetworkInterfaceAddress {
  enum class Family : std::uint8_t { None, IPv4, IPv6, Other };
  bool up_and_running = false;  // IFF_UP and IFF_RUNNING
  bool loopback = false;        // IFF_LOOPBACK
  Family family = Family::None;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
};

// A usable address on an interface that is up, running and not loopback:
// IPv4 other than 0.0.0.0, 127/8 and 169.254/16; IPv6 outside fe80::/10,
// neither :: nor ::1. Entries without an address or of another family are
// skipped.
bool is_usable_online_address(const NetworkInterfaceAddress& address);
// Offline when no entry is usable.
bool offline_from_interfaces(std::span<const NetworkInterfaceAddress> addresses);
// The machine's interface addresses; none when they cannot be listed.
std::optional<std::vector<NetworkInterfaceAddress>> list_network_interface_addresses();

// The offline result, probed at most once per second. Thread-safe (see the
// lock note above).
class OfflineProbeCache {
 public:
  using Lister = std::function<std::optional<std::vector<NetworkInterfaceAddress>>()>;
  explicit OfflineProbeCache(Lister lister) : lister_(std::move(lister)) {}

  // The cached result when it is less than a second old at `now`; else a new
  // probe (a list that cannot be read counts as online).
  bool is_offline(std::chrono::steady_clock::time_point now);
  // Probes run so far.
  std::uint64_t probe_count() const;

 private:
  mutable std::mutex mutex_;
  Lister lister_;
  std::optional<std::chrono::steady_clock::time_point> taken_;
  bool offline_ = false;
  std::uint64_t probes_ = 0;
};

// The process-wide cache over the machine's interfaces.
bool is_machine_offline();
// Tests only: a fixed answer of `is_machine_offline` (none: probe again).
void set_machine_offline_for_testing(std::optional<bool> offline);

// The engine's repository folder of `root` ("<root>/.kvt" when it is a
// folder, else "<root>/.vossel") when it is a folder, else none.
std::optional<std::filesystem::path> repository_state_folder(const std::filesystem::path& root);

// The `remote_url` of the repository holding `root` (it or the nearest parent
// with a repository folder), read by the engine's own lookup; none when there
// is no repository, its "config.toml" or the key is missing, the file is not
// a valid configuration, the value is empty or it is the local pseudo-remote
// "vossel://localhost".
std::optional<std::string> configured_remote_url(const std::filesystem::path& root);

// The process-wide set of server URLs marked unreachable (read-write lock).
bool is_remote_marked_unreachable(std::string_view url);
void mark_remote_unreachable(std::string url);
void mark_remote_reachable(std::string_view url);

// The local-only flag of a call's `globals` record: false only when the
// calling thread's local-only override is not true, the machine is online,
// the repository has a remote URL and that URL is not marked unreachable.
bool call_must_run_local_only(const std::filesystem::path& root);

// The state folder's "id" file as lowercase hex, two digits per byte in file
// order; none when the folder or file cannot be read ("" for an empty file).
std::optional<std::string> read_repository_id_hex(const std::filesystem::path& root);
// The same parsed as exactly 32 hex digits; none for any other length.
std::optional<std::array<std::uint8_t, 16>> read_repository_id(const std::filesystem::path& root);
// Exactly 32 hex digits (either case) as 16 bytes; none otherwise.
std::optional<std::array<std::uint8_t, 16>> parse_id16_hex(std::string_view text);

}  // namespace tw2::vossel
