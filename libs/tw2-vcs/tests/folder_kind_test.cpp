/*
 * Tests how a folder's version control kind is told from its state folders and files, which paths
 * are refused as restore targets, and how a restored copy is named. What touches the disk runs in
 * temporary folders; the pure name rules need no files. Several cases aim at limits of the system:
 * memory, NUL bytes in paths and the 255-byte limit on names.
 */
#include "tw2/vcs/folder_kind.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vossel/testing/memory_cap.hpp"

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Makes the parent folders first, because opening an output stream doesn't create them. Binary
// mode keeps the bytes as given, which the cases with exact lengths rely on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct DetectCase {
  std::string name;
  std::vector<std::string> dirs;                              // folders to create
  std::vector<std::pair<std::string, std::string>> files;  // files to write
  std::optional<VcsKind> expected;                            // nothing: detection fails
};

TEST(DetectVcsKindTest, RecognisesStateFolders) {
  // A .vossel folder wins over .git, but as a plain file it is passed over. A .git file must begin
  // with "gitdir:", seven bytes, so "gitdir" is one short; the content must also be valid UTF-8,
  // which the bytes FF FE are not.
  const std::vector<DetectCase> cases = {
      {"git folder", {".git"}, {}, VcsKind::Git},
      {"vossel folder", {".vossel"}, {}, VcsKind::Vossel},
      {"kvt folder", {".kvt"}, {}, VcsKind::Vossel},
      {"vossel wins over git", {".vossel", ".git"}, {}, VcsKind::Vossel},
      {"vossel as a file does not count", {".git"}, {{".vossel", "x"}}, VcsKind::Git},
      {"gitdir file", {}, {{".git", "gitdir: /elsewhere/.git/worktrees/w\n"}}, VcsKind::Git},
      {"bare 7-byte gitdir file", {}, {{".git", "gitdir:"}}, VcsKind::Git},
      {"6-byte git file", {}, {{".git", "gitdir"}}, std::nullopt},
      {"git file with other text", {}, {{".git", "hello world"}}, std::nullopt},
      {"git file that is not UTF-8", {}, {{".git", std::string("gitdir: \xFF\xFE")}}, std::nullopt},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& d : c.dirs) fs::create_directories(dir.path() / d);
    for (const auto& [name, bytes] : c.files) write_file(dir.path() / name, bytes);
    const auto kind = detect_vcs_kind(dir.path());
    if (c.expected) {
      ASSERT_TRUE(kind.has_value()) << kind.error().display();
      EXPECT_EQ(*kind, *c.expected);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_TRUE(kind.error().is<vcs_errors::Internal>());
      EXPECT_EQ(kind.error().display(),
                "no recognized VCS state directory (.git/ or .vossel/) at " + dir.path().string());
    }
  }
}


// A ".git" file far larger than the memory it may use: sparse, it costs no
// space, and its zero bytes are valid UTF-8. The detection runs in a child
// whose address space allows 512 MiB more than it holds, so reading the file
// whole fails there.
TEST(DetectVcsKindTest, AHugeGitFileIsCheckedWithinBoundedMemory) {
  struct Case {
    std::string name;
    std::string head;
    std::string tail;  // the file's last bytes, after the zeros
    bool git;
  };
  // The marker alone doesn't settle it: the third file starts well but ends in E2, the first byte
  // of a three-byte UTF-8 sequence, so the end has to be checked too.
  const std::vector<Case> cases = {
      {"gitdir file padded with zeros", "gitdir: /elsewhere/.git/worktrees/w\n", "", true},
      {"other text padded with zeros", "hello world\n", "", false},
      {"gitdir file ending inside a sequence", "gitdir: x\n", "\xE2", false},
  };
  // 1 GiB, twice the 512 MiB allowed below, so a buffer for the whole file can't fit.
  constexpr std::uint64_t kSize = 1ull << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path git = dir.path() / ".git";
    write_file(git, c.head);
    // Grows the file with zeros, leaving room for the tail, so the append below ends at exactly
    // kSize: with the one-byte tail the resize stops at 1073741823.
    fs::resize_file(git, kSize - c.tail.size());
    std::ofstream(git, std::ios::binary | std::ios::app) << c.tail;
    EXPECT_TRUE(vossel::testing::holds_within_extra_memory(
        512ull << 20, [&] { return detect_vcs_kind(dir.path()).has_value() == c.git; }));
  }
}

TEST(DetectVcsKindTest, FollowsLinksToStateFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "real-state");
  fs::create_directories(dir.path() / "project");
  fs::create_directory_symlink(dir.path() / "real-state", dir.path() / "project" / ".vossel");
  fs::create_directory_symlink(dir.path() / "missing", dir.path() / "project" / ".git");  // dangling
  const auto kind = detect_vcs_kind(dir.path() / "project");
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, VcsKind::Vossel);
}

