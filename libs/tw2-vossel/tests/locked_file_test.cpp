/*
 * Tests how a failed file operation becomes an error carrying a LockedWorkingFile record, which
 * says what could not be done, to which file, and who holds it. For engine failures,
 * classify_locked_working_file works from the message text, using the phrases parse_locked_path
 * knows and the "(os error N)" codes. For failures of the program's own writes,
 * classify_write_failure judges a std::error_code, while locked_file_failure builds the record
 * without being given a code. Where holders or write protection matter, the tests use real files
 * and child processes instead of made-up answers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <fstream>

#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/error_class.hpp"
#include "vossel/testing/child_process.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using vcs::vcs_errors::CommandFailed;

// The trailing space belongs to the phrase: tests append the path directly to it.
constexpr std::string_view kRemove = "Failed to remove file or directory from local file system ";

// Gives the same message as stderr text and as classification, the way an engine failure carries
// it. Status 70 is a default that tests override when they check that the number is passed
// through.
vcs::VcsError engine_failure(std::string message, std::int32_t status = 70) {
  return CommandFailed{status, message, std::make_shared<VosselCallFailure>(message, status)};
}

// Returns null for an error that is no CommandFailed, for one without a classification and for one
// with a different classification, so tests can call it on any error. The record belongs to the
// error's classification, so the error must outlive the pointer.
const LockedWorkingFile* locked_source(const vcs::VcsError& error) {
  const auto* failed = error.get_if<CommandFailed>();
  if (failed == nullptr) return nullptr;
  return dynamic_cast<const LockedWorkingFile*>(failed->classification.get());
}

void write_small_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "content";
}

// A classification that is not an engine failure but says the same.
class PlainClassification final : public vcs::ErrorClassification {
 public:
  explicit PlainClassification(std::string text) : text_(std::move(text)) {}
  std::string debug_text() const override { return text_; }
  std::string display_text() const override { return text_; }
  std::string_view category() const override { return "other_source"; }
  bool is_retryable() const override { return false; }
  std::string user_message() const override { return text_; }
  vcs::ErrorDetails details() const override { return {}; }

 private:
  std::string text_;
};

// A phrase decides the kind, and the path is the trimmed text after it, up to the next colon. For
// example, "Failed to sync file Assets/a.png: Permission denied (os error 13)" gives Unwritable
// and "Assets/a.png". The remove phrase is enough by itself; the others also need a locking code
// in the text.
TEST(ParseLockedPath, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LockedPathMatch> match;
  };
  // Some rows fix less obvious results. The writing phrase needs " to immutable store" after its
  // path; without it the search goes on, and the later hash phrase gives "b.txt". With no colon to
  // end the path, the rest of the text is taken, so "(os error 13)" itself becomes the path. An
  // empty path is still a match, which differs from nullopt.
  const std::vector<Case> cases = {
      {"remove needs no code", std::string(kRemove) + "Assets/a.png", LockedPathMatch{LockedFileKind::Undeletable, "Assets/a.png"}},
      {"remove anywhere, trimmed", "op: " + std::string(kRemove) + "  x.bin \n", LockedPathMatch{LockedFileKind::Undeletable, "x.bin"}},
      {"sync with EACCES", "Failed to sync file Assets/a.png: Permission denied (os error 13)",
       LockedPathMatch{LockedFileKind::Unwritable, "Assets/a.png"}},
      {"sync without a code", "Failed to sync file Assets/a.png: No space left", std::nullopt},
      {"sync with EIO is not locked", "Failed to sync file a: Input/output error (os error 5)", std::nullopt},
      {"sync with EPIPE is not locked", "Failed to sync file a: Broken pipe (os error 32)", std::nullopt},
      {"writing to immutable store, EBUSY",
       "Failed writing file /abs/root/x.bin to immutable store: busy (os error 16)",
       LockedPathMatch{LockedFileKind::Unreadable, "/abs/root/x.bin"}},
      {"writing without the suffix goes on to hash",
       "Failed writing file q; Failed to hash local file: b.txt: Text file busy (os error 26)",
       LockedPathMatch{LockedFileKind::Unreadable, "b.txt"}},
      {"hash with ETXTBSY", "Failed to hash local file: tools/run: Text file busy (os error 26)",
       LockedPathMatch{LockedFileKind::Unreadable, "tools/run"}},
      {"reset existing", "Failed resetting an existing path: a.txt: denied (os error 13)",
       LockedPathMatch{LockedFileKind::Unwritable, "a.txt"}},
      {"reset non-existent", "Failed resetting a non-existent path: n.txt: denied (os error 13)",
       LockedPathMatch{LockedFileKind::Unwritable, "n.txt"}},
      {"no colon: the whole rest", "Failed to sync file (os error 13)", LockedPathMatch{LockedFileKind::Unwritable, "(os error 13)"}},
      {"empty path", "Failed to sync file : (os error 13)", LockedPathMatch{LockedFileKind::Unwritable, ""}},
      {"matched row without code stops the search",
       "Failed to sync file a: x; Failed resetting an existing path: b: (os error 99)", std::nullopt},
      {"nothing recognised", "Permission denied (os error 13)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_locked_path(c.text), c.match) << c.name;
}

// The locking codes are 13, 16 and 26, which are EACCES, EBUSY and ETXTBSY on Linux. The text
// check and the error_code check have to agree on them.
TEST(LockingOsError, PosixCodesOnly) {
  EXPECT_TRUE(has_locking_os_error("x (os error 13)"));
  EXPECT_TRUE(has_locking_os_error("(os error 16)"));
  EXPECT_TRUE(has_locking_os_error("(os error 26)"));
  // The closing parenthesis is part of the match, or 130 would pass as 13. A code without its
  // parentheses does not count either.
  for (const char* text : {"(os error 5)", "(os error 32)", "(os error 2)", "(os error 130)", "os error 13"}) {
    EXPECT_FALSE(has_locking_os_error(text)) << text;
  }
  EXPECT_TRUE(is_locking_os_error(std::error_code(EACCES, std::system_category())));
  // On POSIX both the system and the generic category hold errno values, so either is accepted.
  EXPECT_TRUE(is_locking_os_error(std::error_code(ETXTBSY, std::generic_category())));
  EXPECT_TRUE(is_locking_os_error(std::error_code(EBUSY, std::system_category())));
  EXPECT_FALSE(is_locking_os_error(std::error_code(EIO, std::system_category())));
  EXPECT_FALSE(is_locking_os_error(std::error_code(EPIPE, std::system_category())));
  EXPECT_FALSE(is_locking_os_error(std::error_code(ENOENT, std::system_category())));
  // The value of a code from another category is not an errno, so it must not be compared as one.
  EXPECT_FALSE(is_locking_os_error(std::make_error_code(std::future_errc::broken_promise)));
  EXPECT_FALSE(is_locking_os_error(std::error_code()));
}

TEST(ClassifyLockedWorkingFile, RemoveNamesTheFileAndVerb) {
  ::vossel::testing::TempDir dir;
  // The file does not exist in the folder. The record is therefore built from the message alone,
  // and finding no holder and no write protection does not prevent it.
  const auto error = classify_locked_working_file(engine_failure(std::string(kRemove) + "Assets/a.png", 70), dir.path());
  const auto* record = locked_source(error);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, LockedFileKind::Undeletable);
  EXPECT_EQ(record->path, "Assets/a.png");
  // The engine gave a relative path, and the record adds the one joined to the root for code that
  // has to open the file.
  EXPECT_EQ(record->absolute, dir.path() / "Assets/a.png");
  EXPECT_EQ(record->code, 70);
  EXPECT_TRUE(record->holders.empty());
  EXPECT_FALSE(record->read_only) << "a missing file is not write-protected";
  EXPECT_EQ(error.user_message(), "Could not delete Assets/a.png - it is open in another program or write-protected.");
  const auto* failed = error.get_if<CommandFailed>();
  // Classifying leaves the exit code and the stderr text as they were. What changes is the
  // attached reason, and with it the user message and the error's code.
  EXPECT_EQ(failed->exit_code, 70);
  EXPECT_EQ(failed->stderr_text, std::string(kRemove) + "Assets/a.png");
  EXPECT_EQ(error.code(), "file_locked");
}

TEST(ClassifyLockedWorkingFile, AbsolutePathBelowTheRootBecomesRelative) {
  ::vossel::testing::TempDir dir;
  // This root is never created: making the path relative is checked here without the file being
  // there.
  const fs::path root = dir / "abs" / "root";
  const std::string text = "Failed writing file " + (root / "x.bin").string() + " to immutable store: (os error 16)";
  const auto error = classify_locked_working_file(engine_failure(text), root);
  const auto* record = locked_source(error);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, LockedFileKind::Unreadable);
  EXPECT_EQ(record->absolute, root / "x.bin");
  // The user sees the path relative to the root, while `absolute` keeps the one the engine wrote.
  EXPECT_EQ(record->path, "x.bin");
}

TEST(ClassifyLockedWorkingFile, AbsolutePathOutsideTheRootStaysAsWritten) {
  const auto error = classify_locked_working_file(
      engine_failure("Failed to sync file /elsewhere/f.txt: denied (os error 13)"), "/abs/root");
  const auto* record = locked_source(error);
  ASSERT_NE(record, nullptr);
  // A path that is not below the root is not rewritten with "..", so both fields hold the same
  // absolute path.
  EXPECT_EQ(record->path, "/elsewhere/f.txt");
  EXPECT_EQ(record->absolute, fs::path("/elsewhere/f.txt"));
}

// An error that does not match must come back as it was, so its display text and kind are compared
// with the input. The row without a source has a fitting message and code in its stderr text, but
// with no classification attached it is left alone.
TEST(ClassifyLockedWorkingFile, UnmatchedOrForeignErrorsPassThrough) {
  struct Case {
    const char* name;
    vcs::VcsError error;
  };
  const std::vector<Case> cases = {
      {"sync without code", engine_failure("Failed to sync file Assets/a.png: disk full")},
      {"EIO only", engine_failure("read failed (os error 5)")},
      {"cancelled", vcs::vcs_errors::Cancelled{}},
      {"no source", CommandFailed{13, "Failed to sync file a: (os error 13)", nullptr}},
  };
  for (const auto& c : cases) {
    const auto out = classify_locked_working_file(c.error, "/root");
    EXPECT_EQ(locked_source(out), nullptr) << c.name;
    EXPECT_EQ(out.display(), c.error.display()) << c.name;
    EXPECT_EQ(out.kind_name(), c.error.kind_name()) << c.name;
  }
}

TEST(ClassifyLockedWorkingFile, LockingCodeWithoutPathGivesTheGenericRecord) {
  // Code 26 says the file is busy, but no known phrase gives a path. The record is still made,
  // with kind Unwritable and both paths unset, and the user message speaks of "a file" instead of
  // naming one.
  const auto error = classify_locked_working_file(engine_failure("could not open: Text file busy (os error 26)", 12), "/r");
  const auto* record = locked_source(error);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, LockedFileKind::Unwritable);
  EXPECT_FALSE(record->path.has_value());
  EXPECT_FALSE(record->absolute.has_value());
  EXPECT_TRUE(record->holders.empty());
  EXPECT_FALSE(record->read_only);
  EXPECT_EQ(record->code, 12);
  EXPECT_EQ(error.user_message(), "Could not write a file - it is open in another program or write-protected.");
}

TEST(ClassifyLockedWorkingFile, AnySourceWithAMatchingTextIsClassified) {
  const std::string text = std::string(kRemove) + "b.txt";
  // The stderr text matches nothing, so the match can only come from the classification's text.
  // That source need not be a VosselCallFailure, and the stderr text is still kept in the result.
  const vcs::VcsError error = CommandFailed{3, "git said so", std::make_shared<PlainClassification>(text)};
  const auto out = classify_locked_working_file(error, "/r");
  const auto* record = locked_source(out);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->path, "b.txt");
  EXPECT_EQ(out.get_if<CommandFailed>()->stderr_text, "git said so");
}

TEST(ClassifyLockedWorkingFile, ReadOnlyFileWithoutHoldersTags) {
  ::vossel::testing::TempDir dir;
  write_small_file(dir / "ro.txt");
  // Replaces the permissions, so no write bit is left for owner, group or others.
  fs::permissions(dir / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto error = classify_locked_working_file(
      engine_failure("Failed to sync file ro.txt: Permission denied (os error 13)", 70), dir.path());
  ASSERT_NE(locked_source(error), nullptr);
  // Details are text values: the flag becomes "true", the empty holder list "[]", and the engine's
  // status "70".
  const auto details = error.details();
  EXPECT_EQ(details.at("read_only"), "true");
  EXPECT_EQ(details.at("holders"), "[]");
  EXPECT_EQ(details.at("kind"), "unwritable");
  EXPECT_EQ(details.at("vossel_code"), "70");
}

TEST(ClassifyLockedWorkingFile, HolderOfTheFileIsNamed) {
  ::vossel::testing::TempDir dir;
  write_small_file(dir / "held.psd");
  ::vossel::testing::ChildOptions options;
  options.exe = "/bin/sh";
  // The shell opens the file as descriptor 3 and then prints r, so reading that character proves
  // the file is held. "holder" fills $0, which makes the path $1. `read x` then keeps the shell,
  // and with it the descriptor, alive until its input ends.
  options.args = std::vector<std::string>{"-c", "exec 3<\"$1\"; echo r; read x; exit 0", "holder", (dir / "held.psd").string()};
  ::vossel::testing::ChildProcess child(options);
  ASSERT_EQ(child.read_char(), 'r');

  const auto error = classify_locked_working_file(engine_failure(std::string(kRemove) + "held.psd"), dir.path());
  const auto* record = locked_source(error);
  ASSERT_NE(record, nullptr);
  // Exactly one holder is expected: write_small_file closed its stream on return, so the test
  // itself no longer has the file open.
  ASSERT_EQ(record->holders.size(), 1u);
  EXPECT_EQ(record->holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(error.details().at("holders"),
            "[{\"name\":\"sh\",\"pid\":" + std::to_string(child.pid()) + "}]");
  // Ends the input that `read x` waits for, so the shell goes on to `exit 0`. Waiting for it also
  // makes sure it is gone before the folder is removed.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

// The same three codes are accepted as in the message text. For other codes the result is nullopt,
// so the caller still has to report the failure itself.
TEST(ClassifyWriteFailure, Table) {
  struct Case {
    const char* name;
    std::error_code code;
    bool classified;
  };
  const std::vector<Case> cases = {
      {"EACCES", std::error_code(EACCES, std::system_category()), true},
      {"EBUSY", std::error_code(EBUSY, std::generic_category()), true},
      {"ETXTBSY", std::error_code(ETXTBSY, std::system_category()), true},
      {"ENOENT", std::error_code(ENOENT, std::system_category()), false},
      {"code 33", std::error_code(33, std::system_category()), false},
      {"EIO", std::error_code(EIO, std::system_category()), false},
      {"EPIPE", std::error_code(EPIPE, std::system_category()), false},
      {"library kind", std::make_error_code(std::io_errc::stream), false},
  };
  for (const auto& c : cases) {
    const auto out = classify_write_failure("/p", "Assets/a.png", "could not move the file", c.code,
                                            LockedFileKind::Undeletable);
    ASSERT_EQ(out.has_value(), c.classified) << c.name;
    if (!out) continue;
    const auto* record = locked_source(*out);
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->path, "Assets/a.png");
    EXPECT_EQ(record->absolute, fs::path("/p/Assets/a.png"));
    // No engine call was involved, so the record and the exit code both hold -1. The kind is the
    // one the caller passed in; the error code does not change it.
    EXPECT_EQ(record->code, -1);
    EXPECT_EQ(record->kind, LockedFileKind::Undeletable);
    EXPECT_EQ(out->get_if<CommandFailed>()->exit_code, -1);
    EXPECT_EQ(out->get_if<CommandFailed>()->stderr_text, "could not move the file");
  }
}

// The text shown to the user uses forward slashes. In the absolute path the backslash stays,
// because on POSIX it is part of the file's name and replacing it would point to another file.
TEST(LockedFileFailure, BackslashesOnlyInTheRelativeText) {
  const auto out = locked_file_failure("/p", "Assets\\a.png", "write failed", LockedFileKind::Unwritable);
  const auto* record = locked_source(out);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->path, "Assets/a.png");
  EXPECT_EQ(record->absolute, fs::path("/p/Assets\\a.png"));
}

// The record's path is shown and sent as text: bytes that are not UTF-8
// become U+FFFD, while the absolute path keeps the name as it is on disk.
TEST(LockedFileFailure, InvalidEncodingIsReplacedInTheRelativeText) {
  // The literal is split because a hex escape takes in as many hex digits as follow: "\xffd" would
  // be read as one escape that includes the d.
  const auto out = locked_file_failure("/p", "Assets\\b\xff" "d.png", "write failed", LockedFileKind::Undeletable);
  const auto* record = locked_source(out);
  ASSERT_NE(record, nullptr);
  // The three bytes EF BF BD are U+FFFD in UTF-8, standing in for the single byte FF.
  EXPECT_EQ(record->path, "Assets/b\xef\xbf\xbd" "d.png");
  EXPECT_EQ(record->absolute, fs::path("/p/Assets\\b\xff" "d.png"));
  EXPECT_EQ(record->kind, LockedFileKind::Undeletable);
}

TEST(LockedFileFailure, WriteProtectedFileNobodyHolds) {
  ::vossel::testing::TempDir dir;
  write_small_file(dir / "locked.txt");
  // Leaves the owner's read bit and nothing else. The record reports write protection even when no
  // holder is found, so the two causes can be told apart.
  fs::permissions(dir / "locked.txt", fs::perms::owner_read);
  const auto out = locked_file_failure(dir.path(), "locked.txt", "restore failed", LockedFileKind::Unwritable);
  const auto* record = locked_source(out);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->holders.empty());
  EXPECT_TRUE(record->read_only);
}

// A running program cannot be opened for writing (ETXTBSY): the real
// failure, classified with the program that runs it.
TEST(ClassifyWriteFailure, RunningProgramIsBusyAndNamed) {
  ::vossel::testing::TempDir dir;
  // A copy under its own name, so that the holder is reported as "holdsh" and cannot be confused
  // with another shell on the machine.
  const fs::path program = dir / "holdsh";
  fs::copy_file("/bin/sh", program);
  ::vossel::testing::ChildOptions options;
  options.exe = program;
  options.args = std::vector<std::string>{"-c", "echo r; read x; exit 0"};
  ::vossel::testing::ChildProcess child(options);
  // Waiting for the character makes sure the copy is already running. An earlier open for writing
  // could succeed, and then there would be no failure to classify.
  ASSERT_EQ(child.read_char(), 'r');

  std::error_code error;
  {
    const int fd = ::open(program.c_str(), O_WRONLY);
    // errno is read right after the failed open, before another call can change it.
    if (fd < 0) error = std::error_code(errno, std::system_category());
    // If the open succeeds against expectation, the descriptor is closed and `error` stays zero,
    // which the next check reports.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(error.value(), ETXTBSY) << error.message();
  const auto out = classify_write_failure(dir.path(), "holdsh", "could not write holdsh", error,
                                          LockedFileKind::Unwritable);
  ASSERT_TRUE(out.has_value());
  const auto* record = locked_source(*out);
  ASSERT_NE(record, nullptr);
  // Here the child holds the file by running it, not through a descriptor it opened, and it still
  // has to be found as the one holder.
  ASSERT_EQ(record->holders.size(), 1u);
  EXPECT_EQ(record->holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(record->holders[0].name, "holdsh");
  EXPECT_EQ(out->user_message(), "Could not write holdsh - it is open in another program or write-protected.");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tw2::vossel
