/*
 * Runs the clone of a whole instance, and the probe that comes before it, on real directories in
 * temporary folders. The probe compares source and destination and describes how to proceed; the
 * clone takes that answer, walks the working tree with its engine folder, and returns totals of
 * files and directories. `Instance` builds the source tree, and the fixture runs the coroutines on
 * a multi-threaded engine runtime. Whether files can share blocks depends on the volume, so tests
 * whose outcome hangs on that either accept both results or try the volume first.
 */
#include "vossel/working_copy/fs/os/clone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "revision_test_support.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/io/clone_entry.hpp"
#include "vossel/io/instance_clone_volume.hpp"
#include "vossel/storage/context_carry.hpp"

namespace vossel::working_copy::test {
namespace {

// An instance with a working tree, an engine folder full of the entries a
// clone leaves out, a nested repository and some permission bits to keep.
struct Instance {
  // Members are initialised in declaration order, and `tree` is built from `dir` and `engine` from
  // `tree`, so these three must keep this order.
  TempDir dir;
  fs::path tree;
  fs::path engine;
  explicit Instance(const fs::path& base = fs::temp_directory_path()) : dir(base), tree(dir / "tree"), engine(tree / ".vossel") {
    fs::create_directories(tree / "src");
    // The mode is set after the file is written because creation is subject to the umask. Plain
    // creation of a file does not give 0754, so finding that mode on the copy shows it was carried
    // over.
    write_file(tree / "src" / "main.c", "int main;");
    ::chmod((tree / "src" / "main.c").c_str(), 0754);
    fs::create_directories(tree / "shared");
    ::chmod((tree / "shared").c_str(), 02775);  // set-group-id: new files keep the group
    write_file(tree / "shared" / "notes", "n");
    // The inner `.vossel` folder is what makes `deps/lib` a nested repository; `deps` itself is an
    // ordinary directory.
    fs::create_directories(tree / "deps" / "lib" / ".vossel");
    write_file(tree / "deps" / "lib" / "inner", "nested repository");
    fs::create_directories(engine / "records");
    fs::create_directories(engine / "clone-in-progress");
    write_file(engine / "records" / "r1", "record");
    write_file(engine / "config", "cfg");
    // "records/no-store" lies beside the record "r1", which is kept, so entries must be judged one
    // by one and not by folder. The `records` directory has to exist before this loop writes into
    // it.
    for (const char* name : {"instance", "lock", "store.lock", "service", "w.~vosseltemp", "pack.tmp",
                             ".clone-probe-7-1", "records/no-store"}) {
      write_file(engine / name, "left out");
    }
    ::chmod(tree.c_str(), 0750);
  }
};

class InstanceCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = base::EngineRuntime::build_multi_thread(1, 2, [] { return std::string("clone-test"); });
    ASSERT_TRUE(built.has_value()) << built.error();
    runtime_ = std::move(*built);
  }
  void TearDown() override { runtime_->shutdown_timeout(std::chrono::seconds(10)); }

