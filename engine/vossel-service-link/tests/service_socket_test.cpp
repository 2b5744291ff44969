/*
 * Covers the way from environment variables to an open service connection, and the frames sent
 * over it. The socket path is joined from a base folder, a per-user folder and a name; connecting
 * tries that path, and if nobody answers, the configured executable is started and given a limited
 * time to accept. Started children are kept for later reaping in state shared by the whole
 * process, so tests compare counts with an earlier value or run in a fresh process. The frame
 * tests at the end put a socket pair in place of the service and check single frames.
 */
#include "vossel/service_link/service_socket.hpp"

#include <grp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "link_fixture.hpp"
#include "vossel/base/shutdown.hpp"
#include "vossel/testing/decimal_comma_locale.hpp"
#include "vossel/testing/inherited_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/process_leaks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::service_link {
namespace {

using test::LinkEnvironment;
using test::run_on_engine;

// A listening socket at `path`; connections wait in its queue.
base::UniqueFd listen_at(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct is zeroed, so the path is terminated as long as it is shorter than sun_path, 108
  // bytes on Linux; callers must stay below that. They also have to hold the returned descriptor,
  // since closing it ends the listening.
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// Has to name the same folder that service_socket_path puts below its base, or the tests would
// listen where the client does not look.
std::string per_user_folder(const std::filesystem::path& base) {
  return (base / ("vossel-" + std::to_string(::getuid()))).string();
}

TEST(ServiceSocketPath, FolderChoiceAndJoining) {
  testing::EnvGuard env;
  const std::string user = "vossel-" + std::to_string(::getuid());
  env.set("XDG_RUNTIME_DIR", std::string("/run/user/7"));
  // The trailing slash is deliberate: the path expected further down has a single slash there, so
  // joining adds one only where it is missing.
  env.set("TMPDIR", std::string("/var/tmp/"));
  EXPECT_EQ(service_socket_path("s"), "/run/user/7/" + user + "/s");
  // An empty XDG_RUNTIME_DIR counts as unset and TMPDIR takes over; with neither set, the base is
  // /tmp.
  env.set("XDG_RUNTIME_DIR", std::string(""));
  EXPECT_EQ(service_socket_path("vossel_service"), "/var/tmp/" + user + "/vossel_service");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(service_socket_path("s"), "/tmp/" + user + "/s");
}

TEST(ServiceSocketName, OnlyASingleFileNameIsTaken) {
  struct Case {
    std::optional<std::string_view> value;
    std::string name;
    // True only when a value was refused as a path. Blank values and values that are not text lead
    // to the default name without it.
    bool ignored;
  };
  // The NUL case states its length of 3, because a string_view made from the bare literal would
  // end after the a and be accepted.
  const Case cases[] = {
      {std::nullopt, "vossel_service", false}, {"", "vossel_service", false},   {"  ", "vossel_service", false},
      {" mine ", "mine", false},               {".", "vossel_service", true},   {"..", "vossel_service", true},
      {"a/b", "vossel_service", true},         {"a\\b", "vossel_service", true},
      {std::string_view("a\0b", 3), "vossel_service", true},
      {"sock\xff", "vossel_service", false},  // not text: as if unset
      {"\u00a0mine\u3000", "mine", false},     {"\u2003\u0085", "vossel_service", false},
  };
  for (const auto& c : cases) {
    bool ignored = false;
    EXPECT_EQ(pick_service_socket_name(c.value, &ignored), c.name);
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

// The name is worked out once per process, so the test runs in a fresh one.
TEST(ServiceSocketName, ARefusedValueIsOneWarningWithTheTrimmedValue) {
  // The threadsafe style starts the test binary again for the child. A plain fork would copy a
  // name already worked out in this process, and the variable set below would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report only through stderr and its exit code, so it prints the captured records
  // for the pattern and exits with 0 only if the checks held. It asks for the name twice, so that
  // a warning for each call would show up as a second record.
  EXPECT_EXIT(
      {
        ::setenv("VOSSEL_SERVICE_SOCKET", "  run/mine  ", 1);
        testing::LogCapture capture(base::kLogTrace);
        const bool fell_back = service_socket_name() == "vossel_service" && service_socket_name() == "vossel_service";
        const auto lines = capture.lines();
        for (const auto& line : lines)
          std::fprintf(stderr, "[%u %s] %s\n", line.level, line.target.c_str(), line.message.c_str());
        const bool warned =
            lines.size() == 1 && lines[0].level == base::kLogWarn && lines[0].target == "vossel::remote";
        std::fflush(stderr);
        std::_Exit(fell_back && warned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[3 vossel::remote\\] Ignoring VOSSEL_SERVICE_SOCKET=run/mine: it must name a single file, not a path\n");
}

TEST(ServiceSocket, APathOf103BytesConnectsAnd104DoNot) {
  test::ShortFolder folder;
  const std::string name(service_socket_name());
  for (std::size_t total : {std::size_t{103}, std::size_t{104}}) {
    // Slash, per-user folder, slash, name. For user id 1000 and the name vossel_service that is 1
    // + 11 + 1 + 14 = 27 bytes, so the base is padded to 76 bytes for a total of 103 and to 77 for
    // 104.
    const std::size_t tail = 1 + std::string("vossel-" + std::to_string(::getuid())).size() + 1 + name.size();
    std::string base = folder.path().string() + "/";
    // The subtraction is unsigned, so the temporary folder's path must be short enough to leave
    // room for padding. Different letters give each total a folder of its own.
    base += std::string(total - tail - base.size(), total == 103 ? 'a' : 'b');
    std::filesystem::create_directories(per_user_folder(base));
    testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base);
    const std::string path = service_socket_path(name);
    ASSERT_EQ(path.size(), total);
    // Listening works at 104 bytes too, as that still fits into sun_path. The refusal below is
    // therefore the client's own limit and not the lack of a listener.
    auto listener = listen_at(path);
    auto connected = connect_service_socket(name);
    if (total == 103) {
      EXPECT_TRUE(connected) << connected.error().message();
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), std::make_error_code(std::errc::filename_too_long));
      auto attempt = run_on_engine(try_connect_service());
      // What connect_service_socket reports as an error is a plain no here: the outer result holds
      // a value, and the descriptor inside it is empty.
      ASSERT_TRUE(attempt);
      EXPECT_FALSE(*attempt) << "a path over 103 bytes means no service";
    }
  }
}

TEST(ServiceSocket, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener under another user id";
  LinkEnvironment link;
  const auto folder = per_user_folder(link.folder() / "run");
  std::filesystem::create_directories(folder);
  // The other user must reach the per-user folder to listen in it.
  for (const auto& f : {link.folder(), link.folder() / "run"})
    std::filesystem::permissions(f, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  // The listener creates its socket file as the other user, which takes write access to this
  // folder.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  // Worked out before the fork, so that the child does not have to build strings.
  const std::string path = service_socket_path(service_socket_name());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups first, then the group id, then the user id: once setuid has given up root, the other
    // two would be refused. The exit codes hint at the step that failed: 1 here, the errno of
    // bind, 100 for listen.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(errno);
    if (::listen(fd, 4) != 0) ::_exit(100);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The byte is written only after listen, so the connect below cannot come too early. With the
  // write end closed on this side, a child that exits first yields 0 bytes here instead of a read
  // that never returns.
  if (::read(ready[0], &byte, 1) != 1) {
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the foreign listener did not start: " << status;
  }
  ::close(ready[0]);
  auto connected = connect_service_socket(service_socket_name());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), std::make_error_code(std::errc::permission_denied));
  auto attempt = run_on_engine(try_connect_service());
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(*attempt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ServiceExecutable, VariableThenConfigurationThenTheError) {
  testing::EnvGuard env;
  config::GlobalConfig configured;
  configured.service.executable = "  /opt/vossel/bin/vossel  ";
  // A variable made of blanks counts as unset, and the configured path is then used without its
  // outer spaces.
  env.set("VOSSEL_SERVICE_EXECUTABLE", std::string("   "));
  auto from_config = service_executable_path(&configured);
  ASSERT_TRUE(from_config);
  EXPECT_EQ(*from_config, "/opt/vossel/bin/vossel");
  auto missing = service_executable_path(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Vossel service unavailable: no service executable set; set one under [service] executable in the "
            "global config, or in VOSSEL_SERVICE_EXECUTABLE");
  env.set("VOSSEL_SERVICE_EXECUTABLE", std::string(" /usr/bin/vossel "));
  auto from_variable = service_executable_path(&configured);
  ASSERT_TRUE(from_variable);
  // A variable with visible text is used exactly as set, outer spaces included, while the
  // configured path above lost its own.
  EXPECT_EQ(*from_variable, " /usr/bin/vossel ");
  // White space is Unicode white space, as pasted from a document.
  env.set("VOSSEL_SERVICE_EXECUTABLE", std::string("\u00a0\u3000"));
  configured.service.executable = "\u2003/opt/vossel/bin/vossel\u00a0";
  auto pasted = service_executable_path(&configured);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, "/opt/vossel/bin/vossel");
  // A value that is not text counts as unset.
  env.set("VOSSEL_SERVICE_EXECUTABLE", std::string("/usr/bin/vossel\xff"));
  auto not_text = service_executable_path(&configured);
  ASSERT_TRUE(not_text);
  EXPECT_EQ(*not_text, "/opt/vossel/bin/vossel");
  EXPECT_FALSE(service_executable_path(nullptr));
}

TEST(ServiceStart, AnExecutableThatCannotStartIsReported) {
  auto started = start_service_process("/nonexistent/vossel");
  ASSERT_FALSE(started);
  // rfind with position 0 matches at the start only, so this is a prefix test; the reason that
  // follows is left open.
  EXPECT_EQ(started.error().message.rfind("starting /nonexistent/vossel failed: ", 0), 0u) << started.error().message;
}

// The service outlives the client: a descriptor the client left open, a
// signal its thread blocked or ignored would stay with the service for good.
TEST(ServiceStart, TheServiceHoldsOnlyTheNullStreamsAndNoSignalSetting) {
  ::vossel::testing::TempDir dir;
  const std::filesystem::path service = dir.path() / "reporting-service";
  ::vossel::testing::write_state_reporter(service);
  const std::filesystem::path held = dir.path() / "held-open-by-the-client";
  // Starts with a placeholder error because the result must outlive the block: the careless state
  // has to be in force during the start and is no longer needed afterwards.
  std::expected<StartedService, ServiceUnavailableError> started = std::unexpected(ServiceUnavailableError{});
  {
    ::vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    started = start_service_process(service.string());
  }
  ASSERT_TRUE(started) << started.error().message;
  int status = 0;
  // The child was started without being handed to the keeper, so the test waits for it itself.
  // That also makes sure the report is complete before it is read.
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string report = ::vossel::testing::read_state_report(service);
  EXPECT_NE(report.find("0 -> /dev/null"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  // Only the bit of SIGPIPE is taken from the ignored mask, while the blocked mask above has to be
  // zero as a whole.
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigIgn") & ::vossel::testing::signal_bit(SIGPIPE), 0u)
      << report;
}

TEST(ServiceStart, TheStartedServiceIsConnectedAndKept) {
  LinkEnvironment link;
  // Earlier tests may have left services with the keeper, so only the difference counts.
  const auto kept = started_service_count();
  auto connected = run_on_engine(connect_or_start_service());
  ASSERT_TRUE(connected) << display_call_error(connected.error());
  EXPECT_EQ(started_service_count(), kept + 1);
  // The next call finds the running service with one connect attempt.
  connected->reset();
}

TEST(ServiceStart, AServiceThatExitsAtOnceIsGivenUpSoonAfter) {
  LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_MODE", std::string("exit"));
  auto connected = run_on_engine(connect_or_start_service());
  ASSERT_FALSE(connected);
  ASSERT_TRUE(std::holds_alternative<ServiceUnavailableError>(connected.error()));
  const auto text = display_call_error(connected.error());
  // Matched up to the decimal point, as the fraction can vary. A service that exits early shortens
  // the wait from the ten seconds of one that keeps running to about two.
  EXPECT_NE(text.find("Vossel service unavailable: none accepted a connection in 2."), std::string::npos) << text;
  EXPECT_NE(text.find("; the service started here exited with exit status: 3"), std::string::npos) << text;
  // Collects the ended child now, so that it does not stay a zombie during the tests that follow.
  reap_started_services();
}

// The desktop program's toolkit sets LC_NUMERIC from the user's environment;
// the give-up text keeps its decimal point there too.
TEST(ServiceStart, TheGiveUpSecondsKeepADecimalPointUnderACommaLocale) {
  LinkEnvironment link;
  // Assigned inside the block and checked outside it: the call has to run while the comma locale
  // is active, the checks do not.
  std::expected<base::UniqueFd, ServiceCallError> connected = std::unexpected(ServiceCallError{});
  {
    vossel::testing::DecimalCommaLocale comma;
    ASSERT_TRUE(comma.active());
    link.set("VOSSEL_STAND_IN_MODE", std::string("exit"));
    connected = run_on_engine(connect_or_start_service());
  }
  ASSERT_FALSE(connected);
  const auto text = display_call_error(connected.error());
  EXPECT_NE(text.find("none accepted a connection in 2."), std::string::npos) << text;
  reap_started_services();
}

// Shutdown happens once per process, so the test runs in a fresh one, where
// no child was kept before.
TEST(ServiceStart, TheEngineShutdownReleasesTheStartedServicesThatHaveEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first child stays with the keeper even though the connect gave up, which makes the count
  // 1; the second is handed over directly and makes it 2. Shutdown has to bring it down to 0.
  EXPECT_EXIT(
      {
        bool ok = true;
        {
          LinkEnvironment link;
          link.set("VOSSEL_STAND_IN_MODE", std::string("exit"));
          // One child whose exit the give-up has seen, one whose exit nobody
          // has looked at yet.
          auto connected = run_on_engine(connect_or_start_service());
          ok = !connected && started_service_count() == 1;
          auto started = start_service_process(VOSSEL_SERVICE_STAND_IN);
          ok = ok && started.has_value();
          if (started) {
            // Copied out before the move below gives the started service away.
            const pid_t pid = started->pid;
            keep_started_service(std::move(*started));
            siginfo_t info{};
            // WNOWAIT waits for the exit but leaves the child uncollected, so it has ended when
            // shutdown begins and shutdown still has to reap it.
            ok = ok && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
          }
          ok = ok && started_service_count() == 2;
          base::ShutdownLimits limits;
          limits.in_flight_drain = std::chrono::milliseconds(500);
          limits.connections = std::chrono::milliseconds(500);
          limits.runtime_blocking = std::chrono::seconds(2);
          limits.lent_buffers = std::chrono::milliseconds(500);
          (void)base::shutdown_vossel_runtime_with_limits(limits);
          std::fprintf(stderr, "kept after shutdown: %zu\n", started_service_count());
          ok = ok && started_service_count() == 0;
          // Both have been waited for: their ids may belong to others now.
          std::filesystem::remove(link.pid_file());
        }
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "kept after shutdown: 0\n");
}

// A cancelled connect still hands the child it started to the keeper, so the
// next reaping waits for it rather than leave a zombie.
TEST(ServiceStart, ACancelledConnectLeavesNoZombieOfTheStartedService) {
  LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_MODE", std::string("exit"));
  const auto children_before = ::vossel::testing::child_processes();
  base::UniqueFd events(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(events);
  // The watch must exist before the connect starts, or the pid file could be written unseen and
  // the loop below would wait for ever. IN_CLOSE_WRITE comes when the writer closes the file, not
  // while it is still writing.
  ASSERT_GE(::inotify_add_watch(events.get(), link.folder().c_str(), IN_CLOSE_WRITE), 0);
  asio::cancellation_signal cancel;
  const auto executor = base::main_runtime_handle().executor();
  auto connected =
      asio::co_spawn(executor, connect_or_start_service(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The stand-in writes its pid file once it runs: the start is done.
  for (bool written = false; !written;) {
    // One read can return several events, each a fixed header followed by len bytes of name, so
    // the inner loop steps by both. The alignment allows the buffer to be read as inotify_event.
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(events.get(), buffer, sizeof buffer);
    ASSERT_GT(got, 0) << std::strerror(errno);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      written = written || (event->len > 0 && link.pid_file().filename() == event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  std::promise<void> emitted;
  // Emitted on the connect's own executor because asio does not guard a cancellation_signal
  // against use from several threads. Waiting for the promise also keeps the locals that the
  // lambda refers to alive until it has run.
  asio::post(executor, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  try {
    // Both outcomes are accepted: the coroutine may return an error, or the cancellation may come
    // out of get() as an exception.
    EXPECT_FALSE(connected.get().has_value());
  } catch (const std::exception&) {
    // The cancellation thrown at the wait for the socket.
  }
  int pid = 0;
  ASSERT_TRUE(std::ifstream(link.pid_file()) >> pid);
  siginfo_t info{};
  // Waits for its end without taking it; one the program has already taken
  // is gone from the children (ECHILD), which is what the test wants to see.
  const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  ASSERT_TRUE(waited == 0 || errno == ECHILD) << std::strerror(errno);
  // The child has ended by now, so one pass is enough to collect it if the cancelled connect
  // handed it over; otherwise its pid still shows among the children.
  reap_started_services();
  const auto left = ::vossel::testing::added_since(children_before, ::vossel::testing::child_processes());
  EXPECT_FALSE(left.contains(pid)) << "the started service " << pid << " was never waited for";
  // Reached only after the check above failed; it keeps the zombie from staying for later tests.
  if (left.contains(pid)) ::waitpid(pid, nullptr, 0);
  // Waited for: its id may belong to another process now.
  std::filesystem::remove(link.pid_file());
}

TEST(ServiceStart, AServiceThatNeverListensIsGivenUpAfterTenSeconds) {
  LinkEnvironment link;
  // The process runs but accepts nothing, so the full limit applies and this test takes about ten
  // seconds.
  link.set("VOSSEL_STAND_IN_MODE", std::string("never-listen"));
  auto connected = run_on_engine(connect_or_start_service());
  ASSERT_FALSE(connected);
  const auto text = display_call_error(connected.error());
  EXPECT_NE(text.find("none accepted a connection in 10."), std::string::npos) << text;
  EXPECT_NE(text.find("seconds; the service started here is still running"), std::string::npos) << text;
}

TEST(ServiceStart, NoExecutableAnywhereIsServiceUnavailable) {
  LinkEnvironment link;
  link.set("VOSSEL_SERVICE_EXECUTABLE", std::nullopt);
  auto connected = run_on_engine(connect_or_start_service());
  ASSERT_FALSE(connected);
  ASSERT_TRUE(std::holds_alternative<ServiceUnavailableError>(connected.error()));
  EXPECT_NE(display_call_error(connected.error()).find("no service executable set"), std::string::npos);
}

// --- The frame -------------------------------------------------------------

struct SocketPair {
  base::UniqueFd ours;
  base::UniqueFd theirs;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = base::UniqueFd(fds[0]);
    theirs = base::UniqueFd(fds[1]);
  }
  // Writes before anyone reads, which works because the frames fit into the socket's buffer.
  // Closing afterwards gives the reader an end of stream instead of a wait; with an empty vector,
  // closing is all that happens.
  void send(const std::vector<std::uint8_t>& bytes, bool close_after = true) {
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (close_after) theirs.reset();
  }
};

std::string outermost_text(const LinkError& error) { return error.display(); }

TEST(ServiceFrame, ReadingRefusesDamagedFrames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // A frame is version 1, a four-byte length with the lowest byte first, serialization 0, then the
  // payload. In {1, 5, 0, 0, 0, 0, 1} five payload bytes are announced and one comes. The length
  // beyond the cap is refused by the header alone: its text names the limit and not an early eof.
  const std::vector<Case> cases = {
      {"version 2", {2, 0, 0, 0, 0, 0}, "Message received with wrong version"},
      {"serialization 1", {1, 0, 0, 0, 0, 1}, "Message received with invalid serialization type: 1"},
      {"closed inside the header", {1, 5, 0}, "reading message header: early eof"},
      {"closed inside the payload", {1, 5, 0, 0, 0, 0, 1}, "reading message payload: early eof"},
      {"length 0 leaves decoding to decide", {1, 0, 0, 0, 0, 0}, "decoding message: the reply payload does not decode"},
      {"length beyond the cap", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       "reading message payload: message of 4294967295 bytes exceeds the limit of 268435456"},
      {"undecodable event", {1, 2, 0, 0, 0, 0, 0, 250}, "decoding message: the reply payload does not decode"},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send(c.bytes);
    auto read = read_service_message_frame(pair.ours.get());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(outermost_text(read.error()), c.text) << c.name;
  }
}

TEST(ServiceFrame, EndOfStreamBeforeAFrameIsNone) {
  SocketPair pair;
  pair.send({});
  auto read = read_service_message_frame(pair.ours.get());
  // An end before the first header byte is a normal end, a value with nothing in it. After at
  // least one byte it is an error, as in the case closed inside the header.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST(ServiceFrame, ARequestFrameIsHeaderThenPayload) {
  SocketPair pair;
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(VosselBranchListArgs{1})};
  auto socket = send_service_request(record, std::move(pair.ours));
  ASSERT_TRUE(socket);
  // The socket comes back from a successful send. Closing it here turns the second read below into
  // an end of stream instead of a wait.
  socket->reset();
  auto payload = read_service_frame_payload(pair.theirs.get());
  ASSERT_TRUE(payload && *payload);
  auto decoded = decode_service_request(**payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->record.call.position, 13);
  auto end = read_service_frame_payload(pair.theirs.get());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "exactly one frame";
}

TEST(ServiceFrame, WritingToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.theirs.reset();
  ServiceRequestRecord record{VosselGlobals{}, VosselCall::of(VosselBranchListArgs{})};
  // Writing to a closed peer raises SIGPIPE by default, which would end the test program, so the
  // send has to turn it into an error.
  auto sent = send_service_request(record, std::move(pair.ours));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display().rfind("sending message: ", 0), 0u) << sent.error().display();
  ASSERT_GE(sent.error().trace.locations.size(), 2u);
  // Location 0 is the innermost one, at the write itself, while the displayed text starts with the
  // outer context.
  EXPECT_EQ(*sent.error().trace.locations[0].context, "writing message");
}

TEST(ServiceFrame, HeaderSizeLimit) {
  // The length field has 32 bits, so 0xFFFFFFFF is the largest size that fits, and one more is
  // refused instead of wrapping to 0. This bound is wider than the 268435456 bytes that the reader
  // accepts.
  auto largest = service_frame_header(0xFFFFFFFFull);
  ASSERT_TRUE(largest);
  EXPECT_EQ(*largest, (std::array<std::uint8_t, 6>{1, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  auto too_large = service_frame_header(0x100000000ull);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "sending message: message too large");
}

}  // namespace
}  // namespace vossel::service_link
