// Which working-copy files a thumbnail batch takes for the committed
// versions asked for, read from the repositories' published states: Git
// services over real repositories, and a Vossel project's tree and change
// list slots.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "media_test_support.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media::repository_facts_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using git_service::SliceKind;

// The colour's length sets the file's size, which the Vossel tests below rely on: "red" and
// "green" give files two bytes apart. The same colour gives the same bytes, and so the same Git
// blob id.
std::string facts_svg(const char* colour) {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill=")") +
         colour + R"("/></svg>)";
}

// Returns the raw status of the shell, so zero means success and a merge that stops in a conflict
// shows as non-zero. The identity goes in with -c so that commits work on a machine without a Git
// configuration. `args` reaches the shell unquoted, which is why commit messages here are single
// words.
int git_run(const fs::path& dir, const std::string& args) {
  return std::system(("git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1").c_str());
}

// A repository with every file of `files` committed.
void make_repository(const fs::path& root, const std::map<std::string, std::string>& files) {
  fs::create_directories(root);
  for (const auto& [path, text] : files) {
    fs::create_directories((root / path).parent_path());
    test_support::write_file(root / path, text);
  }
  // The branch is named so that the conflict test can check out main whatever the machine's
  // default is. A failed ASSERT only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(git_run(root, "init -q -b main"), 0);
  ASSERT_EQ(git_run(root, "add ."), 0);
  ASSERT_EQ(git_run(root, "commit -qm init"), 0);
}

// ASSERT cannot be used in a function that returns a value, so a missing git records a failure and
// gives null; callers assert on the pointer before using it.
std::shared_ptr<git_service::GitRepoService> service_of(const fs::path& root) {
  auto config = git::discover_git_runner_config();
  EXPECT_TRUE(config) << "git is needed";
  if (!config) return nullptr;
  return std::make_shared<git_service::GitRepoService>(
      root, git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config)));
}

// Refreshes only the slices named, on the calling thread. Tests leave a slice out to make the
// batch meet state that is not loaded yet.
void load(git_service::GitRepoService& service, std::initializer_list<SliceKind> kinds) {
  const std::vector<SliceKind> list(kinds);
  git_service::refresh_git_state(service, list, vcs::CancellationToken());
}

// A Git repository brings its service and no state slots. The Vossel tests build the opposite: a
// null service and slots they fill themselves.
ProjectRepository git_repository(const std::shared_ptr<git_service::GitRepoService>& service) {
  return ProjectRepository{service->root(), service, std::nullopt};
}

// Wires the thumbnail and frontend commands to a MediaState whose hooks each test replaces:
// open_repository, nested_repositories and read_revision_file decide what a batch sees. Commands
// are called on the test's thread, while the pictures come back through send_channel and are
// collected in `replies`.
class RepositoryFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    auto previews = open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(previews) << previews.error();
    state->previews = *previews;
    state->send_channel = [this](const std::string&, const std::string&, const json& m) {
      std::lock_guard lock(mutex);
      replies.push_back(m);
      arrived.notify_all();
      return true;
    };
    install_thumbnail_commands(h.dispatcher(), state);
    install_frontend_commands(h.dispatcher(), state);
  }
  // The scheduler is stopped while the mutex and the replies that send_channel reaches through
  // `this` still exist. It is looked up through the state, so a test that swaps the preview
  // services must stop the old scheduler itself.
  void TearDown() override { state->previews->scheduler->shutdown(); }

  // Registers the project under a fresh id, which batch() then sends. Only a Git project gets
  // runner handles. Hooks may be set after this call, but before the first request that needs
  // them.
  void open(const fs::path& root, ProjectKind kind) {
    project->id = vcs::new_uuid_v4();
    project->root = root;
    project->kind = kind;
    if (kind == ProjectKind::Git) {
      auto config = git::discover_git_runner_config();
      ASSERT_TRUE(config);
      project->git_handles = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config));
    }
    h.context.registry->replace(project);
  }
  json batch(json requests) const {
    return {{"projectId", project->id}, {"requests", std::move(requests)}, {"resolution", "thumb"},
            {"caller", "history"}, {"priority", 0}, {"readOnly", true}, {"channel", "__CHANNEL__:3"}};
  }
  // The answers of one batch by key, once each key has one (fewer after 30 s).
  std::map<std::string, json> thumbnails(json requests) {
    {
      // Cleared before the request goes out, because answers may arrive while the command is still
      // running.
      std::lock_guard lock(mutex);
      replies.clear();
    }
    // Taken before the requests are moved into the batch, which leaves the array unspecified.
    const std::size_t wanted = requests.size();
    h.ok("request_thumbnails", batch(std::move(requests)));
    std::unique_lock lock(mutex);
    // The condition is checked under the lock, so answers that came before the wait count too. A
    // timeout is not reported here: the map simply comes back short.
    arrived.wait_for(lock, std::chrono::seconds(30), [&] { return replies.size() >= wanted; });
    std::map<std::string, json> out;
    for (const auto& r : replies) out[r["key"]] = r;
    return out;
  }

  testing::CommandHarness h;
  std::shared_ptr<MediaState> state = std::make_shared<MediaState>();
  std::shared_ptr<OpenProject> project = std::make_shared<OpenProject>();
  // Guards `replies`; `arrived` is notified after each addition.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> replies;
};

