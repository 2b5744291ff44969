/*
 * Reaches the per-user service over a Unix socket, starting the service process when none answers,
 * and moves framed messages across the connection. connect_or_start_service tries the socket, then
 * resolves an executable, spawns it and polls the socket until it accepts or a deadline passes.
 * Started children end up in one mutex-guarded list for the process, from which ended ones are
 * reaped. A frame is a version byte, a four-byte little-endian length, a serialization byte and
 * the payload; sending takes the socket by value and gives it back only on success.
 */
#include "vossel/service_link/service_socket.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tw2/child_state/clean_child.hpp"
#include "blocking_step.hpp"
#include "socket_io.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/shutdown_hooks.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/error_set/utf8.hpp"

extern char** environ;

#include "vossel/base/coroutine_frame_warning.hpp"  // last

namespace vossel::service_link {

namespace {

// Unicode white space: a no-break space pasted around a name or a path is not
// part of it.
std::string_view socket_trim(std::string_view text) { return error_set::trim_white_space(text); }

// The view points into the environment's own storage, so it holds only until that variable is
// changed.
std::optional<std::string_view> socket_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The mutex guards the vector; adding, reaping and counting all take it.
struct StartedServices {
  std::mutex lock;
  std::vector<StartedService> children;
};

StartedServices& started_services() {
  static StartedServices* list = new StartedServices();  // lives for the process; children outlive us anyway
  return *list;
}

// Unpacks the encoded word waitpid fills in. On Linux a process that exits with 3 yields 768,
// which becomes "exit status: 3"; one killed by signal 9 becomes "signal: 9".
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The default loc is evaluated where the caller stands, so the trace names the failing step and
// not this helper.
LinkError socket_system_error(std::error_code code, std::string_view context,
                              std::source_location loc = std::source_location::current()) {
  return link_error_with_context(error_set::make_io_error(code), context, loc);
}

LinkError socket_message_error(std::string text, std::string_view context,
                               std::source_location loc = std::source_location::current()) {
  return link_error_with_context(error_set::make_message_error(std::move(text)), context, loc);
}

// Hands its child, if any, to the keeper when it goes: nothing else waits
// for a started service, which would stay a zombie once it exits.
struct KeptOnRelease {
  std::optional<StartedService> child;
  KeptOnRelease() = default;
  // Not copyable, because two copies would hand the same pid to the keeper twice.
  KeptOnRelease(const KeptOnRelease&) = delete;
  KeptOnRelease& operator=(const KeptOnRelease&) = delete;
  ~KeptOnRelease() {
    if (child) keep_started_service(std::move(*child));
  }
};

}  // namespace

ServiceUnavailableError ServiceUnavailableError::make(std::string message, std::source_location loc) {
  return ServiceUnavailableError{std::move(message), error_set::Trace::starting_with(error_set::Location::here(loc))};
}

std::string ServiceUnavailableError::display() const { return "Vossel service unavailable: " + message; }

std::string display_call_error(const ServiceCallError& error) {
  if (const auto* u = std::get_if<ServiceUnavailableError>(&error)) return u->display();
  return std::get<LinkError>(error).display();
}

// The reference points into the error passed in and must not outlive it.
const error_set::Trace& call_error_trace(const ServiceCallError& error) {
  if (const auto* u = std::get_if<ServiceUnavailableError>(&error)) return u->trace;
  return std::get<LinkError>(error).trace;
}

// Adds the frame to whichever alternative is held and keeps that alternative, so an unavailable
// service still gets its own exit code after context is added.
ServiceCallError add_call_context(ServiceCallError error, std::string_view context, std::source_location loc) {
  auto frame = error_set::Location::with_context(context, loc);
  if (auto* u = std::get_if<ServiceUnavailableError>(&error))
    error_set::push_trace_frame(u->trace, std::move(frame));
  else
    error_set::push_trace_frame(std::get<LinkError>(error).trace, std::move(frame));
  return error;
}

// Returns the trimmed value if it is one file name, otherwise the default. " svc " gives "svc";
// "a/b" and ".." give the default and set ignored; an unset, blank or non-text value gives the
// default with ignored left false.
std::string pick_service_socket_name(std::optional<std::string_view> value, bool* ignored) {
  if (ignored) *ignored = false;
  // A value that is not text counts as unset: it names no file of ours.
  if (!value || !error_set::is_valid_utf8(*value)) return std::string(kDefaultServiceSocketName);
  const auto name = socket_trim(*value);
  if (name.empty()) return std::string(kDefaultServiceSocketName);
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone the view
  // would stop before it.
  const bool single = name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (single) return std::string(name);
  if (ignored) *ignored = true;
  return std::string(kDefaultServiceSocketName);
}

// Picked once per process: later changes to the environment have no effect, and the warning
// appears at most once.
const std::string& service_socket_name() {
  static const std::string name = [] {
    const auto value = socket_env(kServiceSocketVariable.data());
    bool ignored = false;
    auto picked = pick_service_socket_name(value, &ignored);
    // The service still starts on the default name, so a refused value is a
    // warning, not an error.
    if (ignored)
      VOSSEL_LOG(base::kLogWarn, "vossel::remote",
                 "Ignoring " + std::string(kServiceSocketVariable) + "=" + std::string(socket_trim(*value)) +
                     ": it must name a single file, not a path");
    return picked;
  }();
  return name;
}

// With XDG_RUNTIME_DIR=/run/user/1000, user id 1000 and the name "svc" this gives
// /run/user/1000/vossel-1000/svc. An empty variable counts as unset, so folder has at least one
// character when back() is called.
std::string service_socket_path(std::string_view name) {
  std::string folder = "/tmp";
  if (auto xdg = socket_env("XDG_RUNTIME_DIR"); xdg && !xdg->empty())
    folder = std::string(*xdg);
  else if (auto tmp = socket_env("TMPDIR"); tmp && !tmp->empty())
    folder = std::string(*tmp);
  if (folder.back() != '/') folder += '/';
  return folder + "vossel-" + std::to_string(::getuid()) + "/" + std::string(name);
}

std::expected<base::UniqueFd, std::error_code> connect_service_socket(std::string_view name) {
  const std::string path = service_socket_path(name);
  // Must come before the memcpy below, which copies path.size() bytes into the fixed sun_path
  // array.
  if (path.size() > kMaxSocketPathBytes) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  // Linux has no no-SIGPIPE socket option; every write passes MSG_NOSIGNAL.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  // Zeroed first, since the copy brings no terminator of its own.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Only an interrupted connect is repeated; a missing socket file or a refused connection goes
  // straight back to the caller.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // A connection alone does not show who is listening: the kernel reports the peer's user id, and
  // a listener run under another user is refused.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (peer.uid != ::getuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return fd;
}

// Has three outcomes: an error when the blocking step could not be joined, an empty optional when
// no connection was made for whatever reason, and otherwise the connected descriptor. Callers must
// check both layers.
asio::awaitable<std::expected<std::optional<base::UniqueFd>, LinkError>> try_connect_service() {
  std::string name = service_socket_name();
  std::move_only_function<std::optional<base::UniqueFd>()> step = [name]() -> std::optional<base::UniqueFd> {
    auto fd = connect_service_socket(name);
    if (!fd) return std::nullopt;
    return std::move(*fd);
  };
  auto joined = co_await detail::run_blocking_in_context<std::optional<base::UniqueFd>>(std::move(step));
  if (!joined)
    co_return std::unexpected(socket_message_error(joined.error().message, "joining the service connect task"));
  co_return std::move(*joined);
}

// The environment variable wins over the configuration. A null config or a blank configured value
// leads to the unavailable error, whose text tells the user where to set the path.
std::expected<std::string, ServiceUnavailableError> service_executable_path(const config::GlobalConfig* config) {
  // A value that is not text counts as unset, as for the socket name: the
  // configured executable is then used.
  if (auto value = socket_env(kServiceExecutableVariable.data());
      value && error_set::is_valid_utf8(*value) && !socket_trim(*value).empty())
    return std::string(*value);
  if (config && config->service.executable) {
    const auto trimmed = socket_trim(*config->service.executable);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(ServiceUnavailableError::make(
      "no service executable set; set one under [service] executable in the global config, or in " +
      std::string(kServiceExecutableVariable)));
}

// Returns true once the child has ended, false while it runs, and an error if it cannot be waited
// on. The status is stored because a child can be reaped only once: a second waitpid on the same
// pid would fail, or hit an unrelated child that got the number.
std::expected<bool, std::error_code> StartedService::poll() {
  if (wait_status) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (r == 0) return false;
  wait_status = status;
  return true;
}

// Success means only that the process was spawned, not that it listens yet. The caller then owns
// the pid and has to see that it is reaped.
std::expected<StartedService, ServiceUnavailableError> start_service_process(const std::string& path) {
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kServiceLogTarget, "Starting Vossel service with " + path);
  // The posix_spawn family returns its error number instead of setting errno, so the code is
  // passed in.
  auto failed = [&](int code) {
    return std::unexpected(
        ServiceUnavailableError::make("starting " + path + " failed: " + std::error_code(code, std::system_category()).message()));
  };
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return failed(e);
  // From here on each way out must destroy what was initialized; at this point that is only the
  // file actions.
  if (int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return failed(e);
  }
  // Holds the first error: each later setup step and the spawn run only while it is 0, and the two
  // destroy calls run either way.
  int e = 0;
  // Standard input opens for reading, output and error for writing, so the service neither reads
  // from nor prints to the client's terminal.
  for (int stream = 0; stream < 3 && e == 0; ++stream)
    e = posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  // It outlives this process: no descriptor of ours (a lock, a socket, another
  // child's pipe) stays open in it, and it starts with no blocked signal and
  // SIGPIPE at its default, whatever the calling thread had.
  // A session of its own: the service outlives the client's terminal and
  // process group.
  if (e == 0) e = tw2::child_state::set_clean_child(actions, attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // argv takes pointers to mutable characters, hence the string copy and the char arrays instead
  // of literals.
  std::string program = path;
  char service_word[] = "service";
  char run_word[] = "run";
  char* argv[] = {program.data(), service_word, run_word, nullptr};
  // posix_spawn does not search PATH: a program without a slash is looked up in the current
  // directory.
  if (e == 0) e = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) return failed(e);
  return StartedService{pid, std::nullopt};
}

// Polls once more and describes the child for the give-up message; wait_status is set whenever
// poll returned true, so the dereference holds.
std::string check_started_service_exit(StartedService& child) {
  auto exited = child.poll();
  if (!exited) return "the service started here cannot be waited on: " + exited.error().message();
  if (*exited) return "the service started here exited with " + wait_status_text(*child.wait_status);
  return "the service started here is still running";
}

void keep_started_service(StartedService child) {
  // The engine's shutdown releases the kept children that have ended by then.
  static std::once_flag reaper_installed;
  std::call_once(reaper_installed, [] { base::set_started_process_reaper(reap_started_services); });
  auto& list = started_services();
  std::lock_guard guard(list.lock);
  list.children.push_back(std::move(child));
}

// Does not block, since poll uses WNOHANG, so holding the list's lock across the sweep is brief.
// Children still running stay in the list.
void reap_started_services() {
  auto& list = started_services();
  std::lock_guard guard(list.lock);
  std::erase_if(list.children, [](StartedService& child) {
    auto exited = child.poll();
    return exited && *exited;
  });
}

// Counts children not yet reaped, including any that ended since the last sweep.
std::size_t started_service_count() {
  auto& list = started_services();
  std::lock_guard guard(list.lock);
  return list.children.size();
}

asio::awaitable<std::expected<base::UniqueFd, ServiceCallError>> connect_or_start_service() {
  using Clock = std::chrono::steady_clock;
  auto first = co_await try_connect_service();
  if (!first) co_return std::unexpected(ServiceCallError(std::move(first.error())));
  if (*first) co_return std::move(**first);

  // Clears children left from earlier starts before another may be added.
  reap_started_services();
  auto loaded = co_await config::load_global_config();
  std::optional<config::GlobalConfig> configuration;
  // An unreadable configuration is logged but does not end the attempt, because the environment
  // variable may still name the executable.
  if (loaded) {
    configuration = std::move(*loaded);
  } else if (base::log_enabled(base::kLogError)) {
    base::emit_vossel_log_message(base::kLogError, kServiceLogTarget,
                                  "Could not read [service] executable from the global config: " +
                                      loaded.error().display());
  }
  auto path = service_executable_path(configuration ? &*configuration : nullptr);
  if (!path) co_return std::unexpected(ServiceCallError(std::move(path.error())));

  // A cancelled wait drops the start task's result while the start runs on:
  // the child goes through a shared slot instead, whose last owner hands a
  // child still in it to the keeper.
  auto slot = std::make_shared<KeptOnRelease>();
  std::move_only_function<std::expected<void, ServiceUnavailableError>()> start =
      [program = *path, slot]() -> std::expected<void, ServiceUnavailableError> {
    auto started = start_service_process(program);
    if (!started) return std::unexpected(std::move(started.error()));
    slot->child = std::move(*started);
    return {};
  };
  auto started =
      co_await detail::run_blocking_in_context<std::expected<void, ServiceUnavailableError>>(std::move(start));
  if (!started)
    co_return std::unexpected(
        ServiceCallError(socket_message_error(started.error().message, "joining the service start task")));
  if (!*started) co_return std::unexpected(ServiceCallError(std::move(started->error())));
  // Kept however this call ends from here: a failed connect step or a
  // cancellation thrown at an await as much as a connection or the give-up.
  KeptOnRelease kept;
  // std::exchange empties the slot; a plain move would leave its optional engaged, and the slot's
  // destructor would hand over the child a second time.
  kept.child = std::exchange(slot->child, std::nullopt);
  StartedService& child = *kept.child;

  // The wait is bounded at ten seconds, or at two seconds after the child is seen to have ended if
  // that is earlier. A child ending at 1 s stops the attempts at about 3 s; one ending at 9.5 s
  // still stops them at about 10 s.
  const auto start_instant = Clock::now();
  const auto deadline = start_instant + std::chrono::seconds(10);
  std::optional<Clock::time_point> exit_deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Sleeps before trying, as the socket has just been tried and the child needs time to listen.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    auto attempt = co_await try_connect_service();
    if (!attempt) co_return std::unexpected(ServiceCallError(std::move(attempt.error())));
    if (*attempt) co_return std::move(**attempt);
    // Set once, at the first sight of the exit; setting it on each pass would push the limit ahead
    // of the clock. Attempts go on meanwhile because another process may be the one that accepts.
    if (!exit_deadline) {
      auto exited = child.poll();
      if (exited && *exited) exit_deadline = Clock::now() + std::chrono::seconds(2);
    }
    const auto now = Clock::now();
    if (!(now < deadline && (!exit_deadline || now < *exit_deadline))) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_instant).count();
  std::string state = check_started_service_exit(child);
  // to_chars ignores LC_NUMERIC, which the desktop toolkit sets from the user's
  // environment: the text keeps a decimal point under a comma locale.
  char seconds[32];
  // to_chars writes no terminator, so the text is bounded by written.ptr. An elapsed time of 10.04
  // becomes "10.0".
  const auto written = std::to_chars(seconds, seconds + sizeof(seconds), elapsed, std::chars_format::fixed, 1);
  co_return std::unexpected(ServiceCallError(ServiceUnavailableError::make(
      "none accepted a connection in " + std::string(seconds, written.ptr) + " seconds; " + state)));
}

