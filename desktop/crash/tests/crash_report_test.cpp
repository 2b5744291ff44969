// The parts of a crash report: arguments, log attachments, the DSN, the
// envelope, and a real crash in a child process reaching a loopback stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vossel/testing/connect_proxy.hpp>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/inherited_state.hpp>
#include <vossel/testing/test_support.hpp>

#include "tw2/crash/crash_handler.hpp"
#include "tw2/crash/crash_server.hpp"
#include "tw2/crash/crash_upload.hpp"
#include "tw2/crash/dsn.hpp"
#include "tw2/crash/log_attachments.hpp"
#include "tw2/tools/crash_ingest_stand_in.hpp"

namespace tw2::crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ForceCrash, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {{"tw2-desktop"}, std::nullopt},
      {{"tw2-desktop", "--force-crash"}, 42},
      {{"tw2-desktop", "--force-crash", "5"}, 5},
      {{"tw2-desktop", "--force-crash=5"}, 5},
      {{"tw2-desktop", "--force-crash="}, 42},
      {{"tw2-desktop", "--force-crash", "-3"}, 42},
      {{"tw2-desktop", "--force-crash", "+7"}, 7},
      {{"tw2-desktop", "--force-crash=+"}, 42},
      {{"tw2-desktop", "--force-crash=99999999999999999999999"}, 42},
      {{"tw2-desktop", "--force-crash=1", "--force-crash=9"}, 1},
      {{"tw2-desktop", "--force-crashx"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(force_crash_seconds(c.args), c.seconds) << testing::PrintToString(c.args);
}

TEST(LogAttachments, NumberedArchives) {
  for (auto [name, archive] : {std::pair{"desktop.3.log", true}, {"desktop..log", true}, {"desktop.log", false},
                               {"desktop-812.log", false}, {"desktop.3.old.log", false}})
    EXPECT_EQ(is_numbered_archive(name), archive) << name;
}

TEST(LogAttachments, NewestFileOfEachChannelSortedScrubbedAndCut) {
  vossel::testing::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  write(logs / "b" / "desktop.log", "b line\n");
  write(logs / "app" / "desktop.log", "old\n");
  write(logs / "app" / "desktop-4711.log", "Authorization: Bearer s3cr3t-t0ken\n");
  write(logs / "app" / "desktop.7.log", "archive\n");
  write(logs / "a" / "desktop.log", std::string(3'000'000 - 4, 'x') + "end\n");
  write(logs / "loose.log", "not a channel\n");
  auto minute_ago = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  fs::last_write_time(logs / "app" / "desktop.log", minute_ago);
  fs::last_write_time(logs / "app" / "desktop.7.log", fs::file_time_type::clock::now() + std::chrono::minutes(1));

  auto found = collect_log_attachments(logs);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "a-desktop.log");
  EXPECT_EQ(found[0].bytes.size(), kMaxLogAttachment);
  EXPECT_TRUE(found[0].bytes.ends_with("xend\n"));
  EXPECT_EQ(found[1].name, "app-desktop-4711.log");
  EXPECT_EQ(found[1].bytes.find("s3cr3t-t0ken"), std::string::npos) << found[1].bytes;
  EXPECT_EQ(found[2].name, "b-desktop.log");
  EXPECT_EQ(found[2].content_type, "text/plain");
  EXPECT_TRUE(collect_log_attachments(dir.path() / "missing").empty());
}

TEST(CrashUser, TrimmedTextOrNothing) {
  vossel::testing::TempDir dir;
  write(dir.path() / "u1", "  user-7\n");
  write(dir.path() / "u2", " \n");
  EXPECT_EQ(read_crash_user(dir.path() / "u1"), "user-7");
  EXPECT_EQ(read_crash_user(dir.path() / "u2"), std::nullopt);
  EXPECT_EQ(read_crash_user(dir.path() / "none"), std::nullopt);
}

