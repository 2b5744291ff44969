/*
 * Exercises the single-entry clone calls on real files in scratch directories: copying data,
 * cloning files and links through a directory handle or by path, creating directories and removing
 * targets. A typical test builds a source entry, wraps it in Located to get the SourceLocation the
 * calls take, makes the call, then checks both the result and what is left on disk. Many error
 * checks compare the display text as well as the kind, so a change of wording breaks them. Where
 * the outcome depends on the file system, ficlone_works is asked first and selects the expected
 * branch.
 */
#include "vossel/io/clone_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

// An open directory handle and a source location for one of its entries.
struct Located {
  int dirfd = -1;
  std::string path;
  std::string name;
  // Members are initialised in declaration order, so path is built from entry before name moves it
  // away. Declaring name ahead of path would build the path from a moved-from string.
  Located(const fs::path& dir, std::string entry) : path((dir / entry).native()), name(std::move(entry)) {
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Located() {
    if (dirfd >= 0) ::close(dirfd);
  }
  // The handle inside the result is closed with this object, so the location must not be used
  // after it.
  SourceLocation location() const { return SourceLocation{path, name, dirfd}; }
};

// Seeded with the size, so a given size yields the same bytes on each run and a failure can be
// repeated.
std::string random_bytes(std::size_t size) {
  std::mt19937 rng(static_cast<unsigned>(size));
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Uses lstat, so for a link this is the time of the link itself and not of its target.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

// Sets access and modification time to the same value. ASSERT_EQ needs a function returning void
// and leaves just this helper, so the calling test carries on after a failure here.
void set_times(const fs::path& p, long seconds, long nanos) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CopyFileData, EveryPathCopiesEveryByte) {
  TempDir dir;
  for (auto path : {DataCopyPath::Auto, DataCopyPath::CopyFileRange, DataCopyPath::ReadWrite}) {
    // Covers the empty file, a single byte, 2^17 bytes and an odd size. 300001 is 2 * 131072 +
    // 37857, so a copy in 131072-byte chunks ends once on a full chunk and once on a partial one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{131072}, std::size_t{300001}}) {
      const std::string content = random_bytes(size);
      write_file(dir / "src", content);
      int src = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
      // The same destination is reused for all rounds, so O_TRUNC matters: the round of 0 bytes
      // for the second path follows one of 300001 bytes, whose content would otherwise remain.
      int dst = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(src, 0);
      ASSERT_GE(dst, 0);
      // The result is kept and both descriptors are closed before it is asserted, because a
      // failing ASSERT leaves the test at once.
      auto copied = copy_file_data(src, dst, path);
      ::close(src);
      ::close(dst);
      ASSERT_TRUE(copied.has_value()) << copied.error().display();
      EXPECT_EQ(*copied, size);
      EXPECT_EQ(read_file(dir / "dst"), content) << "path " << static_cast<int>(path) << " size " << size;
    }
  }
}

TEST(CopyFileAt, KeepsContentPermissionBitsAndTimes) {
  TempDir dir;
  fs::create_directory(dir / "out");
  // 0400 gives a file its owner may not write, so the copy has to be filled despite its final
  // mode. 04755 checks that a bit above 0777 survives as well.
  for (mode_t mode : {0644, 0755, 0600, 0400, 04755}) {
    // The name holds the mode in decimal: 0644 becomes "f420".
    const std::string name = "f" + std::to_string(mode);
    write_file(dir / name, "content of " + name);
    // The mode is changed after the content is written, since 0400 would refuse an ordinary user's
    // later write.
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
    // Times come after the write, which would otherwise refresh the modification time.
    set_times(dir / name, 1000000000, 123456789);
    Located src(dir.path(), name);
    const std::string destination = (dir / "out" / name).native();
    auto copied = copy_file_at(src.location(), destination);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(read_file(destination), "content of " + name);
    EXPECT_EQ(mode_of(destination), mode);
    EXPECT_EQ(mtime_of(destination).tv_sec, 1000000000);
    // A copy that kept whole seconds alone would pass the check above and fail here.
    EXPECT_EQ(mtime_of(destination).tv_nsec, 123456789);
  }
}