std::expected<std::array<std::uint8_t, 6>, LinkError> service_frame_header(std::uint64_t size) {
  // The length field has four bytes; a larger size would be cut short and leave the reader out of
  // step.
  if (size > 0xFFFFFFFFull) return std::unexpected(add_link_context(link_error("message too large"), "sending message"));
  std::array<std::uint8_t, 6> header{1, 0, 0, 0, 0, 0};
  // Lowest byte first: a size of 300 gives 1, 44, 1, 0, 0, 0. The last byte is the serialization
  // type, which the reading side accepts only as 0.
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return header;
}

// A failed write may leave half a frame on the stream, so the socket is closed with the parameter
// instead of being returned for reuse.
std::expected<base::UniqueFd, LinkError> send_service_frame(std::span<const std::uint8_t> payload,
                                                            base::UniqueFd socket) {
  auto header = service_frame_header(payload.size());
  if (!header) return std::unexpected(std::move(header.error()));
  auto code = detail::write_all(socket.get(), *header);
  if (!code) code = detail::write_all(socket.get(), payload);
  if (code) return std::unexpected(add_link_context(socket_system_error(code, "writing message"), "sending message"));
  return socket;
}

// The environment is read here, when the request is sent, and not when the record was built.
std::expected<base::UniqueFd, LinkError> send_service_request(const ServiceRequestRecord& request,
                                                              base::UniqueFd socket) {
  const auto payload = encode_service_request(request, read_request_environment());
  return send_service_frame(payload, std::move(socket));
}

