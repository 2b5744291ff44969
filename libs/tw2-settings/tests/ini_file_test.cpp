/*
 * Tests reading and saving settings files on a real file system. load_ini turns a failure into an
 * empty document, load_ini_for_update reports it, and store_ini must leave either the old or the
 * new content in place, with no temporary file beside it. The later tests provoke failures with a
 * file-size limit, a killed child process and leftover files of a dead one. They rely on POSIX
 * calls, and the limit and signal handler they change hold for the whole process until restored.
 */
#include "tw2/settings/ini_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "temp_folder.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace tw2::settings {
namespace {

using test_support::entries;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

TEST(LoadIni, MissingUnreadableOrDamagedFilesReadAsEmpty) {
  TempFolder dir;
  // The lone \xE9 byte is not valid UTF-8. It spoils the whole file, so the well-formed telemetry
  // line above it is not read either.
  write_file(dir / "latin1.ini", "[app]\ntelemetry = true\nname = caf\xE9\n");
  std::filesystem::create_directory(dir / "folder.ini");
  for (const char* name : {"missing.ini", "latin1.ini", "folder.ini"}) {
    SCOPED_TRACE(name);
    const IniDocument doc = load_ini(dir / name);
    EXPECT_TRUE(doc.lines().empty());
    EXPECT_EQ(doc.newline(), "\n");
  }
}

// A repository can carry a settings file that links to a pipe or a device.
TEST(LoadIni, ALinkToAPipeOrADeviceReadsAsEmptyWithoutWaiting) {
  TempFolder dir;
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test. /dev/zero is the opposite case: it opens at once but never reaches an end.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe", dir / "pipe.ini");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.ini");
  for (const char* name : {"pipe.ini", "zero.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(load_ini(dir / name).lines().empty());
    // The strict variant has to fail here; an empty document would look like a file with no
    // settings in it.
    auto update = load_ini_for_update(dir / name);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().code, std::errc::invalid_argument);
  }
}

TEST(LoadIniForUpdate, MissingFileIsEmptyOtherFailuresAreErrors) {
  TempFolder dir;
  // A missing file is the one case that may start from an empty document, because there is no
  // content to lose. For a file that exists but cannot be read, editing an empty document and
  // saving it would wipe out what the file held.
  auto missing = load_ini_for_update(dir / "missing.ini");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->lines().empty());

  write_file(dir / "bad.ini", "[app]\nx = \xC0\xAF\n");  // overlong encoding
  auto bad = load_ini_for_update(dir / "bad.ini");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SettingsError::Kind::Read);
  EXPECT_EQ(bad.error().code, std::errc::illegal_byte_sequence);
  EXPECT_NE(bad.error().message().find("bad.ini"), std::string::npos);

  std::filesystem::create_directory(dir / "folder.ini");
  auto folder = load_ini_for_update(dir / "folder.ini");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, SettingsError::Kind::Read);

  write_file(dir / "ok.ini", "[a]\r\nk=v\r\n");
  auto ok = load_ini_for_update(dir / "ok.ini");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->get("a", "k"), "v");
}

TEST(LoadIni, RejectsEveryKindOfMalformedUtf8) {
  TempFolder dir;
  // The test puts "\n" after each entry, so a sequence that is cut short meets a byte that cannot
  // continue it.
  const std::string damaged[] = {
      "\x80",         "\xC2",         "\xC1\xBF",     "\xE0\x9F\xBF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98", "\xFF",
  };
  for (const std::string& bytes : damaged) {
    write_file(dir / "x.ini", "[a]\nk=" + bytes + "\n");
    EXPECT_TRUE(load_ini(dir / "x.ini").lines().empty());
    EXPECT_FALSE(load_ini_for_update(dir / "x.ini").has_value());
  }
  // Well-formed sequences must pass and come back byte for byte, including one right beside a
  // refused range: \xED\x9F\xBF is accepted, \xED\xA0\x80 above is not.
  write_file(dir / "x.ini", "[a]\nk=\xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\n");
  const IniDocument doc = load_ini(dir / "x.ini");
  EXPECT_EQ(doc.get("a", "k"), "\xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF");
}

