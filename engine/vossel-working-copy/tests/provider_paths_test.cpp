/*
 * Drives the provider path functions against real temporary folders: metadata, executable bits,
 * creating, writing, copying, renaming, removing, listing and placing paths. A FilesystemOperation
 * ties a call to its root and keeps a modified flag that several tests read back. Paths are built
 * by p, awaitables are run to their end by run_await, and changes are then checked on the disk
 * itself instead of by asking the provider. Much of the suite guards one border: neither a refused
 * name nor a linked folder may let a change get outside the root.
 */
#include "vossel/working_copy/fs/provider_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "revision_test_support.hpp"

namespace vossel::working_copy::test {
namespace {

using error_set::FileNotFound;
using error_set::InvalidPath;

// Takes a string_view, not a C string, so that a path with a zero byte in it arrives whole.
VosselPath p(std::string_view text) { return VosselPath::from_display(text); }


// The answer through the I/O pool, checked against the one the calling
// thread's own stat gives.
PathMetadata metadata(const std::shared_ptr<FilesystemOperation>& op, std::string_view path) {
  auto out = run_await(provider_path_metadata(op, p(path)));
  EXPECT_TRUE(out.has_value()) << path;
  auto now = provider_path_metadata_now(*op, p(path));
  EXPECT_TRUE(now.has_value()) << path;
  // The two answers are compared only when both exist. A failure is already recorded by then, and
  // the caller goes on with default metadata instead of stopping.
  if (out && now) {
    EXPECT_EQ(*now, *out) << path;
  }
  return out.value_or(PathMetadata{});
}

TEST(ProviderPathMetadata, DescribesWhatIsThere) {
  TempDir dir;
  write_file(dir / "owner_only", "12345");
  // The modes separate the owner's bit from the others. 0744 is executable for the owner alone and
  // counts as executable; 0655 is executable for group and others but not for the owner, and does
  // not count.
  ASSERT_EQ(::chmod((dir / "owner_only").c_str(), 0744), 0);
  write_file(dir / "plain", "x");
  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0655), 0);
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "plain", dir / "link");
  auto op = FilesystemOperation::native(dir.path());

  const PathMetadata owner = metadata(op, "owner_only");
  EXPECT_EQ(owner.kind, PathKind::File);
  EXPECT_EQ(owner.executable, Executable::Yes);
  EXPECT_EQ(owner.size, 5u);
  EXPECT_GT(owner.modified_ms, 0u);
  EXPECT_EQ(metadata(op, "plain").executable, Executable::No);
  EXPECT_EQ(metadata(op, "d").kind, PathKind::Directory);
  // Absence is an answer here, not an error. It covers a name that does not exist, a path that
  // runs through a plain file, and a link, even though this link leads to an existing file.
  for (const char* absent : {"missing", "plain/below", "link"}) {
    const PathMetadata m = metadata(op, absent);
    EXPECT_EQ(m.kind, PathKind::Absent) << absent;
    EXPECT_EQ(m.executable, Executable::Undetermined) << absent;
  }

  // Before the epoch counts as 0.
  const struct timeval old[2] = {{-100, 0}, {-100, 0}};
  // The second entry is the modification time. It lies 100 seconds before 1970, or -100000
  // milliseconds, and must come back as 0, neither negative nor wrapped to a huge number.
  ASSERT_EQ(::utimes((dir / "plain").c_str(), old), 0);
  EXPECT_EQ(metadata(op, "plain").modified_ms, 0u);
}

// With a virtual root both variants fail with the same FileNotFound text, so a caller cannot read
// the answer as "the file is absent".
TEST(ProviderPathMetadata, VirtualRootsHaveNoNodeHere) {
  auto op = std::make_shared<FilesystemOperation>(VirtualRoot{"/m", "/m", nullptr}, false);
  auto out = run_await(provider_path_metadata(op, p("a")));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<FileNotFound>());
  EXPECT_EQ(out.error().display(), "file not found: Unable to find file node");
  auto now = provider_path_metadata_now(*op, p("a"));
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error().display(), out.error().display());
}

