/*
 * Checks how an instance folder is cloned, from the small decisions up to the asynchronous
 * wrappers. A probe first answers whether files can share blocks between two folders, giving
 * either a clone plan or a copy plan with a reason and the space needed. The clone then walks the
 * instance with a filter that leaves out private store files and nested repositories. Probes write
 * short-lived files into the folders they test, so many cases also check that none remain. Cases
 * that depend on the file system or on the user skip themselves where the machine does not fit.
 */
#include "vossel/io/instance_clone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "vossel/base/runtime.hpp"
#include "vossel/io/instance_clone_async.hpp"
#include "vossel/io/instance_clone_error.hpp"
#include "vossel/io/walk_measure.hpp"
#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

// Looks at the direct children only. The prefix also matches the ".clone-probe-umask-" folders, so
// both kinds of probe are covered.
bool has_probe_leftovers(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(".clone-probe-")) return true;
  }
  return false;
}

// Reads the mask from /proc, because umask() can only return the mask by setting a new one, which
// would disturb other threads for a moment. The number is octal: "0022" parses to 18, which is
// 022. Without such a line the usual 022 is assumed.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The decision is 0 for an entry that is left out and 1 for one that is reproduced. In this table
// 2 occurs only for directories whose contents need decisions of their own: the store tree and the
// directories named in the nested set.
TEST(InstanceEntryFilter, DecidesWhatOfAnInstanceIsReproduced) {
  TempDir dir;
  // This is the only folder that exists on disk, since "holder" can be recognised only by looking
  // inside it. The other rows are decided by path and kind alone.
  fs::create_directories(dir / "holder" / ".vossel");
  const InstanceEntryFilter filter(".vossel", NestedDirectorySet{"a", "a/b"});
  struct Case {
    std::string relative;
    EntryKind kind;
    int decision;
  } cases[] = {
      {"src/main.c", EntryKind::File, 1},
      {"src", EntryKind::Directory, 1},
      {"link", EntryKind::Symlink, 1},
      {"work.tmp", EntryKind::File, 1},  // temporary names count inside the store only
      {"lock", EntryKind::File, 1},
      {".kvt", EntryKind::Directory, 0},
      {"x/.vossel", EntryKind::Directory, 0},
      {"holder", EntryKind::Directory, 0},  // holds a ".vossel" directory: a nested repository
      {"a", EntryKind::Directory, 2},
      {"a/b", EntryKind::Directory, 2},
      {".vossel", EntryKind::Directory, 2},
      {".vossel/records", EntryKind::Directory, 2},
      {".vossel/records/r1", EntryKind::File, 1},
      {".vossel/records/no-store", EntryKind::File, 0},
      {".vossel/other/no-store", EntryKind::File, 1},
      {".vossel/data/x", EntryKind::Symlink, 1},
      {".vossel/instance", EntryKind::File, 0},
      {".vossel/sub/instance", EntryKind::Directory, 0},
      {".vossel/clone-in-progress", EntryKind::Directory, 0},
      {".vossel/service", EntryKind::File, 0},
      {".vossel/lock", EntryKind::File, 0},
      {".vossel/store.lock", EntryKind::File, 0},
      {".vossel/y.~vosseltemp", EntryKind::File, 0},
      {".vossel/z.tmp", EntryKind::File, 0},
      {".vossel/.clone-probe-12-3", EntryKind::File, 0},
      {".vossel/.clone-probe-umask-12-3", EntryKind::Directory, 0},
      {".vossel/.vossel", EntryKind::Directory, 2},
      {".vosselx", EntryKind::Directory, 1},
  };
  for (const auto& c : cases) {
    // The filter gets the full path for looking at the disk and the relative one for matching
    // names.
    const std::string source = (dir / c.relative).native();
    EXPECT_EQ(filter(source, c.relative, c.kind), c.decision) << c.relative;
  }
}

// The process id keeps two processes apart that probe the same folder, and the counter keeps apart
// the probes of one process.
TEST(ProbeNames, CarryTheProcessAndACounter) {
  const std::string pid = std::to_string(::getpid());
  const std::string a = next_probe_file_name();
  const std::string b = next_probe_file_name();
  EXPECT_TRUE(a.starts_with(".clone-probe-" + pid + "-")) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(next_probe_directory_name().starts_with(".clone-probe-umask-" + pid + "-"));
}

