/*
 * Checks the listing of a single directory: each offered entry goes to a filter, whose number
 * decides whether the action gets it, and an error from the action ends the listing. Most tests go
 * through a shared helper that records what both callbacks saw and checks the paths on the way,
 * while tests about buffers, errors or queueing bring their own callbacks. An empty relative path
 * means the root of the walk. Below the root, a directory is compared with the identity it had
 * earlier, and one that has vanished or changed is skipped, whereas at the root the same situation
 * is an error.
 */
#include "vossel/io/walk_entries.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <map>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

// An entry present in `filtered` but not in `acted` was refused by the filter. The first map is
// keyed by relative path and the second by bare name; the two agree when the listed directory is
// the root.
struct Seen {
  std::map<std::string, EntryKind> filtered;
  std::map<std::string, std::string> acted;  // name -> source path seen by the action
};

// Lists `dir` with a filter that gives the same decision for each entry. The path and `relative`
// are copies of its own, because the listing uses the strings it is given as working buffers.
WalkResult<ListOutcome> list(const fs::path& dir, std::string relative, std::optional<DirectoryIdentity> identity,
                             Seen& seen, int decision = kWalkDescend) {
  std::string source = dir.native();
  const WalkFilter filter = [&](std::string_view source_path, std::string_view rel, EntryKind kind) {
    seen.filtered[std::string(rel)] = kind;
    // The source path must be the listed directory plus the last part of the relative path: for
    // `dir` /t/a and `rel` "a/f" it is /t/a/f.
    EXPECT_EQ(std::string(source_path), (dir / fs::path(std::string(rel)).filename()).native());
    return decision;
  };
  const WalkAction action = [&](const EntryRecord& entry, const SourceLocation& location, std::string_view,
                                int) -> WalkResult<void> {
    seen.acted[std::string(entry.name)] = std::string(location.source_path);
    // Reads one position past the name on purpose: the name must end in a zero byte there, so that
    // an action can hand it to system calls that expect a C string.
    EXPECT_EQ(location.name.data()[location.name.size()], '\0');
    return {};
  };
  return clone_directory_entries(source, relative, identity, filter, action);
}

// Device and inode number together identify a directory. lstat does not follow links, so a path
// that is a link yields the link's own numbers and not its target's.
DirectoryIdentity identity_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return DirectoryIdentity{static_cast<std::int64_t>(st.st_dev), st.st_ino};
}

TEST(DirectoryEntries, OnlyDirectoriesFilesAndLinksAreOffered) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink("file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").native();
  // sun_path is a short fixed array, so a long temporary path has to fail here, before the copy
  // below would run past its end. The strict comparison leaves room for the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the directory. Closing the descriptor later does
  // not remove that entry.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Seen seen;
  auto outcome = list(dir.path(), "", std::nullopt, seen);
  ::close(sock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, ListOutcome::Completed);
  // The fifo and the socket are missing from the filter's record too, so they are dropped before
  // the filter is asked and not merely kept from the action.
  EXPECT_EQ(seen.filtered, (std::map<std::string, EntryKind>{
                               {"file", EntryKind::File}, {"sub", EntryKind::Directory}, {"link", EntryKind::Symlink}}));
  EXPECT_EQ(seen.acted.size(), 3u);
  EXPECT_EQ(seen.acted["file"], (dir / "file").native());
}

TEST(DirectoryEntries, BuffersHoldTheEntryAndAreRestored) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "f", "x");
  std::string source = (dir / "a").native();
  std::string relative = "a";
  std::string seen_relative;
  const WalkFilter filter = [&](std::string_view, std::string_view rel, EntryKind) {
    // Assigning to a string copies the text, so the check after the listing does not depend on a
    // buffer that has been restored by then.
    seen_relative = rel;
    return 2;
  };
  const WalkAction action = [&](const EntryRecord&, const SourceLocation&, std::string_view rel, int decision)
      -> WalkResult<void> {
    EXPECT_EQ(rel, "a/f");
    // The filter's number reaches the action unchanged, which lets a filter tell the action how to
    // treat the entry.
    EXPECT_EQ(decision, 2);
    return {};
  };
  ASSERT_TRUE(clone_directory_entries(source, relative, std::nullopt, filter, action).has_value());
  EXPECT_EQ(seen_relative, "a/f");
  // While the entry was handled, the relative path read "a/f". Without the restore, the caller's
  // next use of the buffers would start from the entry's path instead of the directory's.
  EXPECT_EQ(source, (dir / "a").native());
  EXPECT_EQ(relative, "a");
}

