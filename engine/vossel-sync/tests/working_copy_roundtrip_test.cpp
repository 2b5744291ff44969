// What a commit takes from the working copy comes back unchanged when the
// revision is synchronised onto an emptied working copy: bytes at the
// chunker's boundary sizes, executable bits, empty folders and names that
// are awkward for shells or Unicode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "local_commit.hpp"
#include "vossel/base/fragment_size.hpp"
#include "vossel/storage/cdc.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

// Kind, owner-execute bit and content of every entry below the working copy
// apart from the engine folder.
std::map<std::string, std::string> working_copy_entries(const fs::path& work) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    // Skipping the entry alone would not keep the walk out of the engine folder: the increment
    // would still descend into it, so the pending recursion is cancelled first. The name is
    // matched at every depth.
    if (it->path().filename() == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link is recorded as "other" and not as the kind
    // of its target.
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    std::string entry = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    // Only the owner's execute bit counts, so modes 0755 and 0744 both give "file x " and 0644
    // gives "file - ", each followed by the content.
    if (S_ISREG(st.st_mode)) entry += ((st.st_mode & S_IXUSR) ? " x " : " - ") + vossel::testing::read_file(it->path());
    out[it->path().lexically_relative(work).string()] = std::move(entry);
  }
  return out;
}

std::string noise_text(std::size_t size, std::uint64_t seed) {
  const auto bytes = vossel::testing::noise(size, seed);
  // The iterator pair fixes the length, so zero bytes within the noise do not cut the text short.
  return std::string(bytes.begin(), bytes.end());
}

TEST(WorkingCopyRoundtrip, CommittedTreeComesBackFromTheStore) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x57, 0x43, 0x52}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();

  constexpr std::size_t kFragment = base::FRAGMENT_SIZE_THRESHOLD;
  const struct {
    std::string path;
    std::string content;
    fs::perms mode;
  } files[] = {
      {"sizes/empty", "", fs::perms(0644)},
      {"sizes/one", "1", fs::perms(0644)},
      {"sizes/min-1", noise_text(storage::kChunkMinSize - 1, 1), fs::perms(0644)},
      {"sizes/min", noise_text(storage::kChunkMinSize, 2), fs::perms(0644)},
      {"sizes/avg", noise_text(storage::kChunkAvgSize, 3), fs::perms(0644)},
      {"sizes/max-1", noise_text(storage::kChunkMaxSize - 1, 4), fs::perms(0644)},
      {"sizes/max", noise_text(storage::kChunkMaxSize, 5), fs::perms(0644)},
      {"sizes/max+1", noise_text(storage::kChunkMaxSize + 1, 6), fs::perms(0644)},
      {"sizes/fragment*2", noise_text(2 * kFragment, 7), fs::perms(0644)},
      {"sizes/zeros", std::string(2 * storage::kChunkMaxSize + 1, '\0'), fs::perms(0644)},
      {"sizes/zero-run", noise_text(100, 8) + std::string(kFragment, '\0') + noise_text(100, 9), fs::perms(0644)},
      {"modes/run.sh", "#!/bin/sh\n", fs::perms(0755)},
      {"modes/owner-only", "o", fs::perms(0744)},
      {"modes/plain", "p", fs::perms(0644)},
      {"names/with space", "s", fs::perms(0644)},
      {"names/-dash", "d", fs::perms(0644)},
      {"names/e\xCC\x81", "decomposed", fs::perms(0644)},
      {"names/\xC3\xA9", "composed", fs::perms(0644)},
      {"names/A.png", "upper", fs::perms(0644)},
      {"names/a.png.bak", "lower", fs::perms(0644)},
  };
  for (const auto& f : files) {
    fs::create_directories((work / f.path).parent_path());
    vossel::testing::write_file(work / f.path, f.content);
    // The mode is set once the file exists, because the umask limits the mode a file is created
    // with but not a later change of it.
    fs::permissions(work / f.path, f.mode);
  }
  fs::create_directories(work / "empty");
  // This adds three "dir" entries: nested, nested/empty and nested/empty/deeper.
  fs::create_directories(work / "nested/empty/deeper");
  // Taken before anything is staged, so a change that staging or committing made to the files
  // would also show in the final comparison.
  const auto original = working_copy_entries(work);

  ASSERT_EQ(instance.stage_all(), "");
  auto first = instance.commit("tree");
  ASSERT_TRUE(first) << first.error().display();
  for (auto& entry : fs::directory_iterator(work))
    if (entry.path().filename() != ".vossel") fs::remove_all(entry.path());
  // The removal is committed too, so the sync starts from a recorded empty tree and not from files
  // missing against the first commit.
  ASSERT_EQ(instance.stage_all(), "");
  auto second = instance.commit("all gone");
  ASSERT_TRUE(second) << second.error().display();
  // An entry left behind here could match below without the sync having written it.
  ASSERT_TRUE(working_copy_entries(work).empty());

  SyncRequest request;
  // Names the first commit, "tree", by its number.
  request.revision = "1";
  auto synced = instance.sync(request);
  ASSERT_TRUE(synced) << synced.error().display();
  const auto restored = working_copy_entries(work);
  for (const auto& [path, entry] : original) {
    auto found = restored.find(path);
    if (found == restored.end()) {
      ADD_FAILURE() << "missing " << path;
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole file contents; eight
      // characters show the kind, the execute bit and the first content byte, as in "file x #".
      EXPECT_TRUE(found->second == entry) << path << " comes back as " << found->second.substr(0, 8);
    }
  }
  // The loop above finds only lost or changed entries; this direction finds those the sync added.
  for (const auto& [path, entry] : restored) EXPECT_TRUE(original.contains(path)) << "extra " << path;
}

}  // namespace
}  // namespace vossel::sync::test
