/*
 * Tests how metadata of listed assets is looked up, queued and written into a project's state. The
 * first tests feed job results straight into the shared run and let a flusher hand them over in
 * batches. The others send commands through a harness against a temporary repository: cached
 * answers must be in the tree or change list when the command returns, while uncached files go to
 * the scheduler and a flusher is passed to `spawn`. The fixture stores those flushers instead of
 * running them, so a test decides when a run is drained.
 */
#include "tw2/commands/media/metadata_resolver.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>

#include "media_test_support.hpp"
#include "tw2/commands/media/pin_commands.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/metadata_updates.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// With a job count of 0 no result will ever arrive to end the run, so the flusher has to see for
// itself that it is finished; otherwise this call would not return.
TEST(MetadataCollection, ARunWithoutJobsFinishes) {
  auto shared = std::make_shared<MetadataRunShared>(std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>>{}, 0);
  int applied = 0;
  flush_resolved_metadata(shared, [&](std::vector<ResolvedMetadataUpdate>) { ++applied; }, milliseconds(1));
  EXPECT_EQ(applied, 0) << "the flusher ended without anything to hand over";
}

TEST(MetadataCollection, CollectsMetadataAndCountsEveryJob) {
  // Each key maps to a repository index and the path to update. The keys probe the working-copy
  // prefix: "wc" is one byte too short for it, and "wc:" is the prefix with nothing behind it.
  // "blob:x" has no path, so its metadata has nowhere to go.
  std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> paths{
      {"wc:1_2:a.png", {0, "a.png"}}, {"ver:r|b.png", {1, "b.png"}}, {"wc", {0, "c.png"}}, {"blob:x", {0, std::nullopt}}, {"wc:", {0, "d.png"}}};
  // Six jobs for five known keys: the sixth result carries a key that is not in the map and must
  // still be counted, or the flusher would wait forever.
  auto shared = std::make_shared<MetadataRunShared>(paths, 6);
  auto done = record_resolved_metadata(shared);
  auto outcome = [](std::string key, std::optional<json> meta) {
    file_metadata::ThumbnailJobResult r;
    r.locator = std::move(key);
    r.metadata = std::move(meta);
    return r;
  };
  // Filled on the flusher's thread and read here only after flusher.get(), which orders the two;
  // no lock is needed.
  std::vector<ResolvedMetadataUpdate> got;
  auto flusher = std::async(std::launch::async, [&] {
    flush_resolved_metadata(shared, [&](std::vector<ResolvedMetadataUpdate> b) { got.insert(got.end(), b.begin(), b.end()); },
                            milliseconds(5));
  });
  (*done)(outcome("wc:1_2:a.png", json{{"width", 4}}));
  (*done)(outcome("ver:r|b.png", json{{"width", 5}}));
  (*done)(outcome("wc", json{{"width", 6}}));
  (*done)(outcome("blob:x", json{{"width", 7}}));  // no path: counted only
  (*done)(outcome("wc:", json{{"width", 8}}));
  // Five of six jobs have answered, so the run must still be open, even though one of the five
  // delivered nothing to apply.
  EXPECT_FALSE(shared->done.load());
  (*done)(outcome("unknown", std::nullopt));
  flusher.get();
  // Six results less "blob:x" without a path and "unknown" without metadata leave four, in the
  // order they were reported. The indexes below rely on that order.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].is_working_copy);
  EXPECT_FALSE(got[1].is_working_copy);
  EXPECT_EQ(got[1].repository_index, 1u);
  EXPECT_FALSE(got[2].is_working_copy) << "a key of two bytes is no working-copy key";
  EXPECT_TRUE(got[3].is_working_copy) << "\"wc:\" alone is a working-copy key";
}

// A committed repository of Kestrine assets and other files, with one asset
// changed in the working copy, loaded into a Git service's tree and changes.
struct ResolverRepoFixture {
  testing::CommandHarness h;
  fs::path root = h.dir.path() / "repo";
  std::shared_ptr<git_service::GitRepoService> service;
  std::shared_ptr<MediaState> state = std::make_shared<MediaState>();
  std::shared_ptr<OpenProject> project = std::make_shared<OpenProject>();
  // Guards `heard` and `flushers`, which are filled from callbacks. The state listener takes it
  // too, so a flusher must not be run while it is held: a publication would then lock it twice on
  // one thread.
  std::mutex mutex;
  std::vector<std::vector<git_service::SliceKind>> heard;
  std::vector<std::function<void()>> flushers;