TEST(StoreIni, EmptyDocumentCreatesNoFileButEmptiesAnExistingOne) {
  TempFolder dir;
  // Success here means there was nothing to do: not even the parent folder "sub" may appear.
  ASSERT_TRUE(store_ini(dir / "sub" / "none.ini", IniDocument{}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));

  // An existing file is emptied, not deleted or skipped, since skipping would bring the old
  // settings back on the next load.
  write_file(dir / "full.ini", "[a]\nk=v\n");
  ASSERT_TRUE(store_ini(dir / "full.ini", IniDocument{}).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "full.ini"));
  EXPECT_EQ(read_file(dir / "full.ini"), "");
}

TEST(StoreIni, CreatesFoldersAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const auto path = dir / "a" / "b" / "project.ini";
  // The last line has no ending, so the saved text gains the document's "\r\n".
  ASSERT_TRUE(store_ini(path, IniDocument::parse("[git]\r\nk = v")).has_value());
  EXPECT_EQ(read_file(path), "[git]\r\nk = v\r\n");
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"project.ini"});
}

TEST(StoreIni, KeepsTheModeOfAnExistingFile) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  write_file(path, "old\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(store_ini(path, IniDocument::parse("new\n")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. The mode has to be carried over
  // on purpose, because a file that takes the place of another does not inherit its permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path), "new\n");
}

TEST(StoreIni, ReplacesTheTargetOfASymbolicLink) {
  TempFolder dir;
  write_file(dir / "dotfiles" / "application.ini", "old\n");
  std::filesystem::create_directory(dir / "data");
  // The target is relative to "data", where the link lies, and not to the current folder. Renaming
  // a new file onto the link itself would turn it into a regular file and leave the one in
  // "dotfiles" stale, so both are checked below.
  std::filesystem::create_symlink("../dotfiles/application.ini", dir / "data" / "application.ini");
  ASSERT_TRUE(store_ini(dir / "data" / "application.ini", IniDocument::parse("new\n")).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "data" / "application.ini"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "application.ini"), "new\n");
}

