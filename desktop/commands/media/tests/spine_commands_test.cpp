/*
 * Runs the Spine commands against a shell script that stands in for the editor, and prunes preview
 * folders built by hand. Every run of the script adds a line to a file named runs, so tests can
 * tell a new export from a cached reply. A test installs its script before the request, because
 * the command takes the editor from the shared state. The pruning tests need no command: they set
 * folder times and sizes and look at what is left on disk.
 */
#include "tw2/commands/media/spine_commands.hpp"

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SpineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    // No such file exists, so a test starts without an editor even on a machine that has Spine
    // installed.
    state->spine_editors = {h.dir.path() / "no-spine"};
    install_spine_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    test_support::write_file(root / "hero.spine", "spine project");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    h.context.registry->replace(p);
  }
  // A stand-in editor: `body` runs after the run is counted, with the
  // output folder in $6 and the settings file in $8.
  void stand_in_editor(const std::string& body) {
    auto editor = h.dir.path() / "Spine";
    test_support::write_file(editor, "#!/bin/sh\necho run >> " + (h.dir.path() / "runs").string() + "\n" + body);
    // The script is started as a program, so it needs the execute permission.
    fs::permissions(editor, fs::perms::owner_all);
    state->spine_editors = {editor};
  }
  // One that writes an export of hero.
  void stand_in_editor() {
    // hero.png and hero2.png are the pages of one skeleton; other.png is there to be left out of
    // the listing.
    stand_in_editor("out=$6\n/usr/bin/touch \"$out/hero.skel\" \"$out/hero.atlas\" \"$out/hero.png\" "
                    "\"$out/hero2.png\" \"$out/other.png\"\n");
  }
  json args(bool force = false) { return {{"projectId", id}, {"relPath", "hero.spine"}, {"force", force}}; }
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string id;
};

TEST_F(SpineCommands, WithoutTheEditorTheReplySaysSo) {
  // A missing editor is a normal reply with spine_installed false, not an error.
  EXPECT_EQ(h.ok("spine_prepare", args()),
            json({{"skeletons", json::array()}, {"export_version", "4.3.XX"}, {"spine_installed", false}}));
  EXPECT_EQ(h.error("spine_seed_preview", {{"projectId", id}, {"relPath", "a"}, {"srcDir", "/x"}}),
            "spine_seed_preview is test-only");
  // Without srcDir the error is a different one, so the arguments are checked before the command
  // refuses.
  EXPECT_NE(h.error("spine_seed_preview", {{"projectId", id}, {"relPath", "a"}}), "spine_seed_preview is test-only");
  // A missing project file is an error even though no editor is installed, so the file is looked
  // at first.
  EXPECT_EQ(h.error("spine_prepare", {{"projectId", id}, {"relPath", "none.spine"}, {"force", false}}),
            "stat " + (root / "none.spine").string() + ": No such file or directory");
}

TEST_F(SpineCommands, ExportsOnceAndListsTheSkeleton) {
  stand_in_editor();
  auto reply = h.ok("spine_prepare", args());
  ASSERT_EQ(reply["skeletons"].size(), 1u) << reply.dump();
  auto pages = reply["skeletons"][0]["page_paths"].get<std::vector<std::string>>();
  // Sorted because the test does not rely on the order of the pages in the reply.
  std::sort(pages.begin(), pages.end());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[0].ends_with("hero.png"));
  EXPECT_TRUE(pages[1].ends_with("hero2.png"));
  EXPECT_EQ(reply["spine_installed"], true);
  EXPECT_EQ(h.ok("spine_prepare", args()), reply);
  EXPECT_EQ(test_support::read_file(h.dir.path() / "runs"), "run\n") << "the second reply came from the cache";
  h.ok("spine_prepare", args(true));
  EXPECT_EQ(test_support::read_file(h.dir.path() / "runs"), "run\nrun\n") << "force exports again";
}

TEST_F(SpineCommands, AFailedExportNamesTheEditorsReason) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The reason is the trimmed text after "ERROR:", without the lines around it. With no such line
  // the stderr text serves, and with no output a fixed text. An exit code of zero still fails when
  // no .skel was written.
  const Case cases[] = {
      {"echo 'Exporting hero'\necho 'ERROR:  The skeleton is broken.  '\necho 'at line 3'\nexit 1\n",
       "spine export failed: The skeleton is broken."},
      {"echo 'Spine Professional is required' >&2\nexit 1\n", "spine export failed: Spine Professional is required"},
      {"exit 2\n", "spine export failed: unknown Spine export error"},
      {"exit 0\n", "spine export failed: spine export produced no .skel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in_editor(c.body);
    // Forced, so that each case runs its own script.
    EXPECT_EQ(h.error("spine_prepare", args(true)), c.error);
  }
}