  template <class T>
  T run(asio::awaitable<T> work) {
    // Two layers of result are involved: `done` tells whether the runtime completed the work, and
    // the value inside it is the operation's own result, which the tests check themselves.
    auto done = runtime_->handle().block_on(storage::carry_execution_context(std::move(work)));
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // one; hence EXPECT.
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  std::unique_ptr<base::EngineRuntime> runtime_;
};

// Lists one level only. Directory iteration has no fixed order, so a set makes the result
// comparable with a literal list.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}


// Finds out by cloning a one-byte file inside the directory, since the volume type alone does not
// settle it. The directory must exist and be writable.
bool volume_clones_files(const fs::path& directory) {
  write_file(directory / "cow-source", "x");
  const bool clones =
      io::clone_file_by_path((directory / "cow-source").native(), (directory / "cow-target").native()).has_value();
  // Both names are removed because callers list this directory afterwards. Removing the target is
  // harmless after a failed clone: `fs::remove` just returns false for a missing file.
  fs::remove(directory / "cow-source");
  fs::remove(directory / "cow-target");
  return clones;
}

TEST(InstanceClonePaths, EngineFolderAndDestinationParent) {
  // The test creates none of these directories, so the text of the paths decides. Trailing slashes
  // and ".." are resolved first: "/w/tree/sub/../.kvt" gives ".kvt", while "/w/tree/../.vossel"
  // becomes "/w/.vossel" and falls outside. The tree itself also counts as outside.
  struct Case {
    std::string tree, engine;
    std::optional<std::string> relative;
  } cases[] = {
      {"/w/tree", "/w/tree/.vossel", ".vossel"},
      {"/w/tree/", "/w/tree/.vossel/", ".vossel"},
      {"/w/tree", "/w/tree/sub/../.kvt", ".kvt"},
      {"/w/tree", "/w/tree", std::nullopt},
      {"/w/tree", "/w/other/.vossel", std::nullopt},
      {"/w/tree", "/w/tree/../.vossel", std::nullopt},
  };
  for (const auto& c : cases) {
    auto relative = clone_engine_folder_relative(c.tree, c.engine);
    if (c.relative) {
      ASSERT_TRUE(relative.has_value()) << c.engine;
      EXPECT_EQ(*relative, *c.relative);
    } else {
      ASSERT_FALSE(relative.has_value()) << c.engine;
      // The message repeats both paths as the caller wrote them, not in their resolved form.
      EXPECT_EQ(relative.error().display(),
                c.engine + ": the Vossel directory is outside the working tree at " + c.tree);
    }
  }
  // Trailing slashes and "." parts are dropped before the parent is taken, so "/w/copy/./" still
  // gives "/w". A bare name has the parent ".", and so does "." itself. The root and the empty
  // path have no last name to create and are refused.
  struct ParentCase {
    std::string destination;
    std::optional<std::string> parent;
  } parents[] = {
      {"/w/copy", "/w"},   {"/w/copy//", "/w"}, {"/w/copy/.", "/w"}, {"/w/copy/./", "/w"},
      {"/copy", "/"},      {"copy", "."},       {"copy/.", "."},     {".", "."},
      {"/", std::nullopt}, {"", std::nullopt},  {"/.", std::nullopt},
  };
  for (const auto& c : parents) {
    auto parent = clone_destination_parent(c.destination);
    if (c.parent) {
      ASSERT_TRUE(parent.has_value()) << c.destination;
      EXPECT_EQ(*parent, *c.parent) << c.destination;
    } else {
      ASSERT_FALSE(parent.has_value()) << c.destination;
      EXPECT_EQ(parent.error().display(), c.destination + ": names no directory to create");
    }
  }
}

TEST_F(InstanceCloneTest, ProbeGivesCopyWithTheVolumeReasonAndLeavesNoProbeFiles) {
  struct Case {
    std::string name;
    fs::path destination_base;
  };
  // The second case is added only if `/dev/shm` can be read and its type differs from that of the
  // temporary folder. Where both are tmpfs, only the first case runs.
  std::vector<Case> cases{{"same volume", fs::temp_directory_path()}};
  // A tmpfs beside the temporary folder's volume gives the other reason.
  if (auto shm = io::read_volume_description("/dev/shm");
      shm && shm->type_name != io::read_volume_description(fs::temp_directory_path()).value().type_name) {
    cases.push_back({"other volume", "/dev/shm"});
  }
  for (const auto& c : cases) {
    Instance instance;
    TempDir destination_dir(c.destination_base);
    // On a volume that shares blocks, the probe would not answer with a copy, so the reason
    // expected below would not apply.
    if (volume_clones_files(destination_dir.path()) && c.name == "same volume") continue;
    const fs::path destination = destination_dir / "copy";
    auto probe = run(probe_instance_clone(instance.tree.native(), instance.engine.native(), destination.native()));
    ASSERT_TRUE(probe.has_value()) << c.name << ": " << probe.error().display();
    const auto* copy = std::get_if<CloneProbeCopy>(&*probe);
    ASSERT_NE(copy, nullptr) << c.name;
    const auto source = io::read_volume_description(instance.engine.native()).value();
    const auto target = io::read_volume_description(destination_dir.path().native()).value();
    // The reason names the volumes by type and mount point. A tmpfs mounted at /tmp, for example,
    // gives "the tmpfs volume at /tmp does not clone files"; two different volumes are both named.
    const std::string expected =
        c.name == "same volume"
            ? "the " + source.type_name + " volume at " + source.mount_point + " does not clone files"
            : "the source is on the " + source.type_name + " volume at " + source.mount_point +
                  " and the destination on the " + target.type_name + " volume at " + target.mount_point +
                  ", and no filesystem shares blocks between them";
    EXPECT_EQ(copy->reason, expected);
    EXPECT_GT(copy->free_bytes, 0u);
    // At least the working files and the kept records, a block each.
    EXPECT_GE(copy->instance_bytes, 4u * 512u) << c.name;
    for (const auto& name : names_in(destination_dir.path())) EXPECT_FALSE(name.starts_with(".clone-probe-")) << name;
    for (const auto& name : names_in(instance.engine)) {
      if (name.starts_with(".clone-probe-")) {
        // This leftover was put there by `Instance`. The probe must clear up its own files, and
        // any other name with the prefix would be one it forgot.
        EXPECT_EQ(name, ".clone-probe-7-1") << c.name;
      }
    }
    EXPECT_FALSE(fs::exists(destination)) << "the probe creates nothing at the destination";
  }
}

TEST_F(InstanceCloneTest, CloneKeepsModesUnderAnyUmaskAndLeavesEngineStateOut) {
  Instance instance;
  const fs::path destination = instance.dir / "copy";
  // The clone fills a directory that already exists, and gives it the mode of the tree, checked
  // below as 0750.
  fs::create_directory(destination);
  // A clone probe on this volume: FICLONE where it shares blocks, else the
  // refused clones are copied.
  CloneProbe probe = CloneProbeClone{std::make_shared<NestedRepositorySet>(NestedRepositorySet{"deps"}), 0};
  // Under this mask a plainly created 0754 file would end up as 0700, so the modes below hold only
  // if the clone sets them explicitly. The umask belongs to the whole process, so it is put back
  // before the first ASSERT, which could leave the test early.
  const mode_t saved = ::umask(077);
  auto walk = std::make_shared<CloneWalkState>();
  auto totals = run(clone_instance_directory(instance.tree.native(), instance.engine.native(), destination.native(),
                                             probe, walk, true));
  ::umask(saved);
  ASSERT_TRUE(totals.has_value()) << totals.error().display();
  // How the four files divide between cloned and copied depends on the volume; only the sum is
  // fixed.
  EXPECT_EQ(totals->cloned + totals->copied, 4u);  // main.c, notes, config, r1
  // The caller's walk state and the returned totals must agree, so the shared counters can be read
  // as the count of the same walk.
  EXPECT_EQ(totals->cloned + totals->copied, walk->cloned.load() + walk->copied.load());
  // `deps` is created and counted although its only child is skipped; `deps/lib` and
  // `clone-in-progress` are not counted.
  EXPECT_EQ(totals->directories, 5u);  // src, shared, deps, .vossel, .vossel/records

  EXPECT_EQ(read_file(destination / "src" / "main.c"), "int main;");
  EXPECT_EQ(mode_of(destination / "src" / "main.c"), 0754u);
  EXPECT_EQ(mode_of(destination / "shared"), 02775u);
  EXPECT_EQ(mode_of(destination), 0750u);
  EXPECT_EQ(names_in(destination / "deps"), std::set<std::string>{}) << "the nested repository stays out";
  EXPECT_EQ(names_in(destination / ".vossel"), (std::set<std::string>{"config", "records"}));
  EXPECT_EQ(names_in(destination / ".vossel" / "records"), std::set<std::string>{"r1"});
  for (const auto& name : names_in(destination)) EXPECT_FALSE(name.starts_with(".clone-probe-")) << name;
}

TEST_F(InstanceCloneTest, CopyProbesCopyEveryFile) {
  Instance instance;
  const fs::path destination = instance.dir / "copy";
  fs::create_directory(destination);
  // The last argument, which lets refused clones be copied, is false here. Copy probes do not need
  // it, because they do not attempt a clone.
  for (CloneProbe probe : {CloneProbe{CloneProbeCopy{"no sharing", 1, 1}}, CloneProbe{CloneProbeCopyPlain{}}}) {
    // The first pass leaves a full copy behind, so the destination is made anew to keep the second
    // pass from meeting its files.
    fs::remove_all(destination);
    fs::create_directory(destination);
    auto totals = run(clone_instance_directory(instance.tree.native(), instance.engine.native(), destination.native(),
                                               probe, nullptr, false));
    ASSERT_TRUE(totals.has_value()) << totals.error().display();
    EXPECT_EQ(totals->copied, 4u);
    EXPECT_EQ(totals->cloned, 0u);
    EXPECT_EQ(read_file(destination / ".vossel" / "records" / "r1"), "record");
  }
}

TEST_F(InstanceCloneTest, RefusalsFailBeforeAnythingIsTouched) {
  Instance instance;
  const fs::path destination = instance.dir / "copy";
  fs::create_directory(destination);
  // This folder is not created at all, so the refusal comes from comparing paths and not from
  // failing to open it.
  const std::string outside = (instance.dir / "elsewhere" / ".vossel").native();

  auto refused = run(clone_instance_directory(instance.tree.native(), instance.engine.native(), destination.native(),
                                              CloneProbeRefused{"this filesystem provider cannot clone instances"},
                                              nullptr, true));
  ASSERT_FALSE(refused.has_value());
  // The probe's message arrives without the "cloning the instance's directory: " prefix that
  // failures during the walk carry.
  EXPECT_EQ(refused.error().display(), "this filesystem provider cannot clone instances");

  auto clone_outside = run(clone_instance_directory(instance.tree.native(), outside, destination.native(),
                                                    CloneProbeCopyPlain{}, nullptr, true));
  ASSERT_FALSE(clone_outside.has_value());
  EXPECT_EQ(clone_outside.error().display(),
            outside + ": the Vossel directory is outside the working tree at " + instance.tree.native());

  auto probe_outside = run(probe_instance_clone(instance.tree.native(), outside, destination.native()));
  ASSERT_FALSE(probe_outside.has_value());
  // Probe and clone apply the same rule to the engine folder and report it in the same words.
  EXPECT_EQ(probe_outside.error().display(), clone_outside.error().display());

  auto no_parent = run(probe_instance_clone(instance.tree.native(), instance.engine.native(), "/"));
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().display(), "/: names no directory to create");