TEST(CopyPlanReason, NamesOneOrTwoVolumes) {
  const VolumeDescription ext4{"ext4", "/", 2049};
  const VolumeDescription shm{"tmpfs", "/dev/shm", 22};
  // Equal descriptions give the sentence about a single volume; the pairs below differ and name
  // both sides.
  EXPECT_EQ(copy_plan_reason(ext4, ext4), "the ext4 volume at / does not clone files");
  EXPECT_EQ(copy_plan_reason(ext4, shm),
            "the source is on the ext4 volume at / and the destination on the tmpfs volume at /dev/shm, and no "
            "filesystem shares blocks between them");
  // Same device, other mount point (a bind mount): two volumes.
  EXPECT_EQ(copy_plan_reason(ext4, VolumeDescription{"ext4", "/mnt", 2049}),
            "the source is on the ext4 volume at / and the destination on the ext4 volume at /mnt, and no "
            "filesystem shares blocks between them");
}

// Three different system errors for a lack of room fold into OutOfSpace, and whatever has no kind
// of its own, such as EACCES or a stopped walk, ends as Io. The context goes in front of the
// message, while the original error number stays readable.
TEST(CloneErrorClassification, KindFollowsTheSystemError) {
  struct Case {
    WalkError error;
    CloneStepErrorKind kind;
  } cases[] = {
      {WalkError::from_errno(ENOENT), CloneStepErrorKind::NotFound},
      {WalkError::from_errno(EEXIST), CloneStepErrorKind::AlreadyExists},
      {WalkError::from_errno(ENOSPC), CloneStepErrorKind::OutOfSpace},
      {WalkError::from_errno(EDQUOT), CloneStepErrorKind::OutOfSpace},
      {WalkError::from_errno(EFBIG), CloneStepErrorKind::OutOfSpace},
      {WalkError::from_errno(EOPNOTSUPP), CloneStepErrorKind::Unsupported},
      {cannot_clone_with("FICLONE"), CloneStepErrorKind::Unsupported},
      {WalkError::from_errno(EACCES), CloneStepErrorKind::Io},
      {WalkError::from_errno(ENOTDIR), CloneStepErrorKind::Io},
      {WalkError::fixed(WalkErrorKind::Interrupted, "the walk was stopped"), CloneStepErrorKind::Io},
  };
  for (const auto& c : cases) {
    auto error = classify_clone_error(c.error, kMeasureContext);
    EXPECT_TRUE(error.is<error_set::Internal>());
    const CloneStepError* step = clone_step_error(error);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->step_kind(), c.kind) << c.error.display();
    EXPECT_EQ(error.display(), "measuring the instance: " + c.error.display());
    EXPECT_EQ(error.trace().locations.size(), 1u);
    // An error that did not come from the system has no number, so there is no code to compare.
    if (c.error.os_error != 0) {
      ASSERT_TRUE(error.io_error_code().has_value());
      EXPECT_EQ(error.io_error_code()->value(), c.error.os_error);
    }
  }
}

TEST(CreationMask, MatchesTheProcessMaskAndLeavesNothing) {
  TempDir dir;
  auto mask = measure_creation_mask(dir.path().native());
  ASSERT_TRUE(mask.has_value()) << mask.error().display();
  // The measured value has to agree with what the kernel reports for this process, whatever mask
  // the test was started with.
  EXPECT_EQ(*mask, process_umask());
  EXPECT_FALSE(has_probe_leftovers(dir.path()));

  auto missing = measure_creation_mask((dir / "missing").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, WalkErrorKind::NotFound);
  // The error names the probe folder that could not be made, not just the folder that was asked
  // about.
  EXPECT_TRUE(missing.error().display().starts_with((dir / "missing" / ".clone-probe-umask-").native()));
}