  // Kept apart from construction because the ASSERT macros need a function returning void. Callers
  // wrap it in ASSERT_NO_FATAL_FAILURE, since a failed assertion here leaves only this function
  // and the test would go on with half a fixture.
  void init() {
    fs::create_directories(root / "maps" / "deep");
    // "c.kmap.bak" and "kmap" look like assets but do not have the extension, and "b.KASSET"
    // checks that case is ignored. "deep/d.kasset" counts in recursive passes only.
    for (const char* name : {"maps/a.kmap", "maps/b.KASSET", "maps/c.kmap.bak", "maps/kmap", "maps/notes.txt",
                             "maps/deep/d.kasset"})
      test_support::write_file(root / name, std::string("asset ") + name);
    const std::string git = "git -C '" + root.string() + "' -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add . && " + git + "commit -qm init").c_str()), 0);
    // Written after the commit, so this file is in both the tree and the changes. Its length drops
    // from 19 to 13 bytes, so Git can see the change even when both writes fall into the same tick
    // of the clock.
    test_support::write_file(root / "maps" / "b.KASSET", "changed asset");
    auto config = git::discover_git_runner_config();
    ASSERT_TRUE(config) << "git is needed";
    service = std::make_shared<git_service::GitRepoService>(
        root, git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config)));
    const git_service::SliceKind kinds[] = {git_service::SliceKind::Tree, git_service::SliceKind::Changes};
    git_service::refresh_git_state(*service, kinds, vcs::CancellationToken());
    ASSERT_TRUE(git_service::is_tree_loaded(service->state()));
    ASSERT_TRUE(git_service::changes_state(service->state()));
    // Sizes and times come from the disk, as the background refresh fills them.
    git_service::AppEventSink quiet{[](const std::string&, const json&, std::optional<std::string>) {},
                                    [](const std::string&) { return false; }};
    git_service::refresh_tree_file_stats(*service, {quiet, vcs::new_uuid_v4(), ""});
    // Set after the first refreshes, so `heard` starts empty and holds just what the commands
    // under test publish.
    service->state().set_listener([this](std::span<const git_service::SliceKind> k) {
      std::lock_guard lock(mutex);
      heard.emplace_back(k.begin(), k.end());
    });
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    auto previews = open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(previews);
    state->previews = *previews;
    // The empty key stands for the project's own repository; other keys fail. Tests replace this
    // function to make the lookup fail or to record which keys were asked for.
    state->open_repository = [this](const OpenProject&, const std::string& key)
        -> std::expected<ProjectRepository, std::string> {
      if (!key.empty()) return std::unexpected(std::string("no nested repositories"));
      return ProjectRepository{root, service, std::nullopt};
    };
    // Keeps the flusher instead of starting a thread. An empty list after a command therefore
    // means that nothing was queued.
    state->spawn = [this](std::function<void()> f) {
      std::lock_guard lock(mutex);
      flushers.push_back(std::move(f));
    };
    install_metadata_commands(h.dispatcher(), state);
    install_pin_commands(h.dispatcher(), state);
    project->id = vcs::new_uuid_v4();
    project->root = root;
    h.context.registry->replace(project);
  }
  // The scheduler is stopped before the harness is joined. `previews` is null when init() failed
  // before opening it, so it is checked first.
  ~ResolverRepoFixture() {
    if (state->previews) state->previews->scheduler->shutdown();
    h.join();
  }
  json args(bool recursive, bool changes_only) const {
    return {{"projectId", project->id}, {"folderPath", "maps"}, {"recursive", recursive},
            {"changesOnly", changes_only}, {"readOnly", false}};
  }
  // The keys the service gives the folder's assets.
  std::map<std::string, std::string> keys(bool recursive) const {
    std::map<std::string, std::string> out;
    for (const auto& c : git_service::collect_metadata_candidates(service->state(), "maps", recursive, false))
      out[c.path] = c.key;
    return out;
  }
  // Stores metadata without an image, under the same low resolution the scheduler test requests.
  // The key has to parse as a content locator, or the assertion fails the test.
  void cache(const std::string& key, json metadata) {
    auto locator = file_metadata::parse_content_locator(key);
    ASSERT_TRUE(locator);
    ASSERT_TRUE(state->previews->cache->store_render(*locator, file_metadata::ThumbnailResolution::low(),
                                                     std::nullopt, metadata));
  }
  // The node points into `tree_copy`, a snapshot of the state taken by this call. The next call
  // replaces the snapshot, so a node must be used before another one is fetched.
  const git_service::TreeNode* tree_node(const std::string& path) {
    tree_copy = git_service::tree(service->state());
    return tree_copy ? git_service::arena_tree_lookup_path(*tree_copy, path) : nullptr;
  }
  const git_service::TreeNode* changes_node(const std::string& path) {
    changes_copy = git_service::changes_state(service->state());
    return changes_copy ? git_service::arena_tree_lookup_path(changes_copy->tree, path) : nullptr;
  }
  // Two separate snapshots, so a tree node and a changes node can be held at the same time.
  std::optional<git_service::ArenaTree> tree_copy;
  std::optional<git_service::ChangesState> changes_copy;
};