// Bytes that are not UTF-8 in the crash user file or in an exception's text
// must not cost the report: the user id is left out, the text is repaired.
TEST(CrashServer, TextThatIsNotUtf8StillGivesAReport) {
  vossel::testing::TempDir dir;
  write(dir.path() / "crash-user", "us\xff\xfe" "er\n");
  write(dir.path() / "Crashes" / "tw2-1-2.dmp",
        "tw2-crash-dump 1\nsignal: 6 SIGABRT\nnote: uncaught exception: bad \xc3(\n");
  EXPECT_EQ(read_crash_user(dir.path() / "crash-user"), std::nullopt);

  tw2::tools::CrashIngestStandIn ingest;
  ServerConfig config{*parse_dsn(ingest.dsn()), dir.path() / "logs", dir.path() / "crash-user"};
  auto sent = report_minidump(config, dir.path() / "Crashes" / "tw2-1-2.dmp");
  ASSERT_TRUE(sent) << sent.error();
  auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  auto items = parse_envelope(got[0].body);
  ASSERT_TRUE(items) << items.error();
  json event = json::parse((*items)[0].payload);
  EXPECT_FALSE(event.contains("user"));
  EXPECT_EQ(event["exception"]["values"][0]["value"], "uncaught exception: bad \xef\xbf\xbd(");
}

TEST(CrashServer, AnUnreadableDumpNamesTheReason) {
  vossel::testing::TempDir dir;
  fs::create_directories(dir.path() / "Crashes" / "folder.dmp");
  tw2::tools::CrashIngestStandIn ingest;
  ServerConfig config{*parse_dsn(ingest.dsn()), dir.path() / "logs", dir.path() / "crash-user"};
  struct Case {
    fs::path dump;
    std::string reason;
  };
  for (const Case& c : {Case{dir.path() / "Crashes" / "gone.dmp", "No such file or directory"},
                        Case{dir.path() / "Crashes" / "folder.dmp", "Invalid argument"}}) {
    auto sent = report_minidump(config, c.dump);
    ASSERT_FALSE(sent) << c.dump;
    EXPECT_EQ(sent.error(), "cannot read the dump " + c.dump.string() + ": " + c.reason);
  }
}

// The crash folder may be a shared one that another user made first, and its
// owner can swap a written dump for a link to any file of this user's before
// the server reads it: what the server reads is sent away, so a link is never
// followed and nothing is sent.
TEST(CrashServer, ADumpSwappedForALinkSendsNothing) {
  vossel::testing::TempDir dir;
  write(dir.path() / "private" / "id_key", "the user's private key");
  fs::create_directories(dir.path() / "Crashes");
  const fs::path dump = dir.path() / "Crashes" / "tw2-1-2.dmp";
  fs::create_symlink(dir.path() / "private" / "id_key", dump);
  tw2::tools::CrashIngestStandIn ingest;
  ServerConfig config{*parse_dsn(ingest.dsn()), dir.path() / "logs", dir.path() / "crash-user"};
  auto sent = report_minidump(config, dump);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "cannot read the dump " + dump.string() + ": " + std::strerror(ELOOP));
  for (const auto& request : ingest.received())
    EXPECT_EQ(request.body.find("the user's private key"), std::string::npos);
  EXPECT_TRUE(ingest.received().empty());
}