TEST(DetectVcsKindTest, AnEmptyPathIsNoFolderEvenInsideARepository) {
  TempDir dir;
  fs::create_directories(dir.path() / ".git");
  const fs::path before = fs::current_path();
  // Makes the working folder a repository, so an empty path read as "here" would wrongly be found.
  fs::current_path(dir.path());
  const auto kind = detect_vcs_kind("");
  // Put back before the check and before dir is removed, since the working folder belongs to the
  // whole process.
  fs::current_path(before);
  EXPECT_FALSE(kind.has_value());
}

// The system stops reading a path at its NUL byte: "x\0y/.vossel" would
// otherwise be answered for "x", a plain folder, or a repository other than
// the one named.
TEST(DetectVcsKindTest, APathHoldingANulByteIsNoFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "plain");
  fs::create_directories(dir.path() / "repo" / ".git");
  // The length is given because a string built from the literal alone would stop at the NUL. The
  // two tails put it last and in the middle.
  for (const std::string& tail : {std::string("\0", 1), std::string("\0x", 2)})
    for (const char* folder : {"plain", "repo"}) {
      SCOPED_TRACE(folder);
      const auto kind = detect_vcs_kind(fs::path((dir.path() / folder).string() + tail));
      EXPECT_FALSE(kind.has_value());
    }
}

TEST(IsInVcsDataFolderTest, ComparesTheFirstComponentIgnoringAsciiCase) {
  struct Case {
    std::string path;
    VcsKind kind;
    bool expected;
  };
  // Only the first component counts, by whole name: ".gitignore" and "sub/.git/config" are
  // outside. The path is taken as written, so a leading "/", "./" or "../" makes another component
  // come first. The Vossel kind covers both .vossel and .kvt, and each kind ignores the other's
  // folders.
  const std::vector<Case> cases = {
      {".git/config", VcsKind::Git, true},
      {".GIT/config", VcsKind::Git, true},
      {".git", VcsKind::Git, true},
      {"sub/.git/config", VcsKind::Git, false},
      {".vossel/x", VcsKind::Git, false},
      {".VOSSEL/x", VcsKind::Vossel, true},
      {".kvt/objects", VcsKind::Vossel, true},
      {".git/config", VcsKind::Vossel, false},
      {"/.git/config", VcsKind::Git, false},
      {"./.git/config", VcsKind::Git, false},
      {"../.git", VcsKind::Git, false},
      {".gitignore", VcsKind::Git, false},
      {"", VcsKind::Git, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_in_vcs_data_folder(c.path, c.kind), c.expected);
  }
}

TEST(RejectVcsDataFolderPathTest, NamesThePath) {
  EXPECT_TRUE(reject_vcs_data_folder_path("art/model.blend", VcsKind::Git).has_value());
  const auto rejected = reject_vcs_data_folder_path(".git/hooks/pre-commit", VcsKind::Git);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().display(),
            "Cannot restore: .git/hooks/pre-commit is inside the repository's own data folder");
}

// Lays out a project with a data folder and an ordinary folder, afresh for each test. root is a
// child of dir, so there is room beside the project for targets that must be refused.
class CheckRestoreTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "project";
    fs::create_directories(root / ".git");
    fs::create_directories(root / "art");
    fs::create_directories(dir.path() / "outside");
  }
  TempDir dir;
  fs::path root;
};

TEST_F(CheckRestoreTargetTest, AcceptsTargetsInsideTheProject) {
  EXPECT_TRUE(check_restore_target(root, root / "art" / "a.png", "art/a.png", VcsKind::Git).has_value());
  // Folders that do not exist yet are judged by the nearest existing ancestor.
  EXPECT_TRUE(check_restore_target(root, root / "new" / "deeper" / "a.png", "new/deeper/a.png", VcsKind::Git)
                  .has_value());
  EXPECT_TRUE(check_restore_target(root, root / "top.txt", "top.txt", VcsKind::Git).has_value());
}

TEST_F(CheckRestoreTargetTest, RefusesTargetsOutsideOrInTheDataFolder) {
  // Lies inside root by name but leads out of it, so comparing path texts alone would accept it.
  fs::create_directory_symlink(dir.path() / "outside", root / "escape");
  struct Case {
    std::string name;
    fs::path target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sibling folder", dir.path() / "outside" / "a.png", "Cannot restore: T is outside the project"},
      {"through a link that leaves", root / "escape" / "a.png", "Cannot restore: T is outside the project"},
      {"missing folders outside", dir.path() / "nope" / "deeper" / "a.png",
       "Cannot restore: T is outside the project"},
      {"data folder", root / ".git" / "config", "Cannot restore: T is inside the repository's own data folder"},
      {"missing folder in data folder", root / ".git" / "new" / "x",
       "Cannot restore: T is inside the repository's own data folder"},
      // The system would write "art/a" instead.
      {"a NUL byte", fs::path((root / "art" / "a").string() + std::string("\0.png", 5)),
       "Cannot restore: T is outside the project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages name the target by the third argument, here "T", not by the full path.
    const auto result = check_restore_target(root, c.target, "T", VcsKind::Git);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.expected);
  }
}

