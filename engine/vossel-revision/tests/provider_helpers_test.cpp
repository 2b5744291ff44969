/*
 * Checks the execute-bit change, the path join and virtual directory listing. Apart from the pure
 * join cases, the tests work on real files in temporary directories: run_await drives a coroutine
 * to its result, and then the result, the provider's markers and the disk are compared with what
 * is expected. Modes that matter are set with chmod first, so the umask has no influence on them.
 */
#include "vossel/revision/provider_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "revision_test_support.hpp"

namespace vossel::revision::test {
namespace {

using namespace vossel::error_set;

// One start mode, the requested state, the mode expected afterwards, and whether the mode should
// be written at all.
struct ModeCase {
  unsigned before;
  bool executable;
  unsigned after;
  bool calls_chmod;
};

class SetExecutableBit : public ::testing::TestWithParam<ModeCase> {};

// Reads the inode change time, because chmod moves that one and leaves the modification time
// alone. The expectation is non-fatal since ASSERT macros need a void function; a failed stat
// gives a zero time.
struct timespec change_time(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ctim;
}

// Compares change times as well as modes, because a chmod that writes the same bits again would
// not show in the mode.
TEST_P(SetExecutableBit, OnlyTheOwnerBitIsTested) {
  const ModeCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "bin");
  write_file(dir / "bin" / "tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir / "bin" / "tool").c_str(), c.before), 0);
  const auto ctime_before = change_time(dir / "bin" / "tool");
  // A change of mode moves the change time; let the clock pass its granularity.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  auto provider = FilesystemProvider::native(dir.path());
  auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display("bin/tool"), c.executable));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Holds for the cases without a permission call too, since the marker is set before the mode is
  // read.
  EXPECT_TRUE(provider->changed.load());
  struct stat st{};
  ASSERT_EQ(::stat((dir / "bin" / "tool").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes before the comparison.
  EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << "from " << c.before;
  const auto ctime_after = change_time(dir / "bin" / "tool");
  const bool moved = ctime_after.tv_sec != ctime_before.tv_sec || ctime_after.tv_nsec != ctime_before.tv_nsec;
  EXPECT_EQ(moved, c.calls_chmod) << "a permission call is made only when the owner bit differs";
}

// 0744 stays as it is although group and others lack execute, because the owner has it; 0654 stays
// because the owner lacks it. 04755 shows that the setuid bit survives the change.
INSTANTIATE_TEST_SUITE_P(Modes, SetExecutableBit,
                         ::testing::Values(ModeCase{0644, true, 0755, true}, ModeCase{0755, false, 0644, true},
                                           ModeCase{0744, true, 0744, false}, ModeCase{0654, false, 0654, false},
                                           ModeCase{0745, false, 0644, true}, ModeCase{0600, true, 0711, true},
                                           ModeCase{04755, false, 04644, true}));

// The file does not exist, so reaching the disk would give an error; success shows that the call
// returned before the lookup.
TEST(SetExecutableBitProvider, WritesOffDoesNothingEvenForAMissingFile) {
  TempDir dir;
  auto provider = FilesystemProvider::native(dir.path());
  provider->writes_off = true;
  auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display("missing"), true));
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(provider->changed.load());
}

// The metadata read is what fails here, after the marker was set and before a permission call.
TEST(SetExecutableBitProvider, MissingFileIsInternalAfterMarkingChanged) {
  TempDir dir;
  auto provider = FilesystemProvider::native(dir.path());
  auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display("missing"), true));
  ASSERT_FALSE(result.has_value());
  const FilesystemProviderError& error = result.error();
  ASSERT_TRUE(error.is<Internal>());
  // strerror supplies the platform's wording, so only the number 2, ENOENT, is fixed in the
  // expected text.
  EXPECT_EQ(error.display(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  ASSERT_EQ(error.trace().locations.size(), 1u);
  // A refusal by the path join would carry a context text; an I/O failure has just the location.
  EXPECT_FALSE(error.trace().locations[0].context);
  EXPECT_TRUE(provider->changed.load()) << "the marker is set before the attempt";
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The link's target is relative to the link's own directory. Both the metadata read and the
// permission call must follow it for the target to go from 0644 to 0755.
TEST(SetExecutableBitProvider, FollowsSymbolicLinks) {
  TempDir dir;
  write_file(dir / "target", "x");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
  fs::create_symlink("target", dir / "link");
  auto provider = FilesystemProvider::native(dir.path());
  auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display("link"), true));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(fs::status(dir / "target").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
}

// The file exists and lacks the execute bit, so a native provider would change it; the unchanged
// 0644 shows that the virtual one only recorded the path.
TEST(SetExecutableBitProvider, VirtualProviderRecordsTheTouchedPathOnly) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  auto provider = FilesystemProvider::virtual_fs(dir.path());
  auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display("f"), true));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(provider->changed.load());
  EXPECT_TRUE(provider->touched->contains("f"));
  EXPECT_EQ(fs::status(dir / "f").permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
}