TEST(CrashServer, AServerThatCannotRunIsAFailedStart) {
  vossel::testing::TempDir dir;
  write(dir.path() / "not-a-program", "plain text\n");
  for (const fs::path& exe : {dir.path() / "missing", dir.path() / "not-a-program", fs::path()}) {
    auto child = start_crash_reporter_server(exe);
    ASSERT_FALSE(child) << exe;
    EXPECT_NE(child.error().find("cannot run"), std::string::npos) << child.error();
  }
  // A program that runs counts as started.
  auto child = start_crash_reporter_server("/bin/true");
  ASSERT_TRUE(child) << child.error();
  ::close(child->socket);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The server outlives the program it reports on: it holds its socket and the
// standard streams only, and no signal setting of the starting thread.
// An application that sent its dump and died before the receipt: the server
// still ends by itself once it has seen the connection close, rather than
// dying of the receipt it could not deliver (it runs with SIGPIPE at its
// default).
TEST(CrashServer, AGoneApplicationLetsTheServerEndByItself) {
  vossel::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string line = (dir.path() / "Crashes" / "gone.dmp").string() + "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    auto dsn = parse_dsn("http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1");
    if (!dsn) ::_exit(5);
    ::_exit(run_crash_reporter_server({*dsn, dir.path() / "logs", dir.path() / "crash-user"}, fds[0]));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerStart, TheServerHoldsOnlyItsSocketAndNoSignalSetting) {
  vossel::testing::TempDir dir;
  const fs::path server = dir.path() / "reporting-server";
  vossel::testing::write_state_reporter(server);
  const fs::path held = dir.path() / "held-open-by-the-program";
  std::expected<ServerChild, std::string> child = std::unexpected(std::string("not started"));
  {
    vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    child = start_crash_reporter_server(server);
  }
  ASSERT_TRUE(child) << child.error();
  ::close(child->socket);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  const std::string report = vossel::testing::read_state_report(server);
  EXPECT_NE(report.find(std::to_string(kServerDescriptor) + " -> socket:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigIgn") & vossel::testing::signal_bit(SIGPIPE), 0u) << report;
}

TEST(Dsn, Parsing) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto ok = parse_dsn("https://" + key + "@ingest.example.org/4501");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->envelope_url(), "https://ingest.example.org/api/4501/envelope/");
  EXPECT_TRUE(parse_dsn("http://" + key + "@127.0.0.1:9000/1"));
  for (const std::string& bad : std::vector<std::string>{"", "nonsense", "https://ingest.example.org/1", "https://abc@ingest.example.org/1",
                                "https://" + key + "@ingest.example.org/x1", "http://" + key + "@ingest.example.org/1",
                                "ftp://" + key + "@127.0.0.1/1", "http://" + key + "@127.example.org/1",
                                "http://" + key + "@127.0.0.1.example.org:80/1"})
    EXPECT_FALSE(parse_dsn(bad)) << bad;
}

// A report to a loopback stand-in goes in the clear and must not reach a
// proxy of the environment, which would read its key and its logs (or fail
// it when down); a report that fails through a proxy names the proxy.
TEST(Upload, ALoopbackServiceIsReachedAroundTheProxyAndAProxyFailureNamesIt) {
  tw2::tools::CrashIngestStandIn ingest;
  vossel::testing::ConnectProxy recording;
  const std::string down = vossel::testing::ConnectProxy::down_url();
  const std::string key = "0123456789abcdef0123456789abcdef";
  vossel::testing::EnvGuard env;
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  const std::string body = build_envelope("e1", {{{{"type", "event"}}, "{\"secret-log\":1}"}});
  std::size_t sent = 0;
  for (const char* variable : {"http_proxy", "all_proxy"}) {
    for (const std::string& proxy : {down, recording.url()}) {
      env.set(variable, proxy);
      auto got = send_envelope(*parse_dsn(ingest.dsn(key)), body, std::chrono::seconds(20));
      EXPECT_TRUE(got) << variable << "=" << proxy << ": " << (got ? "" : got.error());
      ++sent;
      env.set(variable, std::nullopt);
    }
  }
  EXPECT_EQ(ingest.received().size(), sent);
  EXPECT_EQ(recording.requests(), std::vector<std::string>{});
  EXPECT_EQ(recording.received().find(key), std::string::npos);

  env.set("https_proxy", down);
  auto failed = send_envelope(*parse_dsn("https://" + key + "@ingest.invalid/1"), body, std::chrono::seconds(20));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("127.0.0.1 port " + down.substr(down.rfind(':') + 1)), std::string::npos)
      << failed.error();
}

TEST(Envelope, RoundTripAndDamage) {
  std::vector<EnvelopeItem> items = {{{{"type", "event"}}, "{\"a\":1}"}, {{{"type", "attachment"}}, "two\nlines"}};
  std::string body = build_envelope("e1", items);
  auto back = parse_envelope(body);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].payload, "two\nlines");
  EXPECT_FALSE(parse_envelope(body.substr(0, body.size() - 4)));
  EXPECT_FALSE(parse_envelope("{}\n{\"length\":-1}\nx\n"));
  EXPECT_FALSE(parse_envelope("no header"));
}

TEST(Envelope, BridgeRedefinitionIsDropped) {
  auto event = [](const char* type, std::string value) {
    return json{{"exception", {{"values", json::array({{{"type", type}, {"value", value}}})}}}};
  };
  EXPECT_FALSE(filter_crash_event(event("TypeError", std::string(kBridgeRedefined))));
  EXPECT_TRUE(filter_crash_event(event("TypeError", "Cannot redefine property: other")));
  EXPECT_TRUE(filter_crash_event(event("RangeError", std::string(kBridgeRedefined))));
  EXPECT_TRUE(filter_crash_event(json{{"message", "plain"}}));
  // The page's JSON may hold anything: fields of other types are kept, not thrown on.
  EXPECT_TRUE(filter_crash_event(json{{"exception", {{"values", json::array({{{"type", 7}, {"value", {1, 2}}}})}}}}));
}

