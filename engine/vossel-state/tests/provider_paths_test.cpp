/*
 * Runs path operations against real temporary directories and compares their results with what
 * std::filesystem then sees on disk. The tests build a provider (native, dry or over a virtual
 * root), turn text into path values and drive the coroutines to their end with run_on_pool. A
 * refused path is checked by the failed result and by a look at the disk or the recorded paths,
 * which must be as they were. The last test needs no provider: it covers a child walk over an
 * entry list and the copy of a shared handle.
 */
#include "vossel/state/provider_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "state_test_support.hpp"
#include "vossel/io/instance_clone.hpp"

namespace vossel::state {
namespace {

using test::run_on_pool;

// A failed call is recorded as a test failure, yet the caller still gets a default entry, so its
// remaining checks run instead of reading an empty result.
ObservedEntry metadata(const FilesystemOperation& operation, const char* path) {
  auto out = run_on_pool(os_path_metadata(operation, path::vossel_path_value_from_str(path)));
  EXPECT_TRUE(out.has_value()) << path;
  return out.value_or(ObservedEntry{});
}

TEST(ProviderPaths, TellsWhatIsAtAPath) {
  vossel::testing::TempDir dir;
  auto provider = FilesystemOperation::native(dir.path());
  std::ofstream(dir / "a") << "12345";
  std::ofstream(dir / "run") << "x";
  std::ofstream(dir / "locked") << "x";
  ::chmod((dir / "a").c_str(), 0644);
  ::chmod((dir / "run").c_str(), 0755);
  ::chmod((dir / "locked").c_str(), 0);
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "a", dir / "link");
  // ASSERT because the fifo lookup below expects NotExist, which would also come back if the FIFO
  // had never been made.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  auto a = metadata(*provider, "a");
  EXPECT_EQ(a.kind, ObservedEntry::Kind::File);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.executable, 0);
  EXPECT_GT(a.mtime, 0u);
  EXPECT_EQ(metadata(*provider, "run").executable, 1);
  // Three values are in use: 0 for mode 0644, 1 for 0755 and 2 for a file without permission bits,
  // so the field must not be read as a bool.
  EXPECT_EQ(metadata(*provider, "locked").executable, 2);
  EXPECT_EQ(metadata(*provider, "d").kind, ObservedEntry::Kind::Directory);
  // These are successful calls that say NotExist, not errors. a/b goes through a regular file and
  // nothing has no entry, while link and fifo do exist but count as absent; the link does so even
  // though its target is a regular file.
  for (const char* missing : {"a/b", "nothing", "link", "fifo"})
    EXPECT_EQ(metadata(*provider, missing).kind, ObservedEntry::Kind::NotExist) << missing;
}

