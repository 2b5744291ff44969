/*
 * Builds two real git repositories, one inside the other, and asks resolve_drag_paths for files as
 * of a commit. A file that still matches the commit yields its absolute path, and one edited since
 * is refused as outdated. The path decides which of the two repositories the comparison runs in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "media_test_support.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DragPaths, ADragFromACommitOfANestedRepositoryIsComparedInThatRepository) {
  testing::CommandHarness h;
  const auto root = h.dir.path() / "proj";
  const auto lib = root / "libs" / "art";
  fs::create_directories(lib);
  // Keeps the nested files out of the root's commit, so only the nested repository knows them.
  test_support::write_file(root / ".gitignore", "libs/art/\n");
  test_support::write_file(root / "a.png", "root");
  test_support::write_file(root / "a*.png", "star");
  test_support::write_file(root / "ab.png", "other");
  test_support::write_file(lib / "x.png", "nested");
  test_support::write_file(lib / "y.png", "nested too");
  for (const auto& repo : {lib, root})
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
                           "' -c user.name=t -c user.email=t@t add . && git -C '" + repo.string() +
                           "' -c user.name=t -c user.email=t@t commit -qm init").c_str()),
              0);
  // Both ids are taken before the edits below, so they stand for the content first written.
  const std::string root_head = test_support::git_output(root, "rev-parse HEAD");
  const std::string lib_head = test_support::git_output(lib, "rev-parse HEAD");
  test_support::write_file(lib / "y.png", "edited");
  // In the root only ab.png changes, so a.png and a*.png still match root_head.
  test_support::write_file(root / "ab.png", "edited");

  auto config = git::discover_git_runner_config();
  ASSERT_TRUE(config) << "git is needed";
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  p->kind = ProjectKind::Git;
  p->git_handles = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config));
  h.context.registry->replace(p);
  auto state = std::make_shared<MediaState>();
  // The command looks the project up by id, so the state has to share the registry that holds it.
  state->registry = h.context.registry;
  // A fixed answer, relative to the project root, tells the command where the nested repository
  // lies.
  state->nested_repositories = [](const OpenProject&) { return std::vector<std::string>{"libs/art"}; };
  install_frontend_commands(h.dispatcher(), state);

  auto drag = [&](const std::string& path, const std::string& commit) {
    return h.ok("resolve_drag_paths", {{"projectId", p->id}, {"paths", {path}}, {"commitId", commit}});
  };
  // The nested repository's commit is unknown to the project's repository.
  EXPECT_EQ(drag("libs/art/x.png", lib_head), json({{"status", "ok"}, {"absolute_paths", {(lib / "x.png").string()}}}));
  // The extra "./" must still lead to libs/art, where y.png no longer matches lib_head.
  EXPECT_EQ(drag("libs/./art/y.png", lib_head), json({{"status", "forbidden"}, {"reason", "outdated_version"}}));
  EXPECT_EQ(drag("a.png", root_head), json({{"status", "ok"}, {"absolute_paths", {(root / "a.png").string()}}}));
  // The path is a name, not a pattern: the edited ab.png is another file.
  EXPECT_EQ(drag("a*.png", root_head), json({{"status", "ok"}, {"absolute_paths", {(root / "a*.png").string()}}}));
}

}  // namespace
}  // namespace tw2::commands::media
