/*
 * Runs thumbnail promotion against a real git repository and thumbnail cache, both in a temporary
 * folder. A test stores a render under a working-copy locator, commits, and then looks for that
 * render under the blob id git gave the content. Some tests go through the hook's after_commit and
 * must call wait_for_promotions before reading the cache; others call promote_git_thumbnails and
 * read the content sources of the requests it returns. A file has to exist before its locator is
 * taken, and its render must be stored before the promotion runs.
 */
#include "tw2/thumbnail_hooks/promotion.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::thumbnail_hooks {
namespace {
namespace fs = std::filesystem;
using namespace tw2::git::test;
using file_metadata::EncodedPicture;
using file_metadata::FileThumbnailRef;
using file_metadata::ThumbnailResolution;

// Git ends its output with a newline, which would spoil an id used in a lookup or in a further git
// argument. Line ends are taken off one at a time, so "abc\r\n" loses '\n', then '\r', and gives
// "abc"; an empty string comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The order of the members matters: they are built from top to bottom, so the folder exists before
// the repository and cache inside it, and the cache before the hook that takes it. Destruction
// runs the other way, which removes the folder last.
struct PromotionFixture {
  vossel::testing::TempDir dir;
  fs::path repo = make_repo(dir.path() / "repo");
  std::shared_ptr<ThumbnailCache> cache = *file_metadata::open_thumbnail_cache(dir.path() / "cache", 1 << 20);
  ProjectId project{7, 7};
  std::shared_ptr<GitThumbnailHook> hook = std::make_shared<GitThumbnailHook>(project, cache, new_handles(), nullptr);