TEST(DirectoryEntries, SkipDecisionKeepsTheActionAway) {
  TempDir dir;
  write_file(dir / "f", "x");
  Seen seen;
  ASSERT_TRUE(list(dir.path(), "", std::nullopt, seen, kWalkSkip).has_value());
  EXPECT_EQ(seen.filtered.size(), 1u);
  EXPECT_TRUE(seen.acted.empty());
}

TEST(DirectoryEntries, VanishedOrReplacedBelowTheRootIsSkipped) {
  TempDir dir;
  fs::create_directory(dir / "gone");
  // The identity has to be taken while the directory still exists, as a walk does when it queues a
  // directory that disappears before its turn.
  const auto gone_identity = identity_of(dir / "gone");
  fs::remove(dir / "gone");

  fs::create_directory(dir / "replaced");
  const auto old_identity = identity_of(dir / "replaced");
  fs::rename(dir / "replaced", dir / "kept-aside");  // keeps the inode busy
  // Had the old directory been deleted, the new one could receive the same inode number and pass
  // for the old one.
  fs::create_directory(dir / "replaced");

  fs::create_directory(dir / "real");
  // This is the identity of the link's target, so a listing that followed the link would find
  // matching numbers and go in. The case passes only if the link itself is refused.
  const auto link_identity = identity_of(dir / "real");
  fs::create_directory_symlink("real", dir / "now-link");

  struct Case {
    std::string name;
    DirectoryIdentity identity;
  } cases[] = {{"gone", gone_identity}, {"replaced", old_identity}, {"now-link", link_identity}};
  for (const auto& c : cases) {
    Seen seen;
    auto outcome = list(dir / c.name, c.name, c.identity, seen);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, ListOutcome::Skipped) << c.name;
  }
}

TEST(DirectoryEntries, AtTheRootTheSameSituationsAreErrors) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  Seen seen;
  auto outcome = list(missing, "", std::nullopt, seen);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, WalkErrorKind::NotFound);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and tolerates more text after it.
  EXPECT_EQ(outcome.error().display().rfind(missing.native() + ": No such file or directory (os error 2)", 0), 0u)
      << outcome.error().display();

  fs::create_directory(dir / "root");
  fs::create_directory(dir / "other");
  // The directory exists but has the identity of another one. No system call failed, so the
  // message carries no system error text.
  outcome = list(dir / "root", "", identity_of(dir / "other"), seen);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, WalkErrorKind::NotFound);
  EXPECT_EQ(outcome.error().display(), (dir / "root").native() + ": no longer a directory");
}

TEST(DirectoryEntries, ActionErrorsPassUnchangedAndEndTheListing) {
  TempDir dir;
  // Five files leave four entries unhandled after the first failure, so a single call proves that
  // the listing stopped, whichever file came first.
  for (int i = 0; i < 5; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  std::string source = dir.path().native();
  std::string relative;
  int calls = 0;
  const WalkFilter filter = [](std::string_view, std::string_view, EntryKind) { return 1; };
  const WalkAction action = [&](const EntryRecord&, const SourceLocation&, std::string_view, int) -> WalkResult<void> {
    ++calls;
    return std::unexpected(WalkError::fixed(WalkErrorKind::Other, "own text"));
  };
  auto outcome = clone_directory_entries(source, relative, std::nullopt, filter, action);
  ASSERT_FALSE(outcome.has_value());
  // No path is put in front of the text, unlike the errors that the listing raises itself.
  EXPECT_EQ(outcome.error().display(), "own text");
  EXPECT_EQ(calls, 1);
}

TEST(DirectoryEntries, QueuedSubdirectoriesCarryTheirIdentity) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "file", "x");
  std::vector<WalkItem> batch;
  std::string source = dir.path().native();
  std::string relative;
  const WalkFilter filter = [](std::string_view, std::string_view, EntryKind) { return 2; };
  // The action runs for the file as well; queueing it is a successful no-op, so an action need not
  // check the kind first.
  const WalkAction action = [&](const EntryRecord&, const SourceLocation& location, std::string_view rel,
                                int) -> WalkResult<void> { return queue_walk_subdirectory(location, rel, batch); };
  ASSERT_TRUE(clone_directory_entries(source, relative, std::nullopt, filter, action).has_value());
  ASSERT_EQ(batch.size(), 1u);  // the file is not a directory and is not queued
  EXPECT_EQ(batch[0].relative_path, "sub");
  ASSERT_TRUE(batch[0].identity.has_value());
  // The queued identity must equal what lstat reports, since it is what a later listing of this
  // item compares against.
  EXPECT_EQ(*batch[0].identity, identity_of(dir / "sub"));
}

}  // namespace
}  // namespace vossel::io::test