TEST(MetadataCommands, CachedAssetMetadataLandsInTheTreeBeforeTheCommandReturns) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  auto keys = f.keys(false);
  ASSERT_EQ(keys.size(), 2u) << "only the folder's own kmap and kasset files, any case";
  EXPECT_TRUE(keys.at("maps/a.kmap").starts_with("blob:"));
  EXPECT_TRUE(keys.at("maps/b.KASSET").starts_with("wc:")) << "a changed file is resolved by its working copy";
  // The two keys lead to different places: the "blob:" answer belongs to the committed node in the
  // tree, the "wc:" answer to the node in the change list. Beta has no object class, which must
  // stay unset rather than become an empty text.
  f.cache(keys.at("maps/a.kmap"), {{"actor_label", "Alpha"}, {"object_class", "Map"}});
  f.cache(keys.at("maps/b.KASSET"), {{"actor_label", "Beta"}});

  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(false, false)), json(nullptr));
  const auto* a = f.tree_node("maps/a.kmap");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display_name, "Alpha");
  EXPECT_EQ(a->object_class, "Map");
  const auto* b_tree = f.tree_node("maps/b.KASSET");
  ASSERT_TRUE(b_tree);
  EXPECT_FALSE(b_tree->display_name) << "the committed node of a changed file keeps its fields";
  const auto* b = f.changes_node("maps/b.KASSET");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->display_name, "Beta");
  EXPECT_FALSE(b->object_class);
  {
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.heard.size(), 1u) << "one publication for the batch";
    // The batch also wrote to a changes node, yet the one publication names just the tree slice.
    EXPECT_EQ(f.heard[0], std::vector<git_service::SliceKind>{git_service::SliceKind::Tree});
    EXPECT_TRUE(f.flushers.empty()) << "nothing left to queue, so no flusher";
  }
  // The same answers again change nothing and publish nothing.
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(false, true)), json(nullptr));
  // Still the single publication of the first call: the second wrote the same "Beta" over itself
  // and was not announced.
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.heard.size(), 1u);
}

TEST(MetadataCommands, UncachedAssetsAreQueuedAndTheRunEnds) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  auto keys = f.keys(true);
  ASSERT_EQ(keys.size(), 3u) << "recursive: the nested folder's asset too";
  // Cached on purpose: if the changes-only pass read the tree as well, this answer would show up
  // in the node checked below.
  f.cache(keys.at("maps/a.kmap"), {{"object_class", "Map"}});
  // Only the changed file of the folder: the committed tree is not read.
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(true, true)), json(nullptr));
  EXPECT_FALSE(f.tree_node("maps/a.kmap")->object_class) << "changesOnly leaves the tree's files alone";
  // The flushers are moved out under the lock and run after it is released, because a publication
  // from one of them would call the listener, which takes the same mutex.
  std::vector<std::function<void()>> flushers;
  {
    std::lock_guard lock(f.mutex);
    flushers.swap(f.flushers);
  }
  ASSERT_EQ(flushers.size(), 1u) << "the changed asset was not cached, so it was queued";
  // The flusher ends only once every queued job has answered.
  flushers[0]();
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.heard.empty()) << "a file that yields no metadata changes nothing";
}

