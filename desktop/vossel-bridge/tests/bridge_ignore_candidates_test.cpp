// The changed files a local Vossel project offers the ignore preflight, when
// a new folder holds nothing but what the project's ignore file ignores: the
// engine reports such a folder without entries, and what lies on disk below
// it must still be read through the same rules.

#include "bridge_command_fixture.hpp"

namespace tw2::vossel_bridge::bridge_ignore_candidates_test {
namespace {

using namespace bridge_fixture;

class BridgeIgnoreCandidates : public BridgeCommandFixture {};

TEST_F(BridgeIgnoreCandidates, FilesTheIgnoreFileIgnoresInANewFolderAreNoCandidates) {
  struct Case {
    std::string name;
    std::string rules;
    std::string folder;  // new, holding only `files`
    std::vector<std::string> files;
    std::string instance_rules{};  // the working copy's own, kept out of the repository
  };
  const Case cases[] = {
      {"folder at any depth", "node_modules/\n", "tool", {"tool/node_modules/dep/Thumbs.db", "tool/node_modules/x.js"}},
      {"file pattern", "*.blend1\n", "renders", {"renders/scene.blend1", "renders/deep/shot.blend1"}},
      {"letters in another case", "Cache/\n", "art", {"art/cache/.DS_Store"}},
      {"anchored folder", "/assets/out/\n", "assets", {"assets/out/sub/Thumbs.db"}},
      {"everything below a folder", "**/tmp/**\n", "scratch", {"scratch/tmp/Thumbs.db"}},
      {"carriage returns", "x.txt\r\n*.tmp\r\n", "wip", {"wip/~$draft.tmp"}},
      {"the instance's own rules", "x.txt\n", "local", {"local/Thumbs.db"}, "thumbs.db\n"},
  };
  for (const Case& c : cases) {
    const fs::path folder = work / c.folder;
    const std::string id = create_local(folder);
    put_file(folder / ".vosselignore", c.rules);
    put_file(folder / "readme.txt", "r\n");
    commit(id, "rules", {".vosselignore", "readme.txt"});
    if (!c.instance_rules.empty()) put_file(folder / ".vossel" / "ignore", c.instance_rules);
    for (const std::string& file : c.files) put_file(folder / file, "x");
    ASSERT_TRUE(bridge.refresh_after_file_events(id, {folder / c.folder}, false, [](std::uint8_t) {})) << c.name;

    auto changed = bridge.side->changed_files(handle_of(id));
    ASSERT_TRUE(changed.has_value()) << c.name;
    for (const auto& file : *changed) ADD_FAILURE() << c.name << ": " << file.path << " is ignored";
    EXPECT_EQ(h.ok("commit_ignore_preflight", {{"projectId", id}}), json::array()) << c.name;
  }
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_ignore_candidates_test