TEST(ProviderPathMetadata, ARefusedPathFailsAlikeOnEitherThread) {
  TempDir dir;
  auto op = FilesystemOperation::native(dir.path());
  // The second path shows that steps are counted along the way: "a" goes down one, the first ".."
  // returns to the root, and the second leaves it.
  for (const char* refused : {"../outside", "a/../../outside", "/etc/passwd"}) {
    auto out = run_await(provider_path_metadata(op, p(refused)));
    auto now = provider_path_metadata_now(*op, p(refused));
    ASSERT_FALSE(out.has_value()) << refused;
    ASSERT_FALSE(now.has_value()) << refused;
    EXPECT_TRUE(now.error().is<InvalidPath>()) << refused;
    EXPECT_EQ(now.error().display(), out.error().display()) << refused;
  }
}

// One row: the mode on disk, the wish passed to the call, and the mode expected afterwards.
struct ModeCase {
  unsigned before;
  bool executable;
  unsigned after;
};

// Only the owner's bit decides whether there is anything to do; if so, all three bits change
// together. 0600 made executable becomes 0711, and 0745 made plain becomes 0644. 0744 asked to be
// executable stays, although group and others lack the bit, and 0654 asked to be plain stays,
// although the group has it.
TEST(ProviderSetExecutable, AllThreeBitsFollowTheOwnerBit) {
  const ModeCase cases[] = {
      {0644, true, 0755}, {0755, false, 0644}, {0744, false, 0644}, {0600, true, 0711},
      {0744, true, 0744}, {0654, false, 0654}, {0745, false, 0644},
  };
  for (const ModeCase& c : cases) {
    TempDir dir;
    write_file(dir / "tool", "#!/bin/sh\n");
    // chmod sets exactly these bits, whereas the mode of a newly written file depends on the
    // umask.
    ASSERT_EQ(::chmod((dir / "tool").c_str(), c.before), 0);
    auto op = FilesystemOperation::native(dir.path());
    ASSERT_TRUE(run_await(provider_set_executable(op, p("tool"), c.executable)).has_value());
    EXPECT_EQ(mode_of(dir / "tool"), c.after) << std::oct << c.before;
  }
}

TEST(ProviderSetExecutable, KnownMetadataThatAlreadyFitsChangesNothing) {
  TempDir dir;
  write_file(dir / "tool", "x");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0644), 0);
  auto op = FilesystemOperation::native(dir.path());
  // Deliberately at odds with the disk, where the file is 0644. If the call consulted the disk it
  // would find work to do, and the mode below would become 0755.
  const PathMetadata known{PathKind::File, Executable::Yes, 1, 0};
  // The supplied metadata says it is executable already: not even looked at.
  ASSERT_TRUE(run_await(provider_set_executable(op, p("tool"), true, known)).has_value());
  EXPECT_EQ(mode_of(dir / "tool"), 0644u);
  EXPECT_FALSE(op->modified.load());

  // Without supplied metadata the disk is asked, and a missing file is then a failure, not a quiet
  // success.
  auto missing = run_await(provider_set_executable(op, p("nothing"), true));
  ASSERT_FALSE(missing.has_value());
  // The system's text comes from strerror so that the check follows the C library's own wording.
  EXPECT_EQ(missing.error().display(), std::string("Failed to set the executable bit of nothing: ") +
                                           std::strerror(ENOENT) + " (os error 2)");
}

// No metadata is passed here, so the disk itself has to show that nothing needs doing. 0744 must
// not be widened to 0755 on the way.
TEST(ProviderSetExecutable, ABitThatAlreadyFitsOnDiskLeavesTheOperationUnmodified) {
  TempDir dir;
  write_file(dir / "tool", "x");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0744), 0);
  write_file(dir / "plain", "x");
  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0644), 0);
  auto op = FilesystemOperation::native(dir.path());
  ASSERT_TRUE(run_await(provider_set_executable(op, p("tool"), true)).has_value());
  ASSERT_TRUE(run_await(provider_set_executable(op, p("plain"), false)).has_value());
  EXPECT_FALSE(op->modified.load());
  EXPECT_EQ(mode_of(dir / "tool"), 0744u);
  EXPECT_EQ(mode_of(dir / "plain"), 0644u);

  // The counter-check: a real change does set the flag. It has to come last, because the flag
  // belongs to the operation shared by all three calls.
  ASSERT_TRUE(run_await(provider_set_executable(op, p("plain"), true)).has_value());
  EXPECT_TRUE(op->modified.load());
  EXPECT_EQ(mode_of(dir / "plain"), 0755u);
}

