#pragma once
// File locks of a working copy's paths on its server's lock service. Shape
// of call.hpp; every call reaches the server with the call's identity and
// token, as the other server calls do.
//
// A path's lock resource: the path as its description, the working copy's
// current branch, and the BLAKE3 hash of the path text; so two working
// copies of one repository on one branch name the same resource. Paths are
// relative to the working copy's root with "/" between parts; empty paths,
// absolute ones, "." or ".." parts, backslashes and NUL are refused (status
// 4) before anything is sent.
//
//   lock     takes every path or none: when another owner holds one of
//            them, the locks this call took are released again and the
//            call fails (status 45, the engine's "locked by somebody
//            else") with "{path} is locked by {owner}"
//            (one sentence per held path, joined by "; "). Events: one
//            kLockHeldEventKind per held path, then on success one
//            kLockEntryEventKind per path (the caller's lock as the server
//            keeps it). A path the caller already held stays held.
//   unlock   releases the caller's locks of the paths; a path nobody holds
//            is no failure; a path another owner holds fails the call as
//            lock does (the others are released). Events: one
//            kLockReleasedEventKind per released path, kLockHeldEventKind
//            per held path.
//   list     every lock on the working copy's current branch: one
//            kLockEntryEventKind each, in the server's order.
//
// Refusals (status -1): "locks not available when offline" (a local or
// offline call, no remote, a remote this build does not reach); a server's
// failure as its transport error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::lock {

inline constexpr std::int32_t kStatusLockHeld = 45;

inline constexpr std::uint32_t kLockEntryEventKind = 246;
inline constexpr std::uint32_t kLockHeldEventKind = 247;
inline constexpr std::uint32_t kLockReleasedEventKind = 248;

// The payload of the three kinds: the path, who holds its lock as the
// server names them, and since when (milliseconds since the Unix epoch; 0
// when the server sent no time). A released path carries only its path.
struct VosselLockEvent {
  std::string path{};
  std::string owner{};
  std::uint64_t locked_at_ms = 0;
  bool operator==(const VosselLockEvent&) const = default;
};

struct VosselLockArgs {
  std::vector<std::string> paths{};
  std::string debug() const;
};
struct VosselUnlockArgs {
  std::vector<std::string> paths{};
  std::string debug() const;
};
struct VosselLockListArgs {
  std::string debug() const;
};

VosselCall lock(VosselGlobals globals, VosselLockArgs args, std::optional<VosselEventCallback> callback);
VosselCall unlock(VosselGlobals globals, VosselUnlockArgs args, std::optional<VosselEventCallback> callback);
VosselCall list(VosselGlobals globals, VosselLockListArgs args, std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::lock
