/*
 * Runs whole clones from a repository committed on local disk into an empty working copy, then
 * checks the files, the anchor, the progress events and the recorded file times. The fixture
 * commits the server tree and installs a session opener, which wraps the server's immutable store
 * in a FragmentServer when a clone asks for a session. A test adjusts the fixture's fields first,
 * then calls clone() and judges the Outcome together with the events the call collected. The
 * session opener and session cache live outside the fixture, so they are reset around each test. A
 * second fixture overrides the tree to run the same path over many files.
 */
#include "vossel/clone/clone_tree.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "repository_fixture.hpp"
#include "vossel/state/store_state.hpp"
#include "stage_and_commit.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;
using state::testing::FragmentServer;


// Writes two lowercase digits for each byte, keeping leading zeros, so the bytes 0x0a 0xff give
// "0aff". The buffer of three holds the two digits and the terminator.
std::string id_hex(const state::RepositoryId& id) {
  std::string out;
  char buf[3];
  for (auto b : id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// A server's copy of a repository (a committed tree in `server`) and an
// empty working copy of the same repository in `target`, whose stores hold
// nothing of it: every state and file is read from the fragment server.
struct TreeClones : ::testing::Test {
  // Must stay declared ahead of server and target: members are initialised in declaration order
  // and both paths are built from call.dir.
  RepositoryCall call;
  fs::path server = call.dir / "server";
  fs::path target = call.dir / "target";
  state::Hash32 signature{};
  state::RepositoryId id{};
  // Empty until a clone opens a session. The opener replaces it on each call, so its counts belong
  // to the session opened last.
  std::shared_ptr<FragmentServer> fragments;
  // Read by the opener while it builds the FragmentServer. Setting it after a session has been
  // opened changes nothing for that session; drop the cached session first.
  std::optional<error_set::TransportError> fail_every_read;
  std::string withhold_content_of;  // a path whose content the server does not give
  // A recognisable value that clone() passes in. Tests compare it with the target's anchor to tell
  // whether the clone recorded its branch.
  const repository::BranchId branch{7, 7, 7};

  // The server's tree; a larger fixture writes its own.
  virtual void write_tree() {
    // The three files hold 6, 25 and 300,003 bytes. The progress test adds up these sizes and the
    // dependency and probe tests use these paths, so a change here has to be carried over to them.
    fs::create_directories(server / "src" / "deep");
    vossel::testing::write_file(server / "readme", "hello\n");
    vossel::testing::write_file(server / "src" / "main.c", "int main() { return 0; }\n");
    vossel::testing::write_file(server / "src" / "deep" / "blob", std::string(300'000, '\x5a') + "end");
  }

  // The order matters: the server must be committed before its revision and id can be taken, and
  // the target needs that id to count as the same repository. The last step takes the events
  // raised so far, so that a test sees those of its own clones.
  void SetUp() override {
    fs::create_directories(server);
    ASSERT_TRUE(call.create(server).ok());
    // A virtual call, made here and not in a constructor, so that a derived fixture's tree is the
    // one written.
    write_tree();
    const auto committed = repository::test::stage_and_commit_all(call, server);
    ASSERT_TRUE(committed);
    signature = committed->revision;
    id = committed->id;
    fs::create_directories(target);
    repository::VosselRepositoryCreateArgs args;
    args.id = id_hex(id);
    ASSERT_TRUE(call.create(target, args).ok());
    // Drops sessions an earlier test may have left, which would otherwise be used in place of the
    // opener installed next.
    clear_storage_session_cache();
    // The lambda keeps a pointer to the fixture and reads its fields when a session is opened, not
    // now. A test may therefore still change signature, fail_every_read or withhold_content_of
    // before it clones. TearDown has to remove the opener while the fixture still exists.
    set_storage_session_opener(
        [this](const std::string&, const state::RepositoryId&)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          auto opened = co_await repository::open_repository_for_reading(server);
          // A failure of the test's own preparation is also reported as a disconnection, so it
          // reaches the test as a failed clone.
          if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
          fragments = std::make_shared<FragmentServer>((*opened)->record->stores.immutable, id);
          if (fail_every_read) fragments->fail_next(*fail_every_read, -1);
          if (!withhold_content_of.empty()) {
            // Content is withheld by hash, so the path is resolved in steps: the revision's
            // header, the node found by path, then the node record that carries the content
            // address.
            auto header = co_await state::open_state_header(*(*opened)->access, signature);
            if (!header) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
            const auto open_link = state::local_store_link_opener((*opened)->record->stores.immutable);
            auto found = co_await state::find_node_by_path(**header, *(*opened)->access, withhold_content_of, open_link);
            if (!found) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
            auto node = co_await state::read_state_node(**header, *(*opened)->access, found->node);
            if (!node) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
            storage::Hash32 hash;
            // The leading bytes of the node's address, as many as a storage hash has, are the hash
            // under which the content is withheld.
            std::memcpy(hash.data(), node->address.data(), hash.size());
            fragments->withhold(hash);
          }
          co_return std::static_pointer_cast<session::StorageSession>(fragments);
        });
    (void)call.events();
  }
  // Takes the opener away before the fixture is destroyed, since it points into it, and clears the
  // cache so the next test does not meet a session of this one.
  void TearDown() override {
    (void)0;
    set_storage_session_opener({});
    clear_storage_session_cache();
  }

  // What a clone returned, with the anchor the target holds afterwards. The anchor keeps its
  // default value if the operation could not start or the record could not be loaded.
  struct Outcome {
    CloneResult<void> result;
    repository::CurrentAnchorRecord anchor;
  };
  // Runs one clone inside a call on the target and waits for it. It can be called several times in
  // a test; later clones then meet the files that earlier ones left behind.
  Outcome clone(TreeCloneSettings settings, std::shared_ptr<CloneProgress> progress,
                std::function<void()> before = {}) {
    return call.with_repository<Outcome>(target, [&](SharedRepository repo) -> asio::awaitable<Outcome> {
      working_copy::OsFilesystemProvider provider(repo->working_tree.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) {
        Outcome failed{std::unexpected(CloneError(std::move(operation).error())), {}};
        co_return failed;
      }
      if (before) before();
      TreeCloneInputs in;
      in.repository = repo;
      in.operation = *operation;
      // Taken from the fixture at the time of the call, so a test that stores a new revision only
      // has to assign signature first.
      in.pull_state = signature;
      in.branch = branch;
      in.settings = std::make_shared<const TreeCloneSettings>(std::move(settings));
      in.progress = progress;
      in.remote = "vossel://fake.example/repo";
      CloneResult<void> result = co_await clone_repository_tree(std::move(in));
      // The result is kept aside and not returned at once, because the filesystem operation must
      // be finished whether the clone succeeded or failed.
      Outcome out{std::move(result), {}};
      (void)co_await working_copy::finish_filesystem_operation(*operation);
      // Loaded from the repository after the clone, on failure too. This is how the failing tests
      // can show that no anchor was recorded.
      auto anchor = co_await repository::load_current_anchor_record(*repo);
      if (anchor) out.anchor = *anchor;
      co_return out;
    });
  }

  // Taking the events also empties them, so a second call gives just the events raised since the
  // first.
  std::vector<std::uint32_t> kinds() {
    std::vector<std::uint32_t> out;
    for (auto& e : call.events()) out.push_back(e.kind);
    return out;
  }
};

TEST_F(TreeClones, AnEmptyFolderGetsTheServersTreeByteForByteAndBothAnchors) {
  auto progress = std::make_shared<CloneProgress>();
  auto out = clone({}, progress);
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
  EXPECT_EQ(out.anchor.revision, signature);
  EXPECT_EQ(out.anchor.branch, branch);
  // Shows that the content came through the fragment server. A target that had found the data in
  // its own stores would pass the listing check as well.
  EXPECT_GT(fragments->gets.load(), 0);
  const auto counters = read_progress_counters(*progress);
  EXPECT_EQ(counters.files_done, 3u);
  // The sizes of readme, main.c and blob, 300,034 bytes in total. The queued bytes must come to
  // the same sum once the clone is done.
  EXPECT_EQ(counters.bytes_written, 6u + 25u + 300'003u);
  EXPECT_EQ(counters.done, 1u);
  EXPECT_EQ(counters.files_queued, 3u);
  EXPECT_EQ(counters.bytes_queued, 6u + 25u + 300'003u);
  auto seen = call.events();
  std::vector<std::uint32_t> kinds_seen;
  for (auto& e : seen) kinds_seen.push_back(e.kind);
  ASSERT_GE(std::count(kinds_seen.begin(), kinds_seen.end(), kCloneProgressEvent), 2);
  EXPECT_EQ(std::count(kinds_seen.begin(), kinds_seen.end(), kRootFilesResolvedEvent), 1);
  EXPECT_EQ(std::count(kinds_seen.begin(), kinds_seen.end(), kCloneWalkStartedEvent), 1);
  // The final totals have to be the last thing the caller hears, after the events for the root
  // files and the start of the walk.
  EXPECT_EQ(kinds_seen.back(), kCloneProgressEvent);
  // The reads in flight are the process's at the moment of each report: a
  // read still finishing may be counted in the last event, not a moment later.
  auto last = std::any_cast<CloneProgressCounters>(seen.back().payload);
  last.content_reads_in_flight = counters.content_reads_in_flight;
  EXPECT_EQ(last, counters);
  for (auto& e : seen)
    if (e.kind == kRootFilesResolvedEvent) {
      EXPECT_EQ(std::any_cast<RootFilesResolvedEvent>(e.payload).kept, 0u);
    }
}

// The files a clone wrote are known unchanged by their times alone: the
// first status after a clone would otherwise read every one of them again.
TEST_F(TreeClones, TheWrittenFilesTimesAreRecordedSoTheNextProbeReadsNoContent) {
  auto out = clone({}, std::make_shared<CloneProgress>());
  ASSERT_TRUE(out.result) << out.result.error().display();
  struct Probed {
    std::vector<state_data::ProbeOutcome> outcomes;
    std::uint64_t content_reads = 0;
  };
  // Each early return hands back fewer than three outcomes, so a failed preparation step shows up
  // as a mismatch in the final comparison and not as a pass.
  const auto probed = call.with_repository<Probed>(target, [&](SharedRepository repo) -> asio::awaitable<Probed> {
    Probed seen;
    std::vector<std::pair<state::PathValue, state::Node>> files;
    auto server_repo = co_await repository::open_repository_for_reading(server);
    if (!server_repo) co_return seen;
    auto header = co_await state::open_state_header(*(*server_repo)->access, signature);
    if (!header) co_return seen;
    const auto open_link = state::local_store_link_opener((*server_repo)->record->stores.immutable);
    // The nodes are read from the server's copy and the times and sizes from the target's disk, so
    // the probe compares what was committed with what the clone wrote.
    for (const char* name : {"readme", "src/main.c", "src/deep/blob"}) {
      auto found = co_await state::find_node_by_path(**header, *(*server_repo)->access, name, open_link);
      if (!found) co_return seen;
      auto node = co_await state::read_state_node(**header, *(*server_repo)->access, found->node);
      if (!node) co_return seen;
      files.emplace_back(path::vossel_path_value_from_str(name), *node);
    }
    working_copy::OsFilesystemProvider provider(repo->working_tree.string());
    auto operation = co_await provider.start_filesystem_operation();
    if (!operation) co_return seen;
    auto probe = repository::make_file_probe(*repo);
    for (auto& [path, node] : files) {
      auto metadata = co_await working_copy::provider_path_metadata(*operation, path);
      // A file that is absent from the target adds no outcome, which the comparison with three
      // outcomes then catches.
      if (!metadata) continue;
      state_data::FileProbeRequest request;
      request.disk_time = metadata->modified_ms;
      request.disk_size = metadata->size;
      request.node = node;
      request.path = path;
      request.same_as_reference = true;
      auto outcome = co_await state_data::probe_path_and_refresh_store_records(*probe, request);
      if (outcome) seen.outcomes.push_back(*outcome);
    }
    (void)co_await working_copy::finish_filesystem_operation(*operation);
    seen.content_reads = probe->content_reads.load();
    co_return seen;
  });
  // This check gives the next one its meaning: zero content reads would also be seen if no probe
  // had run at all.
  EXPECT_EQ(probed.outcomes, std::vector<state_data::ProbeOutcome>(3, state_data::ProbeOutcome::AcceptedByTime));
  EXPECT_EQ(probed.content_reads, 0u);
}

TEST_F(TreeClones, ABareCloneWritesNoFileButTheAnchorsAndOneReport) {
  TreeCloneSettings settings;
  settings.bare = true;
  auto out = clone(settings, std::make_shared<CloneProgress>());
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_FALSE(fs::exists(target / "readme"));
  EXPECT_EQ(out.anchor.revision, signature);
  // Compares the whole list, so an event for resolved root files or a started walk would fail the
  // test just as a second report would.
  EXPECT_EQ(kinds(), std::vector<std::uint32_t>{kCloneProgressEvent});
}

TEST_F(TreeClones, RootFilesRestrictTheClone) {
  TreeCloneSettings settings;
  // One path is written with a leading slash and one without; both count from the root of the
  // repository.
  settings.root_files = {"src/deep/blob", "/readme"};
  auto out = clone(settings, std::make_shared<CloneProgress>());
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(vossel::testing::read_file(target / "readme"), "hello\n");
  EXPECT_EQ(vossel::testing::read_file(target / "src" / "deep" / "blob"), std::string(300'000, '\x5a') + "end");
  // Its folder src is created on the way to src/deep/blob, but a sibling on that way must not be
  // brought along.
  EXPECT_FALSE(fs::exists(target / "src" / "main.c"));

  TreeCloneSettings missing;
  missing.root_files = {"nowhere"};
  auto failed = clone(missing, std::make_shared<CloneProgress>());
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().display(), "path not found in state");
}

TEST_F(TreeClones, ProgressIsReportedWhileTheRootFilesAreResolved) {
  auto out = clone({}, std::make_shared<CloneProgress>());
  ASSERT_TRUE(out.result) << out.result.error().display();
  const auto seen = kinds();
  const auto first_report = std::find(seen.begin(), seen.end(), kCloneProgressEvent);
  const auto resolved = std::find(seen.begin(), seen.end(), kRootFilesResolvedEvent);
  ASSERT_NE(resolved, seen.end());
  // Also fails when there was no progress report: the search then gives the end of the list, whose
  // index is greater than that of the resolved event.
  EXPECT_LT(first_report - seen.begin(), resolved - seen.begin());

  // A clone that fails on its root files has reported all the same.
  TreeCloneSettings missing;
  missing.root_files = {"nowhere"};
  auto failed = clone(missing, std::make_shared<CloneProgress>());
  ASSERT_FALSE(failed.result);
  // Holds the second clone's events alone, because the earlier kinds() call took those of the
  // first. The count of one below depends on that.
  const auto failed_kinds = kinds();
  EXPECT_EQ(std::count(failed_kinds.begin(), failed_kinds.end(), kCloneProgressEvent), 1);
  EXPECT_EQ(std::count(failed_kinds.begin(), failed_kinds.end(), kRootFilesResolvedEvent), 0);
}

TEST_F(TreeClones, ARootNodeNamedTwiceIsQueuedCountedAndWrittenOnce) {
  // Queued counts the starting nodes of the walk, files what the walk reaches. No roots queue one
  // node that leads to 3 files; two different roots give 2 and 2; readme named with and without a
  // slash gives 1 and 1.
  struct Case {
    std::vector<std::string> roots;
    std::uint64_t queued;
    std::uint64_t files;  // each written or found unchanged once
  };
  const Case cases[] = {{{}, 1, 3}, {{"readme", "src/main.c"}, 2, 2}, {{"readme", "/readme"}, 1, 1}};
  // The cases share one target, so the later ones find their files already in place. Those still
  // count as done, which is why files_done is expected to match in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roots.size());
    TreeCloneSettings settings;
    settings.root_files = c.roots;
    auto progress = std::make_shared<CloneProgress>();
    auto out = clone(settings, progress);
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(vossel::testing::read_file(target / "readme"), "hello\n");
    EXPECT_EQ(progress->files_queued, c.files);
    EXPECT_EQ(progress->files_done, c.files);
    std::vector<std::uint64_t> started;
    for (auto& e : call.events())
      if (e.kind == kCloneWalkStartedEvent) started.push_back(std::any_cast<CloneWalkStartedEvent>(e.payload).queued_nodes);
    // Comparing lists also requires that the walk started exactly once.
    EXPECT_EQ(started, std::vector<std::uint64_t>{c.queued});
  }
}

// Little-endian appends for the records written below.
void clone_tree_put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // The lowest byte goes first and higher bytes that do not fit are dropped: 300 in two bytes
  // gives 0x2c, 0x01. The count must not exceed 8, the width of the value.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Records in `server`'s revision that `path` depends on `dependency` with
// `tag` (a "dependencies" entry of its metadata holding the dependency
// blob), stores the revision again and gives the new one.
state::Hash32 clone_tree_add_dependency(RepositoryCall& call, const fs::path& server, const state::Hash32& signature,
                                        const std::string& path, const std::string& dependency, const std::string& tag) {
  // A failure at any step gives the zero hash instead of stopping the test, so the caller has to
  // check for it before using the revision.
  return call.with_repository<state::Hash32>(server, [&](SharedRepository repo) -> asio::awaitable<state::Hash32> {
    const state::StoreAccess& access = *repo->access;
    auto opened = co_await state::open_state_header(access, signature);
    if (!opened) co_return state::Hash32{};
    state::State& tree = **opened;
    auto depending = co_await state::find_node_by_path(tree, access, path, {});
    auto target = co_await state::find_node_by_path(tree, access, dependency, {});
    if (!depending || !target) co_return state::Hash32{};
    std::vector<std::uint8_t> blob;
    clone_tree_put(blob, 0x66646570, 4);
    clone_tree_put(blob, 1, 4);
    clone_tree_put(blob, 1, 4);
    clone_tree_put(blob, 0, 4);
    clone_tree_put(blob, target->node, 4);
    clone_tree_put(blob, 1, 2);
    clone_tree_put(blob, 0, 2);
    clone_tree_put(blob, tag.size(), 2);
    blob.insert(blob.end(), tag.begin(), tag.end());
    // Pads the blob to an even length; the fields before the tag take 26 bytes. The tag "code"
    // needs no padding and gives 30 bytes, while a tag of three letters gets one zero byte that
    // its recorded length leaves out.
    if (tag.size() % 2) blob.push_back(0);
    std::vector<std::uint8_t> metadata;
    clone_tree_put(metadata, 0x6D657461, 4);
    clone_tree_put(metadata, 1, 4);
    const std::string key = "dependencies";
    // Both lengths precede the bytes they describe. With the tag "code" they are 12 for the key
    // and 30 for the blob, so the whole record has 62 bytes.
    clone_tree_put(metadata, key.size(), 4);
    clone_tree_put(metadata, blob.size(), 4);
    clone_tree_put(metadata, 255, 4);
    metadata.insert(metadata.end(), key.begin(), key.end());
    metadata.insert(metadata.end(), blob.begin(), blob.end());
    // The metadata is stored as a record of its own first, since the file's record refers to it by
    // the address this returns.
    auto stored_blob = co_await state::store_state_record(access, metadata);
    if (!stored_blob) co_return state::Hash32{};
    const state::NodeId node = depending->node;
    auto block = co_await state::get_file_metadata_block(tree, access, state::block_index_of(node));
    if (!block) co_return state::Hash32{};
    {
      // Held from reading the record to marking the block dirty, so that no other change falls in
      // between. The scope ends before the table lock is taken, so the two locks are not held
      // together here.
      std::unique_lock guard((*block)->lock);
      // Works on a copy of the full record and changes one field, so the file's other fields are
      // written back as they were.
      auto record = (*block)->image.record(state::slot_of(node));
      record.metadata = *stored_blob;
      (*block)->image.set_record(state::slot_of(node), record);
      (*block)->dirty = true;
      ++(*block)->change_counter;
    }
    // The exchange lets just the caller that turns the flag from false to true add the block, so a
    // block already queued is not listed twice.
    if (!(*block)->queued.exchange(true)) {
      std::unique_lock table(tree.table_lock);
      tree.table.dirty_metadata.push_back({*block, state::block_index_of(node)});
    }
    tree.mark_dirty();
    // Storing the changed tree gives a new revision hash. The old one still names the tree without
    // the dependency.
    auto stored = co_await state::store_state(tree, access);
    co_return stored ? *stored : state::Hash32{};
  });
}

TEST_F(TreeClones, ARootFileBringsTheFilesItsMetadataSaysItDependsOn) {
  // Replaces the revision before the first clone, so both the clone and the opener work from the
  // one that has the dependency.
  signature = clone_tree_add_dependency(call, server, signature, "readme", "src/main.c", "code");
  ASSERT_NE(signature, state::Hash32{});
  // The stored dependency is tagged "code". An empty tag list follows it, {"code"} matches it and
  // {"art"} does not; with recursive off it is not followed even though the tag list is empty.
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    bool recursive;
    bool dependency_cloned;
  };
  const std::vector<Case> cases = {
      {"followed", {}, true, true},
      {"its tag asked for", {"code"}, true, true},
      {"another tag asked for", {"art"}, true, false},
      {"not recursive", {}, false, false},
  };
  for (const Case& c : cases) {
    // The cases share the target. A main.c left by an earlier case would look like a followed
    // dependency in the cases that expect none.
    fs::remove_all(target / "readme");
    fs::remove_all(target / "src");
    TreeCloneSettings settings;
    settings.root_files = {"readme"};
    settings.dependency_tags = c.tags;
    settings.dependency_recursive = c.recursive;
    auto out = clone(settings, std::make_shared<CloneProgress>());
    ASSERT_TRUE(out.result) << c.name << ": " << out.result.error().display();
    EXPECT_EQ(vossel::testing::read_file(target / "readme"), "hello\n") << c.name;
    EXPECT_EQ(fs::exists(target / "src" / "main.c"), c.dependency_cloned) << c.name;
    // Lies in a folder beside the dependency and is named by nothing, so no case may bring it.
    EXPECT_FALSE(fs::exists(target / "src" / "deep" / "blob")) << c.name;
  }
}

TEST_F(TreeClones, ACloneWhoseCallIsCancelledStopsAndRecordsNoAnchor) {
  base::CancelSource cancelled;
  // Cancelled before the clone begins, so the outcome does not depend on how far a running clone
  // would have got.
  cancelled.cancel();
  repository::attach_call_cancellation(call.call.context, cancelled.token());
  auto out = clone({}, std::make_shared<CloneProgress>());
  // Detaches the token again; the second clone runs on the same call context and would be
  // cancelled too.
  repository::attach_call_cancellation(call.call.context, {});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().display(), kCloneCancelledText);
  EXPECT_EQ(out.anchor.revision, state::Hash32{});
  // The branch is checked along with the revision, so an anchor recorded in part would be noticed.
  EXPECT_NE(out.anchor.branch, branch);
  EXPECT_FALSE(fs::exists(target / "readme"));

  // Without the cancellation the same clone completes.
  clear_storage_session_cache();
  // Uses the target just as the cancelled clone left it, so this also shows that a cancelled clone
  // can be repeated in place.
  auto again = clone({}, std::make_shared<CloneProgress>());
  ASSERT_TRUE(again.result) << again.result.error().display();
  EXPECT_EQ(again.anchor.revision, signature);
}

TEST_F(TreeClones, AServerThatFailsFailsTheCloneAndLeavesNoCurrentAnchor) {
  fail_every_read = error_set::TransportError::make(error_set::Disconnected{});
  auto out = clone({}, std::make_shared<CloneProgress>());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.anchor.revision, state::Hash32{});
  EXPECT_NE(out.anchor.branch, branch);
  EXPECT_FALSE(fs::exists(target / "readme"));

  // A server that withholds one file's content: the others are written, the
  // clone fails all the same.
  fail_every_read.reset();
  // Makes the next clone go through the opener again. The session of the failing server would
  // otherwise be reused, and the path set below would not be read.
  clear_storage_session_cache();
  withhold_content_of = "src/main.c";
  auto partial = clone({}, std::make_shared<CloneProgress>());
  ASSERT_FALSE(partial.result);
  // The anchor stands for a complete tree, so it must stay unset even though some files are
  // already on disk.
  EXPECT_EQ(partial.anchor.revision, state::Hash32{});
  EXPECT_EQ(vossel::testing::read_file(target / "readme"), "hello\n");
}

TEST_F(TreeClones, NoStorageSessionFailsBeforeAnythingIsWritten) {
  // Undoes the opener from SetUp. No clone has run yet and the cache was cleared there, so no
  // earlier session can step in.
  set_storage_session_opener({});
  auto out = clone({}, std::make_shared<CloneProgress>());
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(vossel::testing::has_context(out.result.error(), "Failed to load repository state from remote"));
  EXPECT_EQ(out.anchor.revision, state::Hash32{});
}

// The clone at a tenth of its size: 102 files of 1 MiB and 1,000
// small files in 50 folders, with executable files and an empty folder.
struct LargeTreeClones : TreeClones {
  // Together with the three scripts these make 102 + 50 * 20 + 3 = 1,105 files, the total the test
  // below computes from the same constants.
  static constexpr int kBigFiles = 102;
  static constexpr int kFolders = 50;
  static constexpr int kSmallPerFolder = 20;
  void write_tree() override {
    fs::create_directories(server / "big");
    fs::create_directories(server / "tools");
    for (int f = 0; f < kFolders; ++f) fs::create_directories(server / ("d" + std::to_string(f)));
    std::string big(1 << 20, '\0');
    for (int i = 0; i < kBigFiles; ++i) {
      // Marks the start of each 4,096-byte block with the file's number plus the block's, cut to
      // one byte: file 0 starts 0, 1, 2 and file 1 starts 1, 2, 3. The first bytes run from 0 to
      // 101, so no two big files are equal and a mix-up shows in the listing.
      for (std::size_t at = 0; at < big.size(); at += 4096) big[at] = static_cast<char>(i + at / 4096);
      vossel::testing::write_file(server / "big" / ("b" + std::to_string(i) + ".bin"), big);
    }
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kSmallPerFolder; ++i)
        vossel::testing::write_file(server / ("d" + std::to_string(f)) / ("s" + std::to_string(i)),
                                    "small " + std::to_string(f) + "/" + std::to_string(i));
    for (int i = 0; i < 3; ++i) {
      const auto tool = server / "tools" / ("run" + std::to_string(i) + ".sh");
      vossel::testing::write_file(tool, "#!/bin/sh\necho " + std::to_string(i) + "\n");
      // Adds the bit to the existing permissions; replacing them would take away the right to read
      // the file before it is committed.
      fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);
    }
    // No file lies below these folders, so they reach the target only if the clone creates folders
    // for their own sake.
    fs::create_directories(server / "empty" / "inside");
  }
};