TEST(ProviderSetExecutable, ARefusedPathFailsUnderTheSameContextAsAnIoError) {
  TempDir dir;
  fs::create_directory(dir / "root");
  // The file outside exists and could be changed, so a failure below comes from the refusal and
  // not from a missing file.
  write_file(dir / "outside", "x");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
  auto op = FilesystemOperation::native((dir / "root").string());
  for (const char* refused : {"../outside", ".vossel/x", "/etc/passwd"}) {
    auto out = run_await(provider_set_executable(op, p(refused), true));
    ASSERT_FALSE(out.has_value()) << refused;
    EXPECT_TRUE(out.error().is<InvalidPath>()) << refused;
    std::vector<std::string> frames;
    // A frame without context is kept as an empty string, so the comparison also covers the number
    // and the position of frames.
    for (const auto& frame : out.error().trace().locations) frames.emplace_back(frame.context ? *frame.context : "");
    // Frames run from the inside out: first the placing that refused, then the operation that
    // wanted the path.
    EXPECT_EQ(frames, (std::vector<std::string>{"placing a path below the filesystem root",
                                                std::string("Failed to set the executable bit of ") + refused}))
        << refused;
  }
  EXPECT_EQ(mode_of(dir / "outside"), 0644u);
}

// The calls succeed without doing anything. Each link has a target that would betray following it:
// 0644 would gain bits when true is asked, and 0755 would lose them when false is asked. The
// folder would lose its search permission in the second round.
TEST(ProviderSetExecutable, NeverFollowsALinkNorChangesAFolder) {
  TempDir dir;
  fs::create_directory(dir / "root");
  write_file(dir / "outside", "x");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
  write_file(dir / "executable_outside", "x");
  ASSERT_EQ(::chmod((dir / "executable_outside").c_str(), 0755), 0);
  fs::create_symlink(dir / "outside", dir / "root/link");
  fs::create_symlink(dir / "executable_outside", dir / "root/executable_link");
  fs::create_directory(dir / "root/d");
  ASSERT_EQ(::chmod((dir / "root/d").c_str(), 0755), 0);
  auto op = FilesystemOperation::native((dir / "root").string());
  for (bool executable : {true, false}) {
    for (const char* path : {"link", "executable_link", "d"})
      EXPECT_TRUE(run_await(provider_set_executable(op, p(path), executable)).has_value()) << path;
  }
  EXPECT_EQ(mode_of(dir / "outside"), 0644u);
  EXPECT_EQ(mode_of(dir / "executable_outside"), 0755u);
  EXPECT_EQ(mode_of(dir / "root/d"), 0755u);
}

TEST(ProviderChanges, DryRunTouchesNothing) {
  TempDir dir;
  write_file(dir / "f", "content");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  fs::create_directories(dir / "tree/sub");
  write_file(dir / "tree/sub/x", "x");
  // The second argument, left out in the other tests, is what turns this operation into a dry run.
  auto op = FilesystemOperation::native(dir.path(), true);

  // Every call has to report success although nothing happens. The calls would get in each other's
  // way if they were real: "f" is removed before it is renamed.
  EXPECT_TRUE(run_await(provider_set_executable(op, p("f"), true)).has_value());
  EXPECT_TRUE(run_await(provider_remove_tree(op, p("tree"))).has_value());
  EXPECT_TRUE(run_await(provider_remove_path(op, p("f"))).has_value());
  EXPECT_TRUE(run_await(provider_path_io_operation(op, p("new/dir"))).has_value());
  EXPECT_TRUE(run_await(provider_write_file(op, p("written"), {'a'})).has_value());
  EXPECT_TRUE(run_await(provider_rename_path(op, p("f"), p("g"))).has_value());

  EXPECT_FALSE(op->modified.load());
  EXPECT_EQ(read_file(dir / "f"), "content");
  EXPECT_EQ(mode_of(dir / "f"), 0644u);
  EXPECT_TRUE(fs::exists(dir / "tree/sub/x"));
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(dir / "written"));
  EXPECT_FALSE(fs::exists(dir / "g"));
}