// "outside" lies next to the root and really exists, so a join that let "../outside" through would
// turn its mode into 0755, which the last check would catch.
TEST(SetExecutableBitProvider, PathsThatLeaveTheRootAreRefused) {
  TempDir dir;
  fs::create_directory(dir / "root");
  write_file(dir / "outside", "x");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
  auto provider = FilesystemProvider::native(dir / "root");
  // The directory "a" does not exist: the refusal rests on the text alone, not on what the disk
  // holds.
  for (const char* text : {"../outside", "/etc/passwd", "a/../../outside"}) {
    auto result = run_await(provider_set_executable_bit(provider, VosselPath::from_display(text), true));
    ASSERT_FALSE(result.has_value()) << text;
    ASSERT_TRUE(result.error().is<InvalidPath>()) << text;
    EXPECT_EQ(result.error().display(), std::string("invalid path: ") + text);
    ASSERT_EQ(result.error().trace().locations.size(), 1u);
    EXPECT_EQ(*result.error().trace().locations[0].context, "placing a path below the filesystem root");
  }
  EXPECT_EQ(fs::status(dir / "outside").permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
}

// Works on path values only, so the root does not have to exist.
TEST(AddContextPathJoin, JoinsPlainRelativePaths) {
  const fs::path root = "/work/copy";
  struct Case {
    std::string_view path;
    std::optional<fs::path> joined;
  };
  // Two dots inside a name are allowed, while ".." as a whole component is refused, even in
  // "a/..", which would only lead back to the root. "./a" is joined without being normalized. The
  // NUL case gives its length of 3, since a view built from the bare literal would end at "a".
  const Case cases[] = {
      {"", root},
      {"a/b.txt", root / "a/b.txt"},
      {"dots..in..name", root / "dots..in..name"},
      {"./a", root / "./a"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"/abs", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    auto joined = add_context_path_join(VosselPath::from_display(c.path), root);
    if (c.joined) {
      ASSERT_TRUE(joined.has_value()) << c.path;
      EXPECT_EQ(*joined, *c.joined);
    } else {
      EXPECT_FALSE(joined.has_value()) << c.path;
    }
  }
}

// Drains the stream into a set, because directory order is unspecified. An empty item ends the
// loop; a failed entry is reported as a test failure and the reading goes on.
std::set<std::string> list_names(io::DirectoryStream& stream) {
  std::set<std::string> names;
  for (;;) {
    auto item = run_await(stream.next_entry());
    if (!item) break;
    EXPECT_TRUE(item->has_value());
    if (item->has_value()) names.insert((*item)->name);
  }
  return names;
}

// "sub" must appear as a plain name, which shows that directories are listed and not descended
// into here.
TEST(VirtualProviderOpenDir, ListsWhatLiesBelowItsOwnRoot) {
  TempDir dir;
  fs::create_directories(dir / "vfs" / "docs" / "sub");
  write_file(dir / "vfs" / "docs" / "a.txt", "a");
  write_file(dir / "vfs" / "docs" / "b.txt", "b");
  auto provider = FilesystemProvider::virtual_fs(dir / "vfs");

  auto stream = run_await(virtual_provider_open_dir(provider, VosselPath::from_display("docs")));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(list_names(*stream), (std::set<std::string>{"a.txt", "b.txt", "sub"}));

  // A default-constructed path has an empty text, so the join gives the provider's root itself.
  auto root = run_await(virtual_provider_open_dir(provider, VosselPath()));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(list_names(*root), (std::set<std::string>{"docs"}));
  EXPECT_FALSE(provider->changed.load()) << "listing changes nothing";
}

// The virtual listing forwards to the native one, so the same missing directory must produce the
// same text from both.
TEST(VirtualProviderOpenDir, FailuresAsTheNativeProviderGivesThem) {
  TempDir dir;
  fs::create_directory(dir / "vfs");
  write_file(dir / "vfs" / "file", "x");
  auto provider = FilesystemProvider::virtual_fs(dir / "vfs");

  auto missing = run_await(virtual_provider_open_dir(provider, VosselPath::from_display("missing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<Internal>());
  EXPECT_EQ(missing.error().display(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  auto native_missing = run_await(native_provider_open_dir(dir / "vfs", VosselPath::from_display("missing")));
  ASSERT_FALSE(native_missing.has_value());
  EXPECT_EQ(native_missing.error().display(), missing.error().display());

  // Opening a regular file as a directory gives ENOTDIR, number 20.
  auto not_dir = run_await(virtual_provider_open_dir(provider, VosselPath::from_display("file")));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().display(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");

  // The trailing slash does not hide the parent component, and the error is InvalidPath because
  // the join refuses before the driver is called.
  auto escaping = run_await(virtual_provider_open_dir(provider, VosselPath::from_display("../")));
  ASSERT_FALSE(escaping.has_value());
  EXPECT_TRUE(escaping.error().is<InvalidPath>());
}

}  // namespace
}  // namespace vossel::revision::test