TEST(NestedRepositories, ParentsOfANestedRepositoryAreDescended) {
  TempDir dir;
  const fs::path root = dir / "instance";
  fs::create_directories(root / ".vossel" / "records");
  // "a" itself is an ordinary folder. It matters only because something below it must be left out,
  // so it can't be taken as one piece.
  fs::create_directories(root / "a" / "b" / ".vossel");  // a nested repository two levels down
  fs::create_directories(root / "a" / "c");
  write_file(root / "a" / "b" / "inner", "x");
  write_file(root / "a" / "c" / "kept", "k");
  fs::create_directories(root / "other" / ".kvt");
  struct stat st {};
  ::stat(root.c_str(), &st);
  // The search and the set both compare against the device of the root, which is how a folder on
  // another mount is told apart.
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const std::atomic<bool> stop{false};
  // The set names directories relative to the root however the root is spelt.
  NestedDirectorySet set;
  // A trailing slash changes the length of the root prefix. Cutting it off wrongly would give
  // names such as "/a", which the filter would never match.
  for (const std::string& spelling : {root.native(), root.native() + "/", root.native() + "//"}) {
    auto found = run_nested_directory_search(
        WalkItem{}, spelling,
        [&](std::string_view source, std::string_view relative) {
          return is_nested_repository_directory(source, relative, ".vossel", device);
        },
        stop, test_pool(8));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->size(), 3u) << spelling;  // .vossel, a/b, other/.kvt
    // Turns the found paths into the folders above them: "a/b" gives "a" and "other/.kvt" gives
    // "other". The store folder of the instance itself adds nothing.
    set = nested_directory_set(*found, spelling, ".vossel", device);
    EXPECT_EQ(set, (NestedDirectorySet{"a", "other"})) << spelling;
  }

  // With that set the clone descends "a" and leaves the nested repository out.
  const fs::path destination = dir / "copy";
  fs::create_directory(destination);
  InstanceCloneSettings settings;
  settings.nested_directories = set;
  auto totals = run_instance_clone(root.native(), ".vossel", destination.native(), settings, test_pool(8));
  ASSERT_TRUE(totals.has_value()) << totals.error().display();
  EXPECT_TRUE(fs::exists(destination / "a" / "c" / "kept"));
  // The clone drops the repository with its content, yet keeps its sibling "a/c" and the emptied
  // parent "other".
  EXPECT_FALSE(fs::exists(destination / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(destination / "other"));
  EXPECT_FALSE(fs::exists(destination / "other" / ".kvt"));
  EXPECT_TRUE(fs::is_directory(destination / ".vossel" / "records"));

  // A directory found on another device is descended itself.
  const NestedDirectorySet foreign =
      nested_directory_set({(root / "a" / "c").native()}, root.native() + "/", ".vossel", device + 1);
  EXPECT_EQ(foreign, (NestedDirectorySet{"a", "a/c"}));
  // Paths outside the root and the store folder are passed over.
  EXPECT_TRUE(nested_directory_set({"/elsewhere/x", (root / ".vossel").native()}, root.native(), ".vossel", device)
                  .empty());
}

// An instance with working files, a store folder with files that must stay
// behind, a nested repository, a fifo and a link.
struct Instance {
  // Must stay declared before root, because members are initialised in this order and root is
  // built from this folder.
  TempDir dir;
  fs::path root;
  Instance() : root(dir / "instance") {
    fs::create_directories(root / "src");
    write_file(root / "src" / "main.c", "int main;");
    ::chmod((root / "src" / "main.c").c_str(), 0640);
    fs::create_symlink("src/main.c", root / "main-link");
    // The store folder inside makes "nested" a repository of its own, so its plain file must stay
    // behind as well.
    fs::create_directories(root / "nested" / ".vossel");
    write_file(root / "nested" / "file", "n");
    ::mkfifo((root / "fifo").c_str(), 0600);
    const fs::path store = root / ".vossel";
    // Has to exist before the loop below writes "records/no-store" into it.
    fs::create_directories(store / "records");
    fs::create_directories(store / "data" / "00");
    // One name for each rule that keeps a store file out: fixed names, the lock, temporary and
    // probe patterns, and the marker in the records folder.
    for (const char* name : {"service", "lock", "index.lock", "pack.tmp", "w.~vosseltemp", "instance",
                             ".clone-probe-1-1", "records/no-store"}) {
      write_file(store / name, "stays");
    }
    fs::create_directory(store / "clone-in-progress");
    write_file(store / "records" / "r1", "record");
    write_file(store / "data" / "00" / "blob", std::string(5000, 'd'));
    write_file(store / "config", "cfg");
    ::chmod(root.c_str(), 0750);
  }
};

