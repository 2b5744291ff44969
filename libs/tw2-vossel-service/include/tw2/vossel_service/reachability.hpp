#pragma once
// Which Vossel servers were found unreachable: the back end's one
// process-wide record, consulted before a call that talks to a server so that
// every call does not wait out its own network time-out. It starts empty
// (every server assumed reachable) and is never cleared. The probe holds no
// lock while it waits. Thread-safe.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace tw2::vossel_service {

// Adds (unreachable) or removes (reachable) the address, byte for byte.
void record_reachability(std::string_view address, bool reachable);
bool is_known_unreachable(std::string_view address);

// Asks a server whether it declares a sign-in provider: yes or no, or the
// text of the first step that failed.
using SignInProbe = std::function<asio::awaitable<std::expected<bool, std::string>>(std::string address)>;

// True only when `probe` completed without error within `limit` (monotonic
// clock from the call), whatever it answered. Never fails; does not change
// the record (its callers do). The probe runs on a thread of its own; one
// still running at the limit goes on detached and its answer is dropped,
// holding nothing of the caller's executor (a pool that joins is not held
// until a probe of a server that is gone ends).
asio::awaitable<bool> probe_reachability(std::string address, std::chrono::nanoseconds limit, SignInProbe probe);

// The host of a server address: after the first "://" (up to a second one),
// before the first "/", before the first ":". May be empty.
std::string build_interface_remote_url(std::string_view address);

}  // namespace tw2::vossel_service
