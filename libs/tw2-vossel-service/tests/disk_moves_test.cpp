/*
 * Checks how a deleted file and an untracked file with equal content are joined into one renamed
 * entry. The helpers fill the recorded files and the status together, and detect() runs the search
 * on them. Candidates are first narrowed by staging, kind, size and time, so that few files need
 * hashing, and then paired by name and folder. The service keeps its hash cache between calls in
 * one test, while clearing the two lists starts a new picture.
 */
#include "tw2/vossel_service/disk_moves.hpp"

#include <sys/stat.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// A stand-in hash: distinct contents give distinct texts of the engine's form.
std::string content_hash(const std::string& content) {
  std::uint64_t h = 1469598103934665603ull;
  // The multiplication is meant to wrap, which is well defined for unsigned numbers.
  for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
  std::array<std::uint8_t, 32> bytes{};
  // The value fills the first eight bytes, lowest first. The other 24 stay zero and just give the
  // hash its full length.
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(h >> (8 * k));
  return vossel::hex_of_bytes(bytes);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FakeProvider : public DiskMoveProvider {
 public:
  std::vector<RecordedFile> recorded;
  int dump_calls = 0;
  std::vector<std::string> hashed;  // every path hashed, in order
  // Makes the reply one hash shorter than the request, so positions can no longer be trusted to
  // match.
  bool drop_one_hash = false;

  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    ++dump_calls;
    co_return recorded;
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string> paths) override {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
      hashed.push_back(p);
      // Opens the path as it was given, so the search has to pass full paths and not ones relative
      // to the service's root.
      out.push_back(content_hash(read_file(p)));
    }
    if (drop_one_hash) out.pop_back();
    co_return out;
  }
};