[[gnu::noinline]] void crash_here_for_the_test() { force_native_crash(0); }

// Blocks in a read that never returns: a thread whose stack the dump must show.
[[gnu::noinline]] void parked_thread_for_the_test(int fd) {
  char byte;
  [[maybe_unused]] auto n = ::read(fd, &byte, 1);
}

// A real fault in a child with a second, parked thread: the dump names the
// crashing functions and the parked one under its thread, the server half
// posts it with the scrubbed logs, and the child dies of SIGSEGV.
// Every start must look for the reports where the crashed one wrote them: a
// relative TMPDIR, or one naming no folder, gives way to /tmp.
TEST(CrashFolder, TmpdirCountsWhenItIsAnAbsoluteFolder) {
  vossel::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "rel");
  std::ofstream(tmp.path() / "a-file") << "x";
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  const struct {
    std::optional<std::string> value;
    fs::path folder;
  } cases[] = {
      {tmp.path().native(), tmp.path() / "Crashes"},  {std::nullopt, "/tmp/Crashes"},
      {"", "/tmp/Crashes"},                            {"rel", "/tmp/Crashes"},
      {(tmp.path() / "missing").native(), "/tmp/Crashes"}, {(tmp.path() / "a-file").native(), "/tmp/Crashes"},
  };
  for (const auto& c : cases) {
    vossel::testing::EnvGuard env;
    env.set("TMPDIR", c.value);
    EXPECT_EQ(crash_folder(), c.folder) << c.value.value_or("(unset)");
  }
  fs::current_path(cwd);
}

TEST(CrashHandler, FaultInChildReachesTheStandIn) {
  vossel::testing::TempDir dir;
  write(dir.path() / "logs" / "app" / "desktop.log", "remote https://user:hunter2@git.example.org/x\n");
  write(dir.path() / "crash-user", "tester\n");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (!install_crash_handler({dir.path() / "Crashes", fds[1]})) ::_exit(3);
    int park[2], ready[2];
    if (::pipe(park) != 0 || ::pipe(ready) != 0) ::_exit(5);
    std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "parked-worker");
      ::close(ready[1]);
      parked_thread_for_the_test(park[0]);
    }).detach();
    // A thread that blocks every signal is named without being waited for.
    int deaf_ready[2];
    if (::pipe(deaf_ready) != 0) ::_exit(5);
    std::thread([&] {
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      ::pthread_setname_np(::pthread_self(), "deaf-worker");
      ::close(deaf_ready[1]);
      parked_thread_for_the_test(park[0]);
    }).detach();
    char byte;
    [[maybe_unused]] auto n = ::read(ready[0], &byte, 1);  // end of file once the thread runs
    n = ::read(deaf_ready[0], &byte, 1);
    crash_here_for_the_test();
  }
  ::close(fds[1]);
  // Started after the fork: a child forked while the stand-in's threads run
  // may inherit a lock one of them holds (the sanitizer's allocator's, say)
  // and hang on its first allocation.
  tw2::tools::CrashIngestStandIn ingest;
  ServerConfig config{*parse_dsn(ingest.dsn()), dir.path() / "logs", dir.path() / "crash-user"};
  std::thread server([&] { run_crash_reporter_server(config, fds[0]); });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  server.join();
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/42/envelope/");
  EXPECT_EQ(got[0].key, "0123456789abcdef0123456789abcdef");
  auto items = parse_envelope(got[0].body);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  json event = json::parse((*items)[0].payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "tw2-desktop@1.0.0");
  EXPECT_EQ(event["user"]["id"], "tester");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_NE(event.dump().find("tw2::crash::force_native_crash"), std::string::npos);
  EXPECT_EQ((*items)[1].header["attachment_type"], "event.minidump");
  const std::string& dump = (*items)[1].payload;
  EXPECT_TRUE(dump.starts_with("tw2-crash-dump 1\n"));
  EXPECT_NE(dump.find("crash_here_for_the_test"), std::string::npos);
  for (const char* part : {"registers: rip=", "build-id: ", "threads:\n", "maps:\n"})
    EXPECT_NE(dump.find(part), std::string::npos) << part;
  auto parked = dump.find(" parked-worker\n");
  ASSERT_NE(parked, std::string::npos) << dump;
  auto parked_frame = dump.find("parked_thread_for_the_test", parked);
  EXPECT_LT(parked_frame, dump.find("maps:\n"));
  EXPECT_EQ(dump.find("(no answer)"), std::string::npos);
  EXPECT_NE(dump.find(" deaf-worker\n  (blocks the stack request)\n"), std::string::npos) << dump;
  bool event_names_it = false;
  for (const auto& t : event["threads"]["values"]) {
    if (t["name"] != "parked-worker") continue;
    EXPECT_FALSE(t["crashed"].get<bool>());
    event_names_it = t["stacktrace"].dump().find("parked_thread_for_the_test") != std::string::npos;
  }
  EXPECT_TRUE(event_names_it);
  EXPECT_EQ((*items)[2].header["filename"], "app-desktop.log");
  EXPECT_EQ((*items)[2].payload.find("hunter2"), std::string::npos);
  // A sent dump does not stay behind.
  EXPECT_TRUE(fs::is_empty(dir.path() / "Crashes"));
}