// An empty optional means the stream ended between frames. A frame of length 0 is different: it
// yields an engaged optional holding an empty vector.
std::expected<std::optional<std::vector<std::uint8_t>>, LinkError> read_service_frame_payload(int socket) {
  std::uint8_t version = 0;
  // The first byte is read alone, so an end of stream before a frame can be told from one inside
  // it.
  auto first = detail::read_full(socket, std::span(&version, 1));
  if (first.error) return std::unexpected(socket_system_error(first.error, "reading message version byte"));
  if (first.filled == 0) return std::optional<std::vector<std::uint8_t>>();
  if (version != 1) return std::unexpected(link_error("Message received with wrong version"));
  std::uint8_t header[5];
  auto rest = detail::read_full(socket, header);
  if (rest.error) return std::unexpected(socket_system_error(rest.error, "reading message header"));
  if (rest.filled < 5) return std::unexpected(socket_message_error("early eof", "reading message header"));
  if (header[4] != 0)
    return std::unexpected(link_error("Message received with invalid serialization type: " + std::to_string(header[4])));
  // Each byte is widened before its shift, since a top byte of 128 or more would overflow an int.
  // The bytes 44, 1, 0, 0 give 300.
  const std::uint64_t length = std::uint64_t{header[0]} | std::uint64_t{header[1]} << 8 |
                               std::uint64_t{header[2]} << 16 | std::uint64_t{header[3]} << 24;
  if (length > kMaxServiceFrameBytes)
    return std::unexpected(socket_message_error("message of " + std::to_string(length) + " bytes exceeds the limit of " +
                                                    std::to_string(kMaxServiceFrameBytes),
                                                "reading message payload"));
  // Grown as bytes arrive, so a length the peer never sends is never allocated.
  std::vector<std::uint8_t> payload;
  // Steps double from 64 KiB up to 16 MiB. A 200 KiB payload is read as 64, 128 and 8 KiB, so
  // memory stays in proportion to what the peer has sent.
  std::size_t step = 64 * 1024;
  while (payload.size() < length) {
    const std::size_t want = std::min<std::uint64_t>(length - payload.size(), step);
    const std::size_t before = payload.size();
    // Running out of memory becomes an ordinary link error, like the other read failures.
    try {
      payload.resize(before + want);
    } catch (const std::bad_alloc&) {
      return std::unexpected(
          socket_system_error(std::make_error_code(std::errc::not_enough_memory), "reading message payload"));
    }
    auto got = detail::read_full(socket, std::span(payload.data() + before, want));
    if (got.error) return std::unexpected(socket_system_error(got.error, "reading message payload"));
    if (got.filled < want) return std::unexpected(socket_message_error("early eof", "reading message payload"));
    step = std::min<std::size_t>(step * 2, 16u << 20);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(payload));
}

std::expected<std::optional<ReceivedReply>, LinkError> read_service_message_frame(int socket) {
  auto payload = read_service_frame_payload(socket);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<ReceivedReply>();
  // Shared and constant, so the decoded reply can keep the payload alive after this function
  // returns.
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(**payload));
  auto reply = decode_service_message(std::move(buffer));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<ReceivedReply>(std::move(*reply));
}

}  // namespace vossel::service_link