TEST_F(RepositoryFacts, CommittedUnchangedFilesRenderUnderTheirBlobKey) {
  const fs::path root = h.dir.path() / "repo";
  ASSERT_NO_FATAL_FAILURE(make_repository(root, {{"a.svg", facts_svg("red")}, {"b.svg", facts_svg("blue")}}));
  const std::string blob_a = test_support::git_output(root, "rev-parse HEAD:a.svg");
  const std::string blob_b = test_support::git_output(root, "rev-parse HEAD:b.svg");
  // Edited after both blob ids were read and before the change list is loaded, so HEAD still names
  // the blue blob while the change list names b.svg.
  test_support::write_file(root / "b.svg", facts_svg("green"));
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Git));
  auto service = service_of(root);
  ASSERT_TRUE(service);
  load(*service, {SliceKind::Tree, SliceKind::Changes, SliceKind::RepoInfo});
  state->open_repository = [service](const OpenProject&, const std::string& key)
      -> std::expected<ProjectRepository, std::string> {
    // The empty key stands for the project's root repository; other keys name nested ones, which
    // this project does not have.
    if (!key.empty()) return std::unexpected(std::string("no such repository"));
    return git_repository(service);
  };

  const std::string head = test_support::git_output(root, "rev-parse HEAD");
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", project->id}, {"paths", {"a.svg"}}, {"commitId", head}}),
            json({{"status", "ok"}, {"absolute_paths", {(root / "a.svg").string()}}}));
  // One outdated file refuses the whole drag: a.svg alone was allowed just above, but it is not
  // returned here.
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", project->id}, {"paths", {"a.svg", "b.svg"}}, {"commitId", head}}),
            json({{"status", "forbidden"}, {"reason", "outdated_version"}}))
      << "b.svg was edited after the commit";
  // git would read an id with leading dashes as an option, so the command has to fail instead of
  // answering with a path.
  EXPECT_FALSE(h.call("resolve_drag_paths", {{"projectId", project->id}, {"paths", {"a.svg"}}, {"commitId", "--output=x"}}).ok);

  auto answers = thumbnails({{{"key", "blob:" + blob_a}, {"rel_path", "a.svg"}}, {{"key", "blob:" + blob_b}, {"rel_path", "b.svg"}}});
  // operator[] on a missing key yields a null whose "path" is null too, so a lost answer would
  // look like the expected refusal of b.svg. The count rules that out first.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers["blob:" + blob_a]["path"].is_string()) << "the unchanged working file stands for its blob";
  EXPECT_TRUE(answers["blob:" + blob_b]["path"].is_null()) << "an edited file does not";
}