TEST(CopyFileAt, ExistingDestinationIsLeftAlone) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "old");
  Located src(dir.path(), "src");
  auto copied = copy_file_at(src.location(), (dir / "dst").native());
  ASSERT_FALSE(copied.has_value());
  // A file already in place is an error for the caller to handle, not something to overwrite.
  EXPECT_EQ(copied.error().kind, WalkErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "dst"), "old");
}

TEST(CloneFileAt, LinksAreRecreatedWithTheirTargetWhateverItsLength) {
  TempDir dir;
  // A link target is plain text and need not resolve. This one is 614 characters long, so reading
  // it into a short fixed buffer would cut it off.
  const std::string long_target = std::string(600, 'x') + "/../../outside";
  fs::create_symlink(long_target, dir / "long");
  fs::create_symlink("/nowhere/at/all", dir / "absolute");
  for (auto method : {CloneMethod::Copy, CloneMethod::Ficlone}) {
    for (const std::string name : {"long", "absolute"}) {
      Located src(dir.path(), name);
      const std::string destination = (dir / (name + "-out")).native();
      // Both methods write to the same name, so the link left by the first method must go before
      // the second one runs.
      fs::remove(destination);
      // Ficlone has to succeed here on file systems without block sharing too, because a link is
      // created anew and has no data to share.
      auto done = clone_entry(method, EntryKind::Symlink, src.location(), destination);
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_TRUE(fs::is_symlink(destination));
      EXPECT_EQ(fs::read_symlink(destination), fs::read_symlink(dir / name));
      // A file found where a link was listed is re-created as a link as well.
      fs::remove(destination);
      ASSERT_TRUE(clone_file_at(method, src.location(), destination).has_value());
      EXPECT_TRUE(fs::is_symlink(destination));
    }
  }
}

TEST(CloneFileAt, LinkThatBecameAFileIsClonedAsAFile) {
  TempDir dir;
  write_file(dir / "was-link", "now a file");
  Located src(dir.path(), "was-link");
  // The kind passed in is the stale one from a listing; the entry on disk is already a regular
  // file, and that decides what is made.
  auto done = clone_entry(CloneMethod::Copy, EntryKind::Symlink, src.location(), (dir / "out").native());
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(read_file(dir / "out"), "now a file");
}

