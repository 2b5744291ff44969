/*
 * Builds real git repositories in temporary folders and checks that a working file is accepted for
 * a commit or blob only while its content still matches. The expected blob and commit ids come
 * from running git directly, independently of the code under test. The first test carries one
 * repository through the gathered facts, drag paths and thumbnail requests; the second has a
 * repository nested inside a project and checks which of the two is asked. Thumbnail replies
 * arrive through a channel callback, so that test waits on a condition variable before reading
 * them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "media_test_support.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string git_out(const fs::path& dir, const std::string& args) {
  // The folder is put between single quotes for the shell, so its path must not contain one. Error
  // output is dropped and the exit status is not looked at: a failed command shows up as an empty
  // or unexpected string in the caller's comparison.
  std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Longer output arrives in pieces of up to 255 characters and is joined; the trailing newlines
    // are then cut so the result can be compared with a bare id.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(GitFacts, CommittedUnchangedFilesRenderUnderTheirBlobKey) {
  testing::CommandHarness h;
  auto root = h.dir.path() / "repo";
  fs::create_directories(root);
  test_support::write_file(root / "a.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="red"/></svg>)");
  test_support::write_file(root / "b.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
  // The identity is passed with -c so the commit works on a machine without a git configuration.
  // Everything below needs this commit, hence the assertion.
  ASSERT_EQ(std::system(("git -C '" + root.string() + "' init -q && git -C '" + root.string() +
                         "' -c user.name=t -c user.email=t@t add . && git -C '" + root.string() +
                         "' -c user.name=t -c user.email=t@t commit -qm init").c_str()),
            0);
  const std::string blob_a = git_out(root, "rev-parse HEAD:a.svg");
  // HEAD:b.svg names the committed blob, so this id keeps standing for the old content after the
  // working file is rewritten in the next step.
  const std::string blob_b = git_out(root, "rev-parse HEAD:b.svg");
  // Only the two digits change from 8 to 9, so the file keeps its length and its size alone does
  // not reveal the edit.
  test_support::write_file(root / "b.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)");

  auto config = git::discover_git_runner_config();
  ASSERT_TRUE(config) << "git is needed";
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  p->kind = ProjectKind::Git;
  p->git_handles = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config));
  auto facts = git_repository_facts(*p, "", {"a.svg", "b.svg"});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->file_versions.at("a.svg"), blob_a);
  // Only the edited file may be listed; a.svg in this set would lose its claim to stand for its
  // blob.
  EXPECT_EQ(facts->changed_paths, (std::set<std::string>{"b.svg"}));

  auto state = std::make_shared<MediaState>();
  state->data_dir = h.context.data_dir;
  state->registry = h.context.registry;
  // The thumbnail commands get the same function that was checked directly above, as a hook on the
  // state.
  state->repository_facts = git_repository_facts;
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<json> replies;
  // The callback captures the lock, the condition variable and the list by reference, so all three
  // must outlive the last reply. The lock lets replies come from another thread while the test
  // waits.
  state->send_channel = [&](const std::string&, const std::string&, const json& m) {
    std::lock_guard lock(mutex);
    replies.push_back(m);
    cv.notify_all();
    return true;
  };
  install_thumbnail_commands(h.dispatcher(), state);
  install_frontend_commands(h.dispatcher(), state);
  h.context.registry->replace(p);
  const std::string head = git_out(root, "rev-parse HEAD");
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", p->id}, {"paths", {"a.svg"}}, {"commitId", head}}),
            json({{"status", "ok"}, {"absolute_paths", {(root / "a.svg").string()}}}));
  // a.svg alone was accepted just before; adding one outdated file refuses both.
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", p->id}, {"paths", {"a.svg", "b.svg"}}, {"commitId", head}}),
            json({{"status", "forbidden"}, {"reason", "outdated_version"}}))
      << "b.svg was edited after the commit";
  // git would read a value with leading dashes as an option, so it must not pass as a commit id.
  // Only the failure is checked, not its wording.
  EXPECT_FALSE(h.call("resolve_drag_paths", {{"projectId", p->id}, {"paths", {"a.svg"}}, {"commitId", "--output=x"}}).ok);
  // Both keys name committed blobs while rel_path points at working files, so each request is
  // answerable from the file only if the two still agree.
  h.ok("request_thumbnails", {{"projectId", p->id},
                              {"requests", {{{"key", "blob:" + blob_a}, {"rel_path", "a.svg"}},
                                            {{"key", "blob:" + blob_b}, {"rel_path", "b.svg"}}}},
                              {"resolution", "thumb"}, {"caller", "history"}, {"priority", 0}, {"readOnly", true},
                              {"channel", "__CHANNEL__:3"}});
  std::unique_lock lock(mutex);
  // The predicate also covers replies that came before the wait began; 30 seconds bounds the test
  // if one does not come.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return replies.size() == 2; }));
  // Replies may come in either order, so they are looked up by key instead of by position.
  std::map<std::string, json> by_key;
  for (const auto& r : replies) by_key[r["key"]] = r;
  EXPECT_TRUE(by_key["blob:" + blob_a]["path"].is_string()) << "the unchanged working file stands for its blob";
  EXPECT_TRUE(by_key["blob:" + blob_b]["path"].is_null()) << "an edited file does not";
  // The scheduler stops while the captured locals still exist. They are declared after state and
  // so are destroyed before it, which would leave the channel callback with dangling references.
  state->previews->scheduler->shutdown();
}

TEST(GitFacts, ADragFromACommitOfANestedRepositoryIsComparedInThatRepository) {
  testing::CommandHarness h;
  const auto root = h.dir.path() / "proj";
  const auto lib = root / "libs" / "art";
  fs::create_directories(lib);
  // Ignoring the nested folder keeps it out of the project's own commit, so the files under
  // libs/art are known only to the inner repository.
  test_support::write_file(root / ".gitignore", "libs/art/\n");
  test_support::write_file(root / "a.png", "root");
  test_support::write_file(lib / "x.png", "nested");
  test_support::write_file(lib / "y.png", "nested too");
  for (const auto& repo : {lib, root})
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
                           "' -c user.name=t -c user.email=t@t add . && git -C '" + repo.string() +
                           "' -c user.name=t -c user.email=t@t commit -qm init").c_str()),
              0);
  const std::string root_head = git_out(root, "rev-parse HEAD");
  const std::string lib_head = git_out(lib, "rev-parse HEAD");
  test_support::write_file(lib / "y.png", "edited");

  auto config = git::discover_git_runner_config();
  ASSERT_TRUE(config) << "git is needed";
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  p->kind = ProjectKind::Git;
  p->git_handles = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config));
  h.context.registry->replace(p);
  auto state = std::make_shared<MediaState>();
  state->registry = h.context.registry;
  // The hook lists nested repositories by their path relative to the project root; a dragged path
  // is matched against that prefix.
  state->nested_repositories = [](const OpenProject&) { return std::vector<std::string>{"libs/art"}; };
  install_frontend_commands(h.dispatcher(), state);

  auto drag = [&](const std::string& path, const std::string& commit) {
    return h.ok("resolve_drag_paths", {{"projectId", p->id}, {"paths", {path}}, {"commitId", commit}});
  };
  // The nested repository's commit is unknown to the project's repository.
  EXPECT_EQ(drag("libs/art/x.png", lib_head), json({{"status", "ok"}, {"absolute_paths", {(lib / "x.png").string()}}}));
  // The "." segment must be dropped before the prefix libs/art can match. The outdated_version
  // reply shows that the file was compared in the nested repository, where y.png was edited after
  // the commit.
  EXPECT_EQ(drag("libs/./art/y.png", lib_head), json({{"status", "forbidden"}, {"reason", "outdated_version"}}));
  // Files outside the nested folder still go to the project's own repository, so each of the two
  // commits is accepted for its own files.
  EXPECT_EQ(drag("a.png", root_head), json({{"status", "ok"}, {"absolute_paths", {(root / "a.png").string()}}}));
}

}  // namespace
}  // namespace tw2::commands::media