TEST_F(SpineCommands, PagesThatDoNotFitAreExportedAgainOnLargerPages) {
  // Fails twice for the page size, then exports; each run's settings kept.
  const std::string kept = (h.dir.path() / "settings.").string();
  // The run is counted before this body, so n is 1 on the first run. Runs 1 and 2 fail and run 3
  // exports. Each copies its settings first, as they are gone from the export afterwards.
  stand_in_editor("n=$(wc -l < " + (h.dir.path() / "runs").string() + ")\ncp \"$8\" " + kept +
                  "$n\nif [ $n -lt 3 ]; then echo 'ERROR: Image does not fit within max page size'; exit 1; fi\n"
                  "/usr/bin/touch \"$6/hero.skel\" \"$6/hero.atlas\" \"$6/hero.png\"\n");
  auto reply = h.ok("spine_prepare", args());
  ASSERT_EQ(reply["skeletons"].size(), 1u) << reply.dump();
  std::vector<std::pair<int, bool>> pages;
  for (int n = 1; n <= 3; ++n) {
    auto settings = json::parse(test_support::read_file(kept + std::to_string(n)), nullptr, false);
    ASSERT_FALSE(settings.is_discarded()) << n;
    EXPECT_EQ(settings["packAtlas"]["maxHeight"], settings["packAtlas"]["maxWidth"]);
    pages.emplace_back(settings["packAtlas"]["maxWidth"].get<int>(), settings["packAtlas"]["pot"].get<bool>());
  }
  // The first try uses 2048 with powers of two. Each retry adds 1024 and drops that demand, since
  // 3072 is not a power of two.
  EXPECT_EQ(pages, (std::vector<std::pair<int, bool>>{{2048, true}, {3072, false}, {4096, false}}));
  EXPECT_FALSE(fs::exists(fs::path(reply["skeletons"][0]["skel_path"].get<std::string>()).parent_path() /
                          "_export_settings.json"))
      << "the settings do not stay in the export";
}

TEST(SpinePrune, OldestFoldersGoNeverTheNewest) {
  tw2::testing::TempDir dir;
  auto make = [&](const char* name, std::size_t bytes, int age) {
    fs::create_directories(dir.path() / name);
    test_support::write_file(dir.path() / name / "x.skel", std::string(bytes, 'x'));
    // Set after the file is written, because adding a file updates the folder's own time.
    fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  };
  make("old", 400, 30);
  make("mid", 300, 20);
  make("new", 2000, 10);
  // The total is 2700 against a ceiling of 1000. Removing old leaves 2300 and removing mid leaves
  // 2000, still too much, yet the newest folder stays.
  prune_spine_previews(CacheFolder{dir.path(), 1000});
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
  EXPECT_FALSE(fs::exists(dir.path() / "mid"));
  EXPECT_TRUE(fs::exists(dir.path() / "new"));
}

TEST(SpinePrune, LinksAndLooseFilesAreNeitherCountedNorRemoved) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "store", elsewhere = dir.path() / "elsewhere";
  auto age = [](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  fs::create_directories(elsewhere);
  test_support::write_file(elsewhere / "big.skel", std::string(5000, 'x'));
  age(elsewhere, 20);
  for (const char* name : {"old", "new"}) {
    fs::create_directories(store / name);
    test_support::write_file(store / name / "x.skel", std::string(300, 'x'));
  }
  fs::create_directory_symlink(elsewhere, store / "linked");
  fs::create_symlink(elsewhere / "big.skel", store / "new" / "big.skel");
  test_support::write_file(store / "loose.bin", std::string(5000, 'x'));
  // The ages come last, since creating the link inside new would reset its time.
  age(store / "old", 30);
  age(store / "new", 10);
  // Only the two exports count, 300 bytes each. Counting any one of the 5000-byte items would pass
  // the ceiling and remove old.
  prune_spine_previews(CacheFolder{store, 1000});
  EXPECT_TRUE(fs::exists(store / "old")) << "600 bytes of exports stay under the ceiling";
  EXPECT_TRUE(fs::is_symlink(store / "linked"));
  EXPECT_TRUE(fs::exists(store / "loose.bin"));
  EXPECT_EQ(fs::file_size(elsewhere / "big.skel"), 5000u);
  // A link to a folder is not an entry at all, so pruning can neither add its size nor remove it.
  EXPECT_FALSE(read_spine_preview_entry(fs::directory_entry(store / "linked")));
  auto newest = read_spine_preview_entry(fs::directory_entry(store / "new"));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->size, 300u) << "a link inside an export does not count";
}

}  // namespace
}  // namespace tw2::commands::media
