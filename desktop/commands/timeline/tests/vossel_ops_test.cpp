/*
 * Checks commands that touch the system outside Git: clearing a file's write protection, the
 * Vossel commands while no back end is present, and starting a task manager. The write-protection
 * tests set modes on real files, links, sockets and FIFOs, send the command and read the modes
 * back, so that a refusal is also seen to change nothing. The task manager tests put small scripts
 * on PATH, which leave a mark or report what they inherited. They change process-wide settings
 * such as PATH and signal handling, and put them back afterwards.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"

namespace tw2::commands::timeline::test {
namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and the set-id and sticky bits; the zeroed struct makes a failed call read as mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct WriteProtection : TimelineTest {
  fs::path project = tmp.path() / "project";
  void SetUp() override {
    fs::create_directories(project);
    // The command takes the allowed folders from this callback; `project` is the single root, so
    // anything else in the temporary folder counts as outside.
    timeline->project_roots = [this] { return std::vector<fs::path>{project}; };
  }
};

TEST_F(WriteProtection, TheOwnerWriteBitIsAddedInsideAProject) {
  struct Case {
    mode_t before, after;
  };
  // Just the owner's bit is added: 0444 | 0200 = 0644 and 0400 | 0200 = 0600, while 0644 already
  // has it and stays. The file names use the decimal value, so 0444 gives "f292".
  for (const Case& c : {Case{0444, 0644}, Case{0400, 0600}, Case{0644, 0644}}) {
    const fs::path f = project / ("f" + std::to_string(c.before));
    write_file(f, "x");
    ::chmod(f.c_str(), c.before);
    EXPECT_EQ(h.ok("clear_file_write_protection", {{"path", f.string()}}), nullptr);
    EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
  }
  EXPECT_EQ(h.error("clear_file_write_protection", {{"path", (project / "missing").string()}}),
            "could not clear write protection: No such file or directory");
}

TEST_F(WriteProtection, ALinkMakesItsTargetInsideTheProjectWritable) {
  struct Case {
    fs::path link, target;
    std::string points_to;
    mode_t before, after;
  };
  fs::create_directories(project / "sub");
  // A relative target is resolved from the folder of the link: "../kept" in `sub` leads to `kept`
  // in the project's root, which is still inside.
  for (const Case& c : {Case{project / "link", project / "real", "real", 0444, 0644},
                        Case{project / "sub" / "up", project / "kept", "../kept", 0400, 0600}}) {
    write_file(c.target, "x");
    ::chmod(c.target.c_str(), c.before);
    fs::create_symlink(c.points_to, c.link);
    EXPECT_EQ(h.ok("clear_file_write_protection", {{"path", c.link.string()}}), nullptr) << c.link;
    EXPECT_EQ(mode_of(c.target), c.after) << c.link;
    // The link must survive as a link, not be replaced by a writable copy of its target.
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
  }
}

TEST_F(WriteProtection, APathThatLeadsNowhereRepliesTheSystemsReason) {
  struct Case {
    std::string path, error;
  };
  // Creating a link does not check its target, so a link to nothing and two links to each other
  // can be made freely.
  fs::create_symlink("nothing-here", project / "dangling");
  fs::create_symlink("loop-back", project / "loop");
  fs::create_symlink("loop", project / "loop-back");
  // Bait for the path with a NUL byte below. A C call would cut that path to "sub", an existing
  // folder without the write bit, and change it; the mode check at the end shows that the folder
  // was left alone.
  fs::create_directories(project / "sub");
  ::chmod((project / "sub").c_str(), 0555);
  for (const Case& c : {Case{(project / "dangling").string(), "No such file or directory"},
                        Case{(project / "loop").string(), "Too many levels of symbolic links"},
                        Case{(project / "sub").string() + std::string(1, '\0') + "/file", "Invalid argument"}}) {
    EXPECT_EQ(h.error("clear_file_write_protection", {{"path", c.path}}), "could not clear write protection: " + c.error)
        << c.path;
  }
  EXPECT_EQ(mode_of(project / "sub"), 0555u);
}

// A socket file cannot be opened with `open`, and opening a FIFO may wait for its other end, so a
// change made through a file descriptor would fail or hang here.
TEST_F(WriteProtection, FilesThatCannotBeOpenedChangeThroughTheirPath) {
  const fs::path socket_path = project / "agent.sock";
  const fs::path fifo_path = project / "feed";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `strcpy` checks no length and `sun_path` is a small fixed array; strictly less leaves room for
  // the closing NUL.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Binding is what creates the socket file; nobody has to listen on it for its mode to be
  // changed.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    mode_t before, after;
  };
  for (const Case& c : {Case{socket_path, 0444, 0644}, Case{fifo_path, 0400, 0600}}) {
    ::chmod(c.path.c_str(), c.before);
    EXPECT_EQ(h.ok("clear_file_write_protection", {{"path", c.path.string()}}), nullptr) << c.path;
    EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  }
  ::close(listener);
}

TEST_F(WriteProtection, LinksAndOutsidePathsAreRefused) {
  const fs::path outside = tmp.path() / "outside.txt";
  write_file(outside, "x");
  ::chmod(outside.c_str(), 0444);
  fs::create_symlink(outside, project / "link");
  // Four ways out of the project: a direct path, a link inside it that points outside, a ".."
  // part, and a path that is not absolute.
  for (const fs::path& p : {outside, project / "link", project / ".." / "outside.txt", fs::path("relative.txt")}) {
    const std::string error = h.error("clear_file_write_protection", {{"path", p.string()}});
    EXPECT_TRUE(error.starts_with("could not clear write protection: ")) << error;
  }
  // An error text alone would not prove that nothing happened; the unchanged mode does.
  EXPECT_EQ(mode_of(outside), 0444u);
}

TEST_F(TimelineTest, VosselCommandsWithoutTheVosselSide) {
  auto row = h.context.db->insert_project("Film", (tmp.path() / "film").string(), "vossel://host/film", true);
  ASSERT_TRUE(row);
  const std::string film = row->id;
  EXPECT_EQ(h.ok("vossel_needs_login", args({}, film)), false);
  // An unknown project needs no login as far as this query goes, whereas the login command itself
  // names the missing id in an error.
  EXPECT_EQ(h.ok("vossel_needs_login", args({}, "99999999-2222-4333-8444-555555555555")), false);
  EXPECT_EQ(h.error("vossel_login", args({}, "99999999-2222-4333-8444-555555555555")),
            "project 99999999-2222-4333-8444-555555555555 not found");
  EXPECT_EQ(h.error("vossel_login", args({}, film)), "the Vossel back end is not part of this build");
  EXPECT_EQ(h.error("vossel_clone_repo", {{"url", "vossel://host/x"}, {"dest", tmp.path().string()}}),
            "the Vossel back end is not part of this build");
  EXPECT_EQ(h.ok("vossel_server_connection", args({}, film)), "unknown");
  // With no server address stored, the login is refused for that reason, before the absent back
  // end comes into it.
  auto local = h.context.db->insert_project("Local", (tmp.path() / "local").string(), std::nullopt, true);
  ASSERT_TRUE(local);
  EXPECT_EQ(h.error("vossel_login", args({}, local->id)), "This project has no Vossel server to sign in to");
}

TEST(TaskManager, TheFirstInstalledOneIsStarted) {
  tw2::testing::TempDir dir;
  // `$0` is the path the script was started by, so the mark lands beside it in the temporary
  // folder.
  write_file(dir.path() / "fake-monitor", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(dir.path() / "fake-monitor", fs::perms::owner_all);
  // Copied into a string because the pointer from `getenv` may no longer be valid after `setenv`.
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old).c_str(), 1);
  // Both starts run before PATH is put back, and the assertions come after that, so a failed one
  // cannot leave the changed PATH to later tests.
  auto started = open_task_manager({"no-such-monitor", "fake-monitor"});
  auto missing = open_task_manager({"no-such-monitor"});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(started);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not open Activity Monitor: No such file or directory");
  // The program really ran (and its folder outlives it): it leaves its mark.
  const fs::path mark = dir.path() / "fake-monitor.ran";
  // A successful start does not mean that the script has finished, so the mark is polled for: 1000
  // tries of 10 ms, about ten seconds at most.
  for (int i = 0; i < 1000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(mark));
}

// A stand-in monitor that writes what it was started with (its open
// descriptors and signal masks) into the FIFO next to it; reading the FIFO
// waits for it to run.
struct ReportingMonitor {
  // `dir` must stay the first member, since the two paths below are built from it while the object
  // is initialised.
  tw2::testing::TempDir dir;
  fs::path program = dir.path() / "bin" / "fake-monitor";
  fs::path report = dir.path() / "bin" / "fake-monitor.report";
  std::string old_path = std::getenv("PATH");

  // The folders in `before` are searched ahead of the monitor's own, in the order given; the
  // former PATH follows at the end.
  explicit ReportingMonitor(const std::vector<fs::path>& before) {
    fs::create_directories(program.parent_path());
    // Perl, not sh: a shell clears its signal mask when it starts.
    write_file(program,
               "#!/usr/bin/perl\n"
               "open(my $out, '>', \"$0.report\") or die;\n"
               "opendir(my $fds, '/proc/self/fd') or die;\n"
               "for (readdir $fds) { my $to = readlink(\"/proc/self/fd/$_\"); print $out \"$_ -> $to\\n\" if defined $to; }\n"
               "open(my $status, '<', '/proc/self/status') or die;\n"
               "print $out grep { /^Sig/ } <$status>;\n");
    fs::permissions(program, fs::perms::owner_all);
    // The FIFO must exist before the start: otherwise the script would create a plain file of that
    // name, and a reader could find it missing or half written.
    EXPECT_EQ(::mkfifo(report.c_str(), 0600), 0);
    std::string path;
    for (const auto& folder : before) path += folder.string() + ":";
    ::setenv("PATH", (path + program.parent_path().string() + ":" + old_path).c_str(), 1);
  }
  ~ReportingMonitor() { ::setenv("PATH", old_path.c_str(), 1); }

  // Opening the FIFO waits until the monitor opens it for writing, and the read ends when the
  // monitor closes it. Call it once, and after a successful start: without a writer it would wait
  // forever.
  std::string read_report() const {
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The hexadecimal mask of one "Sig...:" line of the report.
  static unsigned long long mask(const std::string& report, const std::string& name) {
    const auto at = report.find(name + ":");
    // All bits set stands for a missing line, so that a check for zero fails instead of passing on
    // an incomplete report.
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(report.substr(at + name.size() + 1), nullptr, 16);
  }
};

TEST(TaskManager, AFolderOfTheProgramsNameIsPassedOver) {
  tw2::testing::TempDir shadow;
  // Folders normally carry execute bits, so a search that tests for execute permission alone would
  // stop at this one.
  fs::create_directories(shadow.path() / "fake-monitor");
  ReportingMonitor monitor({shadow.path()});
  auto started = open_task_manager({"fake-monitor"});
  ASSERT_TRUE(started) << started.error();
  // Text from the real script shows that the search went on to the second folder.
  EXPECT_NE(monitor.read_report().find("SigBlk:"), std::string::npos);
}

TEST(TaskManager, TheMonitorHoldsOnlyTheStandardStreamsAndNoSignalSetting) {
  ReportingMonitor monitor({});
  const fs::path held = monitor.dir.path() / "held-open-by-the-program";
  write_file(held, "x");
  const int leaked = ::open(held.c_str(), O_RDONLY);  // no O_CLOEXEC, as a careless opener leaves it
  ASSERT_GE(leaked, 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  // A blocked signal and an ignored one are both inherited by a started program, even across exec,
  // unless they are reset. One of each is set here, and undone before the first assertion on the
  // outcome.
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto started = open_task_manager({"fake-monitor"});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error();
  const std::string report = monitor.read_report();
  // The report lists every open descriptor with the file it leads to, so an inherited one would
  // show this file's name.
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(ReportingMonitor::mask(report, "SigBlk"), 0u) << report;
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so the bit is 1 << 12, or 0x1000.
  // Other signals that the test process itself was started with as ignored do not matter here.
  EXPECT_EQ(ReportingMonitor::mask(report, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << report;
}

}  // namespace
}  // namespace tw2::commands::timeline::test