TEST(ProviderPaths, CreatesAndRemovesDirectoriesBelowTheRootOnly) {
  vossel::testing::TempDir dir;
  // Both providers are built before their root directory is created, so building one must not
  // depend on the root being there.
  auto provider = FilesystemOperation::native(dir / "tree");
  auto dry = FilesystemOperation::native(dir / "tree", true);
  std::filesystem::create_directory(dir / "tree");
  const auto sub = path::vossel_path_value_from_str("x/y");
  // One call makes both missing levels, x and then y.
  ASSERT_TRUE(run_on_pool(os_create_directory(*provider, sub)));
  ASSERT_TRUE(run_on_pool(os_create_directory(*provider, sub)));  // already there
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tree/x/y"));

  // The dry run has to come before the real removal, while x/y is still there to prove that it was
  // left alone.
  ASSERT_TRUE(run_on_pool(provider_remove_directory(*dry, sub)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tree/x/y"));
  EXPECT_FALSE(dry->modified.load());
  // Removes the last component only. x stays, and the file written into it below depends on that.
  ASSERT_TRUE(run_on_pool(provider_remove_directory(*provider, sub)));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree/x/y"));
  EXPECT_TRUE(provider->modified.load());
  // A directory that is not empty stays and gives the I/O error.
  std::ofstream(dir / "tree/x/f") << "f";
  EXPECT_FALSE(run_on_pool(provider_remove_directory(*provider, path::vossel_path_value_from_str("x"))));

  std::filesystem::create_directory(dir / "outside");
  // The reserved name sits below x, so a check of the first component alone would miss it. The
  // string is a named variable because the loops below use its c_str() pointer.
  const std::string engine_folder = "x/" + std::string(io::kStoreFolderName);
  // The three operations must agree on what they refuse: absolute paths, climbs out of the root,
  // names ending in a dot or a space, backslashes and the store folder. x/../../outside starts
  // inside the tree but ends one level above it.
  for (const char* bad : {"/tmp", "../outside", "x/../../outside", "a.", "x/b ", "a\\b", engine_folder.c_str()}) {
    const auto p = path::vossel_path_value_from_str(bad);
    EXPECT_FALSE(run_on_pool(os_path_metadata(*provider, p))) << bad;
    EXPECT_FALSE(run_on_pool(os_create_directory(*provider, p))) << bad;
    EXPECT_FALSE(run_on_pool(provider_remove_directory(*provider, p))) << bad;
  }
  // Nothing was made below the root either.
  std::vector<std::string> below;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "tree"))
    below.push_back(std::filesystem::relative(entry.path(), dir / "tree").string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(below.begin(), below.end());
  // x and x/f are left from the steps above; a directory made for one of the refused names would
  // show up as an extra entry.
  EXPECT_EQ(below, (std::vector<std::string>{"x", "x/f"}));
  // outside exists by now, so a missing parent cannot be what makes this creation fail.
  EXPECT_FALSE(run_on_pool(os_create_directory(*provider, path::vossel_path_value_from_str("../outside/new"))));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "outside"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/new"));

  // Below a virtual root the mount is told, nothing is removed on disk.
  std::filesystem::create_directories(dir / "mount/x/y");
  FilesystemOperation virtual_fs(working_copy::VirtualRoot{(dir / "mount").string(), (dir / "mount").string(), nullptr}, false);
  ASSERT_TRUE(run_on_pool(provider_remove_directory(virtual_fs, sub)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mount/x/y"));
  EXPECT_TRUE(std::get<working_copy::VirtualRoot>(virtual_fs.root).touched_paths->contains("x/y"));
  // A path the mount could not hold is refused there too, and not passed on.
  for (const char* bad : {"/tmp", "../outside", "x/../../outside", "a.", engine_folder.c_str()})
    EXPECT_FALSE(run_on_pool(provider_remove_directory(virtual_fs, path::vossel_path_value_from_str(bad)))) << bad;
  // Still just the x/y recorded before; a refused path leaves the set unchanged.
  EXPECT_EQ(std::get<working_copy::VirtualRoot>(virtual_fs.root).touched_paths->size(), 1u);
}

// The link lies below the root while its target does not. Paths such as ln/new look harmless as
// text, so the refusal has to come from what is on disk.
TEST(ProviderPaths, DirectoryChangesDoNotReachThroughALink) {
  vossel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "tree");
  std::filesystem::create_directories(dir / "outside/kept");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/ln");
  auto provider = FilesystemOperation::native(dir / "tree");

  struct Case {
    const char* path;
    bool create;
  };
  // ln on its own must fail as well, although a real directory in that place would count as
  // already created. ln/kept is an empty directory, so its removal would succeed if the link were
  // followed.
  for (const Case& c : {Case{"ln/new", true}, Case{"ln/a/b", true}, Case{"ln", true}, Case{"ln/kept", false}}) {
    const auto p = path::vossel_path_value_from_str(c.path);
    const bool done = c.create ? run_on_pool(os_create_directory(*provider, p)).has_value()
                               : run_on_pool(provider_remove_directory(*provider, p)).has_value();
    EXPECT_FALSE(done) << c.path;
  }
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "outside"))
    outside.push_back(std::filesystem::relative(entry.path(), dir / "outside").string());
  EXPECT_EQ(outside, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tree/ln"));
}

TEST(ProviderPaths, PlacesPathsBelowTheWorkingTreeOrTheMountPath) {
  vossel::testing::TempDir dir;
  const auto path = path::vossel_path_value_from_str("x/y");
  auto native = FilesystemOperation::native(dir / "tree");
  // The tree and mount directories are not created in this test, so joining must work without them
  // on disk.
  EXPECT_EQ(provider_join_path(*native, path).value(), std::filesystem::path(dir / "tree/x/y"));
  // The mount path and the backing path differ here, which shows that the join uses the first one.
  FilesystemOperation mounted(working_copy::VirtualRoot{(dir / "mount").string(), (dir / "backing").string(), nullptr},
                              false);
  EXPECT_EQ(provider_join_path(mounted, path).value(), std::filesystem::path(dir / "mount/x/y"));
  EXPECT_FALSE(provider_join_path(mounted, path::vossel_path_value_from_str("../x")));
}

TEST(ProviderPaths, ListsDirectChildren) {
  const std::vector<ProviderEntry> entries{
      {"d/a", true}, {"d/a/x", true}, {"d/b", true}, {"d/c", false}, {"e/c", true}};
  // The caller owns the position and passes it back in, so each call goes on where the last one
  // ended. With the prefix d/ the walk yields d/a as a and d/b as b; it passes over d/a/x as too
  // deep and d/c for its false flag, and e/c lies outside the prefix.
  std::size_t position = 0;
  std::vector<std::string> seen;
  while (auto child = next_direct_child_entry(entries, position, "d/")) seen.emplace_back(child->rest);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  SharedHandleRecord<int> record;
  record.handle = std::make_shared<int>(4);
  auto copy = snapshot_shared_handle(record);
  EXPECT_EQ(copy, record.handle);
  // The two owners are the record and the copy: the snapshot shares the int and does not duplicate
  // it.
  EXPECT_EQ(record.handle.use_count(), 2);
}

}  // namespace
}  // namespace vossel::state