  // The file must already be on disk, because the locator is dereferenced unchecked. The shade
  // goes into the picture bytes and into the metadata as "s", so a test can tell whose render it
  // found. The 16 equal bytes are filler, not a decodable picture.
  ContentLocator render_working_copy(const std::string& path, std::uint8_t shade) {
    auto locator = *file_metadata::working_copy_locator(repo, path);
    EXPECT_TRUE(cache->store_render(locator, ThumbnailResolution::low(),
                                    EncodedPicture{std::vector<std::uint8_t>(16, shade), "webp", 4, 4}, nlohmann::json{{"s", shade}}));
    return locator;
  }
  // Resolves against HEAD at the time of the call, so the answer changes with each commit. A path
  // that HEAD no longer holds has to be looked up through an earlier commit instead.
  std::string blob(const std::string& path) { return trimmed(git_ok(repo, {"rev-parse", "HEAD:" + path})); }
  bool has_low(const std::string& id) {
    return cache->has_cached_render({ContentLocator::content(id)}, ThumbnailResolution::low())->front();
  }
};

TEST(GitPromotion, CommittedFilesFindTheirThumbnailsUnderTheirBlobs) {
  PromotionFixture f;
  write_file(f.repo / "art/a.png", "picture a");
  write_file(f.repo / "art/b.png", "picture b");
  // Only a.png gets a render; b.png is the control that shows a commit alone makes no thumbnail.
  f.render_working_copy("art/a.png", 1);
  const std::string commit = trimmed(commit_all(f.repo, "first"));
  ASSERT_TRUE(f.hook->after_commit(f.repo, commit));
  f.hook->wait_for_promotions();
  EXPECT_TRUE(f.has_low(f.blob("art/a.png")));
  EXPECT_FALSE(f.has_low(f.blob("art/b.png")));
  // The record of the pending promotion must be gone once the promotion has finished, or the next
  // start would replay it.
  EXPECT_TRUE(f.cache->load_pending_promotions(f.repo.string())->empty());
  auto meta = f.cache->read_cached_metadata_one(ContentLocator::content(f.blob("art/a.png")));
  // The first test is for the read itself, the second for metadata being present.
  ASSERT_TRUE(meta && *meta);
  // 1 is the shade given to a.png, so the metadata came along with the picture.
  EXPECT_EQ((**meta)["s"], 1);

  // A rename keeps the content, and with it the thumbnail.
  git_ok(f.repo, {"mv", "art/a.png", "art/renamed.png"});
  const std::string second = trimmed(commit_all(f.repo, "rename"));
  ASSERT_TRUE(f.hook->after_commit(f.repo, second));
  f.hook->wait_for_promotions();
  // Equal bytes have an equal blob id in git, so this finds the entry that the first promotion
  // made, and the second run must leave it in place.
  EXPECT_TRUE(f.has_low(f.blob("art/renamed.png")));
}

// Only what the commit action staged brings its working-copy render along;
// another file of the same commit is rendered from its blob instead.
TEST(GitPromotion, TheStagedPathsGivenAreTheOnesPromoted) {
  PromotionFixture f;
  write_file(f.repo / "a.png", "picture a");
  write_file(f.repo / "b.png", "picture b");
  f.render_working_copy("a.png", 1);
  // b.png has a render too, so its missing thumbnail below can only come from the list of paths.
  f.render_working_copy("b.png", 2);
  const std::string commit = trimmed(commit_all(f.repo, "both"));
  ASSERT_TRUE(f.hook->after_commit(f.repo, commit, std::vector<std::string>{"a.png"}));
  f.hook->wait_for_promotions();
  EXPECT_TRUE(f.has_low(f.blob("a.png")));
  EXPECT_FALSE(f.has_low(f.blob("b.png")));
}

TEST(GitPromotion, RequestsReadTheWorkingCopyWhileItIsUnchangedElseTheBlob) {
  PromotionFixture f;
  write_file(f.repo / "one.txt", "first bytes");
  write_file(f.repo / "two.txt", "second bytes");
  const std::string commit = trimmed(commit_all(f.repo, "files"));
  // Taken before two.txt is rewritten, so the record describes the files as committed. gone.txt is
  // not on disk and is left out, which makes two entries from three paths.
  auto files = collect_staged_files(f.repo, {"one.txt", "two.txt", "gone.txt"});
  ASSERT_EQ(files.size(), 2u);
  // The new text also has another length, so a comparison of sizes shows the change even if both
  // writes share a timestamp.
  write_file(f.repo / "two.txt", "changed after the commit, longer");
  auto requests = promote_git_thumbnails(*f.hook, f.repo, commit, files, false);
  ASSERT_TRUE(requests) << requests.error();
  ASSERT_EQ(requests->size(), 2u);
  for (auto& r : *requests) {
    EXPECT_EQ(r.extension, "txt");
    EXPECT_EQ(r.locator_text, "blob:" + r.locator.first);
    auto bytes = r.source();
    ASSERT_TRUE(bytes) << bytes.error().text();
    const std::string text(bytes->begin(), bytes->end());
    // The order of the requests is left open, so either committed text will do. The rewritten text
    // of two.txt matches neither and would fail here.
    EXPECT_TRUE(text == "first bytes" || text == "second bytes") << text;
  }
}

// The fallback source answers "committed", so the text that comes back tells which of the two
// sources was read.
TEST(GitPromotion, TheWorkingCopyIsReadOnlyWhileItHoldsTheRecordedFacts) {
  vossel::testing::TempDir dir;
  const struct {
    const char* name;
    // Runs between the recording of the file and the reading of it.
    std::function<void(const fs::path&)> after_staging;
    std::string read;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, "staged bytes"},
      {"rewritten", [](const fs::path& file) { write_file(file, "newer and longer bytes"); }, "committed"},
      {"replaced by a folder",
       [](const fs::path& file) {
         // The file has to go first, since a folder cannot be created under a name that a file
         // still holds.
         fs::remove(file);
         fs::create_directory(file);
       },
       "committed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root, so what one leaves behind cannot reach the next.
    const fs::path root = dir.path() / c.name;
    fs::create_directories(root / "art");
    write_file(root / "art/pic.txt", "staged bytes");
    // This locator holds the recorded facts, so it must be taken before after_staging touches the
    // file.
    auto recorded = file_metadata::working_copy_locator(root, "art/pic.txt");
    ASSERT_TRUE(recorded);
    c.after_staging(root / "art/pic.txt");
    ContentSource committed = []() -> std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> {
      const std::string text = "committed";
      return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    auto source = wrap_with_working_copy(root / "art/pic.txt", "art/pic.txt", recorded, std::move(committed));
    auto bytes = source();
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.read);
  }
}

// A file the commit deleted is rendered at its last version, which only the
// parent still holds.
TEST(GitPromotion, RequestsOfDeletedFilesReadTheirLastVersion) {
  PromotionFixture f;
  write_file(f.repo / "keep.txt", "kept before");
  write_file(f.repo / "drop.txt", "dropped bytes");
  const std::string first = trimmed(commit_all(f.repo, "first"));
  git_ok(f.repo, {"rm", "-q", "drop.txt"});
  write_file(f.repo / "keep.txt", "kept after");
  const std::string second = trimmed(commit_all(f.repo, "second"));
  // keep.txt is resolved in HEAD, but drop.txt only through the first commit, because the second
  // no longer has it.
  const std::map<std::string, std::string> expected = {
      {f.blob("keep.txt"), "kept after"},
      {trimmed(git_ok(f.repo, {"rev-parse", first + ":drop.txt"})), "dropped bytes"},
  };
  // drop.txt is off the disk, so collect_staged_files yields keep.txt alone; the request for the
  // deleted file must come from the commit itself.
  auto requests = promote_git_thumbnails(*f.hook, f.repo, second, collect_staged_files(f.repo, {"keep.txt", "drop.txt"}),
                                         false);
  ASSERT_TRUE(requests) << requests.error();
  ASSERT_EQ(requests->size(), expected.size());
  for (auto& r : *requests) {
    ASSERT_TRUE(expected.contains(r.locator.first)) << r.locator_text;
    auto bytes = r.source();
    ASSERT_TRUE(bytes) << r.locator_text << ": " << bytes.error().text();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected.at(r.locator.first)) << r.locator_text;
  }
}

