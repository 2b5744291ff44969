#pragma once
// Whether a Vossel server answers: one request to the environment service
// behind a remote URL. No engine call and no operation frame; nothing is
// logged and nothing is retried.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace tw2::vossel {

// True when the server's environment has an endpoint record whose sign-in
// URL is present and not empty; false when it has no endpoint record or an
// empty sign-in URL (the other six URLs are not looked at). Failures, each
// with the display text of the failure that ended the step:
//   "parsing remote url: {}"          the URL does not resolve (no connection is opened)
//   "fetching environment: {}"        the environment client cannot be had
//                                     (a refused or failed connection)
//   "getting environment config: {}"  the environment request failed (an
//                                     error status, maintenance, no answer)
// Blocks the calling thread; the connection and client are released when it
// returns.
std::expected<bool, std::string> probe_server_environment(std::string_view remote_url);

// The same, given up after `limit` (monotonic clock): none when the probe
// had not ended by then. A probe given up is left to end on the probe's own
// thread and its answer is dropped; the caller is never held past `limit`.
std::optional<std::expected<bool, std::string>> probe_server_environment_within(std::string_view remote_url,
                                                                                 std::chrono::milliseconds limit);

// The same, awaited: no thread is held while it runs. Probes of any number of
// servers run side by side on the probe's own thread, so one that waits on a
// stalled or gone server never delays another's answer. The caller resumes on
// its own executor.
asio::awaitable<std::expected<bool, std::string>> probe_server_environment_async(std::string remote_url);

}  // namespace tw2::vossel