TEST(ProviderChanges, RemovingTreesAndSinglePaths) {
  TempDir dir;
  fs::create_directories(dir / "tree/locked/inner");
  write_file(dir / "tree/locked/inner/f", "x");
  fs::create_directories(dir / "full");
  write_file(dir / "full/f", "x");
  fs::create_directory(dir / "empty");
  write_file(dir / "file", "x");
  // A folder without owner-write permission is made removable and retried.
  ASSERT_EQ(::chmod((dir / "tree/locked/inner").c_str(), 0500), 0);
  auto op = FilesystemOperation::native(dir.path());

  // Deleting an entry needs write permission on the folder that holds it, so 0500 on "inner"
  // blocks the removal of its file at first. Root is not bound by mode bits; run as root, this
  // passes without needing the retry.
  ASSERT_TRUE(run_await(provider_remove_tree(op, p("tree"))).has_value());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(op->modified.load());
  // Removing a tree that never existed succeeds: what counts is that nothing is there afterwards.
  EXPECT_TRUE(run_await(provider_remove_tree(op, p("never/was"))).has_value());

  // A single path may be a file or an empty folder. A folder with content is refused and keeps it,
  // since only the tree removal descends.
  EXPECT_FALSE(run_await(provider_remove_path(op, p("full"))).has_value());
  EXPECT_TRUE(fs::exists(dir / "full/f"));
  EXPECT_TRUE(run_await(provider_remove_path(op, p("empty"))).has_value());
  EXPECT_TRUE(run_await(provider_remove_path(op, p("file"))).has_value());
  EXPECT_TRUE(run_await(provider_remove_path(op, p("file"))).has_value()) << "gone already";
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "file"));

  // Only an empty directory goes; a file or a missing path is a failure.
  fs::create_directory(dir / "empty");
  // Made anew, like "empty" above, because the calls before this removed both.
  write_file(dir / "file", "x");
  EXPECT_FALSE(run_await(provider_remove_empty_directory(op, p("full"))).has_value());
  EXPECT_FALSE(run_await(provider_remove_empty_directory(op, p("file"))).has_value());
  EXPECT_FALSE(run_await(provider_remove_empty_directory(op, p("never"))).has_value());
  EXPECT_TRUE(run_await(provider_remove_empty_directory(op, p("empty"))).has_value());
  EXPECT_TRUE(fs::exists(dir / "full/f"));
  EXPECT_TRUE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