// "\\" is part of a name here, not a separator: the committed content is read
// under the name as the commit holds it, at the replay of a pending record
// (no working copy recorded) as right after the commit.
TEST(GitPromotion, ANameWithABackslashIsReadUnderItsOwnName) {
  PromotionFixture f;
  // With the backslash as part of the name, this is one file at the top of the repository, and no
  // folder "art" is made.
  write_file(f.repo / "art\\pic.txt", "picture bytes");
  const std::string commit = trimmed(commit_all(f.repo, "backslash"));
  const std::vector<std::vector<StagedFile>> staged_sets = {{}, collect_staged_files(f.repo, {"art\\pic.txt"})};
  for (const auto& staged : staged_sets) {
    // The empty set plays the replay, so the last argument is true for it and false for the run
    // right after the commit.
    auto requests = promote_git_thumbnails(*f.hook, f.repo, commit, staged, staged.empty());
    ASSERT_TRUE(requests) << requests.error();
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ(requests->front().locator.first, f.blob("art\\pic.txt"));
    auto bytes = requests->front().source();
    ASSERT_TRUE(bytes) << staged.size() << ": " << bytes.error().text();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "picture bytes");
  }
}

TEST(GitPromotion, RequestExtensionIsTheTextAfterTheLastDotOfTheName) {
  const struct {
    // Only the last path component counts, so the dot in "a.b/noext" gives nothing, and neither
    // does the leading dot of ".hidden". Letter case is kept, valid UTF-8 passes through, and an
    // extension that is not valid UTF-8 becomes empty.
    std::string path, extension;
  } cases[] = {
      {"art/pic.PNG", "PNG"},       {"a.b/noext", ""},          {"dir/.hidden", ""},
      {"dir/archive.tar.gz", "gz"}, {"dir/pic.\xc3\xa9", "\xc3\xa9"}, {"dir/pic.\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    auto request = build_promotion_request(ContentLocator::content("abc"), "/repo", c.path, {}, {});
    EXPECT_EQ(request.extension, c.extension) << c.path;
    EXPECT_EQ(request.locator_text, "blob:abc");
  }
}

// Git's standard error is taken as it comes: bytes that are not UTF-8 never
// fail a run that git ended well, and a failed run still carries git's own
// words and exit code, as does a git that never started.
TEST(GitPromotion, FilteredBlobTakesGitsStandardErrorAsItComes) {
  PromotionFixture f;
  // The shell's printf turns \351 into the single byte 0xE9, which is not valid UTF-8 by itself.
  // It goes to standard error, while cat passes the content through unchanged.
  git_ok(f.repo, {"config", "filter.noisy.smudge", "printf '\\351' >&2; cat"});
  write_file(f.repo / ".gitattributes", "*.bin filter=noisy\n");
  write_file(f.repo / "data.bin", "payload");
  const std::string commit = trimmed(commit_all(f.repo, "filtered"));

  auto bytes = read_filtered_blob(f.hook->git(), f.repo, commit, "data.bin");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "payload");

  // No such file is in the commit, so git fails and names the path, with its stray byte, in its
  // message.
  auto missing = read_filtered_blob(f.hook->git(), f.repo, commit, "caf\xe9.png");
  ASSERT_FALSE(missing);
  const auto* failed = missing.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << missing.error().display();
  EXPECT_EQ(failed->exit_code, 128);
  // The byte 0xE9 comes back as U+FFFD, written ef bf bd in UTF-8, and the text around it
  // survives.
  EXPECT_NE(failed->stderr_text.find("caf\xef\xbf\xbd.png"), std::string::npos) << failed->stderr_text;

  // A copy of the configuration is changed, so the shared one keeps its working git path.
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = f.dir.path() / "no-such-git";
  auto unstarted = read_filtered_blob(git::GitRunnerHandles::create(config), f.repo, commit, "data.bin");
  ASSERT_FALSE(unstarted);
  failed = unstarted.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << unstarted.error().display();
  // Git never ran and has no exit code of its own; -1 stands in its place and the text gives the
  // reason.
  EXPECT_EQ(failed->exit_code, -1);
  EXPECT_TRUE(failed->stderr_text.starts_with("spawn failed: ")) << failed->stderr_text;
}

