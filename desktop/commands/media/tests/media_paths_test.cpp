/*
 * Puts the media path helpers to work on real files in temporary directories: trimming a cache
 * folder by age and size, confining the paths a page sends, and reading file content. The two
 * fixtures lay out the folders; a test then calls a helper and compares the names left on disk,
 * the resolved path or the exact error text. The tests without a fixture cover the slot semaphore,
 * Git LFS pointers and special files such as pipes.
 */
#include "tw2/commands/media/media_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed before its time is set; a later flush would put
// the current time back. Setting the age outright keeps the order of removal independent of how
// fast the test writes.
void write_size(const fs::path& p, std::size_t n, int age_s) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

class CacheTrim : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  // The ceiling is 1000 bytes, which puts the target of a trim at 800. `dir` must stay declared
  // above, because this member is initialised from its path.
  CacheFolder folder{dir.path(), 1000};
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// 400 + 600 is exactly 1000: a trim starts above the ceiling, not on it.
TEST_F(CacheTrim, AtTheCeilingNothingGoes) {
  write_size(dir.path() / "a", 400, 30);
  write_size(dir.path() / "b", 600, 20);
  trim_cache_folder(folder);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CacheTrim, OneByteMoreRemovesOldestDownToEightyPercent) {
  write_size(dir.path() / "a", 300, 40);
  write_size(dir.path() / "b", 300, 30);
  write_size(dir.path() / "c", 201, 20);
  write_size(dir.path() / "d", 200, 10);
  // Were this file counted, the total would be 6001, and as the oldest one it would be the first
  // to go.
  write_size(dir.path() / "e.tmp.glb", 5000, 50);  // being written: neither counted nor removed
  trim_cache_folder(folder);
  // 1001 bytes, target 800: "a" goes (701 left).
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "d", "e.tmp.glb"}));
}

// Removing "old" leaves 5000 bytes, five times the ceiling, and still the newest file is kept. The
// subdirectory stays as well.
TEST_F(CacheTrim, TheNewestStaysEvenAboveTheCeiling) {
  write_size(dir.path() / "old", 10, 30);
  write_size(dir.path() / "new", 5000, 1);
  fs::create_directory(dir.path() / "sub");
  trim_cache_folder(folder);
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "sub"}));
  trim_cache_folder(CacheFolder{dir.path() / "missing", 1});  // never fails
}

TEST_F(CacheTrim, ALinkIsNeitherCountedNorRemoved) {
  tw2::testing::TempDir outside;
  write_size(dir.path() / "small", 10, 30);
  // If the link were followed, the total would be 5010 with the link as the newest file, and
  // "small" would be removed. That "small" survives shows the link's target was not counted.
  write_size(outside.path() / "large", 5000, 1);  // newer than "small"
  fs::create_symlink(outside.path() / "large", dir.path() / "link");
  trim_cache_folder(folder);
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "small"}));
  EXPECT_EQ(fs::file_size(outside.path() / "large"), 5000u);
}

class PagePaths : public ::testing::Test {
 protected:
  // `outside.stl` lies beside the project root and `link.stl` inside the root points to it, so a
  // check of the path's text alone would let the link through. The data folder is outside the root
  // too, which makes its acceptance a rule of its own.
  void SetUp() override {
    root = dir.path() / "proj";
    fs::create_directories(root / "models");
    std::ofstream(root / "models" / "a.stl") << "x";
    std::ofstream(dir.path() / "outside.stl") << "x";
    fs::create_symlink(dir.path() / "outside.stl", root / "link.stl");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    state.registry->replace(p);
    state.data_dir = dir.path() / "data";
    fs::create_directories(state.data_dir / "cache");
    std::ofstream(state.data_dir / "cache" / "rev.stl") << "x";
  }
  tw2::testing::TempDir dir;
  fs::path root;
  std::string id;
  MediaState state;
};