TEST(ProviderChanges, CreatingWritingAndCopying) {
  TempDir dir;
  auto op = FilesystemOperation::native(dir.path());
  // Makes the folder together with its missing parents. Asking for an existing folder succeeds
  // again, whereas a file in its place is a failure.
  ASSERT_TRUE(run_await(provider_path_io_operation(op, p("a/b/c"))).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  ASSERT_TRUE(run_await(provider_path_io_operation(op, p("a/b"))).has_value()) << "an existing folder";
  write_file(dir / "a/file", "x");
  EXPECT_FALSE(run_await(provider_path_io_operation(op, p("a/file"))).has_value());
  // A link in a folder's place is not taken for the folder.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir / "a/link");
  EXPECT_FALSE(run_await(provider_path_io_operation(op, p("a/link"))).has_value());
  EXPECT_FALSE(run_await(provider_path_io_operation(op, p("a/link/inner"))).has_value());
  // Still empty, so the refused call for "a/link/inner" made nothing on the far side of the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  ASSERT_TRUE(run_await(provider_write_file(op, p("a/new.txt"), {'h', 'i'})).has_value());
  EXPECT_EQ(read_file(dir / "a/new.txt"), "hi");
  // The new content is shorter than the old. Had the file been overwritten in place without being
  // cut, it would read "!i".
  ASSERT_TRUE(run_await(provider_write_file(op, p("a/new.txt"), {'!'})).has_value());
  EXPECT_EQ(read_file(dir / "a/new.txt"), "!");

  ASSERT_TRUE(run_await(provider_copy_file(dir.path(), p("a/new.txt"), p("a/copy.txt"))).has_value());
  EXPECT_EQ(read_file(dir / "a/copy.txt"), "!");
  // A missing source makes the copy fail; it does not count as done, as a missing path does for a
  // removal.
  EXPECT_FALSE(run_await(provider_copy_file(dir.path(), p("a/none"), p("a/copy2"))).has_value());
}

// A link in place of a folder leads out of the working copy: no change
// below it reaches what it leads to. Removals count the path as gone.
TEST(ProviderChanges, NoChangeReachesBeyondALinkedFolder) {
  TempDir dir;
  fs::create_directory(dir / "root");
  fs::create_directories(dir / "elsewhere/d");
  write_file(dir / "elsewhere/x", "keep");
  ASSERT_EQ(::chmod((dir / "elsewhere/x").c_str(), 0644), 0);
  write_file(dir / "root/inside", "in");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/lnk");
  auto op = FilesystemOperation::native((dir / "root").string());

  // The calls are stored as functions and run only in the loop below, so the disk can be checked
  // after each one.
  struct Case {
    const char* name;
    bool succeeds;
    std::function<ProviderResult<void>()> run;
  };
  // The removals report success although "x" and "d" still exist behind the link, while everything
  // that writes, moves or reads content through it fails. In the last row the metadata says "not
  // executable", so the shortcut for a bit that already fits does not apply and the call has to
  // deal with the linked path.
  const Case cases[] = {
      {"remove tree", true, [&] { return run_await(provider_remove_tree(op, p("lnk/x"))); }},
      {"remove tree of a folder", true, [&] { return run_await(provider_remove_tree(op, p("lnk/d"))); }},
      {"remove path", true, [&] { return run_await(provider_remove_path(op, p("lnk/x"))); }},
      {"remove empty folder", false, [&] { return run_await(provider_remove_empty_directory(op, p("lnk/d"))); }},
      {"write", false, [&] { return run_await(provider_write_file(op, p("lnk/new"), {'x'})); }},
      {"write over", false, [&] { return run_await(provider_write_file(op, p("lnk/x"), {'x'})); }},
      {"copy into", false, [&] { return run_await(provider_copy_file(op->base_path(), p("inside"), p("lnk/x"))); }},
      {"copy out of", false, [&] { return run_await(provider_copy_file(op->base_path(), p("lnk/x"), p("copied"))); }},
      {"rename into", false, [&] { return run_await(provider_rename_path(op, p("inside"), p("lnk/x"))); }},
      {"rename out of", false, [&] { return run_await(provider_rename_path(op, p("lnk/x"), p("moved"))); }},
      {"rename a folder out of", false, [&] { return run_await(provider_rename_path(op, p("lnk/d"), p("moved"))); }},
      {"executable bit", false, [&] { return run_await(provider_set_executable(op, p("lnk/x"), true)); }},
      {"executable bit, known", false,
       [&] { return run_await(provider_set_executable(op, p("lnk/x"), true, PathMetadata{PathKind::File, Executable::No})); }},
  };
  // All rows share one tree and rely on each leaving it unchanged, so the full set of checks runs
  // after every row and names the first one that broke it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.run().has_value(), c.succeeds) << c.name;
    EXPECT_EQ(read_file(dir / "elsewhere/x"), "keep") << c.name;
    EXPECT_EQ(mode_of(dir / "elsewhere/x"), 0644u) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere/d")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "elsewhere/new")) << c.name;
    // A refused rename into the link must also keep its source.
    EXPECT_EQ(read_file(dir / "root/inside"), "in") << c.name;
    EXPECT_FALSE(fs::exists(dir / "root/copied")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "root/moved")) << c.name;
  }
  // The link itself is the tree's to remove; what it leads to stays.
  ASSERT_TRUE(run_await(provider_remove_tree(op, p("lnk"))).has_value());
  // is_symlink looks at the link itself, where exists would follow it and say nothing about
  // whether the link is gone.
  EXPECT_FALSE(fs::is_symlink(dir / "root/lnk"));
  EXPECT_EQ(read_file(dir / "elsewhere/x"), "keep");
}