TEST_F(CheckRestoreTargetTest, UnresolvableRootIsReported) {
  const fs::path missing = dir.path() / "no-such-project";
  const auto result = check_restore_target(missing, missing / "a.txt", "a.txt", VcsKind::Git);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("restore: resolve " + missing.string() + ": "))
      << result.error().display();
}

TEST(RestoredFileNameTest, InsertsRestoredBeforeTheExtension) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A dot at the start of a name doesn't begin an extension, so .gitignore gets the suffix at its
  // end, and only the last dot of archive.tar.gz counts. "notes." has the extension ".". Paths
  // with no file name to change, such as "/", "dir/.." and "", come back as they are.
  const std::vector<Case> cases = {
      {"model.blend", "model_restored.blend"},
      {"archive.tar.gz", "archive.tar_restored.gz"},
      {"Makefile", "Makefile_restored"},
      {".gitignore", ".gitignore_restored"},
      {"dir/.profile.bak", "dir/.profile_restored.bak"},
      {"notes.", "notes_restored."},
      {"art/scenes/shot.exr", "art/scenes/shot_restored.exr"},
      {"/abs/file.txt", "/abs/file_restored.txt"},
      {"dir/..", "dir/.."},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(restored_file_name(c.path).string(), c.expected);
  }
}

// A kept copy the file system refuses would fail the restore: a name that
// would pass 255 bytes loses the end of its stem, never a part of a character.
TEST(RestoredFileNameTest, CutsTheStemOfANameThatWouldPassTheLimit) {
  // Two bytes in UTF-8 for each character, so 125 of them with "x" and ".png" make a 255-byte
  // name.
  std::string e_acute;
  for (int k = 0; k < 125; ++k) e_acute += "\xc3\xa9";
  std::string e_acute_cut;
  for (int k = 0; k < 120; ++k) e_acute_cut += "\xc3\xa9";
  struct Case {
    std::string path;
    std::string expected;
  };
  // "_restored" takes 9 bytes and ".png" 4, which leaves 255 - 13 = 242 for the stem. For "x" and
  // the two-byte characters that means 1 + 240 = 241, since one more would give 243. In the last
  // case the extension is 254 bytes, so the stem goes entirely and the extension is cut to 246: 9
  // + 246 = 255.
  const std::vector<Case> cases = {
      {std::string(242, 'a') + ".png", std::string(242, 'a') + "_restored.png"},  // fits exactly
      {std::string(246, 'a') + ".png", std::string(242, 'a') + "_restored.png"},  // 250 bytes
      {"dir/" + std::string(251, 'b') + ".png", "dir/" + std::string(242, 'b') + "_restored.png"},
      {std::string(250, 'c'), std::string(246, 'c') + "_restored"},
      {"x" + e_acute + ".png", "x" + e_acute_cut + "_restored.png"},
      {"a." + std::string(253, 'd'), "_restored." + std::string(245, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(restored_file_name(c.path).string(), c.expected);
  }
}

TEST(FreeRestoredFileNameTest, FindsAFreeCopyOfALongNameThatCanBeCreated) {
  TempDir dir;
  const std::string name = std::string(251, 'b') + ".png";
  std::ofstream(dir.path() / name) << "the user's own";
  // With "-2" the suffix grows to 11 bytes, so the stem shrinks to 240: 240 + 11 + 4 = 255.
  std::vector<fs::path> expected = {dir.path() / (std::string(242, 'b') + "_restored.png"),
                                    dir.path() / (std::string(240, 'b') + "_restored-2.png")};
  // Each round creates the file it was given, which is what pushes the next round to the numbered
  // name.
  for (const fs::path& want : expected) {
    const fs::path copy = free_restored_file_name(dir.path() / name);
    EXPECT_EQ(copy, want);
    std::ofstream out(copy);
    out << "restored";
    out.close();
    EXPECT_TRUE(out.good()) << copy;
    EXPECT_TRUE(fs::exists(copy));
  }
}

// Every candidate of a name holding a NUL byte is looked up as the same
// truncated name; when that exists, the search must still end.
TEST(FreeRestoredFileNameTest, ANameHoldingANulByteEndsTheSearch) {
  TempDir dir;
  std::ofstream(dir.path() / "copy") << "the user's own";
  const fs::path named((dir.path() / "copy").string() + std::string("\0.png", 5));
  // The search gives up with the plain restored name, without a number.
  EXPECT_EQ(free_restored_file_name(named), restored_file_name(named));
}

}  // namespace
}  // namespace tw2::vcs