TEST_F(LargeTreeClones, EveryFileArrivesByteForByteWithItsModeAndProgressRisesToTheTotals) {
  auto progress = std::make_shared<CloneProgress>();
  auto out = clone({}, progress);
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
  EXPECT_TRUE(fs::is_directory(target / "empty" / "inside"));
  for (int i = 0; i < 3; ++i) {
    const auto perms = fs::status(target / "tools" / ("run" + std::to_string(i) + ".sh")).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << i;
  }
  // The counterpart to the scripts: without it, a clone that made every file executable would
  // pass.
  EXPECT_EQ(fs::status(target / "d0" / "s0").permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::uint64_t files = kBigFiles + kFolders * kSmallPerFolder + 3;
  std::uint64_t last_done = 0;
  bool rising = true;
  CloneProgressCounters final_report;
  for (const auto& e : call.events()) {
    const auto* c = e.payload_as<CloneProgressCounters>();
    if (e.kind != kCloneProgressEvent || !c) continue;
    // Once false it stays false, so one bad report among many is enough to fail. Equal counts are
    // accepted, since a report may come when no further file has been finished.
    rising = rising && c->files_done >= last_done && c->files_done <= c->files_queued;
    last_done = c->files_done;
    final_report = *c;
  }
  EXPECT_TRUE(rising);
  EXPECT_EQ(final_report.files_done, files);
  EXPECT_EQ(final_report.files_queued, files);
  // The expected byte total is not spelled out here; it is enough that what was queued was written
  // in full.
  EXPECT_EQ(final_report.bytes_written, final_report.bytes_queued);
  EXPECT_EQ(final_report.done, 1u);
}

}  // namespace
}  // namespace vossel::clone