TEST(InstanceClone, ReproducesTheInstanceWithoutItsPrivateState) {
  Instance instance;
  const fs::path destination = instance.dir / "clone";
  // The clone does not create its destination. The folder gets 0777 next, so the 0750 checked at
  // the end can only come from the source root.
  fs::create_directory(destination);
  ::chmod(destination.c_str(), 0777);
  auto totals = run_instance_clone(instance.root.native(), ".vossel", destination.native(), InstanceCloneSettings{},
                                   test_pool(8));
  ASSERT_TRUE(totals.has_value()) << totals.error().display();
  const fs::path store = destination / ".vossel";
  EXPECT_EQ(read_file(destination / "src" / "main.c"), "int main;");
  // The bits are compared exactly, so a mode narrowed or widened by the process mask would fail
  // here.
  EXPECT_EQ(mode_of(destination / "src" / "main.c"), 0640u);
  // The link text is compared as written: it stays relative and so points into the clone, not back
  // to the source.
  EXPECT_EQ(fs::read_symlink(destination / "main-link"), "src/main.c");
  EXPECT_EQ(read_file(store / "records" / "r1"), "record");
  EXPECT_EQ(read_file(store / "data" / "00" / "blob"), std::string(5000, 'd'));
  EXPECT_EQ(read_file(store / "config"), "cfg");
  for (const char* name : {"service", "lock", "index.lock", "pack.tmp", "w.~vosseltemp", "instance",
                           ".clone-probe-1-1", "records/no-store", "clone-in-progress"}) {
    EXPECT_FALSE(fs::exists(store / name)) << name;
  }
  EXPECT_FALSE(fs::exists(destination / "nested"));
  // Asks for the status of the entry itself, so that a fifo or link under this name would be seen
  // without being followed or opened.
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "fifo")));
  EXPECT_FALSE(has_probe_leftovers(destination));
  // Only the sum is checked, since it depends on the volume whether a file was cloned or copied.
  EXPECT_EQ(mode_of(destination), 0750u);
  // main.c, r1, blob, config by data; the link by re-creation.
  EXPECT_EQ(totals->cloned + totals->copied, 5u);
}

TEST(InstanceClone, FailsWhenTheVolumeCannotCloneAndCopiesAreRefused) {
  // Needs a volume where FICLONE fails, otherwise the clone would succeed and the refusal of
  // copies would never matter.
  const auto base = non_cloning_base();
  if (!base) GTEST_SKIP() << "every local file system here clones with FICLONE";
  ScratchDir dir(*base);
  fs::create_directories(dir / "instance" / "src");
  write_file(dir / "instance" / "src" / "f", "x");
  fs::create_directory(dir / "clone");
  InstanceCloneSettings settings;
  // Without the fallback, the first file that can't share blocks ends the run with an error naming
  // that source file.
  settings.copy_fallback = false;
  auto totals = run_instance_clone((dir / "instance").native(), ".vossel", (dir / "clone").native(), settings);
  ASSERT_FALSE(totals.has_value());
  EXPECT_EQ(totals.error().kind, WalkErrorKind::Unsupported);
  EXPECT_EQ(totals.error().display(),
            (dir / "instance" / "src" / "f").native() + ": the filesystem cannot clone with FICLONE");
}