  EXPECT_TRUE(names_in(destination).empty());
}

TEST_F(InstanceCloneTest, FailedCloneRemovesWhatItAddedAndKeepsWhatWasThere) {
  Instance instance;
  const fs::path destination = instance.dir / "copy";
  fs::create_directory(destination);
  // Asked before `keep.txt` is written; the trial files are gone again by the time the clone
  // starts.
  if (volume_clones_files(destination)) GTEST_SKIP() << "this volume shares blocks; no clone refusal to provoke";
  write_file(destination / "keep.txt", "the user's");
  // Clone mode without copying refused clones: the directories are created
  // first, then the first file fails on a volume that cannot share blocks.
  auto totals = run(clone_instance_directory(instance.tree.native(), instance.engine.native(), destination.native(),
                                             CloneProbeClone{}, nullptr, false));
  ASSERT_FALSE(totals.has_value());
  // Only the prefix is compared, since the rest describes the failure met on the volume at hand.
  EXPECT_TRUE(totals.error().display().starts_with("cloning the instance's directory: ")) << totals.error().display();
  // The cleanup must tell apart what the clone created from what it found: the new directories go,
  // the earlier file stays, and so does the destination itself.
  EXPECT_EQ(names_in(destination), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(destination / "keep.txt"), "the user's");
}

TEST_F(InstanceCloneTest, SetStopFlagEndsTheCloneAndLeavesNothing) {
  Instance instance;
  const fs::path destination = instance.dir / "copy";
  fs::create_directory(destination);
  auto walk = std::make_shared<CloneWalkState>();
  // Set before the walk begins, so the result does not depend on timing: no file is copied, and
  // the stop is reported as an error, not as an empty success.
  walk->stop.store(true);
  auto totals = run(clone_instance_directory(instance.tree.native(), instance.engine.native(), destination.native(),
                                             CloneProbeCopyPlain{}, walk, true));
  ASSERT_FALSE(totals.has_value());
  EXPECT_EQ(totals.error().display(), "cloning the instance's directory: the walk was stopped");
  EXPECT_TRUE(names_in(destination).empty());
  EXPECT_EQ(walk->copied.load(), 0u);
}

}  // namespace
}  // namespace vossel::working_copy::test