TEST(ProviderChanges, RefusedNamesNeverReachTheDisk) {
  TempDir dir;
  fs::create_directory(dir / "root");
  write_file(dir / "outside", "keep");
  write_file(dir / "root/inside", "keep");
  auto op = FilesystemOperation::native((dir / "root").string());
  // The length is given for the name with a zero byte because a plain literal would end there and
  // become the legal name "a". The refused names include ones Linux itself would accept, such as a
  // trailing dot or space.
  const std::string_view refused[] = {
      "..", "../outside", "a/../../outside", "/etc/passwd", std::string_view("a\0b", 3), ".vossel/x", "sub/.KVT",
      "name.", "trailing ", "c:/x",
  };
  for (std::string_view text : refused) {
    auto write = run_await(provider_write_file(op, p(text), {'x'}));
    ASSERT_FALSE(write.has_value()) << text;
    EXPECT_TRUE(write.error().is<InvalidPath>()) << text;
    // For a write, placing the path is the outermost frame; provider_set_executable adds one of
    // its own around it.
    EXPECT_EQ(*write.error().trace().locations.back().context, "placing a path below the filesystem root");
    EXPECT_FALSE(run_await(provider_remove_tree(op, p(text))).has_value()) << text;
    EXPECT_FALSE(run_await(provider_path_io_operation(op, p(text))).has_value()) << text;
    // A rename has two paths to check. The refused one is tried as the target, then as the source.
    EXPECT_FALSE(run_await(provider_rename_path(op, p("inside"), p(text))).has_value()) << text;
    EXPECT_FALSE(run_await(provider_rename_path(op, p(text), p("moved"))).has_value()) << text;
  }
  EXPECT_EQ(read_file(dir / "outside"), "keep");
  EXPECT_EQ(read_file(dir / "root/inside"), "keep");
  // Counts the entries in the root: "inside" alone is left, so no call created "sub", "moved" or a
  // file under a refused name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "root"), fs::directory_iterator()), 1);
  // Reading refuses only what leaves the root.
  EXPECT_FALSE(run_await(provider_path_metadata(op, p("../outside"))).has_value());
  // No such file exists, and that is a valid answer for metadata. Names that may not be written
  // can still be asked about.
  EXPECT_TRUE(run_await(provider_path_metadata(op, p("name."))).has_value());
}

TEST(ProviderChanges, VirtualRootsRecordWhatTheyTouch) {
  TempDir dir;
  fs::create_directory(dir / "write");
  write_file(dir / "write/a", "x");
  const std::string write_path = (dir / "write").string();
  // The mount path and the write path differ on purpose: only the second exists as a folder here,
  // which shows where a call really acts.
  auto op = std::make_shared<FilesystemOperation>(VirtualRoot{"/mount", write_path, nullptr}, false);
  ASSERT_TRUE(run_await(provider_remove_tree(op, p("t"))).has_value());
  ASSERT_TRUE(run_await(provider_path_io_operation(op, p("d"))).has_value());
  ASSERT_TRUE(run_await(provider_write_file(op, p("w"), {'x'})).has_value());
  ASSERT_TRUE(run_await(provider_set_executable(op, p("e"), true)).has_value());
  // A rename records both ends. With the four calls before it that makes six touched paths: t, d,
  // w, e, a and b.
  ASSERT_TRUE(run_await(provider_rename_path(op, p("a"), p("b"))).has_value());
  EXPECT_TRUE(op->modified.load());
  const auto& touched = *std::get<VirtualRoot>(op->root).touched_paths;
  for (const char* path : {"t", "d", "w", "e", "a", "b"}) EXPECT_TRUE(touched.contains(path)) << path;
  EXPECT_EQ(touched.size(), 6u);
  // Renames happen below the write path; the rest is the mount's business.
  EXPECT_TRUE(fs::exists(dir / "write/b"));
  EXPECT_FALSE(fs::exists(dir / "write/d"));
  EXPECT_FALSE(fs::exists(dir / "write/w"));
}