class DiskMoves : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  VosselStatus status;

  // A recorded file that was deleted from disk.
  void deleted(const std::string& path, const std::string& content, bool staged = false) {
    // Hash and size are taken from the content, but no file is written: being absent from disk is
    // what makes it deleted.
    provider.recorded.push_back({path, content_hash(content), content.size()});
    status.entries.push_back({path, std::nullopt, staged, {}, VosselNodeKind::File, VosselFileStatus::Deleted});
  }
  // Writes a real file, because its size, time and hash are read from disk. The kind lands in the
  // status alone, so a regular file can be listed as something else.
  void untracked(const std::string& path, const std::string& content,
                 VosselNodeKind kind = VosselNodeKind::File) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path, std::ios::binary) << content;
    // The uneven flag pattern lets a test see whether the flags survive the joining.
    status.entries.push_back({path, std::nullopt, false, {true, false, true}, kind, VosselFileStatus::Untracked});
  }
  std::optional<DetectedMoves> detect() {
    asio::io_context io;
    auto f = asio::co_spawn(io, detect_disk_moves(service, provider, status), asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(DiskMoves, NoDumpWithoutCandidatesOnBothSides) {
  deleted("a.png", "x");
  EXPECT_EQ(detect(), std::nullopt);
  status.entries.clear();
  untracked("b.png", "x");
  EXPECT_EQ(detect(), std::nullopt);
  // Each call had candidates on one side only, so neither needed the recorded files.
  EXPECT_EQ(provider.dump_calls, 0);
}

TEST_F(DiskMoves, PairsFollowTheNameAndFolderRule) {
  struct Case {
    std::string from, to;
    bool moved;
  };
  // The content is the same throughout, so names decide. A pair counts if the file name is the
  // same in any folder, or if folder and extension are both the same. README and LICENSE both lack
  // an extension, which counts as the same one.
  const Case cases[] = {
      {"x/a.png", "x/b.png", true},
      {"x/a.png", "x/b.jpg", false},
      {"x/a.png", "y/a.png", true},
      {"x/a.png", "y/b.png", false},
      {"x/README", "x/LICENSE", true},
      {"x/README", "x/b.txt", false},
  };
  for (const Case& c : cases) {
    provider.recorded.clear();
    status.entries.clear();
    deleted(c.from, "same content");
    untracked(c.to, "same content");
    const auto found = detect();
    ASSERT_EQ(found.has_value(), c.moved) << c.from << " -> " << c.to;
    if (!found) continue;
    EXPECT_EQ(found->moves, (MoveMap{{c.to, c.from}}));
    // The deleted and the untracked entry become one, under the new path, with the old path beside
    // it.
    ASSERT_EQ(found->status.entries.size(), 1u);
    const VosselStatusEntry& e = found->status.entries[0];
    EXPECT_EQ(e.path, c.to);
    EXPECT_EQ(e.old_path, c.from);
    EXPECT_EQ(e.status, VosselFileStatus::Renamed);
    // These are the untracked entry's flags; the deleted one had none set.
    EXPECT_EQ(e.further_flags, (std::array<bool, 3>{true, false, true}));
    fs::remove(dir.path() / c.to);
  }
}

TEST_F(DiskMoves, StagedDeletionsAndNonFilesAreNeverCandidates) {
  // Name rule and content would make this a pair, so staging alone keeps it out.
  deleted("a.png", "x", /*staged=*/true);
  untracked("b.png", "x");
  EXPECT_EQ(detect(), std::nullopt);
  status.entries.clear();
  deleted("a.png", "x");
  // A regular file lies on disk, so the kind given by the status is what excludes it.
  untracked("b.png", "x", VosselNodeKind::Symlink);
  EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(DiskMoves, SameNameWinsAndEarlierCopiesWin) {
  deleted("x/a.png", "pixels");
  // Listed first and with the same folder and extension, yet it loses to a file that kept its
  // name. Of the two that did, y/a.png comes earlier in the status and wins.
  untracked("x/b.png", "pixels");
  untracked("y/a.png", "pixels");
  untracked("z/a.png", "pixels");
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->moves, (MoveMap{{"y/a.png", "x/a.png"}}));
  std::vector<std::string> untracked_left;
  for (const auto& e : found->status.entries)
    if (e.status == VosselFileStatus::Untracked) untracked_left.push_back(e.path);
  // The copies that lost stay untracked, in their old order.
  EXPECT_EQ(untracked_left, (std::vector<std::string>{"x/b.png", "z/a.png"}));
}

TEST_F(DiskMoves, EachCopyGoesToOneDeletedFile) {
  deleted("a/one.png", "same");
  deleted("a/two.png", "same");
  untracked("a/three.png", "same");
  untracked("a/four.png", "same");
  const auto found = detect();
  ASSERT_TRUE(found);
  // Each file is used once and in status order: the first deleted one takes the first copy, the
  // second takes what is left.
  EXPECT_EQ(found->moves, (MoveMap{{"a/three.png", "a/one.png"}, {"a/four.png", "a/two.png"}}));
  EXPECT_EQ(found->status.entries.size(), 2u);
}

TEST_F(DiskMoves, AMovedFolderPairsTheFilesThatKeptTheirNames) {
  deleted("old/a.txt", "alpha");
  deleted("old/b.txt", "beta");
  untracked("new/a.txt", "alpha");
  untracked("new/c.txt", "beta");  // renamed too: another name and folder
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->moves, (MoveMap{{"new/a.txt", "old/a.txt"}}));
  // Four entries less one pair, plus its renamed entry, leave three.
  EXPECT_EQ(found->status.entries.size(), 3u);
}

TEST_F(DiskMoves, SizeMismatchIsNeverHashedAndTheCacheSavesRehashing) {
  deleted("a.png", "1234");
  // Five bytes against four recorded: the sizes already rule out equal content, so no hash is
  // asked for.
  untracked("b.png", "12345");
  EXPECT_EQ(detect(), std::nullopt);
  EXPECT_TRUE(provider.hashed.empty());

  provider.recorded.clear();
  status.entries.clear();
  deleted("a.png", "1234");
  untracked("b.png", "4321");
  EXPECT_EQ(detect(), std::nullopt);  // same size, other content
  EXPECT_EQ(provider.hashed.size(), 1u);
  EXPECT_EQ(detect(), std::nullopt);
  EXPECT_EQ(provider.hashed.size(), 1u);  // from the cache

  // The new content has the old length, so the size cannot tell the cache that the file has
  // changed.
  std::ofstream(dir.path() / "b.png", std::ios::binary) << "1234";
  // The first element leaves the access time alone and the second sets a fixed modification time.
  // Two quick writes could otherwise carry the same time, and the cached hash would still seem
  // valid.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "b.png").c_str(), later, 0), 0);
  const auto found = detect();
  // One more than before: the new time made the cached hash stale, and the file was read once
  // more.
  EXPECT_EQ(provider.hashed.size(), 2u);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->moves, (MoveMap{{"b.png", "a.png"}}));
}

TEST_F(DiskMoves, TimesBeforeTheEpochAreNotConsidered) {
  deleted("a.png", "x");
  untracked("b.png", "x");
  // A modification time one day before 1970 comes out negative. Such a file is left out before
  // hashing, although its content and folder match.
  struct timespec before[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "b.png").c_str(), before, 0), 0);
  EXPECT_EQ(detect(), std::nullopt);
  EXPECT_TRUE(provider.hashed.empty());
}

TEST_F(DiskMoves, AShortHashReplyChangesNothingAndCachesNothing) {
  deleted("a.png", "x");
  untracked("b.png", "x");
  provider.drop_one_hash = true;
  EXPECT_EQ(detect(), std::nullopt);
  // With one hash missing there is no telling which path each belongs to. Nothing is cached, so a
  // wrong pairing cannot reach later calls.
  EXPECT_EQ(service.disk_move_hash_cache().size(), 0u);
}

TEST_F(DiskMoves, AFileWithoutRecordedHashCannotBeAnOldPath) {
  deleted("a.png", "x");
  // Size, folder and extension still match, so the missing hash alone rules the pair out.
  provider.recorded[0].hash.reset();
  untracked("b.png", "x");
  EXPECT_EQ(detect(), std::nullopt);
}

}  // namespace
}  // namespace tw2::vossel_service
