/*
 * Runs restores of a revision's files into a temporary project folder, in place and in keep mode,
 * where a changed file on disk stays and the old content goes into a copy beside it. The fixture
 * joins a service over that folder with a provider that serves the revision from a map and with
 * loads that answer empty. Its helpers start the restore coroutine on an io_context of their own,
 * run it to the end and hand back its result. The tests then compare the counts, the files on
 * disk, the calls the provider recorded and the bytes the state's change listener received.
 */
#include "tw2/vossel_service/restore.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each load succeeds with an empty answer, so an error seen in a test does not come from here.
class QuietLoads : public VosselLoadProviders {
 public:
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return VosselStatus{}; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    co_return std::vector<vossel::DumpEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    // This load returns no list to its caller; it puts the branches into the service's state
    // itself.
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

// The revision's files as a map; writes them as the engine's file-write does.
class RevisionFiles : public RestoreProvider {
 public:
  // Keyed by the path within the revision. The keys are also the answer of restorable_paths, so a
  // path left out here is one the revision cannot restore.
  std::map<std::string, std::string> content;
  std::vector<std::vector<std::string>> resets;
  int writes = 0;
  asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> restorable_paths(std::string) override {
    std::set<std::string> out;
    for (const auto& [p, c] : content) out.insert(p);
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> file_reset(std::string,
                                                                                    std::vector<std::string> paths) override {
    // Only records the call and leaves the disk alone, so in-place tests look at `resets` and not
    // at file content.
    resets.push_back(paths);
    co_return paths;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> file_write(std::string, std::string source, fs::path target) override {
    ++writes;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the coroutine returns. A stream creates no folders: the restore must have made the target's
    // parent first. A source that is not in the map makes at() throw.
    std::ofstream(target, std::ios::binary) << content.at(source);
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class Restore : public ::testing::Test {
 protected:
  // Declared before the service, which is built from its path, and so also destroyed after it.
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  RevisionFiles files;
  QuietLoads loads;
  std::vector<std::uint8_t> published;

  void SetUp() override {
    fs::create_directories(dir.path() / ".vossel");
    files.content = {{"art/a.png", "old pixels"}, {"notes.txt", "same"}};
    // assign() replaces what was there, so `published` holds the latest signal only, and it stays
    // empty as long as nothing is published.
    service.state().set_change_listener([this](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path, std::ios::binary) << text;
  }
  std::expected<RestoreCounts, vcs::VcsError> selection(std::vector<std::string> paths, bool keep,
                                                        vcs::CancellationToken cancel = {}) {
    asio::io_context io;
    auto f = asio::co_spawn(io, restore_commit_files({service, files, loads, std::nullopt, cancel}, "rev", paths, keep),
                            asio::use_future);
    // run() returns once the coroutine has ended, so get() does not wait; an exception thrown
    // inside the coroutine comes out of get().
    io.run();
    return f.get();
  }
  std::expected<RestoreCounts, vcs::VcsError> one(std::string source, std::string target, bool keep) {
    asio::io_context io;
    auto f = asio::co_spawn(io, service_restore_action({service, files, loads, std::nullopt, {}}, "rev", source, target, keep),
                            asio::use_future);
    io.run();
    return f.get();
  }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    // Subfolders are searched too, so a leftover is found wherever under the project it was
    // written.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".tw2-restore-")) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(Restore, OverwriteResetsInPlace) {
  auto counts = selection({"art/a.png", "gone.png"}, false);
  ASSERT_TRUE(counts.has_value());
  // The counts are restored, then skipped: art/a.png is in the revision and gone.png is not, which
  // gives {1, 1}.
  EXPECT_EQ(*counts, (RestoreCounts{1, 1}));
  // The unknown path is filtered out before the call, so the provider sees one reset with one
  // path.
  EXPECT_EQ(files.resets, (std::vector<std::vector<std::string>>{{"art/a.png"}}));
  EXPECT_EQ(published, (std::vector<std::uint8_t>{1, 3}));
}

TEST_F(Restore, KeepWritesAFreeCopyNameAndSkipsEqualFiles) {
  write("art/a.png", "new pixels");
  write("notes.txt", "same");
  auto counts = selection({"art/a.png", "notes.txt"}, true);
  ASSERT_TRUE(counts.has_value());
  // notes.txt is in the revision but already has the same bytes on disk, so it is the skipped one;
  // art/a.png differs and gets a copy.
  EXPECT_EQ(*counts, (RestoreCounts{1, 1}));
  EXPECT_EQ(slurp(dir.path() / "art/a_restored.png"), "old pixels");
  EXPECT_EQ(slurp(dir.path() / "art/a.png"), "new pixels");
  // The content is compared with art/a.png, not with earlier copies. A second run therefore writes
  // again, finds a_restored.png taken and moves on to a_restored-2.png.
  ASSERT_TRUE(selection({"art/a.png"}, true).has_value());
  EXPECT_EQ(slurp(dir.path() / "art/a_restored-2.png"), "old pixels") << "an earlier copy is never overwritten";
  EXPECT_EQ(slurp(dir.path() / "art/a_restored.png"), "old pixels");
  EXPECT_TRUE(temp_files().empty());
}

// A long name the file system accepts gets kept copies it accepts too.
TEST_F(Restore, KeepWritesCopiesOfLongNamesThatFitTheNameLimit) {
  // The name is 246 + 4 = 250 characters, and adding `_restored` would make 259, over the usual
  // limit of 255. The stem is cut to fit: 242 + 13 = 255 for the first copy, 240 + 15 = 255 for
  // the second. The order of the loop matters, as the second name is used only once the first is
  // taken.
  const std::string name = "art/" + std::string(246, 'a') + ".png";
  files.content[name] = "old pixels";
  write(name, "new pixels");
  for (const std::string& copy : {std::string(242, 'a') + "_restored.png", std::string(240, 'a') + "_restored-2.png"}) {
    auto counts = selection({name}, true);
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    EXPECT_EQ(*counts, (RestoreCounts{1, 0}));
    EXPECT_EQ(slurp(dir.path() / "art" / copy), "old pixels");
  }
  EXPECT_EQ(slurp(dir.path() / name), "new pixels");
  EXPECT_TRUE(temp_files().empty());
}

// A requested path written with backslashes names the revision's file in both modes.
TEST_F(Restore, BackslashedPathsRestoreTheRevisionsFile) {
  for (const bool keep : {false, true}) {
    auto counts = selection({"art\\a.png"}, keep);
    ASSERT_TRUE(counts.has_value()) << keep << " " << counts.error().display();
    EXPECT_EQ(*counts, (RestoreCounts{1, 0})) << keep;
    // Where a backslash is an ordinary character in names, an unconverted path would create a file
    // with this literal name.
    EXPECT_FALSE(fs::exists(dir.path() / "art\\a.png")) << keep;
  }
  // Only the in-place pass resets. The keep pass writes the file, and as art/a.png is not on disk
  // yet, it gets its own name and not a `_restored` one.
  EXPECT_EQ(files.resets, (std::vector<std::vector<std::string>>{{"art/a.png"}}));
  EXPECT_EQ(slurp(dir.path() / "art/a.png"), "old pixels");
}

// In place, one file has the counts of the selection's restore: a file the
// revision did not add or change is skipped.
TEST_F(Restore, OneFileInPlaceHasTheSelectionsCounts) {
  // Comparing the expected object directly also fails on an error result, so no separate has_value
  // check is needed.
  EXPECT_EQ(one("art/a.png", "art/a.png", false), (RestoreCounts{1, 0}));
  EXPECT_EQ(one("other.txt", "other.txt", true), (RestoreCounts{0, 1}));
}

// A path the revision does not hold is a skip and not an error, and with nothing restored the
// listener stays silent.
TEST_F(Restore, NothingToRestoreLoadsAndPublishesNothing) {
  auto counts = selection({"other.txt"}, true);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (RestoreCounts{0, 1}));
  EXPECT_TRUE(published.empty());
}

// A cancelled keep-mode restore ends as cancelled, also when none of the
// requested files would have been written.
TEST_F(Restore, KeepModeStopsWhenCancelled) {
  vcs::CancellationToken cancel;
  cancel.cancel();
  // The second list has nothing to write, so a check made only before each write would miss the
  // cancellation and return {0, 1}.
  for (const auto& paths : {std::vector<std::string>{"art/a.png"}, std::vector<std::string>{"other.txt"}}) {
    auto r = selection(paths, true, cancel);
    ASSERT_FALSE(r.has_value()) << paths.front();
    EXPECT_TRUE(r.error().is<vcs::vcs_errors::Cancelled>()) << r.error().display();
  }
  EXPECT_EQ(files.writes, 0);
  EXPECT_TRUE(published.empty());
}

TEST_F(Restore, SelectionPathsOutsideTheProjectAreRefusedBeforeAnyWrite) {
  tw2::testing::TempDir outside;
  // link/x.txt looks as if it were inside the project by its text alone; only following the link
  // shows that it leads out.
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  // The refused paths are put into the revision, as otherwise they would merely be skipped as
  // unknown.
  files.content["link/x.txt"] = "escape";
  files.content["../x.txt"] = "escape";
  files.content[".vossel/config.toml"] = "overwrite";
  for (const char* bad : {"link/x.txt", "../x.txt", ".vossel/config.toml"}) {
    // The good path comes first, so zero writes at the end proves that the whole selection is
    // checked before the first file is written.
    auto r = selection({"art/a.png", bad}, true);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().display().starts_with("Cannot restore: ")) << r.error().display();
  }
  EXPECT_EQ(files.writes, 0);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The system would read the target only up to its NUL byte and write the
// user's "copy" instead; in keep mode the search for a free name never ended.
TEST_F(Restore, ATargetHoldingANulByteIsRefusedInBothModes) {
  write("copy", "mine");
  for (const bool keep : {false, true}) {
    // The length 9 covers `copy`, the NUL and `.png`; without it the string would end at `copy`.
    auto r = one("art/a.png", std::string("copy\0.png", 9), keep);
    ASSERT_FALSE(r.has_value()) << keep;
    EXPECT_TRUE(r.error().display().starts_with("Cannot restore: ")) << r.error().display();
    EXPECT_TRUE(r.error().display().ends_with(" is outside the project")) << r.error().display();
  }
  EXPECT_EQ(slurp(dir.path() / "copy"), "mine");
  EXPECT_EQ(files.writes, 0);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(published.empty());
}

TEST_F(Restore, OneFileToANewPathCreatesItsFolders) {
  // Source and target differ, so the file is written and not reset, even with keep off.
  EXPECT_EQ(one("art/a.png", "archive/2024/a.png", false), (RestoreCounts{1, 0}));
  EXPECT_EQ(slurp(dir.path() / "archive/2024/a.png"), "old pixels");
  EXPECT_EQ(published, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_TRUE(one("art/a.png", ".vossel/a.png", false).error().display().find("data folder") != std::string::npos);
}

TEST_F(Restore, AReadOnlyTargetIsLockedAndAFailedRenameLeavesNoTemporaryFile) {
  write("copy.png", "mine");
  // On POSIX systems a rename may replace a read-only file, since it needs write access to the
  // folder only. The restore has to look at the target's permissions itself to refuse here.
  fs::permissions(dir.path() / "copy.png", fs::perms::owner_read);
  auto locked = one("art/a.png", "copy.png", false);
  ASSERT_FALSE(locked.has_value());
  EXPECT_NE(locked.error().display().find("restore: replace"), std::string::npos);
  EXPECT_NE(locked.error().display().find("read-only"), std::string::npos);
  fs::permissions(dir.path() / "copy.png", fs::perms::owner_all);
  EXPECT_EQ(slurp(dir.path() / "copy.png"), "mine");

  write("busy/inner.txt", "x");  // a folder in the way: the rename fails
  auto failed = one("art/a.png", "busy", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("restore: replace"), std::string::npos);
  // One scan at the end covers both refused restores.
  EXPECT_TRUE(temp_files().empty());
}

}  // namespace
}  // namespace tw2::vossel_service