// Root may set the bits of any folder, so the clone runs in a child that
// has given up root: it may write into the open destination but not set
// the bits of a folder it does not own.
TEST(InstanceClone, FailureToSetTheRootBitsLeavesTheFinishedClone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the clone as another user";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path source = dir / "instance";
  fs::create_directories(source / "src");
  write_file(source / "src" / "main.c", "int main;");
  write_file(source / "top.txt", "top");
  // Sets the bits outright, so that the unprivileged child can read the source under any process
  // mask.
  for (const auto& p : {source, source / "src"}) ::chmod(p.c_str(), 0755);
  for (const auto& p : {source / "src" / "main.c", source / "top.txt"}) ::chmod(p.c_str(), 0644);
  const fs::path destination = dir / "clone";
  fs::create_directory(destination);
  ::chmod(destination.c_str(), 0777);
  // Giving up root can't be undone, so it happens in a child and the test process keeps its rights
  // for reading the result and cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, as a process that has given up its root user may no longer
    // change its group. The child leaves through _exit, so it runs no destructors and does not
    // delete the folders that the parent still needs.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto totals = run_instance_clone(source.native(), ".vossel", destination.native(), InstanceCloneSettings{},
                                     test_pool(2));
    if (totals) ::_exit(11);
    ::_exit(totals.error().display().starts_with(destination.native() + ": ") ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no other user, 11: the bits were set, 12: another failure";
  // The files are complete although the run reported an error, because the bits of the root are
  // set after the content.
  EXPECT_EQ(read_file(destination / "src" / "main.c"), "int main;");
  EXPECT_EQ(read_file(destination / "top.txt"), "top");
}

TEST(InstanceClone, MissingDestinationFailsWithItsPath) {
  Instance instance;
  const std::string destination = (instance.dir / "missing").native();
  auto totals = run_instance_clone(instance.root.native(), ".vossel", destination, InstanceCloneSettings{});
  ASSERT_FALSE(totals.has_value());
  // The mask is measured inside the destination, so a missing folder already shows there and the
  // message carries the probe's path.
  EXPECT_TRUE(totals.error().display().starts_with(destination + "/.clone-probe-umask-")) << totals.error().display();
}