TEST(MetadataCommands, APassWithNothingToQueueWithdrawsTheEarlierPassOfItsKind) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  // Another view's job holds the one scheduler worker until released.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Declared after `f`, so it is destroyed before it: the worker is released first and the fixture
  // can then shut the scheduler down. This also holds when an assertion leaves the test early;
  // without it the shutdown could wait on a job that never ends.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  file_metadata::ThumbnailRequest hold;
  hold.locator = *file_metadata::parse_content_locator("blob:0badc0de");
  hold.locator_text = "blob:0badc0de";
  hold.extension = "png";
  hold.resolution = file_metadata::ThumbnailResolution::low();
  // Runs on the worker: it reports that the job has begun, then blocks until the test ends. The
  // error it returns afterwards is of no interest here.
  hold.source = [&started, released]() -> std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> {
    started.set_value();
    released.wait();
    return std::unexpected(file_metadata::ExtractError::unsupported());
  };
  auto& scheduler = *f.state->previews->scheduler;
  std::vector<file_metadata::ThumbnailRequest> held;
  held.push_back(std::move(hold));
  scheduler.submit_thumbnail_batch("a view", std::move(held), 1, nullptr);
  // Waits until the worker has taken the job. Before that the job could itself still be in the
  // queue, and the count of 1 below would not be reliable.
  started.get_future().wait();

  const std::string changed = f.keys(false).at("maps/b.KASSET");
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(false, true)), json(nullptr));
  ASSERT_EQ(scheduler.queued_jobs(), 1u) << "the changed asset waits behind the view's job";
  // Filling the cache between the passes leaves the second one nothing to queue. It must still
  // withdraw the job of the first pass, which would otherwise do work that has already been
  // answered.
  f.cache(changed, {{"actor_label", "Beta"}});
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(false, true)), json(nullptr));
  ASSERT_EQ(scheduler.queued_jobs(), 0u) << "answered from the cache, the new pass withdrew the earlier one";
  std::vector<std::function<void()>> flushers;
  {
    std::lock_guard lock(f.mutex);
    flushers.swap(f.flushers);
  }
  ASSERT_EQ(flushers.size(), 1u) << "only the first pass queued anything";
  // The withdrawn job counts as answered (cancelled), so the first pass's
  // flusher ends while the worker is still held.
  flushers[0]();
}

TEST(MetadataCommands, AFolderWhoseRepositoryDoesNotResolveFails) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  // Replaced after init(), so the project is open and valid and just its repository cannot be
  // reached. The text must come back from the command unchanged.
  f.state->open_repository = [](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    return std::unexpected(std::string("repository gone"));
  };
  EXPECT_EQ(f.h.error("resolve_metadata", f.args(true, false)), "repository gone");
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.flushers.empty()) << "nothing was queued";
}

TEST(MetadataCommands, NestedRepositoriesJoinARecursivePassUnlessABranchIsFollowed) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  std::vector<std::string> asked;
  // "maps/deep" lies under the requested folder "maps" and is asked for; "other" does not and is
  // passed over.
  f.state->nested_repositories = [](const OpenProject&) { return std::vector<std::string>{"maps/deep", "other"}; };
  f.state->open_repository = [&](const OpenProject&, const std::string& key) -> std::expected<ProjectRepository, std::string> {
    asked.push_back(key);
    // The nested repository fails to open and the command still succeeds, unlike a failure of the
    // project's own repository, which ends the command with an error.
    if (!key.empty()) return std::unexpected(std::string("no nested repositories"));
    return ProjectRepository{f.root, f.service, std::nullopt};
  };
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(true, true)), json(nullptr));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "maps/deep"})) << "the nested repository under the folder";
  asked.clear();
  // With a followed branch, the same arguments lead to the project's own repository alone.
  f.service->state().set_followed_branch("main");
  EXPECT_EQ(f.h.ok("resolve_metadata", f.args(true, true)), json(nullptr));
  EXPECT_EQ(asked, std::vector<std::string>{""});
}

TEST(MetadataCommands, ACacheThatCannotBeAskedFailsWithItsOwnText) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  // A second connection drops the table behind the cache's back, so the next query fails inside
  // SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.h.context.data_dir / "thumbnails" / "file-metadata.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE renders", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The cache is asked directly first, and its error text serves as the expected value for the
  // command. The test thus does not depend on SQLite's wording, apart from the "has_entries: "
  // part.
  auto asked = f.state->previews->cache->has_cached_render({*file_metadata::parse_content_locator("blob:0123")},
                                                           file_metadata::ThumbnailResolution::low());
  ASSERT_FALSE(asked);
  ASSERT_NE(asked.error().text().find("has_entries: "), std::string::npos) << asked.error().text();
  EXPECT_EQ(f.h.error("resolve_metadata", f.args(false, false)), asked.error().text());
}

