#pragma once
// Reaching the Vossel service process: where its Unix-domain socket lies, the
// connect (with a check of the peer's user id), the start of the service
// executable when nobody answers and the wait for it to accept, the children
// this process started, and the frame every message crosses the socket in:
//   version (1 byte, always 1) | payload length (u32 LE) | serialisation (1 byte, 0) | payload
//
// The blocking functions may be called from any thread that may block. The
// asynchronous ones run each blocking step on the main runtime's blocking
// threads with the calling task's execution context installed there.
//
// Lock: the started-services list has its own mutex, held only to append, to
// scan and to poll children without waiting.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vossel/base/unique_fd.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/service_link/reply_messages.hpp"
#include "vossel/service_link/request_messages.hpp"

namespace vossel::service_link {

inline constexpr std::string_view kServiceSocketVariable = "VOSSEL_SERVICE_SOCKET";
inline constexpr std::string_view kServiceExecutableVariable = "VOSSEL_SERVICE_EXECUTABLE";
inline constexpr std::string_view kDefaultServiceSocketName = "vossel_service";
inline constexpr std::string_view kServiceLogTarget = "vossel::remote::service_process";
inline constexpr std::size_t kMaxSocketPathBytes = 103;
// Incoming frames longer than this are refused before anything is read, and
// payloads are read in growing steps, so a peer's length field alone never
// makes this process allocate much.
inline constexpr std::uint64_t kMaxServiceFrameBytes = 256ull << 20;

// The error of finding, starting and reaching the service: a message and the
// trace whose first frame is where it was made.
struct ServiceUnavailableError {
  std::string message;
  error_set::Trace trace;

  static ServiceUnavailableError make(std::string message, std::source_location loc = std::source_location::current());
  // "Vossel service unavailable: " and the message.
  std::string display() const;
};

// What a delegated call can fail with.
using ServiceCallError = std::variant<ServiceUnavailableError, LinkError>;
std::string display_call_error(const ServiceCallError& error);
const error_set::Trace& call_error_trace(const ServiceCallError& error);
ServiceCallError add_call_context(ServiceCallError error, std::string_view context,
                                  std::source_location loc = std::source_location::current());

// The process-wide socket file name, worked out once: VOSSEL_SERVICE_SOCKET
// trimmed when it is one file name (not empty, ".", "..", no "/", "\" or NUL);
// another value is logged once, trimmed, at warning level under
// "vossel::remote" ("Ignoring {}={}: it must name a single file, not a path")
// and the default "vossel_service" is used.
const std::string& service_socket_name();
// The rule itself, for a given value (none: unset; a value that is not
// UTF-8 text counts as unset); `ignored` is set when a value was refused.
std::string pick_service_socket_name(std::optional<std::string_view> value, bool* ignored = nullptr);

// Folder (XDG_RUNTIME_DIR, else TMPDIR, else "/tmp"; empty counts as unset),
// "vossel-<real uid>", then `name`, joined without doubling a "/".
std::string service_socket_path(std::string_view name);

// Connects to the socket `name` in the per-user folder. Fails for a path over
// 103 bytes, a failed connect, or a peer whose user id is not this process's
// (permission denied). The socket is close-on-exec and has no time-outs.
std::expected<base::UniqueFd, std::error_code> connect_service_socket(std::string_view name);

// One connect attempt on a blocking task: the socket, or none when no service
// answered (whatever the cause; nothing is logged). Fails only when the task
// fails ("joining the service connect task").
asio::awaitable<std::expected<std::optional<base::UniqueFd>, LinkError>> try_connect_service();

// VOSSEL_SERVICE_EXECUTABLE (untrimmed) when it is UTF-8 text and not blank,
// else the configured `[service] executable` trimmed when not blank, else the
// missing-executable error naming both places.
std::expected<std::string, ServiceUnavailableError> service_executable_path(const config::GlobalConfig* config);

// A child this process started; its exit status is kept once seen.
struct StartedService {
  pid_t pid = -1;
  std::optional<int> wait_status;
  // Polls without waiting: true when it has exited; an error of the poll is
  // returned as such.
  std::expected<bool, std::error_code> poll();
};

// Starts `path` with "service run", the null device as standard streams and
// no other descriptor, no blocked signal and SIGPIPE at its default, in a
// session of its own. "starting {} failed: {}" on failure. Never kills it.
std::expected<StartedService, ServiceUnavailableError> start_service_process(const std::string& path);
// "the service started here exited with {status}", "... is still running" or
// "... cannot be waited on: {error}".
std::string check_started_service_exit(StartedService& child);
void keep_started_service(StartedService child);
// Drops the kept children that have exited; running ones and ones whose state
// cannot be read stay. Runs before every start and, once a child was kept,
// at the engine's shutdown.
void reap_started_services();
std::size_t started_service_count();

// A connected socket, starting the service when none answers and waiting up to
// 10 seconds for it to accept (2 seconds once the child has exited).
asio::awaitable<std::expected<base::UniqueFd, ServiceCallError>> connect_or_start_service();

// The 6-byte frame header of a payload of `size` bytes; "message too large"
// when `size` does not fit 32 bits.
std::expected<std::array<std::uint8_t, 6>, LinkError> service_frame_header(std::uint64_t size);

// Writes one frame (header, then payload, each completely). On failure the
// socket is closed and the error carries "writing message" or "message too
// large", then "sending message".
std::expected<base::UniqueFd, LinkError> send_service_frame(std::span<const std::uint8_t> payload,
                                                            base::UniqueFd socket);
// Encodes the request with this process's three environment values and sends
// it as one frame.
std::expected<base::UniqueFd, LinkError> send_service_request(const ServiceRequestRecord& request,
                                                              base::UniqueFd socket);

// Reads one frame and decodes it as a reply: none when the peer closed before a
// new frame began; errors carry "reading message version byte", "Message
// received with wrong version", "reading message header", "Message received
// with invalid serialization type: {}", "reading message payload" or "decoding
// message".
std::expected<std::optional<ReceivedReply>, LinkError> read_service_message_frame(int socket);

// Reads one raw frame payload with the same checks (for the stand-in service).
std::expected<std::optional<std::vector<std::uint8_t>>, LinkError> read_service_frame_payload(int socket);

}  // namespace vossel::service_link
