/*
 * Tests the path handling, mount lookup and provider construction of SWFS, together with the
 * errors its platform calls give where it is unavailable. The path from `make_mount_path` links
 * the parts: mounts are registered under it, lookups by instance path must arrive at it, and the
 * built provider reports it as both mount and write path. Building a provider succeeds here, but
 * starting an operation on it fails at the freeze.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>

#include "revision_test_support.hpp"
#include "vossel/working_copy/fs/mount_manager.hpp"
#include "vossel/working_copy/fs/swfs/paths.hpp"

namespace vossel::working_copy::test {
namespace {

TEST(MakeMountPath, CanonicalParentAndLastComponent) {
  TempDir dir;
  fs::create_directories(dir / "x/y");
  fs::create_directory_symlink(dir / "x/y", dir / "link");
  const fs::path real = fs::canonical(dir / "x/y");
  // The link in the parent is resolved, while the last component need not exist and is kept as
  // written. Trailing slashes and "." parts are dropped before that component is picked.
  for (const char* named : {"link/inst", "link/inst/", "link/./inst/."})
    EXPECT_EQ(make_mount_path((dir / named).string()).value(), (real / "inst").string()) << named;
  // A bare name has no parent to resolve, so it stays relative.
  EXPECT_EQ(make_mount_path("inst").value(), "inst");
  const std::string missing_parent = (dir / "missing/parent/inst").string();
  // The part before the NUL names an existing folder: it must not stand in for the parent.
  const std::string nul_in_parent = dir.path().string() + std::string("\0/elsewhere", 11) + "/inst";
  // The first five have no usable last component, being empty, a bare root, or ending in "." or
  // ".."; the last two have a parent that cannot be resolved.
  for (const std::string& bad : {std::string("/"), std::string(), std::string("/a/.."), std::string("/a/../"),
                                 std::string("./"), missing_parent, nul_in_parent}) {
    auto refused = make_mount_path(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    // The message repeats the input unchanged, including an embedded NUL, so both sides are
    // compared as whole strings.
    EXPECT_EQ(refused.error().display(), std::string("invalid path: ") + bad);
  }
}

TEST(MountPathToCString, StripsTheVerbatimPrefixAndRefusesNul) {
  EXPECT_EQ(std::string(mount_path_to_c_string("\\\\?\\C:\\mount").value().data()), "C:\\mount");
  const auto plain = mount_path_to_c_string("/mnt/inst").value();
  EXPECT_EQ(plain.back(), '\0');
  EXPECT_EQ(std::string(plain.data()), "/mnt/inst");
  // With the prefix taken off nothing is left to mount, which is an error rather than an empty
  // path.
  EXPECT_EQ(mount_path_to_c_string("\\\\?\\").error().display(), "Unable to strip prefix off mount path");
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // after "a".
  auto nul = mount_path_to_c_string(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(*nul.error().trace().locations.back().context, "Turning mount path into a CString");
}

TEST(MountManager, LookupsAndProviderConstruction) {
  TempDir dir;
  const std::string instance = (dir / "inst").string();
  // The entry is registered under this path while the lookups below pass `instance`. The two can
  // differ when the temporary folder lies behind a link, so the lookups must normalise their
  // argument themselves.
  const std::string mount_path = make_mount_path(instance).value();
  EXPECT_FALSE(global_mount_manager()) << "nothing fills the process-wide slot";

  auto without = build_swfs_filesystem_provider(nullptr, instance, "swfs");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().display(),
            "Loading a swfs repository without using the service; run `vossel service start`");

  MountManager manager;
  // For an unregistered path the plain lookup succeeds with no id, whereas building a provider for
  // the same path is an error that names the mount path.
  EXPECT_EQ(find_mounted_instance_id(manager, instance).value(), std::nullopt);
  auto unregistered = build_swfs_filesystem_provider(&manager, instance, "swfs");
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(*unregistered.error().trace().locations.back().context, "Unable to find mount for repository");
  EXPECT_NE(unregistered.error().display().find(mount_path), std::string::npos);

  Id16 id{};
  id[0] = 0x42;
  auto file_system = std::make_shared<SwfsFileSystem>(9);
  ASSERT_TRUE(manager.insert_mount(mount_path, MountEntry{file_system, id}));
  // A second insert under a taken path is refused and leaves the first entry alone: the count
  // stays 1 and the lookup still returns the first id.
  EXPECT_FALSE(manager.insert_mount(mount_path, MountEntry{nullptr, {}}));
  EXPECT_EQ(manager.mount_count(), 1u);
  EXPECT_EQ(find_mounted_instance_id(manager, instance).value(), std::optional<Id16>(id));

  auto built = build_swfs_filesystem_provider(&manager, instance, "swfs");
  ASSERT_TRUE(built.has_value());
  const auto* swfs = dynamic_cast<const SwfsFilesystemProvider*>(built->get());
  ASSERT_NE(swfs, nullptr);
  EXPECT_EQ(swfs->mount_path(), mount_path);
  EXPECT_EQ(swfs->write_path(), mount_path);
  // Every operation of the provider fails at the freeze, before touching anything.
  auto started = run_await(start_filesystem_operation(**built));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(), "Freezing SWFS file system: SWFS is only available on x86-64 Windows");

  manager.remove_mount(mount_path);
  EXPECT_EQ(manager.mount_count(), 0u);
  // The two owners are the local variable and the provider; the manager gave up its share when the
  // mount was removed.
  EXPECT_EQ(file_system.use_count(), 2) << "the provider still holds the file system";
  EXPECT_TRUE(tree_listing(dir.path()).empty()) << "nothing was created on disk";
}

TEST(SwfsPlatform, EveryCallFailsWithTheSameText) {
  auto file_system = std::make_shared<SwfsFileSystem>(1);
  TouchedPathSet touched;
  const std::string text = "SWFS is only available on x86-64 Windows";
  EXPECT_EQ(swfs_freeze(file_system).error().display(), text);
  EXPECT_EQ(swfs_thaw(file_system, touched, true).error().display(), text);
  // The arguments end in an explicit NUL, the same shape that `mount_path_to_c_string` returns.
  EXPECT_EQ(swfs_mount_call({'a', 0}, {'b', 0}, {'c', 0}).error().display(), text);
  EXPECT_EQ(swfs_wait_until_ready(file_system).error().display(), text);
}

TEST(SwfsPlatform, EachFailureIsTracedToTheCallThatFailed) {
  auto file_system = std::make_shared<SwfsFileSystem>(1);
  TouchedPathSet touched;
  // The errors are copied out of the temporary results, so they can be examined after those are
  // gone.
  const error_set::FilesystemProviderError failures[] = {
      swfs_freeze(file_system).error(),
      swfs_thaw(file_system, touched, false).error(),
      swfs_mount_call({'a', 0}, {'b', 0}, {'c', 0}).error(),
      swfs_wait_until_ready(file_system).error(),
  };
  // Four distinct line numbers are needed. If the calls shared one helper that recorded its own
  // position, the set would shrink to one entry.
  std::set<std::uint32_t> lines;
  for (const auto& failure : failures) {
    ASSERT_EQ(failure.trace().locations.size(), 1u);
    const auto& frame = failure.trace().locations.front();
    EXPECT_FALSE(frame.context);
    lines.insert(frame.line);
  }
  EXPECT_EQ(lines.size(), std::size(failures)) << "each call's frame names that call";
}

}  // namespace
}  // namespace vossel::working_copy::test
