/*
 * Covers the path work around a view filter: matching files against a requested path, choosing
 * pending changes, wording refusals, reading the sparse state, and collecting and removing ignored
 * files. Paths are relative to the checkout root, and they are compared by whole components, so
 * artwork is never part of art. The test of ignored files depends on its order, because the list
 * collected in its first half is what the removal takes later.
 */
#include "tw2/vossel_service/view_filter_paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// Parent folders come first, since an output stream does not create them. The temporary stream
// closes before the function returns, so the file is complete for the code under test.
void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ViewFilterPaths, RequestedPathRules) {
  struct Case {
    const char* file;
    const char* requested;
    bool inside;
  };
  // Trailing slashes on the request do not matter, case is ignored beyond ASCII too, and a path
  // lies inside itself. Matching starts at the root, so b/Art/a.png is not in Art. An empty
  // request holds nothing rather than everything.
  const Case cases[] = {{"Art/a.png", "art", true},      {"Artwork/x.png", "Art", false}, {"art", "Art", true},
                        {"Art/a.png", "Art/", true},     {"Art/a.png", "Art//", true},    {"b/Art/a.png", "Art", false},
                        {"Ärger/a.png", "ärger", true},  {"a.png", "", false}};
  for (const Case& c : cases) EXPECT_EQ(lies_in_requested_path(c.file, c.requested), c.inside) << c.file << " in " << c.requested;
}

TEST(ViewFilterPaths, PendingChangesLeaveOutWhatAStoppedExclusionRemoved) {
  tw2::testing::TempDir dir;
  // Only kept.png is on disk; Art/removed.png exists merely as a change. The second half of the
  // test rests on this difference.
  write_file(dir.path() / "art/kept.png");
  const std::vector<std::string> requested = {"art/"};
  const std::vector<std::string> changed = {"Art/removed.png", "art/kept.png", "code/x.c"};
  EXPECT_EQ(pending_changes_in_paths(dir.path(), requested, changed, {}),
            (std::vector<std::string>{"Art/removed.png", "art/kept.png"}));
  // Both files are named here, but only the one missing from disk is left out. The change to
  // kept.png still counts because the file is there, and Art/removed.png is recognised in spite of
  // its capital.
  const std::vector<std::string> stopped = {"art/removed.png", "art/kept.png"};
  EXPECT_EQ(pending_changes_in_paths(dir.path(), requested, changed, stopped), std::vector<std::string>{"art/kept.png"});
}

TEST(ViewFilterPaths, FilesUnderAPathByComponents) {
  std::vector<git::TreePathRecord> records(4);
  records[0].path = "art/a.png";
  records[1].path = "art/sub/b.png";
  records[2].path = "artwork/c.png";
  records[3].path = "Art/d.png";
  for (auto& r : records) r.name = fs::path(r.path).filename().string();
  const ArenaTree tree = git_service::arena_tree_build_from_paths(records);
  // This lookup respects case, unlike the check of requested paths above, so Art/d.png is not
  // found under art. Files in nested folders are included.
  EXPECT_EQ(files_under_path(tree, "art"), (std::vector<std::string>{"art/a.png", "art/sub/b.png"}));
  EXPECT_EQ(files_under_path(tree, "art/"), (std::vector<std::string>{"art/a.png", "art/sub/b.png"}));
  EXPECT_EQ(files_under_path(tree, "art/a.png"), std::vector<std::string>{"art/a.png"});
}

TEST(ViewFilterPaths, RefusedAndStoppedExclusionTexts) {
  EXPECT_EQ(nothing_to_exclude_error({}), std::nullopt);
  // One path is named by its last component without the slash, so Art/Textures/ gives Textures.
  // Several paths are only counted, which also changes the verb to the plural.
  EXPECT_EQ(nothing_to_exclude_error(std::vector<std::string>{"Art/Textures/"})->display(),
            "Textures holds no files of the repository, so there is nothing to exclude.");
  EXPECT_EQ(nothing_to_exclude_error(std::vector<std::string>{"a", "b", "c"})->display(),
            "3 items hold no files of the repository, so there is nothing to exclude.");

  // The note must follow as a sentence of its own: outer blanks are trimmed and a full stop is
  // added. A message that already ends in an exclamation mark, as in the last check, gets no full
  // stop.
  const vcs::VcsError plain = vcs::VcsError::internal("  disk full ");
  EXPECT_EQ(with_stopped_exclusion_note(plain).display(), "disk full. " + std::string(kStoppedExclusionNote));
  // A classified command failure has to remain one after the note is added, with its exit code and
  // earlier details intact. No event messages are passed, so the user message is derived from code
  // 44 alone.
  const vcs::VcsError engine = vossel::last_event_message_or_code({}, 44);
  const vcs::VcsError noted = with_stopped_exclusion_note(engine);
  const auto* failed = noted.get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 44);
  EXPECT_EQ(failed->classification->user_message(),
            "Local modifications prevent synchronization. " + std::string(kStoppedExclusionNote));
  EXPECT_EQ(failed->classification->details().at("note"), kStoppedExclusionNote);
  EXPECT_EQ(failed->classification->details().at("vossel_code"), "44");
  EXPECT_NE(failed->classification->debug_text().find("StoppedExclusion"), std::string::npos);
  EXPECT_EQ(with_stopped_exclusion_note(vcs::VcsError::internal("Stopped!")).display(),
            "Stopped! " + std::string(kStoppedExclusionNote));
}