// All the files hold the same content, so only their identity on disk can tell them apart.
TEST(ProviderSameFile, ComparesDeviceAndFileNumber) {
  TempDir dir;
  write_file(dir / "a", "x");
  write_file(dir / "other", "x");
  fs::create_hard_link(dir / "a", dir / "hard");
  auto op = FilesystemOperation::native(dir.path());
  EXPECT_EQ(*run_await(provider_same_file(op, p("a"), p("hard"))), SameFile::Yes);
  EXPECT_EQ(*run_await(provider_same_file(op, p("a"), p("other"))), SameFile::No);
  // The order of arguments matters: a missing first path has an answer of its own, while a missing
  // second one is simply not the same file.
  EXPECT_EQ(*run_await(provider_same_file(op, p("missing"), p("a"))), SameFile::FirstMissing);
  EXPECT_EQ(*run_await(provider_same_file(op, p("a"), p("missing"))), SameFile::No);
}

// Keeps the order of the entries, which the comparison with the listing below depends on.
std::vector<std::string> names_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The folder holds five entries, three of them spellings of one name, so the filesystem has to
// tell case apart. One spelling is a link to nothing, and the plain listing and the search for
// variants treat it differently.
TEST(ProviderListing, EntriesWithTheirKeysAndCaseVariants) {
  TempDir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "d/README.md", "12");
  write_file(dir / "d/readme.md", "1");
  write_file(dir / "d/other", "");
  fs::create_directory(dir / "d/Sub");
  fs::create_symlink("nowhere", dir / "d/ReadMe.md");
  auto op = FilesystemOperation::native(dir.path());

  auto listing = run_await(provider_open_dir(op, p("d")));
  ASSERT_TRUE(listing.has_value());
  std::vector<DirectoryEntry> all;
  // The result has two layers: the outer one fails on an error, and the inner one is empty once
  // the listing has ended. Testing only the outer one would never leave the loop.
  for (;;) {
    auto entry = run_await(provider_next_dir_entry(*listing));
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    all.push_back(std::move(**entry));
  }
  ASSERT_EQ(all.size(), 4u) << "a link to nothing is not listed";
  for (const DirectoryEntry& e : all) {
    if (e.name == "Sub") {
      EXPECT_EQ(e.metadata.kind, PathKind::Directory);
    }
    if (e.name == "README.md") {
      EXPECT_EQ(e.metadata.size, 2u);
    }
  }

  // The spelling asked for matches none of those on disk, so every hit comes from ignoring case.
  auto variants = run_await(provider_find_case_variants(op, p("d"), "Readme.md"));
  ASSERT_TRUE(variants.has_value());
  // Built from the listing instead of written out, because the order of a directory is up to the
  // filesystem.
  std::vector<std::string> expected;
  for (const auto& e : all)
    if (e.name == "README.md" || e.name == "readme.md") expected.push_back(e.name);
  std::vector<std::string> files = names_of(*variants);
  // The link to nothing still takes its spelling: a lookup of it must not
  // settle on another entry.
  const auto link = std::ranges::find(files, "ReadMe.md");
  ASSERT_NE(link, files.end());
  // "files" runs parallel to the variants only until the erase below, so the link's position has
  // to be used first.
  EXPECT_EQ(variants->at(static_cast<std::size_t>(link - files.begin())).metadata.kind, PathKind::Absent);
  files.erase(link);
  EXPECT_EQ(files, expected) << "every spelling, in listing order";
  // Spellings that differ only in case share one key.
  EXPECT_EQ((*variants)[0].name_key, (*variants)[1].name_key);
  // No match is an empty list and not an error, but a folder that does not exist already fails
  // when it is opened.
  EXPECT_TRUE(run_await(provider_find_case_variants(op, p("d"), "nothing"))->empty());
  EXPECT_FALSE(run_await(provider_open_dir(op, p("missing"))).has_value());
}