TEST(MetadataCommands, ListedEntriesAreFilteredAndAnsweredFromTheCache) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  const std::string a_key = f.keys(false).at("maps/a.kmap");
  f.cache(a_key, {{"actor_label", "Alpha"}});
  // Cached so that the filter has something to stop: were the text file let through, "Not an
  // asset" would appear on its node.
  f.cache("blob:0123", {{"actor_label", "Not an asset"}});
  auto args = f.args(false, false);
  args["readOnly"] = true;
  // One entry for each outcome: an asset answered from the cache, a file dropped for its extension
  // although its key is cached, and an asset name whose key cannot be parsed.
  args["entries"] = json::array({json{{"key", a_key}, {"rel_path", "maps/a.kmap"}},
                                 json{{"key", "blob:0123"}, {"rel_path", "maps/notes.txt"}},
                                 json{{"key", "no locator"}, {"rel_path", "maps/c.kmap"}}});
  EXPECT_EQ(f.h.ok("resolve_metadata", args), json(nullptr));
  EXPECT_EQ(f.tree_node("maps/a.kmap")->display_name, "Alpha");
  EXPECT_FALSE(f.tree_node("maps/notes.txt")->display_name) << "only Kestrine assets are resolved";
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.flushers.empty()) << "an unparsable key queues nothing";
}

TEST(MetadataCommands, MalformedEntriesFailWithTheReadersMessage) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  const std::string prefix = "invalid args `entries` for command `resolve_metadata`: ";
  // An entry may be an array of key and path or an object with both fields. The first problem
  // found is the one reported: {"key": 3} also lacks `rel_path`, but its wrong type is named. An
  // unknown field such as "other" is not itself an error; the missing `rel_path` is.
  const std::pair<json, std::string> cases[] = {
      {json::array({"k"}), "invalid length 1, expected struct ResolveMetadataEntry with 2 elements"},
      {json::array({"k", "a.kmap", "x"}), "invalid length 3, expected fewer elements in array"},
      {json::array({1, "a.kmap"}), "invalid type: integer `1`, expected a string"},
      {json{{"key", "k"}, {"rel_path", 2}}, "invalid type: integer `2`, expected a string"},
      {json{{"key", 3}}, "invalid type: integer `3`, expected a string"},
      {json{{"rel_path", "a.kmap"}}, "missing field `key`"},
      {json{{"key", "k"}, {"other", 1}}, "missing field `rel_path`"},
  };
  for (const auto& [entry, reason] : cases) {
    auto args = f.args(false, false);
    args["entries"] = json::array({entry});
    EXPECT_EQ(f.h.error("resolve_metadata", args), prefix + reason) << entry.dump();
  }
}

TEST(MetadataCommands, RejectsMalformedEntriesAndCancels) {
  ResolverRepoFixture f;
  ASSERT_NO_FATAL_FAILURE(f.init());
  auto args = f.args(false, false);
  args["entries"] = json::array({json::array({"k"})});
  EXPECT_FALSE(f.h.call("resolve_metadata", args).ok) << "an entry of one string";
  // The malformed entries are removed along with this change, so the folder is the sole reason
  // left for the refusal.
  args["folderPath"] = "../outside";
  args.erase("entries");
  EXPECT_FALSE(f.h.call("resolve_metadata", args).ok) << "a folder outside the project";

  // Listed files must stay inside the project too: nothing outside is queued
  // for reading, whether named by "..", absolutely or through a link.
  const fs::path outside = f.root.parent_path() / (f.root.filename().string() + "-outside");
  // The folder is a sibling named "repo-outside", which shares the beginning of the root's path,
  // so a comparison of plain text prefixes would not be enough to keep it out.
  fs::create_directories(outside);
  std::ofstream(outside / "secret.kmap") << "secret";
  fs::create_directory_symlink(outside, f.root / "maps" / "link");
  const std::string escapes[] = {"../" + outside.filename().string() + "/secret.kmap", (outside / "secret.kmap").string(),
                                 "maps/link/secret.kmap"};
  for (const std::string& rel : escapes) {
    SCOPED_TRACE(rel);
    auto listed = f.args(false, false);
    // The key has the form of a working-copy key and the name ends in ".kmap", so the entry is
    // refused for its path and not for its key or extension.
    listed["entries"] = json::array({json{{"key", "wc:6_1:" + rel}, {"rel_path", rel}}});
    auto refused = f.h.call("resolve_metadata", listed);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.dump().find("is outside the project"), std::string::npos) << refused.value.dump();
  }
  {
    std::lock_guard lock(f.mutex);
    EXPECT_TRUE(f.flushers.empty()) << "nothing was queued";
  }
  // The link goes first; fs::remove deletes the link itself and leaves its target to the next
  // line.
  fs::remove(f.root / "maps" / "link");
  fs::remove_all(outside);
  // Cancelling succeeds with no run in progress.
  EXPECT_EQ(f.h.ok("cancel_metadata_resolver"), json(nullptr));
}