// A server that has gone leaves the dump behind; the process still dies of
// the fault, not of writing to the closed connection.
TEST(CrashHandler, AGoneServerDoesNotChangeTheSignal) {
  vossel::testing::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(5);
    ::close(fds[0]);
    if (!install_crash_handler({dir.path() / "Crashes", fds[1]})) ::_exit(3);
    crash_here_for_the_test();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(fs::is_empty(dir.path() / "Crashes"));
}

// The crash folder may be shared and the dump's name guessed: a file already
// standing under that name keeps its content, and the dump takes a free name.
TEST(CrashHandler, ADumpNeverWritesIntoAFileAlreadyThere) {
  vossel::testing::TempDir dir;
  const fs::path crashes = dir.path() / "Crashes";
  fs::create_directories(crashes);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every name the dump could take in the next minute, planted first.
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long t = now - 1; t <= now + 60; ++t) {
      const std::string stem = "tw2-" + std::to_string(::getpid()) + "-" + std::to_string(t);
      std::ofstream(crashes / (stem + ".dmp")) << "planted";
      std::ofstream(crashes / (stem + "-1.dmp")) << "planted";
    }
    if (!install_crash_handler({crashes, -1})) ::_exit(3);
    crash_here_for_the_test();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::size_t planted = 0, dumps = 0;
  for (const auto& entry : fs::directory_iterator(crashes)) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == "planted") ++planted;
    else if (text.starts_with("tw2-crash-dump 1\n")) ++dumps;
    else ADD_FAILURE() << entry.path() << " was changed";
  }
  EXPECT_EQ(planted, 2u * 62u);
  EXPECT_EQ(dumps, 1u);
}

// Restricting the crash folder to its owner never reaches through a link to
// the folder it points at.
TEST(CrashHandler, ALinkedCrashFolderLeavesItsTargetAlone) {
  vossel::testing::TempDir dir;
  const fs::path target = dir.path() / "shared-site";
  fs::create_directories(target);
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(target, open_to_all);
  fs::create_directory_symlink(target, dir.path() / "Crashes");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(install_crash_handler({dir.path() / "Crashes", -1}) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::status(target).permissions(), open_to_all);
}

// An uncaught exception dies through the same path, its text in the dump.
TEST(CrashHandler, UncaughtExceptionWritesItsTextIntoTheDump) {
  vossel::testing::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!install_crash_handler({dir.path() / "Crashes", -1})) ::_exit(3);
    // Not in the test body: the test framework would catch it there.
    std::thread([] { throw std::runtime_error("bad state in the test"); }).join();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::vector<fs::path> dumps(fs::directory_iterator(dir.path() / "Crashes"), {});
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(dumps[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("signal: 6 SIGABRT"), std::string::npos);
  EXPECT_NE(text.find("note: uncaught exception: bad state in the test"), std::string::npos);
}

}  // namespace
}  // namespace tw2::crash