TEST(CloneFileAt, FiclonedOrRefusedWithoutLeavingAFile) {
  // On a file system that shares blocks the clone succeeds with the source's
  // mode; elsewhere it is refused as unsupported and nothing is left behind.
  for (const fs::path& base : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
    // The second base does not exist on all systems, and a missing one is skipped rather than
    // failed.
    if (!fs::is_directory(base)) continue;
    ScratchDir dir(base);
    // Probed inside the scratch directory, because support belongs to the file system that holds
    // it.
    const bool supported = ficlone_works(dir.path());
    write_file(dir / "src", "shared blocks");
    ::chmod((dir / "src").c_str(), 0750);
    Located src(dir.path(), "src");
    const std::string destination = (dir / "dst").native();
    auto done = clone_file_at(CloneMethod::Ficlone, src.location(), destination);
    if (supported) {
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_EQ(read_file(destination), "shared blocks");
      EXPECT_EQ(mode_of(destination), 0750u);
    } else {
      ASSERT_FALSE(done.has_value()) << base;
      EXPECT_EQ(done.error().kind, WalkErrorKind::Unsupported);
      EXPECT_EQ(done.error().display(), "the filesystem cannot clone with FICLONE");
      // A leftover empty file would make a later fallback copy to the same name fail with
      // AlreadyExists.
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST(CloneEntry, UnavailableMethodsAreUnsupported) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::create_directory(dir / "d");
  // Pairs a method and kind with the message expected. Clonefile names itself for files and
  // directories alike, whereas Ficlone and Copy on a directory are refused as "whole directories".
  struct Case {
    CloneMethod method;
    EntryKind kind;
    std::string entry;
    std::string message;
  } cases[] = {
      {CloneMethod::Clonefile, EntryKind::File, "f", "the filesystem cannot clone with clonefile"},
      {CloneMethod::FsctlDuplicateExtentsToFile, EntryKind::File, "f",
       "the filesystem cannot clone with FSCTL_DUPLICATE_EXTENTS_TO_FILE"},
      {CloneMethod::Ficlone, EntryKind::Directory, "d", "the filesystem cannot clone with whole directories"},
      {CloneMethod::Copy, EntryKind::Directory, "d", "the filesystem cannot clone with whole directories"},
      {CloneMethod::Clonefile, EntryKind::Directory, "d", "the filesystem cannot clone with clonefile"},
  };
  for (const auto& c : cases) {
    Located src(dir.path(), c.entry);
    const std::string destination = (dir / "out").native();
    auto done = clone_entry(c.method, c.kind, src.location(), destination);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, WalkErrorKind::Unsupported);
    EXPECT_EQ(done.error().display(), c.message);
    // The cases share one destination name, so this check also keeps it free for the next case.
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST(CloneFileAt, SourceThatChangedKindIsReported) {
  TempDir dir;
  fs::create_directory(dir / "dir-now");
  // A blocking open of a fifo for reading waits for a writer, and none exists here, so a clone
  // that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo-now").c_str(), 0600), 0);
  // A directory gets a kind of its own, while a fifo and a missing entry share NotFound and differ
  // in the message alone.
  struct Case {
    std::string name;
    WalkErrorKind kind;
    std::string message;
  } cases[] = {
      {"dir-now", WalkErrorKind::IsADirectory, "a directory now"},
      {"fifo-now", WalkErrorKind::NotFound, "no longer a file"},
      {"missing", WalkErrorKind::NotFound, "No such file or directory (os error 2)"},
  };
  for (auto method : {CloneMethod::Copy, CloneMethod::Ficlone}) {
    for (const auto& c : cases) {
      Located src(dir.path(), c.name);
      const std::string destination = (dir / "out").native();
      auto done = clone_file_at(method, src.location(), destination);
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error().kind, c.kind) << c.name;
      EXPECT_EQ(done.error().display(), c.message);
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST(CloneEntry, NulBytesFailBeforeAnySystemCall) {
  TempDir dir;
  write_file(dir / "f", "x");
  int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The explicit length keeps the NUL and the "g"; built from the literal alone, the string would
  // end at "f".
  const std::string bad_name("f\0g", 3);
  // The source path is free of NULs, so the refusal has to come from checking the name that is
  // used with the handle.
  const SourceLocation bad_source{"f", bad_name, dirfd};
  auto by_handle = copy_file_at(bad_source, (dir / "out").native());
  ASSERT_FALSE(by_handle.has_value());
  EXPECT_EQ(by_handle.error().kind, WalkErrorKind::InvalidInput);
  EXPECT_EQ(by_handle.error().display(), "data provided contains a nul byte");
  // "f", the part before the NUL, is a file: a link whose name it begins must
  // not be taken for that file, whatever the method.
  for (CloneMethod method : {CloneMethod::Clonefile, CloneMethod::Ficlone, CloneMethod::Copy}) {
    auto link = clone_entry(method, EntryKind::Symlink, bad_source, (dir / "out").native());
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind, WalkErrorKind::InvalidInput) << clone_method_name(method);
    EXPECT_EQ(link.error().display(), "data provided contains a nul byte") << clone_method_name(method);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  const std::string good_name = "f";
  const SourceLocation good_source{"f", good_name, dirfd};
  // Cut off at the NUL this would be the usable path "o", so a missing check would create a file
  // instead of failing.
  const std::string bad_destination = (dir / "o").native() + std::string("\0x", 2);
  auto by_path = copy_file_at(good_source, bad_destination);
  ::close(dirfd);
  ASSERT_FALSE(by_path.has_value());
  EXPECT_EQ(by_path.error().kind, WalkErrorKind::InvalidInput);
  EXPECT_EQ(by_path.error().display(), "file name contained an unexpected NUL byte");

  // Both calls take a path, so they give the path message and not the one for names used with a
  // handle.
  for (auto result : {create_clone_directory(0, bad_destination, 0755).error(),
                      remove_clone_target(bad_destination).error()}) {
    EXPECT_EQ(result.display(), "file name contained an unexpected NUL byte");
  }
}

TEST(CloneFileByPath, PathsWithoutAFinalNameAreRefused) {
  // None of these ends in an ordinary name that could be looked up in a parent directory, so the
  // source is refused before the destination matters.
  for (const std::string path : {"", "/", "..", "a/..", ".", "/tmp/.."}) {
    auto done = clone_file_by_path(path, "/nowhere");
    ASSERT_FALSE(done.has_value()) << path;
    EXPECT_EQ(done.error().kind, WalkErrorKind::InvalidInput);
    EXPECT_EQ(done.error().display(), "names no entry");
  }
}

TEST(CloneFileByPath, UsesThePlatformClone) {
  TempDir dir;
  write_file(dir / "probe", "clone probe");
  const bool supported = ficlone_works(dir.path());
  // Three spellings of one file. Opening a regular file with a trailing slash fails on Linux, so
  // the path has to be split into parent and name first.
  for (const std::string& source :
       {(dir / "probe").native(), (dir / "probe").native() + "/", (dir / "." / "probe").native()}) {
    const std::string destination = (dir / "probe-clone").native();
    auto done = clone_file_by_path(source, destination);
    if (supported) {
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_EQ(read_file(destination), "clone probe");
      // The next spelling clones to the same destination, which must be absent again.
      fs::remove(destination);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, WalkErrorKind::Unsupported) << source << ": " << done.error().display();
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST(CreateCloneDirectory, NewExistingAndRefused) {
  TempDir dir;
  // Read without changing it: other threads of the process may create files.
  mode_t process_mask = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Umask:" is six characters long, so substr(6) leaves the whitespace and digits. stoul skips
    // the whitespace and reads octal: "0022" becomes 022.
    if (line.starts_with("Umask:")) process_mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // mask is what the function is told about the process, mode is what is requested and expected is
  // what must be on disk. For "masked", 0775 with mask 077 would come out of mkdir as 0700, so
  // reaching 0775 takes a separate mode change.
  struct Case {
    std::string name;
    mode_t mask;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {"plain", process_mask, 0755 & ~process_mask, 0755 & ~process_mask},
      {"masked", 077, 0775, 0775},         // the mask would remove bits: set exactly
      {"setgid", 0, 02755, 02755},         // bits above 0777 are set exactly
      {"sticky", 0, 01777, 01777},
      {"restrictive", 0, 0500, 0500},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).native();
    auto created = create_clone_directory(c.mask, path, c.mode);
    ASSERT_TRUE(created.has_value()) << c.name << ": " << created.error().display();
    EXPECT_TRUE(*created);
    EXPECT_EQ(mode_of(path), c.expected) << c.name;
  }

  fs::create_directory(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0700);
  auto reused = create_clone_directory(022, (dir / "existing").native(), 0750);
  ASSERT_TRUE(reused.has_value());
  // False reports that the directory was already there. Its mode is still brought from 0700 to the
  // requested 0750.
  EXPECT_FALSE(*reused);
  EXPECT_EQ(mode_of(dir / "existing"), 0750u);

  write_file(dir / "a-file", "x");
  auto refused = create_clone_directory(022, (dir / "a-file").native(), 0755);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WalkErrorKind::AlreadyExists);

  // The target is relative to the directory holding the link, so it leads to the "existing" made
  // above.
  fs::create_directory_symlink("existing", dir / "link-to-dir");
  auto through_link = create_clone_directory(022, (dir / "link-to-dir").native(), 0755);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, WalkErrorKind::AlreadyExists);
  // Still 0750 although 0755 was requested, which shows the call did not reach through the link.
  EXPECT_EQ(mode_of(dir / "existing"), 0750u);

  // Missing parents are reported, not created.
  auto missing_parent = create_clone_directory(022, (dir / "no" / "such").native(), 0755);
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().kind, WalkErrorKind::NotFound);
}

TEST(RemoveCloneTarget, RemovesWhateverIsThereButNeverFollowsLinks) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "a" / "b");
  write_file(dir / "tree" / "a" / "b" / "f", "x");
  write_file(dir / "file", "x");
  fs::create_directory(dir / "kept");
  write_file(dir / "kept" / "inside", "x");
  fs::create_directory_symlink("kept", dir / "link");
  // "nothing" was never created: removing an absent target counts as success.
  for (const std::string name : {"tree", "file", "link", "nothing"}) {
    auto removed = remove_clone_target((dir / name).native());
    ASSERT_TRUE(removed.has_value()) << name << ": " << removed.error().display();
    // symlink_status looks at the entry itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "kept" / "inside"));
}

}  // namespace
}  // namespace vossel::io::test