// Chosen thumbnails are kept under project-relative paths: a nested
// repository's hook puts its folder in front of its own paths.
TEST(GitPromotion, ChoicesArePinnedAndDeletedFilesReleased) {
  for (const std::string prefix : {"", "libs/mid"}) {
    SCOPED_TRACE(prefix);
    PromotionFixture f;
    // The fixture's own hook was built without a prefix, so the nested case needs a new one on the
    // same cache.
    if (!prefix.empty()) f.hook = std::make_shared<GitThumbnailHook>(f.project, f.cache, new_handles(), nullptr, prefix);
    // "keep.png" becomes "libs/mid/keep.png" in the nested case. An empty prefix must add no
    // slash, or the path would not match the stored one.
    const auto in_project = [&](const std::string& path) { return prefix.empty() ? path : prefix + "/" + path; };
    write_file(f.repo / "keep.png", "k");
    write_file(f.repo / "drop.png", "d");
    const std::string first = trimmed(commit_all(f.repo, "first"));
    const std::string project = file_metadata::project_id_text(f.project);
    // A 1 × 1 lossless WebP chosen for both files on the working copy.
    for (const char* path : {"keep.png", "drop.png"}) {
      auto set = f.cache->set_render_override(ContentLocator::content("x"), ThumbnailResolution::low(),
                                              std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 0x1a, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0x0d, 0, 0, 0, 0x2f, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0x00},
                                              FileThumbnailRef{in_project(path), f.project});
      ASSERT_TRUE(set) << set.error().text();
    }
    git_ok(f.repo, {"rm", "-q", "drop.png"});
    // New content gives keep.png a new blob id, so the pin checked below must have been made by
    // the second commit.
    write_file(f.repo / "keep.png", "k2");
    const std::string second = trimmed(commit_all(f.repo, "second"));
    ASSERT_TRUE(f.hook->after_commit(f.repo, second));
    f.hook->wait_for_promotions();
    const std::string keep_blob = f.blob("keep.png");
    const std::string drop_blob = trimmed(git_ok(f.repo, {"rev-parse", first + ":drop.png"}));
    // The star opens the result of the read; what is checked is whether an image was found. The
    // deleted file is still pinned at its last version.
    EXPECT_TRUE(*f.cache->read_override_image(project, in_project("keep.png"), keep_blob, ThumbnailResolution::low()));
    EXPECT_TRUE(*f.cache->read_override_image(project, in_project("drop.png"), drop_blob, ThumbnailResolution::low()));
    // The answers follow the order of the references: keep.png still has its choice, while
    // drop.png, though pinned in history, has none for its path any more.
    EXPECT_EQ(*f.cache->has_overrides({FileThumbnailRef{in_project("keep.png"), f.project},
                                       FileThumbnailRef{in_project("drop.png"), f.project}}),
              (std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace tw2::thumbnail_hooks