TEST_F(RepositoryFacts, AWorkingCopyInConflictStandsForNoCommittedVersion) {
  const fs::path root = h.dir.path() / "repo";
  ASSERT_NO_FATAL_FAILURE(make_repository(root, {{"a.svg", facts_svg("red")}, {"c.txt", "base\n"}}));
  const std::string blob_a = test_support::git_output(root, "rev-parse HEAD:a.svg");
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Git));
  auto service = service_of(root);
  ASSERT_TRUE(service);
  state->open_repository = [service](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    return git_repository(service);
  };
  // The outer braces make an array of one request. A bare object would have a size of 2, its two
  // fields, and thumbnails() would wait for two answers.
  const json request = {{{"key", "blob:" + blob_a}, {"rel_path", "a.svg"}}};
  load(*service, {SliceKind::Tree, SliceKind::Changes, SliceKind::RepoInfo});
  // The baseline: the same request gets a picture before the merge, so the null path at the end
  // can only come from the conflict.
  ASSERT_TRUE(thumbnails(request)["blob:" + blob_a]["path"].is_string()) << "a.svg is unchanged";

  // A merge stops in a conflict over another file: a.svg is still unchanged.
  ASSERT_EQ(git_run(root, "checkout -qb other"), 0);
  // Both branches change the only line of c.txt away from "base", so git cannot combine them and
  // the merge stops with the file unmerged.
  test_support::write_file(root / "c.txt", "other\n");
  ASSERT_EQ(git_run(root, "commit -qam other"), 0);
  ASSERT_EQ(git_run(root, "checkout -q main"), 0);
  test_support::write_file(root / "c.txt", "main\n");
  ASSERT_EQ(git_run(root, "commit -qam main"), 0);
  ASSERT_NE(git_run(root, "merge other"), 0);
  // The service still holds the state from before the merge; without this reload it would not
  // report the conflict.
  load(*service, {SliceKind::Tree, SliceKind::Changes, SliceKind::RepoInfo});
  auto info = git_service::repo_info(service->state());
  ASSERT_TRUE(info && info->has_conflicts);
  // A fresh cache: the first answer must not be served again.
  state->previews->scheduler->shutdown();
  // A folder of its own leaves nothing cached from the first answer. TearDown stops this new
  // scheduler, since the state now points to it.
  auto previews = open_preview_services(h.dir.path() / "second", {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  auto answer = thumbnails(request)["blob:" + blob_a];
  EXPECT_TRUE(answer["path"].is_null()) << answer.dump();
  // A version that cannot be shown is a null path without an error, unlike a repository that does
  // not open.
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
}

TEST_F(RepositoryFacts, ANestedRepositorysChangesAreLoadedByTheBatch) {
  const fs::path root = h.dir.path() / "repo";
  ASSERT_NO_FATAL_FAILURE(make_repository(root, {{"top.svg", facts_svg("red")}}));
  ASSERT_NO_FATAL_FAILURE(make_repository(root / "lib", {{"a.svg", facts_svg("red")}, {"b.svg", facts_svg("blue")}}));
  // Purple keeps this blob id apart from that of lib/a.svg. Answers are collected by key, so equal
  // bytes would put two requests under one key.
  ASSERT_NO_FATAL_FAILURE(make_repository(root / "old", {{"a.svg", facts_svg("purple")}}));
  const std::string lib_a = test_support::git_output(root / "lib", "rev-parse HEAD:a.svg");
  const std::string lib_b = test_support::git_output(root / "lib", "rev-parse HEAD:b.svg");
  const std::string old_a = test_support::git_output(root / "old", "rev-parse HEAD:a.svg");
  // lib has an edited file but only its tree gets loaded below, so the batch can tell b.svg from
  // a.svg only by fetching lib's change list itself.
  test_support::write_file(root / "lib" / "b.svg", facts_svg("green"));
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Git));
  auto top = service_of(root), lib = service_of(root / "lib"), old = service_of(root / "old");
  ASSERT_TRUE(top && lib && old);
  load(*top, {SliceKind::Tree, SliceKind::Changes});
  // The nested repositories show their trees; nobody has asked for their changes yet.
  load(*lib, {SliceKind::Tree});
  load(*old, {SliceKind::Tree});
  // Without this check, finding the list loaded after the batch would prove nothing.
  ASSERT_FALSE(lib->state().changes.is_loaded());
  // Git cannot read this one's index, so its changes stay unknown.
  test_support::write_file(root / "old" / ".git" / "index", "not an index");
  // "gone" is listed as nested but fails to open, which must cost only its own request and not the
  // whole batch.
  state->nested_repositories = [](const OpenProject&) { return std::vector<std::string>{"lib", "old", "gone"}; };
  state->open_repository = [&](const OpenProject&, const std::string& key) -> std::expected<ProjectRepository, std::string> {
    if (key.empty()) return git_repository(top);
    if (key == "lib") return git_repository(lib);
    if (key == "old") return git_repository(old);
    return std::unexpected("gone is not downloaded");
  };
  // The warnings the batch logs.
  auto warnings = std::make_shared<test_support::MessageLog>(
      [](const logging::Event& event, std::string_view) { return event.level == logging::Level::Warn; });
  ASSERT_TRUE(logging::install_collector(warnings));
  const auto started = std::chrono::steady_clock::now();
  // Each rel_path starts from the project's root, and its first folder picks the nested
  // repository: lib/a.svg is a.svg in lib.
  auto answers = thumbnails({{{"key", "blob:" + lib_a}, {"rel_path", "lib/a.svg"}},
                             {{"key", "blob:" + lib_b}, {"rel_path", "lib/b.svg"}},
                             {{"key", "blob:" + old_a}, {"rel_path", "old/a.svg"}},
                             {{"key", "blob:0123"}, {"rel_path", "gone/a.svg"}}});
  const auto took = std::chrono::steady_clock::now() - started;
  // Removed before the first ASSERT below, so an early return cannot leave the collector installed
  // for later tests.
  logging::uninstall_collector(warnings.get());

  EXPECT_TRUE(lib->state().changes.is_loaded()) << "the batch loaded the nested change list";
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers["blob:" + lib_a]["path"].is_string()) << answers["blob:" + lib_a].dump();
  EXPECT_TRUE(answers["blob:" + lib_b]["path"].is_null()) << "lib/b.svg was edited";
  EXPECT_TRUE(answers["blob:" + old_a]["path"].is_null()) << "old's working copy is not known to hold its commit";
  EXPECT_FALSE(answers["blob:" + old_a].contains("error"));
  // The answer names the repository's key and not the text open_repository gave. For the root
  // repository that text is the command's own error, as TheRootRepositoryMustOpen checks.
  EXPECT_EQ(answers["blob:0123"].value("error", ""), "repository gone is not available");
  // Only the start of the message is compared; the reason after the colon is left open.
  bool told = false;
  for (const auto& m : warnings->messages())
    told |= m.starts_with("thumbnails: changes of " + (root / "old").string() + " unreadable: ");
  EXPECT_TRUE(told) << "no warning of the unreadable change list";
  // Well below the 30 seconds thumbnails() allows, so a batch that waited for a list that never
  // comes would fail here even if all answers arrived in the end.
  EXPECT_LT(took, std::chrono::seconds(10)) << "an unreadable change list is not waited for";
}