TEST(StoreIni, UncreatableFolderIsReported) {
  TempFolder dir;
  // A regular file stands where a folder is needed, so the save fails while creating folders,
  // before there is anything to write.
  write_file(dir / "file", "x");
  const auto r = store_ini(dir / "file" / "sub" / "project.ini", IniDocument::parse("k=v\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::CreateFolder);
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(StoreIni, RenameOntoAFolderFailsCleanly) {
  TempFolder dir;
  // A file cannot be renamed onto a folder. The listing below must show the folder alone, so a
  // failed save also has to clear away its temporary file.
  std::filesystem::create_directories(dir / "application.ini" / "inner");
  const auto r = store_ini(dir / "application.ini", IniDocument::parse("k=v\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Write);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"application.ini"});
}

// A write that runs out of room (here: the file-size limit, which also binds
// root) must leave the old file exactly as it was and no temporary file.
TEST(StoreIni, FailedWriteLeavesTheOldFileIntact) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  const std::string old_text = "# mine\n[app]\ntelemetry = true\n";
  write_file(path, old_text);
  IniDocument big = IniDocument::parse(old_text);
  // 64 KiB is far above the limit of 4096 bytes set below, while the old text fits under it.
  ASSERT_TRUE(big.set("app", "install_id", std::string(64 * 1024, 'x')).has_value());

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
  // instead, which is the file_too_large expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. A process without privileges could not raise the hard limit
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are back: a failed ASSERT
  // leaves the test at once and would skip restoring them.
  const auto r = store_ini(path, big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Write);
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_NE(r.error().message().find("failed to write settings file"), std::string::npos);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"application.ini"});
}

// Kill a process that keeps rewriting the file: whenever it dies, the file
// holds one complete version, never a mix or a truncated one.
TEST(StoreIni, KilledWriterLeavesACompleteFile) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  // The two versions differ in both letter and length, so a truncated or mixed file equals neither
  // of them.
  const std::string a = "[app]\nv = " + std::string(256 * 1024, 'a') + "\n";
  const std::string b = "[app]\nv = " + std::string(300 * 1024, 'b') + "\n";
  write_file(path, a);
  const IniDocument docs[] = {IniDocument::parse(a), IniDocument::parse(b)};

  const int rounds = vossel::testing::kill_rounds(3);
  for (int round = 0; round < rounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // The child has no way out of this loop and ends only by the kill, so it never runs on into
      // the parent's checks.
      for (unsigned i = 0;; ++i) {
        // One byte goes out for each finished save, which lets the parent count them. The odd cast
        // drops the result of write without a compiler warning.
        if (store_ini(path, docs[i % 2])) (void)!::write(progress[1], "x", 1);
      }
    }
    ::close(progress[1]);
    // Let it finish a few saves so the kill lands in the middle of a later one.
    char buf[1];
    // Both waits grow with the round, so the kills fall at different moments: round 0 waits for 2
    // saves and 1 ms, round 2 for 4 saves and 7 ms.
    for (int done = 0; done < 2 + round; ++done) ASSERT_EQ(::read(progress[0], buf, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 3 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The file is read only once the child is known to be gone; before that, a save could still
    // replace it between the checks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    const std::string now = read_file(path);
    EXPECT_TRUE(now == a || now == b) << "file of " << now.size() << " bytes is neither version";
    const IniDocument doc = load_ini(path);
    EXPECT_EQ(doc.get("app", "v").value_or("").size(), now == a ? 256u * 1024 : 300u * 1024);
  }
  // Whatever the killed writers left behind goes with the next save.
  ASSERT_TRUE(store_ini(path, docs[0]));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"application.ini"});
}

TEST(StoreIni, NextSaveRemovesTemporaryFilesOfDeadWriters) {
  TempFolder dir;
  // The child exits at once and is reaped below, which leaves a process id that belonged to a real
  // process and no longer runs. _exit skips the exit handlers and buffered output copied from the
  // parent.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string dead_pid = std::to_string(dead);
  const std::string own_pid = std::to_string(::getpid());

  struct Case {
    std::string name;
    bool past;  // written before the save, else after it
    bool kept;
  };
  // A leftover is named "." + file name + ".tmp-" + process id + "-" + number. It goes only if it
  // has that shape, its process is dead and it is older than the save. The file name itself does
  // not matter: the leftover of other.ini goes as well when application.ini is saved.
  const std::vector<Case> cases = {
      {".application.ini.tmp-" + dead_pid + "-3", true, false},
      {".other.ini.tmp-" + dead_pid + "-0", true, false},
      {".application.ini.tmp-" + dead_pid + "-4", false, true},  // newer than the save
      {".application.ini.tmp-" + own_pid + "-900", true, true},  // a live writer
      {".application.ini.tmp-1", true, true},                     // not our shape
      {"application.ini.tmp-" + dead_pid + "-5", true, true},     // not hidden
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const Case& c : cases) {
    write_file(dir / c.name, "[app]\n");
    // An hour either way keeps the order clear, however coarse the file system's time stamps are.
    std::filesystem::last_write_time(dir / c.name, now + (c.past ? -std::chrono::hours(1) : std::chrono::hours(1)));
  }
  ASSERT_TRUE(store_ini(dir / "application.ini", IniDocument::parse("[app]\nv = 1\n")));
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
  }
  EXPECT_EQ(read_file(dir / "application.ini"), "[app]\nv = 1\n");
}

}  // namespace
}  // namespace tw2::settings
