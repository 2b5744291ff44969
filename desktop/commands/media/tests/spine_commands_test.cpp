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
  // A stand-in editor writing an export of hero and counting its runs.
  void stand_in_editor() {
    auto editor = h.dir.path() / "Spine";
    test_support::write_file(editor, "#!/bin/sh\necho run >> " + (h.dir.path() / "runs").string() +
                                         "\nout=$6\n/usr/bin/touch \"$out/hero.skel\" \"$out/hero.atlas\" \"$out/hero.png\" "
                                         "\"$out/hero2.png\" \"$out/other.png\"\n");
    fs::permissions(editor, fs::perms::owner_all);
    state->spine_editors = {editor};
  }
  json args(bool force = false) { return {{"projectId", id}, {"relPath", "hero.spine"}, {"force", force}}; }
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string id;
};

TEST_F(SpineCommands, WithoutTheEditorTheReplySaysSo) {
  EXPECT_EQ(h.ok("spine_prepare", args()),
            json({{"skeletons", json::array()}, {"export_version", "4.3.XX"}, {"spine_installed", false}}));
  EXPECT_EQ(h.error("spine_seed_preview", {{"projectId", id}, {"relPath", "a"}, {"srcDir", "/x"}}),
            "spine_seed_preview is test-only");
  EXPECT_NE(h.error("spine_seed_preview", {{"projectId", id}, {"relPath", "a"}}), "spine_seed_preview is test-only");
  EXPECT_EQ(h.error("spine_prepare", {{"projectId", id}, {"relPath", "none.spine"}, {"force", false}}),
            "stat " + (root / "none.spine").string() + ": No such file or directory");
}

TEST_F(SpineCommands, ExportsOnceAndListsTheSkeleton) {
  stand_in_editor();
  auto reply = h.ok("spine_prepare", args());
  ASSERT_EQ(reply["skeletons"].size(), 1u) << reply.dump();
  auto pages = reply["skeletons"][0]["page_paths"].get<std::vector<std::string>>();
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

TEST(SpineTrim, OldestFoldersGoNeverTheNewest) {
  tw2::testing::TempDir dir;
  auto make = [&](const char* name, std::size_t bytes, int age) {
    fs::create_directories(dir.path() / name);
    test_support::write_file(dir.path() / name / "x.skel", std::string(bytes, 'x'));
    fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  };
  make("old", 400, 30);
  make("mid", 300, 20);
  make("new", 2000, 10);
  trim_spine_preview_folder(CacheFolder{dir.path(), 1000});
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
  EXPECT_FALSE(fs::exists(dir.path() / "mid"));
  EXPECT_TRUE(fs::exists(dir.path() / "new"));
}

}  // namespace
}  // namespace tw2::commands::media