TEST_F(PagePaths, ProjectRelativePathsAreContained) {
  EXPECT_EQ(resolve_project_file_path(state, id, "models/a.stl"), root / "models" / "a.stl");
  // Four ways out: an absolute path, a leading "..", a ".." that climbs past the root after
  // entering "models", and a link with its target outside. The error repeats the path as it was
  // given, not its resolved form.
  for (const char* bad : {"/etc/passwd", "../outside.stl", "models/../../outside.stl", "link.stl"}) {
    auto r = resolve_project_file_path(state, id, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("path ") + bad + " is outside the project");
  }
  auto other = vcs::new_uuid_v4();
  EXPECT_EQ(resolve_project_file_path(state, other, "a").error(), "project " + other + " is not open");
}

TEST_F(PagePaths, AbsolutePathsMustLieInAProjectTheDataFolderOrAPickedFile) {
  EXPECT_TRUE(confine_page_path(state, (root / "models" / "a.stl").string()));
  EXPECT_TRUE(confine_page_path(state, (state.data_dir / "cache" / "rev.stl").string()));
  const std::string outside = (dir.path() / "outside.stl").string();
  // The last entry is a sibling like "projx/a": it begins with the root's text without lying in
  // the root, so a plain prefix comparison would wrongly accept it. "models/a.stl" is refused here
  // because this function takes absolute paths.
  for (const std::string& bad : {outside, (root / "link.stl").string(), (root / ".." / "outside.stl").string(),
                                 std::string("models/a.stl"), std::string(), (root.string() + "x/a")}) {
    auto r = confine_page_path(state, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "path " + bad + " is outside the open projects");
  }
  state.picked->add(outside);
  EXPECT_TRUE(confine_page_path(state, outside)) << "a file the user picked";
  // A given source path wins over the relative one, so "ignored" may name a file that does not
  // exist. Without a source path, the relative path is resolved inside the project.
  EXPECT_TRUE(preview_source_path(state, id, "ignored", outside));
  EXPECT_EQ(preview_source_path(state, id, "models/a.stl", std::nullopt), root / "models" / "a.stl");
}

TEST(Slots, AClosedSemaphoreRefusesWaiters) {
  ConversionSlots slots(1);
  auto first = slots.acquire();
  ASSERT_TRUE(first);
  // `first` holds the one slot, so the waiter cannot get it. The thread may reach acquire() before
  // or after close(); both orders must end in the same error, so the test needs no sleep.
  std::thread waiter([&] {
    auto r = slots.acquire();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "semaphore closed");
  });
  slots.close();
  waiter.join();
}

// A pointer stands for content that is not there; anything else is content,
// a text that only starts like a pointer included.
TEST(ContentUnlessLfsPointer, APointerIsRefusedAndEverythingElsePasses) {
  const std::string version = "version https://git-lfs.github.com/spec/v1\n";
  const std::string pointer = version + "oid sha256:" + std::string(64, 'a') + "\nsize 204800\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;
  };
  // The version line alone does not make a pointer, and neither does a whole pointer with more
  // bytes after it. The CRLF case first cuts the line feed off the version text, then adds "\r\n".
  const std::vector<Case> cases = {
      {"pointer", pointer, true},
      {"pointer with CRLF", version.substr(0, version.size() - 1) + "\r\noid sha256:" + std::string(64, 'b') +
                                "\r\nsize 1\r\n",
       true},
      {"version line only", version, false},
      {"pointer followed by content", pointer + std::string(2048, 'x'), false},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = content_unless_lfs_pointer(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), "extraction failed: Git LFS content not downloaded");
    } else {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(std::string(out->begin(), out->end()), c.bytes);
    }
  }
}

}  // namespace
}  // namespace tw2::commands::media

namespace tw2::commands::media {
namespace {

// Only a regular file is read, and the open waits on nobody: a named pipe
// would hold the caller (and its locks) until a writer came, and a device
// would never end.
TEST(ReadFileBytes, OnlyARegularFileIsRead) {
  tw2::testing::TempDir dir;
  const fs::path file = dir.path() / "a.bin";
  std::ofstream(file, std::ios::binary) << "abc";
  auto read = read_file_bytes(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), "abc");

  // No writer opens this pipe, so a blocking open would hang the test instead of failing it. Mode
  // 0600 lets the owner read, so the refusal does not come from permissions.
  const fs::path pipe = dir.path() / "drawing.dxf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& odd : {pipe, fs::path("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(odd.string());
    EXPECT_FALSE(read_file_bytes(odd));
  }
}

}  // namespace
}  // namespace tw2::commands::media