TEST(ProviderListing, ANameThatIsNotTextStopsTheListing) {
  TempDir dir;
  fs::create_directory(dir / "d");
  // The byte 0xff never occurs in UTF-8, yet Linux accepts it in a file name.
  write_file(dir / "d" / std::string("bad\xff"), "x");
  auto op = FilesystemOperation::native(dir.path());
  auto listing = run_await(provider_open_dir(op, p("d")));
  ASSERT_TRUE(listing.has_value());
  auto entry = run_await(provider_next_dir_entry(*listing));
  // Opening succeeded; the bad name comes up only when its entry is read, and it is reported
  // instead of being skipped.
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().display(), "A directory entry names what is not text");
}

}  // namespace
}  // namespace vossel::working_copy::test

namespace vossel::working_copy::test {
namespace {

TEST(ProviderFullPath, JoinsBelowTheRootOrRefuses) {
  struct Case {
    const char* path;
    const char* full;  // null: refused
  };
  for (const Case& c : {Case{"a/b", "/work/root/a/b"}, Case{"file.txt", "/work/root/file.txt"},
                        Case{"/etc/passwd", nullptr}, Case{"../x", nullptr}, Case{".vossel/config.toml", nullptr}}) {
    // Takes the root as plain text, with no operation or provider. The two engine and parent
    // refusals hold here as well as in the functions built around an operation.
    auto full = join_path_for_change(p(c.path), "/work/root");
    ASSERT_EQ(full.has_value(), c.full != nullptr) << c.path;
    if (c.full) EXPECT_EQ(full->string(), c.full);
    else EXPECT_TRUE(full.error().is<InvalidPath>()) << c.path;
  }
}

}  // namespace
}  // namespace vossel::working_copy::test

namespace vossel::working_copy::test {
namespace {

// Lists the contexts from the inside out and keeps an empty string for a frame without one, so
// that a missing or extra frame shows.
std::vector<std::string> frames_of(const error_set::PathError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations) out.emplace_back(frame.context ? *frame.context : "");
  return out;
}

TEST(ProviderPlacePath, PlacesBelowTheRootOnDiskOrRefusesWithBothFrames) {
  const auto native = FilesystemOperation::native("/work/repo");
  // Both paths of the virtual root are the same, so the expectations do not depend on which of
  // them base_path returns.
  const auto swfs = std::make_shared<FilesystemOperation>(VirtualRoot{"/mnt/instance", "/mnt/instance", nullptr}, false);
  for (const auto& op : {native, swfs}) {
    const std::string root = op->base_path();
    // Dots and spaces inside a name are fine; the refused list below has them at a name's end.
    for (const char* placed : {"a/b.txt", "file", "dir.d/x y.txt"}) {
      auto out = provider_place_path(*op, p(placed));
      ASSERT_TRUE(out.has_value()) << placed;
      EXPECT_EQ(out->string(), root + "/" + placed);
    }
    auto whole = provider_place_path(*op, p(""));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->string(), root);

    // The rules go beyond what Linux demands: a dot or space at the end, a colon, a backslash and
    // a control character are all refused. "dir./file" and "sub/.kvt" show that each component is
    // judged, not just the first or the last.
    for (const char* refused : {"/etc/passwd", "../outside", "a/../../b", "name.", "dir./file", "trailing ",
                                "a/colon:", "c:drive", "back\\slash", ".vossel/config.toml", "sub/.kvt",
                                "x\x01y", "a:$data"}) {
      auto out = provider_place_path(*op, p(refused));
      ASSERT_FALSE(out.has_value()) << refused;
      EXPECT_TRUE(out.error().is<InvalidPath>()) << refused;
      // The message has to quote the path as it was given, so that a user can find the offending
      // name.
      EXPECT_NE(out.error().display().find(refused), std::string::npos) << out.error().display();
      EXPECT_EQ(frames_of(out.error()),
                (std::vector<std::string>{"", "placing a path below the filesystem root"}))
          << refused;
    }
  }
}

}  // namespace
}  // namespace vossel::working_copy::test