TEST(ViewFilterPaths, SparseState) {
  tw2::testing::TempDir dir;
  EXPECT_EQ(vossel_sparse_state(dir.path()), (VosselSparseState{"disabled", {}}));
  write_file(dir.path() / ".vossel" / "view", "# comment\n/Art\n*.psd\n");
  // The comment line is left out of the patterns. The path rule appears in its normalized form,
  // /Art as /art, and the raw rule keeps its text.
  EXPECT_EQ(vossel_sparse_state(dir.path()), (VosselSparseState{"noncone", {"/art", "*.psd"}}));
}

TEST(ViewFilterPaths, IgnoredFilesStayInsideAndNeverFollowLinks) {
  tw2::testing::TempDir dir, outside;
  const fs::path root = dir.path();
  write_file(root / "art/known.png");
  write_file(root / "art/b.tmp");
  write_file(root / "art/sub/a.tmp");
  write_file(outside.path() / "victim.txt");
  // Both links lead out of the root. The one inside art must be listed as an entry without being
  // entered; the other is requested by name further down.
  fs::create_directory_symlink(outside.path(), root / "art/link");
  fs::create_directory_symlink(outside.path(), root / "escape");
  // Whatever lies on disk below the requested path and is not in this set is reported as ignored.
  const std::set<std::string> known = {"art/known.png"};

  std::vector<std::string> found;
  collect_ignored_files(root, "Art_missing", known, std::nullopt, found);
  collect_ignored_files(root, "art", known, std::nullopt, found);
  EXPECT_EQ(found, (std::vector<std::string>{"art/b.tmp", "art/link", "art/sub/a.tmp"}));
  std::vector<std::string> limited;
  // Three entries would qualify, and the limit cuts them to two. Which two remain is left open.
  collect_ignored_files(root, "art/", known, 2, limited);
  EXPECT_EQ(limited.size(), 2u);
  std::vector<std::string> none;
  // These requests climb out of the root, are absolute or go through a link. The last one begins
  // inside art and still ends above the root, so looking at the first component alone would not
  // do.
  for (const char* bad : {"../", "/etc", "escape", "art/../.."}) collect_ignored_files(root, bad, known, std::nullopt, none);
  EXPECT_TRUE(none.empty());

  // The folder art/sub held only a.tmp and goes once that is removed, while known.png keeps art
  // itself in place.
  ASSERT_TRUE(remove_ignored_files(root, found, std::vector<std::string>{"art"}).has_value());
  EXPECT_TRUE(fs::exists(root / "art/known.png"));
  EXPECT_FALSE(fs::exists(root / "art/sub"));  // emptied, then removed
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "art/link")));  // the link itself, not its target
  EXPECT_TRUE(fs::exists(outside.path() / "victim.txt"));
  ASSERT_TRUE(remove_ignored_files(root, std::vector<std::string>{"art/b.tmp"}, {}).has_value());  // gone already

  // Removal has to check its list itself and not rely on the collector having made it. The second
  // path has no dots and looks relative, but its first component is a link to the outside.
  for (const char* bad : {"../victim.txt", "escape/victim.txt", "/tmp/x"}) {
    auto refused = remove_ignored_files(root, std::vector<std::string>{bad}, {});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().display().starts_with("Could not remove the ignored file ")) << bad;
  }
  EXPECT_TRUE(fs::exists(outside.path() / "victim.txt"));
}

}  // namespace
}  // namespace tw2::vossel_service