TEST_F(RepositoryFacts, TheRootsChangeListIsWaitedFor) {
  const fs::path root = h.dir.path() / "repo";
  ASSERT_NO_FATAL_FAILURE(make_repository(root, {{"a.svg", facts_svg("red")}}));
  const std::string blob_a = test_support::git_output(root, "rev-parse HEAD:a.svg");
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Git));
  auto service = service_of(root);
  ASSERT_TRUE(service);
  // The change list is left out on purpose, so the batch starts without knowing whether a.svg was
  // edited.
  load(*service, {SliceKind::Tree});
  state->open_repository = [service](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    return git_repository(service);
  };
  // The root's change list arrives while the batch waits for it.
  std::thread loader([service] {
    // The pause lets the batch start first. Were the list loaded earlier, the test would still
    // pass but no longer exercise the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    load(*service, {SliceKind::Changes});
  });
  auto answer = thumbnails({{{"key", "blob:" + blob_a}, {"rel_path", "a.svg"}}})["blob:" + blob_a];
  // Joined before anything is checked: leaving the test with a joinable thread would end the whole
  // process.
  loader.join();
  EXPECT_TRUE(answer["path"].is_string()) << answer.dump();
}

TEST_F(RepositoryFacts, TheRootRepositoryMustOpen) {
  ASSERT_NO_FATAL_FAILURE(open(h.dir.path(), ProjectKind::Git));
  state->open_repository = [](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    return std::unexpected(std::string("the root is not downloaded"));
  };
  EXPECT_EQ(h.error("request_thumbnails", batch({{{"key", "blob:1"}, {"rel_path", "a.svg"}}})), "the root is not downloaded");
  // Even an empty batch fails, so the root repository is opened whether or not there is anything
  // to draw.
  EXPECT_EQ(h.error("request_thumbnails", batch(json::array())), "the root is not downloaded");
  std::lock_guard lock(mutex);
  // The failure is the command's own reply; nothing is sent on the channel.
  EXPECT_TRUE(replies.empty());
}

// A Vossel project's state: its file tree and change list slots.
struct VosselSlots {
  // Shared pointers, because the repository handed to the batch holds the same slots: a change
  // list stored later reaches a batch that is already waiting.
  std::shared_ptr<git_service::StateSlice<git_service::ArenaTree>> tree =
      std::make_shared<git_service::StateSlice<git_service::ArenaTree>>();
  std::shared_ptr<git_service::StateSlice<git_service::ChangesState>> changes =
      std::make_shared<git_service::StateSlice<git_service::ChangesState>>();