// A Vossel project's state is written the same way: the committed file's
// node in its tree slot, the changed file's in its change list, and its tree
// slice announced once.
TEST(MetadataCommands, AVosselProjectsAssetsLandInItsStateSlots) {
  // Built by hand instead of with the fixture, because this project has no Git service: its state
  // is two slots and a callback that announces the tree.
  testing::CommandHarness h;
  const fs::path root = h.dir.path() / "board";
  auto tree_slot = std::make_shared<git_service::StateSlice<git_service::ArenaTree>>();
  auto changes_slot = std::make_shared<git_service::StateSlice<git_service::ChangesState>>();
  auto record = [](std::string path, std::optional<std::string> blob) {
    git::TreePathRecord r;
    // The name is taken before `path` is moved from in the next line; the other order would read a
    // moved-from string.
    r.name = fs::path(path).filename().string();
    r.path = std::move(path);
    r.blob_id = std::move(blob);
    r.size = 5;
    r.mtime = 7;
    return r;
  };
  tree_slot->update_if_changed(git_service::arena_tree_build_from_paths(
      {record("maps/a.kmap", "k1"), record("maps/b.kasset", "k2"), record("maps/notes.txt", "k3")}));
  git_service::ChangesState changed;
  // The same file as in the tree, but without a blob id, so its key is built from the working copy
  // instead.
  changed.tree = git_service::arena_tree_build_from_paths({record("maps/b.kasset", std::nullopt)});
  changes_slot->update_if_changed(std::move(changed));
  int published = 0;
  auto state = std::make_shared<MediaState>();
  state->data_dir = h.context.data_dir;
  state->registry = h.context.registry;
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  state->open_repository = [&](const OpenProject&, const std::string&) -> std::expected<ProjectRepository, std::string> {
    // The service is null and the slots take its place. The callback counts announcements in a
    // local variable, which outlives the commands because the test joins the harness before it
    // ends.
    return ProjectRepository{root, nullptr, ProjectRepository::StateSlots{tree_slot, changes_slot, [&] { ++published; }}};
  };
  install_metadata_commands(h.dispatcher(), state);
  auto project = std::make_shared<OpenProject>();
  project->id = vcs::new_uuid_v4();
  project->root = root;
  project->kind = ProjectKind::Vossel;
  h.context.registry->replace(project);
  // The keys must match what the command derives from the records: "blob:k1" from the blob id, and
  // "wc:5_7:maps/b.kasset" from size 5, time 7 and the path. A different size or time in `record`
  // would miss the cache.
  for (const auto& [key, label] : {std::pair{"blob:k1", "Alpha"}, std::pair{"wc:5_7:maps/b.kasset", "Beta"}})
    ASSERT_TRUE(state->previews->cache->store_render(*file_metadata::parse_content_locator(key),
                                                     file_metadata::ThumbnailResolution::low(), std::nullopt,
                                                     json{{"actor_label", label}}));

  EXPECT_EQ(h.ok("resolve_metadata", {{"projectId", project->id}, {"folderPath", "maps"}, {"recursive", false},
                                      {"changesOnly", false}, {"readOnly", false}}),
            json(nullptr));
  // Read after the command has returned, with no flusher run: both answers came from the cache and
  // must already be in the slots.
  auto tree = tree_slot->read();
  auto changes = changes_slot->read();
  ASSERT_TRUE(tree && changes);
  EXPECT_EQ(git_service::arena_tree_lookup_path(*tree, "maps/a.kmap")->display_name, "Alpha");
  EXPECT_FALSE(git_service::arena_tree_lookup_path(*tree, "maps/b.kasset")->display_name)
      << "the committed node of a changed file keeps its fields";
  EXPECT_EQ(git_service::arena_tree_lookup_path(changes->tree, "maps/b.kasset")->display_name, "Beta");
  EXPECT_EQ(published, 1) << "one announcement of the tree slice for the batch";
  // No fixture destructor does this here, so the scheduler is stopped and the harness joined by
  // hand, in the same order.
  state->previews->scheduler->shutdown();
  h.join();
}

}  // namespace
}  // namespace tw2::commands::media