TEST(CloneProbe, SameVolumeWithoutCloningGivesACopyPlan) {
  const auto base = non_cloning_base();
  if (!base) GTEST_SKIP() << "every local file system here clones with FICLONE";
  ScratchDir dir(*base);
  fs::create_directories(dir / "instance" / ".vossel");
  // 4097 is one byte past 4096, so on a volume with blocks of that size the bytes of the file and
  // the space it takes differ.
  write_file(dir / "instance" / "a", std::string(4097, 'a'));
  write_file(dir / "instance" / ".vossel" / "service", "left out of the measure");
  fs::create_directory(dir / "dest");
  ProbeRequest request;
  request.source_directory = (dir / "instance").native();
  request.destination_directory = (dir / "dest").native();
  // The source directory is where cloning is tried, the instance root is what gets measured. They
  // are the same folder here but are separate inputs.
  request.instance_root = (dir / "instance").native();
  request.find_nested_repositories = true;
  auto answer = probe_clone_destination(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  ASSERT_TRUE(std::holds_alternative<CopyPlan>(*answer));
  const auto& plan = std::get<CopyPlan>(*answer);
  auto volume = read_volume_description(request.source_directory);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(plan.reason, "the " + volume->type_name + " volume at " + volume->mount_point + " does not clone files");
  auto space = read_volume_space(request.destination_directory);
  ASSERT_TRUE(space.has_value());
  // Only checked to be above zero, as other processes may change the free space between two
  // readings.
  EXPECT_GT(plan.free_bytes, 0u);
  // "a" and the store folder; the store's service file is not part of a clone.
  EXPECT_EQ(plan.needed.files, 1u);
  EXPECT_EQ(plan.needed.entries, 2u);
  // The file counts with its measured size, and the store folder adds one block for itself.
  EXPECT_EQ(plan.needed.bytes, measured_file_bytes(4097, space->block_size) + space->block_size);
  EXPECT_FALSE(has_probe_leftovers(dir / "instance"));
  EXPECT_FALSE(has_probe_leftovers(dir / "dest"));
}

TEST(CloneProbe, CloningVolumeGivesAClonePlanWithTheNestedRepositories) {
  // A real FICLONE where the temporary folder has it; elsewhere a copy stands
  // in for a volume that shares blocks.
  TempDir dir;
  const bool real_clones = ficlone_works(dir.path());
  fs::create_directories(dir / "instance" / ".vossel");
  fs::create_directories(dir / "instance" / "a" / "b" / ".vossel");
  fs::create_directories(dir / "instance" / "c");
  fs::create_directory(dir / "dest");
  std::vector<std::string> tested;
  // The fields are given in order: source, destination, instance root, store folder name, whether
  // to search for nested repositories, and two hooks left empty.
  ProbeRequest request{(dir / "instance").native(), (dir / "dest").native(), (dir / "instance").native(), ".vossel",
                       true, nullptr, nullptr};
  // The hook is replaced only where real cloning is not available; left empty, the probe uses the
  // volume's own FICLONE.
  if (!real_clones) {
    request.clone_file = [&](const std::string& source, const std::string& destination) -> WalkResult<void> {
      tested.push_back(fs::path(destination).filename().native());
      EXPECT_EQ(read_file(source), "clone probe");
      fs::copy_file(source, destination);
      return {};
    };
  }
  for (bool nested : {true, false}) {
    request.find_nested_repositories = nested;
    auto answer = probe_clone_destination(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    ASSERT_TRUE(std::holds_alternative<ClonePlan>(*answer));
    const auto& plan = std::get<ClonePlan>(*answer);
    if (nested) {
      EXPECT_EQ(plan.nested_directories, (NestedDirectorySet{"a"}));
    } else {
      // No value means that nobody searched, which differs from an empty set, where a search found
      // nothing.
      EXPECT_FALSE(plan.nested_directories.has_value());
    }
    EXPECT_FALSE(has_probe_leftovers(dir / "instance"));
    EXPECT_FALSE(has_probe_leftovers(dir / "dest"));
  }
  if (!real_clones) {
    // Two probes ran, one with the search and one without, and each tried exactly one clone.
    ASSERT_EQ(tested.size(), 2u);
    EXPECT_TRUE(tested[0].starts_with(".clone-probe-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(tested[0].ends_with("-clone"));
  }
}

// A refusal because of permissions says nothing about the volume, so it is returned as an error.
// Only the Unsupported kind turns into a copy plan. Both outcomes have to remove the probe file
// from the source folder.
TEST(CloneProbe, OnlyAnUnsupportedCloneMeansCopy) {
  TempDir dir;
  fs::create_directory(dir / "dest");
  // Both folders lie in one temporary folder, so the volumes match and the probe gets as far as
  // calling the hook.
  ProbeRequest request{dir.path().native(), (dir / "dest").native(), dir.path().native(), ".vossel", false, nullptr, nullptr};
  request.clone_file = [](const std::string&, const std::string&) -> WalkResult<void> {
    return std::unexpected(WalkError::from_errno(EACCES));
  };
  auto answer = probe_clone_destination(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "probing how the instance can be cloned: Permission denied (os error 13)");
  EXPECT_FALSE(has_probe_leftovers(dir.path()));

  request.clone_file = [](const std::string&, const std::string&) -> WalkResult<void> {
    return std::unexpected(cannot_clone_with("FICLONE"));
  };
  answer = probe_clone_destination(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<CopyPlan>(*answer));
  EXPECT_FALSE(has_probe_leftovers(dir.path()));
}

TEST(CloneProbe, OtherFileSystemTypeGivesACopyPlanWithoutAProbeFile) {
  TempDir dir;
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  auto here = read_volume_description(dir.path().native());
  auto shm_volume = read_volume_description("/dev/shm");
  ASSERT_TRUE(here.has_value() && shm_volume.has_value());
  // With equal types the answer would not follow from the volumes alone, and the probe might need
  // a file after all.
  if (here->type_name == shm_volume->type_name) GTEST_SKIP() << "the temporary folder is on tmpfs as well";
  ScratchDir shm("/dev/shm");
  fs::create_directories(dir / "instance");
  ProbeRequest request{(dir / "instance").native(), shm.path().native(), (dir / "instance").native(), ".vossel",
                       false, nullptr, nullptr};
  // A probe file would take the next counter value; none may be taken.
  const std::string before = next_probe_file_name();
  auto answer = probe_clone_destination(request);
  const std::string after = next_probe_file_name();
  // Takes the number behind the last dash, so ".clone-probe-12-3" gives 3.
  const auto counter = [](const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
  // Taking the second name already moves the counter by one. If the first was 7, the second must
  // be 8; a probe file made in between would push it to 9.
  EXPECT_EQ(counter(after), counter(before) + 1);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  ASSERT_TRUE(std::holds_alternative<CopyPlan>(*answer));
  EXPECT_EQ(std::get<CopyPlan>(*answer).reason,
            "the source is on the " + here->type_name + " volume at " + here->mount_point +
                " and the destination on the tmpfs volume at /dev/shm, and no filesystem shares blocks between them");
}

TEST(CloneProbe, FailuresCarryTheStepContext) {
  TempDir dir;
  ProbeRequest request{(dir / "missing").native(), dir.path().native(), dir.path().native(), ".vossel", false,
                       nullptr, nullptr};
  auto answer = probe_clone_destination(request);
  ASSERT_FALSE(answer.has_value());
  // The message is built from the step's context, the path and the system's text, in that order.
  EXPECT_EQ(answer.error().display(), "probing how the instance can be cloned: " + (dir / "missing").native() +
                                          ": No such file or directory (os error 2)");
  const CloneStepError* step = clone_step_error(answer.error());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->step_kind(), CloneStepErrorKind::NotFound);
}

TEST(CloneProbe, MeasureFailureCarriesItsContext) {
  // The measure belongs to the copy plan, so the volume must be one that can't clone for the probe
  // to get that far.
  const auto base = non_cloning_base();
  if (!base) GTEST_SKIP() << "every local file system here clones with FICLONE";
  ScratchDir dir(*base);
  fs::create_directory(dir / "dest");
  // Source and destination exist and only the instance root is missing, so the volume check passes
  // and the failure comes from measuring.
  ProbeRequest request{dir.path().native(), (dir / "dest").native(), (dir / "no-instance").native(), ".vossel",
                       false, nullptr, nullptr};
  auto answer = probe_clone_destination(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().display().starts_with("measuring the instance: " + (dir / "no-instance").native()))
      << answer.error().display();
}

// Runs the probe and then the clone through their awaitable forms on a real runtime. The results
// have two layers: the outer one tells whether the task delivered an answer, the inner one is the
// answer of the blocking function.
TEST(InstanceCloneAsync, BodiesRunOnBlockingThreads) {
  Instance instance;
  const fs::path destination = instance.dir / "clone";
  fs::create_directory(destination);
  auto runtime = base::EngineRuntime::build_multi_thread(1, 2, [] { return std::string("clone-test"); });
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  // The probe removes its files again, so the same empty destination can be used for the clone
  // afterwards.
  ProbeRequest request{instance.root.native(), destination.native(), instance.root.native(), ".vossel", false,
                       nullptr, nullptr};
  auto answer = (*runtime)->handle().block_on(probe_clone_destination_async(request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_TRUE(answer->has_value()) << answer->error().display();
  auto totals = (*runtime)->handle().block_on(
      run_instance_clone_async(instance.root.native(), ".vossel", destination.native(), InstanceCloneSettings{}));
  ASSERT_TRUE(totals.has_value()) << totals.error().message;
  ASSERT_TRUE(totals->has_value()) << totals->error().display();
  EXPECT_EQ(read_file(destination / "src" / "main.c"), "int main;");
  (*runtime)->shutdown_timeout(std::chrono::seconds(10));
}

// An exception thrown inside the body must not escape into the runtime. It arrives as an ordinary
// error in the inner layer, with its text behind the probe context, while the outer layer still
// counts as delivered.
TEST(InstanceCloneAsync, AProbeThatNeverAnswersFailsWithTheProbeContext) {
  TempDir dir;
  fs::create_directory(dir / "dest");
  auto runtime = base::EngineRuntime::build_multi_thread(1, 2, [] { return std::string("clone-test"); });
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  ProbeRequest request{dir.path().native(), (dir / "dest").native(), dir.path().native(), ".vossel", false, nullptr,
                       nullptr};
  // Same volume on both sides, so the clone test runs and its failure escapes the body.
  request.clone_file = [](const std::string&, const std::string&) -> WalkResult<void> {
    throw std::runtime_error("the probe body broke");
  };
  auto answer = (*runtime)->handle().block_on(probe_clone_destination_async(request));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().display(), "probing how the instance can be cloned: the probe body broke");
  const CloneStepError* step = clone_step_error(answer->error());
  ASSERT_NE(step, nullptr);
  // An exception carries no system error number that could select a more exact kind, so it is
  // classed as Io.
  EXPECT_EQ(step->step_kind(), CloneStepErrorKind::Io);
  (*runtime)->shutdown_timeout(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vossel::io::test