  // Builds a tree from paths. An empty optional makes a node without a version, and a path missing
  // from `sizes` leaves the size unset.
  static git_service::ArenaTree tree_of(const std::map<std::string, std::optional<std::string>>& files,
                                        const std::map<std::string, std::uint64_t>& sizes = {}) {
    std::vector<git::TreePathRecord> records;
    for (const auto& [path, blob] : files) {
      git::TreePathRecord r;
      r.path = path;
      r.name = fs::path(path).filename().string();
      r.blob_id = blob;
      if (auto size = sizes.find(path); size != sizes.end()) r.size = size->second;
      records.push_back(std::move(r));
    }
    return git_service::arena_tree_build_from_paths(std::move(records));
  }
  // Publishes a change list that is a tree of the changed paths without blob ids. An empty `paths`
  // says that nothing changed, which differs from a slot never filled: the batch waits for that
  // one.
  void store_changes(const std::vector<std::string>& paths) {
    std::map<std::string, std::optional<std::string>> files;
    for (const auto& p : paths) files[p] = std::nullopt;
    git_service::ChangesState c;
    c.tree = tree_of(files);
    changes->update_if_changed(std::move(c));
  }
};

TEST_F(RepositoryFacts, AVosselProjectsStateIsWaitedForAndItsChangesMatchInAnyCase) {
  const fs::path root = h.dir.path() / "board";
  fs::create_directories(root / "art");
  for (const char* name : {"art/logo.svg", "art/mark.svg", "art/loose.svg"})
    test_support::write_file(root / name, facts_svg("red"));
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Vossel));
  VosselSlots slots;
  slots.tree->update_if_changed(
      VosselSlots::tree_of({{"art/logo.svg", "v1"}, {"art/mark.svg", "v2"}, {"art/loose.svg", std::nullopt}}));
  state->open_repository = [&](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    return ProjectRepository{root, nullptr, ProjectRepository::StateSlots{slots.tree, slots.changes, nullptr}};
  };
  // The change list is not loaded when the batch starts; it arrives while
  // the batch waits, naming mark.svg as the file system may spell it.
  std::thread loader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The tree has art/mark.svg and the list Art/Mark.svg. An exact comparison would count the
    // file as unchanged and draw it.
    slots.store_changes({"Art/Mark.svg"});
  });
  // These keys hold a version and a path. The one for loose.svg asks for v3, while its tree node
  // has no version to match.
  auto answers = thumbnails({{{"key", "ver:v1|art/logo.svg"}, {"rel_path", "art/logo.svg"}},
                             {{"key", "ver:v2|art/mark.svg"}, {"rel_path", "art/mark.svg"}},
                             {{"key", "ver:v3|art/loose.svg"}, {"rel_path", "art/loose.svg"}}});
  loader.join();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers["ver:v1|art/logo.svg"]["path"].is_string()) << answers["ver:v1|art/logo.svg"].dump();
  EXPECT_TRUE(answers["ver:v2|art/mark.svg"]["path"].is_null()) << "mark.svg changed";
  EXPECT_TRUE(answers["ver:v3|art/loose.svg"]["path"].is_null()) << "a node without a blob id names no version";
}

