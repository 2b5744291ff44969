#pragma once
// Storage handles: direct access to one repository's content store across
// calls. Shape of call.hpp; none of these takes a write token or opens the
// repository for the call.
//
//   open      the stores of a working copy (or new in-memory stores);
//             event 194 carries the new handle number
//   flush     writes both stores of a handle to disk
//   close     ends the handle; the stores are drained, flushed and released
//             by a background final close the call does not wait for
//   get_file  writes stored content (or a byte range of it) into files, one
//             event 198 per item
//
// Handles left open are closed by `close_all_storage_handles`, which the
// engine's shutdown runs (installed by the first open).
//
// A handle opened with `has_remote_config` reads what its stores lack from
// `remote_config.remote_url`, acting as the open call's identity: one
// storage session per partition, connected on the first read that needs
// the server (never for local or offline reads) and dropped when the handle
// closes. Content the stores hold is read without the server; a read that
// needs a remote it cannot reach fails with the connection's failure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::storage {

inline constexpr std::uint32_t kStorageHandleEventKind = 194;
inline constexpr std::uint32_t kStorageItemEventKind = 198;

// The handle as callers hold it; 0 never names an open store.
struct VosselStore {
  std::uint64_t handle_id = 0;
  std::string debug() const;
};

struct VosselStorageRemoteConfig {
  std::string remote_url{};
};

struct VosselStorageOpenArgs {
  std::string repository_path{};  // empty: new in-memory stores
  std::uint8_t in_memory = 0;   // 1 exactly when repository_path is empty
  VosselStorageRemoteConfig remote_config{};
  std::uint8_t has_remote_config = 0;
  std::uint8_t skip_verify = 0;
  std::uint64_t cache_target_bytes = 0;      // 0: 1 GiB when fragments are set
  std::uint64_t cache_target_fragments = 0;  // 0: 1,048,576 when bytes are set

  std::string debug() const;
};

struct VosselStorageFlushArgs {
  VosselStore handle{};
  std::string debug() const;
};

struct VosselStorageCloseArgs {
  VosselStore handle{};
  std::string debug() const;
};

struct VosselStorageGetFileItem {
  std::uint64_t id = 0;                      // echoed in the item's event
  std::array<std::uint8_t, 16> partition{};  // the repository id; all zero is refused
  std::array<std::uint8_t, 32> hash{};       // all zero: an empty file
  std::array<std::uint8_t, 16> context{};
  std::string path{};  // the destination file; empty is refused
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: to the end of the content
  std::uint8_t option = 0;
};

struct VosselStorageGetFileArgs {
  VosselStore handle{};
  std::vector<VosselStorageGetFileItem> items{};
  std::string debug() const;
};

// Event 194.
struct VosselStorageHandleEvent {
  std::uint64_t handle_id = 0;
};

// Event 198: the item's address (all zero when it failed) and its result.
struct VosselStorageItemEvent {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 32> hash{};
  std::array<std::uint8_t, 16> context{};
  VosselCallResult result{};
};

VosselCall open(VosselGlobals globals, VosselStorageOpenArgs args, std::optional<VosselEventCallback> callback);
VosselCall flush(VosselGlobals globals, VosselStorageFlushArgs args, std::optional<VosselEventCallback> callback);
VosselCall close(VosselGlobals globals, VosselStorageCloseArgs args, std::optional<VosselEventCallback> callback);
VosselCall get_file(VosselGlobals globals, VosselStorageGetFileArgs args, std::optional<VosselEventCallback> callback);

// Closes every registered handle (each drained, flushed and released) and
// waits for their final closes. Blocks the caller; not from a runtime thread.
void close_all_storage_handles();

// Handles currently registered (diagnostics and tests).
std::size_t open_storage_handle_count();

}  // namespace vossel::client::storage