// The change list counted every file unchanged, then one was saved before its
// committed version's thumbnail was read: that picture is kept under the
// version's key, so it is drawn from the version, not from the newer bytes.
TEST_F(RepositoryFacts, AVosselVersionIsNotDrawnFromAFileSavedAfterTheChangeList) {
  const fs::path root = h.dir.path() / "board";
  fs::create_directories(root / "art");
  const std::string red = facts_svg("red"), green = facts_svg("green");
  // The tree records the size of each version, and that is what gives away a file saved later.
  // With equal sizes the cases below would not differ.
  ASSERT_NE(red.size(), green.size());
  // kept.svg holds its version; saved.svg and lost.svg already hold the newer green bytes;
  // late.svg is overwritten further down. ref.svg supplies the red picture the others are compared
  // with.
  test_support::write_file(root / "art" / "kept.svg", red);
  test_support::write_file(root / "art" / "saved.svg", green);
  test_support::write_file(root / "art" / "lost.svg", green);
  test_support::write_file(root / "art" / "late.svg", red);
  test_support::write_file(root / "ref.svg", red);
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Vossel));
  VosselSlots slots;
  slots.tree->update_if_changed(VosselSlots::tree_of(
      {{"art/kept.svg", "v1"}, {"art/saved.svg", "v2"}, {"art/lost.svg", "v3"}, {"art/late.svg", "v4"}},
      {{"art/kept.svg", red.size()}, {"art/saved.svg", red.size()}, {"art/lost.svg", red.size()},
       {"art/late.svg", red.size()}}));
  // An empty list, so every file counts as unchanged, including the two whose size no longer
  // agrees with the tree.
  slots.store_changes({});
  state->open_repository = [&](const OpenProject&,
                               const std::string&) -> std::expected<ProjectRepository, std::string> {
    return ProjectRepository{root, nullptr, ProjectRepository::StateSlots{slots.tree, slots.changes, nullptr}};
  };
  // The hook runs on the render worker, so the test takes this lock before it looks at the
  // recorded reads.
  std::mutex reads_mutex;
  std::vector<std::pair<std::string, std::string>> reads;
  // A read of hold.svg holds the one render worker until the test lets go.
  std::promise<void> holding;
  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();
  // Lets the worker go when the test ends early on a failed ASSERT; otherwise it would still be
  // waiting when TearDown stops the scheduler. Declared after the promise, so it is destroyed
  // first.
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void now() {
      // Runs once from the test and again from the destructor. The exchange makes the second run
      // do nothing, as setting a promise twice throws.
      if (!std::exchange(done, true)) go.set_value();
    }
    ~Release() { now(); }
  } release{go};
  state->read_revision_file = [&](const OpenProject&, const std::string& revision,
                                  const std::string& path) -> std::expected<std::string, std::string> {
    if (path == "hold.svg") {
      // Tells the test that the worker is now inside this read. A promise can be set only once, so
      // hold.svg may be read only once.
      holding.set_value();
      let_go.wait();
      return red;
    }
    std::lock_guard lock(reads_mutex);
    reads.emplace_back(revision, path);
    return red;
  };
  // Gives the bytes of the rendered file, or an empty string after recording a failure. Two
  // missing pictures would compare equal, hence the check below that the reference is not empty.
  auto picture = [](const json& answer) {
    EXPECT_TRUE(answer["path"].is_string()) << answer.dump();
    return answer["path"].is_string() ? test_support::read_file(answer["path"].get<std::string>()) : std::string();
  };

  // A working-copy key asks for the file as it is now, so this picture does not depend on the tree
  // or the change list.
  const std::string ref_key =
      file_metadata::format_content_locator(*file_metadata::working_copy_locator(root, "ref.svg"));
  auto answers = thumbnails({{{"key", ref_key}, {"rel_path", "ref.svg"}},
                             {{"key", "ver:v1|art/kept.svg"}, {"rel_path", "art/kept.svg"}},
                             {{"key", "ver:v2|art/saved.svg"}, {"rel_path", "art/saved.svg"}}});
  ASSERT_EQ(answers.size(), 3u);
  const std::string drawn_red = picture(answers[ref_key]);
  ASSERT_FALSE(drawn_red.empty());
  EXPECT_EQ(picture(answers["ver:v1|art/kept.svg"]), drawn_red) << "an unchanged file stands for its version";
  EXPECT_EQ(picture(answers["ver:v2|art/saved.svg"]), drawn_red) << "the saved bytes were drawn";
  {
    std::lock_guard lock(reads_mutex);
    // The request carries no fetch_rev, so the version is read at HEAD. A single entry also shows
    // that kept.svg was drawn from disk.
    EXPECT_EQ(reads, (std::vector<std::pair<std::string, std::string>>{{"HEAD", "art/saved.svg"}}))
        << "only the saved file is read from the repository";
  }

  // Saved after its batch was resolved, before its job ran: the job reads the
  // version from the repository as well.
  json hold = batch({{{"key", "ver:h|hold.svg"}, {"rel_path", "hold.svg"}, {"fetch_rev", "r1"}}});
  hold["caller"] = "holder";
  // Returns while the job is still held, since the command does not wait for its pictures.
  h.ok("request_thumbnails", hold);
  // Only once the worker is busy is late.svg requested; otherwise its job could run before the
  // file is overwritten.
  holding.get_future().wait();
  {
    std::lock_guard lock(mutex);
    replies.clear();
  }
  // The order matters: late.svg is still red while the batch is resolved, turns green while its
  // job waits, and only then is the worker released.
  h.ok("request_thumbnails", batch({{{"key", "ver:v4|art/late.svg"}, {"rel_path", "art/late.svg"}}}));
  test_support::write_file(root / "art" / "late.svg", green);
  release.now();
  json late;
  {
    std::unique_lock lock(mutex);
    // Looks for the key instead of counting, because the answer for hold.svg arrives on the same
    // channel.
    arrived.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& r : replies)
        if (r["key"] == "ver:v4|art/late.svg") late = r;
      return !late.is_null();
    });
  }
  EXPECT_EQ(picture(late), drawn_red) << "the bytes saved after the batch were drawn";

  // Without a way to the repository the saved file gets no picture, and none
  // is kept: once it holds the version again, the version is drawn.
  state->read_revision_file = nullptr;
  auto refused = thumbnails({{{"key", "ver:v3|art/lost.svg"}, {"rel_path", "art/lost.svg"}}})["ver:v3|art/lost.svg"];
  EXPECT_TRUE(refused["path"].is_null()) << refused.dump();
  test_support::write_file(root / "art" / "lost.svg", red);
  // Same key as the refused request. A refusal kept under v3 would come back here in place of the
  // picture.
  auto again = thumbnails({{{"key", "ver:v3|art/lost.svg"}, {"rel_path", "art/lost.svg"}}})["ver:v3|art/lost.svg"];
  EXPECT_EQ(picture(again), drawn_red);
}

// The same for a kind whose extractor draws from the file's path (a font): a
// file saved with another size gives that extractor no path to the newer
// bytes.
TEST_F(RepositoryFacts, AVosselVersionDrawnFromAPathIsNotDrawnFromAFileSavedAfterTheChangeList) {
  const fs::path fonts = "/usr/share/fonts/truetype/dejavu";
  const std::string regular = test_support::read_file(fonts / "DejaVuSans.ttf");
  const std::string bold = test_support::read_file(fonts / "DejaVuSans-Bold.ttf");
  ASSERT_FALSE(regular.empty() || bold.empty()) << "fonts-dejavu is missing";
  ASSERT_NE(regular.size(), bold.size());
  const fs::path root = h.dir.path() / "type";
  fs::create_directories(root);
  // The file holds the bold font while the tree gives the size of the regular one, as if it had
  // been saved after the change list.
  test_support::write_file(root / "face.ttf", bold);
  test_support::write_file(root / "ref.ttf", regular);
  ASSERT_NO_FATAL_FAILURE(open(root, ProjectKind::Vossel));
  VosselSlots slots;
  slots.tree->update_if_changed(VosselSlots::tree_of({{"face.ttf", "v5"}}, {{"face.ttf", regular.size()}}));
  slots.store_changes({});
  state->open_repository = [&](const OpenProject&,
                               const std::string&) -> std::expected<ProjectRepository, std::string> {
    return ProjectRepository{root, nullptr, ProjectRepository::StateSlots{slots.tree, slots.changes, nullptr}};
  };
  // The repository always answers with the regular font, so a picture of face.ttf that equals the
  // one of ref.ttf cannot come from the bold file.
  state->read_revision_file = [&](const OpenProject&, const std::string&,
                                  const std::string&) -> std::expected<std::string, std::string> { return regular; };
  const std::string ref_key =
      file_metadata::format_content_locator(*file_metadata::working_copy_locator(root, "ref.ttf"));
  auto answers = thumbnails(
      {{{"key", ref_key}, {"rel_path", "ref.ttf"}}, {{"key", "ver:v5|face.ttf"}, {"rel_path", "face.ttf"}}});
  ASSERT_EQ(answers.size(), 2u);
  // Checked before the paths are read as strings, because converting a null throws.
  ASSERT_TRUE(answers[ref_key]["path"].is_string()) << answers[ref_key].dump();
  ASSERT_TRUE(answers["ver:v5|face.ttf"]["path"].is_string()) << answers["ver:v5|face.ttf"].dump();
  EXPECT_EQ(test_support::read_file(answers["ver:v5|face.ttf"]["path"].get<std::string>()),
            test_support::read_file(answers[ref_key]["path"].get<std::string>()))
      << "the saved font was drawn";
}

}  // namespace
}  // namespace tw2::commands::media::repository_facts_test
