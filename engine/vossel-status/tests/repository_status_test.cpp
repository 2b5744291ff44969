/*
 * Runs the complete status call on real working copies and checks its events, its errors and what
 * it leaves behind. Most of the checks pass through run, which makes the paths absolute, chooses
 * the normal or the read-only form and keeps the events of that call for the helpers to filter. A
 * new run replaces those events, so a test must look at them before it runs again. Some tests go
 * deeper: they write a layer file, edit the branch's metadata or swap the staged anchor inside an
 * open repository. The text form of the arguments is checked without a working copy.
 */
#include "vossel/status/repository_status.hpp"

#include <map>

#include "status_fixture.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::status {
namespace {

namespace fs = std::filesystem;
using test::PathEvent;

// Every file below `root` (the engine folder included) with its size and
// modified time, and every folder.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> full_listing(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) {
      out[rel] = {entry.file_size(), entry.last_write_time()};
    } else if (entry.is_directory()) {
      // A folder gets a fixed time, so only its presence is compared and not its modified time.
      // The slash at the end marks the key as a folder, which makes a file replaced by a folder of
      // the same name show up as a difference.
      out[rel + "/"] = {0, fs::file_time_type{}};
    }
  }
  return out;
}

struct RepositoryStatus : test::CommittedWorkingCopy {
  void SetUp() override {
    // Five files in two folders, dir and dir/sub. The size test relies on these numbers.
    commit_files({{"keep.txt", "keep"}, {"edit.txt", "before"}, {"gone.txt", "gone"}, {"dir/one", "1"},
                  {"dir/sub/two", "22"}});
  }
  // The events of the latest run, also when that run failed, so tests can check that a failing
  // call sent none.
  std::vector<storage::EngineEvent> events;
  // Callers pass absolute paths; these tests name them below the working copy.
  repository::CallOutcome run(VosselRepositoryStatusArgs args, bool read_only = false) {
    // "dir" becomes the working copy's path followed by /dir. A path that already starts with a
    // slash is left alone, which lets a test name a place outside the working copy.
    if (args.paths)
      for (auto& p : *args.paths)
        if (!p.starts_with('/')) p = (work / p).string();
    auto outcome = read_only ? call.run(status_read_only(work, std::move(args))) : call.run(status(work, std::move(args)));
    events = call.events();
    return outcome;
  }
  template <class T>
  std::vector<T> payloads(std::uint32_t kind) {
    // The kind is compared first and the payload type second; an event that fails either test is
    // left out. The payloads are copied, so they stay valid when the next run replaces the events.
    // Tests check the size of the list before they index it, because no match gives an empty list.
    std::vector<T> out;
    for (const auto& e : events)
      if (e.kind == kind)
        if (const auto* p = e.payload_as<T>()) out.push_back(*p);
    return out;
  }
};

TEST_F(RepositoryStatus, WithoutARemoteTheRevisionEventSaysSynchronized) {
  VosselRepositoryStatusArgs args;
  args.revision_only = true;
  vossel::testing::LogCapture log(base::kLogInfo);
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  auto revisions = payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent);
  ASSERT_EQ(revisions.size(), 1u);
  const auto& r = revisions[0];
  EXPECT_FALSE(r.remote_available);
  EXPECT_FALSE(r.remote_authorized);
  EXPECT_FALSE(r.remote_branch_exist);
  EXPECT_EQ(r.revision_remote, state::Hash32{});
  EXPECT_FALSE(r.is_local_ahead);
  EXPECT_FALSE(r.is_remote_ahead);
  EXPECT_NE(r.revision, state::Hash32{});
  // With nothing staged the reported revision is the local one, and the staged revision below is
  // the zero hash. The test that stages a file expects a staged revision other than zero.
  EXPECT_EQ(r.revision_local, r.revision);
  EXPECT_EQ(r.revision_staged, state::Hash32{});
  EXPECT_EQ(r.branch_name.view(), "main");
  EXPECT_EQ(r.revision_merged_parent_branch, state::Hash32{});
  EXPECT_EQ(log.count("2 Branch is synchronized, remote LATEST "), 1u);
  EXPECT_TRUE(payloads<VosselRepositoryStatusPathEventData>(kStatusPathEvent).empty());
}

// A layer mount whose source path its layer's state does not hold is
// logged and left out; one whose source is there is not mentioned.
TEST_F(RepositoryStatus, ALayerMountWhoseSourceIsMissingIsLoggedAndSkipped) {
  // The layers below point back at this same repository and its committed state. That state holds
  // dir but not missing/dir, so one mount can be resolved and the other cannot, without a second
  // repository.
  const auto current = with_states<std::pair<state::RepositoryId, state::Hash32>>(
      [](SharedRepository repo, state::SharedState current,
         state::SharedState) -> asio::awaitable<std::pair<state::RepositoryId, state::Hash32>> {
        co_return std::pair{repo->ids.repository, state::read_state_reference_hash(*current)};
      });
  config::LayerConfig layers;
  for (const auto& [target, source] : {std::pair{"art", "missing/dir"}, std::pair{"code", "dir"}}) {
    config::Layer layer;
    layer.target_path = target;
    layer.source_path = source;
    layer.repository = current.first;
    layer.current = current.second;
    layers.layers.push_back(layer);
  }
  // The file has to be in place before the status runs, as this is where the call finds its
  // mounts.
  ASSERT_TRUE(call.run(config::save_layer_config(work / ".vossel" / "layer.toml", layers, config::CallSettings{false, std::nullopt})));
  VosselRepositoryStatusArgs args;
  args.revision_only = true;
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::layer");
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_TRUE(log.contains(base::kLogInfo, "Skipping layer mount art — source path missing/dir not found in layer state"));
  // The line above ties the message to art. A total of one then shows that code was not skipped as
  // well.
  EXPECT_EQ(log.count("Skipping layer mount"), 1u);
}

// A file staged inside a layer mount is reported at its place in the
// working copy (the mount path and the rest), not at its place in the
// layer's tree, whether the layer mounts its root or a folder of it.
struct LayerStatus : RepositoryStatus, ::testing::WithParamInterface<std::string> {};

TEST_P(LayerStatus, AFileStagedInALayerIsReportedBelowTheMount) {
  const std::string source = GetParam();
  // An id other than the repository's own, so the layer has a tree of its own, though it is
  // written through the same immutable store.
  const state::RepositoryId layer_id{0x1A, 0x7E};
  const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
    state::StateHeader header;
    header.revision_number = 1;
    auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
    // An empty source mounts the root of the layer, which needs no node. For "lib" the folder must
    // exist in the layer's state before it is stored, or the mount would be skipped for a missing
    // source path. The hash in the node is made from the same name that is passed to the attach
    // call.
    if (!source.empty()) {
      state::Node folder;
      folder.name_hash = state::hash_node_name(source);
      if (!co_await state::attach_child_node(*st, *access, state::ROOT_NODE, folder, source)) co_return false;
    }
    st->mark_dirty();
    // Storing comes before the layer file is written, because the address it returns is what the
    // layer records as its current state.
    auto stored = co_await state::store_state(*st, *access);
    if (!stored) co_return false;
    config::LayerConfig layers;
    config::Layer layer;
    layer.target_path = "lay";
    layer.source_path = source;
    layer.repository = layer_id;
    layer.current = *stored;
    layers.layers.push_back(layer);
    co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", std::move(layers),
                                                  config::CallSettings{}))
        .has_value();
  });
  ASSERT_TRUE(made);
  fs::create_directories(work / "lay" / "p");
  vossel::testing::write_file(work / "lay" / "p" / "one", "1");
  {
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{(work / "lay" / "p" / "one").string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
    // Freed only after the assertion, which still reads the message out of the record.
    error_set::free_error_record(staged);
  }
  VosselRepositoryStatusArgs args;
  args.staged = true;
  args.check_dirty = true;
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  std::vector<std::string> paths;
  // Each event is turned into one line of text, so a mismatch prints path, kind, size and staged
  // mark in readable form.
  for (const auto& e : test::path_events(events))
    paths.push_back(e.path + " kind " + std::to_string(e.kind) + " size " + std::to_string(e.size) +
                    (e.staged ? " staged" : ""));
  // Staging lay/p/one also records its new parent folder p, hence two events. The mount folder lay
  // is not among them, since it is where the layer's root or source folder sits.
  EXPECT_EQ(paths, (std::vector<std::string>{"lay/p kind 1 size 0 staged", "lay/p/one kind 1 size 1 staged"}));

  // A scan compares the files below the mount with the layer's staged state,
  // not with the repository's tree (where they would all be new): only the
  // unstaged file is reported beside the staged ones, whether the whole
  // working copy or a path inside the mount is asked for.
  vossel::testing::write_file(work / "lay" / "p" / "two", "22");
  // The same arguments are used again, so staged and check_dirty stay on while the scan is added.
  args.scan = true;
  struct Case {
    std::optional<std::vector<std::string>> asked;
    std::vector<std::string> reported;
  };
  // When lay/p itself is asked for, the folder is the scope and gets no event of its own. The two
  // files below it are reported in both cases.
  const Case cases[] = {
      {std::nullopt, {"lay/p kind 1 size 0 staged", "lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
      {std::vector<std::string>{"lay/p"}, {"lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
  };
  for (const Case& c : cases) {
    args.paths = c.asked;
    outcome = run(args);
    ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
    paths.clear();
    for (const auto& e : test::path_events(events))
      paths.push_back(e.path + " kind " + std::to_string(e.kind) + " size " + std::to_string(e.size) +
                      (e.staged ? " staged" : ""));
    EXPECT_EQ(paths, c.reported) << (c.asked ? "inside the mount" : "the whole working copy");
  }
}

INSTANTIATE_TEST_SUITE_P(MountedFrom, LayerStatus, ::testing::Values(std::string(), std::string("lib")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and no empty name, so the empty source needs a word of its
                           // own. The other value gives AFolder_lib.
                           return info.param.empty() ? std::string("TheLayerRoot") : "AFolder_" + info.param;
                         });

TEST_F(RepositoryStatus, AScanReportsEachChangeAndTheSummary) {
  // "after!" has six bytes, just like the committed "before", so the size alone does not give this
  // change away.
  vossel::testing::write_file(work / "edit.txt", "after!");
  vossel::testing::write_file(work / "new.txt", "fresh");
  vossel::testing::write_file(work / "dir" / "sub" / "three", "333");
  fs::remove(work / "gone.txt");
  VosselRepositoryStatusArgs args;
  args.scan = true;
  args.staged = true;
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_EQ(test::path_events(events), (std::vector<PathEvent>{{"dir/sub/three", 1, 3, false, false, ""},
                                                               {"edit.txt", 0, 6, false, false, ""},
                                                               {"gone.txt", 2, 0, false, false, ""},
                                                               {"new.txt", 1, 5, false, false, ""}}));
  auto summaries = payloads<VosselRepositoryStatusSummaryEventData>(kStatusSummaryEvent);
  ASSERT_EQ(summaries.size(), 1u);
  // The two new files are new.txt and dir/sub/three. The folder dir/sub was committed already and
  // adds nothing to the count.
  EXPECT_EQ(summaries[0].added, 2u);
  EXPECT_EQ(summaries[0].modified, 1u);
  EXPECT_EQ(summaries[0].deleted, 1u);
  // The revision event comes first.
  ASSERT_FALSE(events.empty());
  // Both positions start at the number of events, which stands for "not found". The loop keeps the
  // first path event and the last revision event. If no revision event was sent, its position
  // stays at the end and the comparison below fails, as it should.
  std::size_t first_path = events.size(), revision = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == kStatusPathEvent && first_path == events.size()) first_path = i;
    if (events[i].kind == kStatusRevisionEvent) revision = i;
  }
  EXPECT_LT(revision, first_path);
}

TEST_F(RepositoryStatus, StagedChangesAreReportedAsStagedAndPathsRestrictTheScan) {
  vossel::testing::write_file(work / "edit.txt", "staged edit");
  // The file is not touched again after staging, so disk and staged state agree and the scan has
  // no further change to report for it.
  stage({(work / "edit.txt").string()});
  vossel::testing::write_file(work / "dir" / "one", "unstaged");
  vossel::testing::write_file(work / "keep.txt", "outside the paths");
  VosselRepositoryStatusArgs args;
  args.scan = true;
  args.staged = true;
  // One path is absolute and one relative, so both branches of the conversion in run are used. The
  // changed keep.txt is in neither scope and must not be reported.
  args.paths = std::vector<std::string>{(work / "edit.txt").string(), "dir"};
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  // The sizes are those on disk: 8 bytes for "unstaged" and 11 for "staged edit". Only the staged
  // file carries the marks.
  EXPECT_EQ(test::path_events(events), (std::vector<PathEvent>{{"dir/one", 0, 8, false, false, ""},
                                                               {"edit.txt", 0, 11, true, true, ""}}));
  auto revisions = payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent);
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_NE(revisions[0].revision_staged, state::Hash32{});
}

TEST_F(RepositoryStatus, TheReadOnlyFormChangesNoRecordAndNoFile) {
  vossel::testing::write_file(work / "edit.txt", "staged edit");
  stage({(work / "edit.txt").string()});
  vossel::testing::write_file(work / "edit.txt", "staged edit");  // same content, new time
  vossel::testing::write_file(work / "new.txt", "fresh");
  fs::remove(work / "gone.txt");
  // Taken after the test's own writes and right before the call, so any difference afterwards
  // comes from the status itself. The engine folder is part of the listing, which makes a
  // rewritten record visible through its size or time.
  const auto before = full_listing(work);
  // These options are set together because the normal form may write with them: a scan can drop
  // recorded adds, for example, and a reset is asked for as well.
  VosselRepositoryStatusArgs args;
  args.scan = true;
  args.staged = true;
  args.check_dirty = true;
  args.count = true;
  args.reset = true;
  auto outcome = run(args, true);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_EQ(full_listing(work), before);
  // Some path events must have been sent. Without this check, a call that returned early and did
  // nothing would pass too.
  EXPECT_FALSE(test::path_events(events).empty());
}

TEST_F(RepositoryStatus, RevisionOnlyWithCountEmitsTheRevisionAndTheSize) {
  VosselRepositoryStatusArgs args;
  args.revision_only = true;
  args.count = true;
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  auto sizes = payloads<VosselRepositoryStatusSizeEventData>(kStatusSizeEvent);
  ASSERT_EQ(sizes.size(), 1u);
  // Two folders, dir and dir/sub, and the five committed files. The root is not counted.
  EXPECT_EQ(sizes[0], (VosselRepositoryStatusSizeEventData{2, 5}));
  EXPECT_EQ(payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent).size(), 1u);
  EXPECT_TRUE(payloads<VosselRepositoryStatusSummaryEventData>(kStatusSummaryEvent).empty());

  // A path that is in no tree adds nothing to the size and does not fail the call, so what remains
  // is the single file dir/one: no folders, one file.
  args.paths = std::vector<std::string>{"dir/one", "nothing/here"};
  ASSERT_TRUE(run(args).ok());
  sizes = payloads<VosselRepositoryStatusSizeEventData>(kStatusSizeEvent);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], (VosselRepositoryStatusSizeEventData{0, 1}));
}

// The scan says how many directories its untracked targets share, also
// when none of its targets is untracked.
TEST_F(RepositoryStatus, TheScanLogsTheDirectoriesItsUntrackedTargetsShare) {
  vossel::testing::write_file(work / "x" / "y" / "1", "1");
  vossel::testing::write_file(work / "x" / "y" / "2", "2");
  struct Case {
    std::vector<std::string> paths;
    const char* line;
  };
  // For x/y/1 and x/y/2 the shared folders are x and x/y, so two folders for two targets. The
  // committed paths of the second case give zero for both numbers, and the line must still be
  // written.
  const Case cases[] = {
      {{"x/y/1", "x/y/2"}, "Creating 2 directories shared by 2 untracked scan targets"},
      {{"keep.txt", "dir/one"}, "Creating 0 directories shared by 0 untracked scan targets"},
  };
  for (const Case& c : cases) {
    VosselRepositoryStatusArgs args;
    args.scan = true;
    args.paths = c.paths;
    // A new capture for each case, so the count of one below does not include the line of the case
    // before.
    vossel::testing::LogCapture log(base::kLogInfo, kStatusLogTarget);
    auto outcome = run(args);
    ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
    EXPECT_TRUE(log.contains(base::kLogInfo, c.line)) << c.line;
    EXPECT_EQ(log.count("directories shared by"), 1u) << c.line;
  }
}

// Requested paths that repeat or lie inside one another name one part of
// the tree: it is counted and its staged changes are reported once.
TEST_F(RepositoryStatus, OverlappingPathsAreCountedAndReportedOnce) {
  vossel::testing::write_file(work / "dir" / "one", "staged");
  stage({(work / "dir" / "one").string()});
  VosselRepositoryStatusArgs args;
  args.staged = true;
  args.count = true;
  // Below dir lie the folder dir/sub and two files, and dir itself is not counted, which gives {1,
  // 2}. Adding up the three requested paths separately would count dir/one three times and dir/sub
  // twice.
  args.paths = std::vector<std::string>{"dir", "dir/one", "dir"};
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  auto sizes = payloads<VosselRepositoryStatusSizeEventData>(kStatusSizeEvent);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], (VosselRepositoryStatusSizeEventData{1, 2}));
  const auto reported = test::path_events(events);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].path, "dir/one");
  EXPECT_TRUE(reported[0].staged);
}

TEST_F(RepositoryStatus, AResetWithoutAStagedAnchorSucceedsAndGoesOn) {
  VosselRepositoryStatusArgs args;
  // Nothing was staged in this test, so the reset has nothing to take back. The single path event,
  // for new.txt, shows that the scan still ran afterwards.
  args.reset = true;
  args.scan = true;
  vossel::testing::write_file(work / "new.txt", "fresh");
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_EQ(test::path_events(events).size(), 1u);
}

// A staged anchor whose read fails while its writes go through.
class UnreadableStagedAnchor final : public state::StagedAnchorStore {
 public:
  // Keeps a share of the real store, to which writes are passed on, so a write that did happen
  // would really change the anchor and be noticed.
  explicit UnreadableStagedAnchor(std::shared_ptr<state::StagedAnchorStore> real) : real_(std::move(real)) {}
  asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load() override {
    co_return std::unexpected(state::internal_error("the staged anchor cannot be read"));
  }
  asio::awaitable<state::StateResult<void>> store(const state::Hash32& address) override {
    // Counted before the real store is called, so an attempt is noted even if that call fails.
    ++stores;
    co_return co_await real_->store(address);
  }
  int stores = 0;

 private:
  std::shared_ptr<state::StagedAnchorStore> real_;
};

// Taking an unreadable staged anchor for none would let the run store the
// current state over the staged work; the status fails before any event.
TEST_F(RepositoryStatus, AnUnreadableStagedAnchorFailsTheStatusAndKeepsTheAnchor) {
  vossel::testing::write_file(work / "edit.txt", "staged edit");
  stage({(work / "edit.txt").string()});
  // A second change that is not staged gives the scan something to find, so a run that went past
  // the failed read would have work to record.
  vossel::testing::write_file(work / "keep.txt", "changed on disk");
  // Collected inside the coroutine and checked outside it. The write count starts at -1, so a body
  // that ended early could not be mistaken for a run with zero writes.
  struct Seen {
    std::optional<state::Hash32> before, after;
    std::optional<std::string> error;
    bool framed = false;
    int stores = -1;
  };
  (void)call.events();
  const Seen seen = call.with_repository<Seen>(work, [&](SharedRepository repo) -> asio::awaitable<Seen> {
    Seen out;
    // Read through the real store before the exchange, as the replacement fails each load.
    auto before = co_await repository::load_staged_anchor(*repo);
    if (before) out.before = *before;
    const auto real = repo->staged_anchor;
    auto unreadable = std::make_shared<UnreadableStagedAnchor>(real);
    // The body below holds this same repository object, so the status uses the replacement. The
    // normal entry takes only a path to the working copy and could not be given it.
    repo->staged_anchor = unreadable;
    StatusBody body;
    body.repository = repo;
    body.args.staged = body.args.scan = body.args.check_dirty = true;
    auto result = co_await compute_repository_status(std::move(body));
    // The real store has to be back before the second load, or that load would fail and the final
    // comparison would have no value to compare.
    repo->staged_anchor = real;
    out.stores = unreadable->stores;
    if (!result) {
      out.error = result.error().display();
      out.framed = vossel::testing::has_context(result.error(), "deserializing current and staged state");
    }
    auto after = co_await repository::load_staged_anchor(*repo);
    if (after) out.after = *after;
    co_return out;
  });
  // Without this check two empty values would compare as equal below, and the test would pass
  // without an anchor ever having been there.
  ASSERT_TRUE(seen.before) << "staging left no staged anchor";
  ASSERT_TRUE(seen.error) << "the status succeeded";
  EXPECT_TRUE(seen.framed) << *seen.error;
  EXPECT_EQ(seen.stores, 0);
  EXPECT_EQ(seen.after, seen.before);
  // The events of the staging call were taken out before the run, so anything found here would
  // come from the failed status.
  EXPECT_TRUE(call.events().empty());
}

// Gives the current branch a parent branch with `point` as its branch point
// (the "parent" and "branch-point" entries of its metadata).
bool give_branch_a_parent(test::CommittedWorkingCopy& copy, const branch::BranchId& parent, const state::Hash32& point) {
  return copy.call.with_repository<bool>(copy.work, [&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // The metadata belongs to the branch of this instance, so its id is looked up first. Both the
    // read and the write below use it.
    const auto info = co_await repository::load_instance_branch_info(*repo, repo->ids.instance);
    branch::RepositoryHandle handle;
    handle.id = repo->id();
    handle.access = repo->access;
    handle.mutable_store = repo->record->stores.mutable_store;
    auto existing = co_await branch::load_branch_record(handle, branch::kBranchMetadataRecord, info.branch);
    // The zero hash means that the branch has no metadata record yet. In that case the block
    // starts out empty; otherwise the stored block is loaded, so that its other entries survive
    // the two changes made here.
    const state::Hash32 expected = existing ? *existing : state::Hash32{};
    branch::MetadataBlock block;
    if (expected != state::Hash32{}) {
      auto loaded = co_await branch::load_branch_metadata_blob(handle, expected);
      if (!loaded) co_return false;
      block = *loaded;
    }
    if (!branch::set_metadata_entry(block, branch::kMetaParent, parent, branch::kMetadataId16)) co_return false;
    if (!branch::set_metadata_entry(block, branch::kMetaBranchPoint, point, branch::kMetadataHash32)) co_return false;
    // The hash the block was read from is passed along with the new block, so the store call knows
    // which version the change is based on.
    auto stored = co_await branch::store_branch_metadata_block(handle, info.branch, block, expected);
    co_return stored.has_value();
  });
}

TEST_F(RepositoryStatus, TheSyncPointIsTheBranchPointOnTheFirstParentLine) {
  VosselRepositoryStatusArgs args;
  args.revision_only = true;
  ASSERT_TRUE(run(args).ok());
  // The revision before the two commits that follow. It ends up two steps behind the current one,
  // on the first-parent line, which makes it usable as a branch point.
  const state::Hash32 point = payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent).at(0).revision;
  commit_files({{"later.txt", "later"}});
  commit_files({{"latest.txt", "latest"}});

  struct Case {
    const char* name;
    bool parent;
    state::Hash32 branch_point;
    bool sync_point;
    state::Hash32 expected;
  };
  const state::Hash32 elsewhere{0x5A, 0x5A};
  // The order matters: metadata written for one case stays on the branch for the next, so the case
  // without a parent has to be first. Later cases replace the branch point with their own.
  const std::vector<Case> cases = {
      {"no parent", false, {}, true, {}},
      {"not asked", true, point, false, {}},
      {"the branch point on the line", true, point, true, point},
      {"a branch point not on the line", true, elsewhere, true, {}},
  };
  for (const Case& c : cases) {
    if (c.parent) {
      ASSERT_TRUE(give_branch_a_parent(*this, branch::BranchId{0x77}, c.branch_point)) << c.name;
    }
    args.sync_point = c.sync_point;
    vossel::testing::LogCapture log(base::kLogInfo);
    auto outcome = run(args);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.message.value_or("");
    const auto revisions = payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent);
    ASSERT_EQ(revisions.size(), 1u) << c.name;
    // The current revision must have moved on from the branch point. Otherwise a status that
    // simply returned its own revision would look right in the third case.
    EXPECT_NE(revisions[0].revision, point) << c.name;
    EXPECT_EQ(revisions[0].revision_merged_parent_branch, c.expected) << c.name;
    // The line is expected in the third case only, where the point is both asked for and found.
    EXPECT_EQ(log.count("Found branch point " + state::hex_lower(point) + " as last merged in from parent branch"),
              c.expected == point ? 1u : 0u)
        << c.name;
  }
}

// Spellings of an engine folder are refused when the paths are converted,
// before any scan (the scan's own guard is covered with the deltas).
TEST_F(RepositoryStatus, UntrackedNeighboursUnderAnEngineFolderNameFailTheCall) {
  struct Case {
    std::vector<std::string> paths;
    bool fails;
  };
  // The first case shows that two untracked neighbours are accepted as such, even when nothing is
  // on disk. The others spell the folder as a Windows short name with ~1, and with a capital
  // letter and a dot at the end; both must count as the engine folder.
  const Case cases[] = {
      {{"new/x/a", "new/x/b"}, false},
      {{"new/VOSSEL~1/a", "new/VOSSEL~1/b"}, true},
      {{"new/.Kvt./a", "new/.Kvt./b"}, true},
  };
  for (const auto& c : cases) {
    VosselRepositoryStatusArgs args;
    args.scan = true;
    args.paths = c.paths;
    auto outcome = run(args);
    EXPECT_EQ(!outcome.ok(), c.fails) << c.paths[0] << " " << outcome.message.value_or("");
    if (c.fails) {
      // The trace is searched as a whole, so the test does not depend on how many frames lie
      // around the one it wants.
      bool framed = false;
      for (const auto& frame : outcome.trace)
        framed = framed || (frame.context && *frame.context == "converting user paths");
      EXPECT_TRUE(framed) << c.paths[0];
    }
  }
}

TEST_F(RepositoryStatus, OnlyTargetsWithWorkingCopyContentAreWalked) {
  // "nothing/here" is an ordinary untracked path: walked, without a disk
  // question first, and it reports nothing.
  vossel::testing::write_file(work / "edit.txt", "after!");
  VosselRepositoryStatusArgs args;
  args.scan = true;
  args.paths = std::vector<std::string>{"edit.txt", "nothing/here"};
  vossel::testing::LogCapture log(base::kLogInfo);
  auto outcome = run(args);
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_EQ(test::path_events(events), (std::vector<PathEvent>{{"edit.txt", 0, 6, false, false, ""}}));
  // This line names the target it is written for. A count of one for each path shows that both
  // were walked, and neither of them twice.
  const std::string walked = "2 Calculating deltas against filesystem path: ";
  EXPECT_EQ(log.count(walked + "edit.txt"), 1u);
  EXPECT_EQ(log.count(walked + "nothing/here"), 1u);
  // The events that report a path as missing are counted here; the absent target must not cause
  // one.
  std::size_t missing = 0;
  for (const auto& e : events)
    missing += e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::InvalidPathIgnored) ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "the status does not report missing targets";
}

// Adds recorded as dirty (staged, then unstaged) that left the working copy
// are no change of the revision: a scan that finds them gone drops them, so
// neither it nor a later status reports them. The read-only form drops
// nothing.
TEST_F(RepositoryStatus, AScanDropsRecordedAddsThatLeftTheWorkingCopy) {
  // Both fields are paths below the working copy: what is removed before the scan, and what the
  // records still hold after it.
  struct Case {
    std::string name;
    std::string removed;
    bool read_only;
    std::vector<std::string> reported_later;  // by a status without a scan
  };
  // With only f removed, the folder and g are still there and remain recorded. The read-only run
  // also leaves out the missing files, but the later status shows that their records were kept.
  const std::vector<Case> cases = {
      {"the added folder", "dir/new", false, {}},
      {"one added file", "dir/new/f", false, {"dir/new", "dir/new/g"}},
      {"the added folder, read only", "dir/new", true, {"dir/new", "dir/new/f", "dir/new/g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(work / "dir/new");
    vossel::testing::write_file(work / "dir/new/f", "f");
    vossel::testing::write_file(work / "dir/new/g", "g");
    stage({(work / "dir/new").string()});
    // Staging followed by unstaging leaves the new files recorded as dirty adds, while the files
    // themselves stay on disk until the next step removes them.
    auto unstaged = call.run(file::unstage(work, file::VosselFileUnstageArgs{{(work / "dir/new").string()}}));
    ASSERT_EQ(unstaged.code, 0);
    error_set::free_error_record(unstaged);
    fs::remove_all(work / c.removed);

    VosselRepositoryStatusArgs args;
    args.scan = true;
    args.staged = true;
    ASSERT_TRUE(run(args, c.read_only).ok());
    // The slash in the prefix keeps the check to paths below the removed one. A neighbour whose
    // name merely begins with the same letters would not match.
    for (const auto& e : test::path_events(events))
      EXPECT_FALSE(e.path == c.removed || e.path.starts_with(c.removed + "/")) << e;

    // No scan this time, so the report comes from the records and shows what the run before has
    // left in them.
    VosselRepositoryStatusArgs later;
    later.staged = true;
    ASSERT_TRUE(run(later).ok());
    std::vector<std::string> reported;
    for (const auto& e : test::path_events(events)) reported.push_back(e.path);
    EXPECT_EQ(reported, c.reported_later);
    // Removes what is left and runs a normal scan, which drops the remaining records. Without it
    // the adds kept by one case would still be there in the next. The arguments can be used again
    // because run takes them by value.
    fs::remove_all(work / "dir/new");
    ASSERT_TRUE(run(args).ok());
  }
}

TEST_F(RepositoryStatus, APathOutsideTheWorkingCopyOrThroughAnEngineFolderFailsTheConversion) {
  // The first path is absolute and reaches the call unchanged. The other two are placed below the
  // working copy and fail because of the engine folder in them, whether it comes last or first.
  for (const std::string text : {"/elsewhere/file", "dir/.kvt", ".vossel/x"}) {
    VosselRepositoryStatusArgs args;
    args.scan = true;
    args.paths = std::vector<std::string>{text};
    auto outcome = run(args);
    ASSERT_FALSE(outcome.ok()) << text;
    bool framed = false;
    for (const auto& frame : outcome.trace)
      framed = framed || (frame.context && *frame.context == "converting user paths");
    EXPECT_TRUE(framed) << text;
    // The conversion fails before anything is sent, so not even the revision event appears.
    EXPECT_TRUE(payloads<VosselRepositoryStatusRevisionEventData>(kStatusRevisionEvent).empty()) << text;
  }
}

// The arguments go into the call's log: a path with a quote, a backslash or
// a line break stays inside its entry and on its line.
TEST(RepositoryStatusArgs, DebugFormEscapesThePaths) {
  VosselRepositoryStatusArgs args;
  // One entry each for a quote, a backslash, a line break and a byte that is not valid UTF-8.
  // Written out raw, the third would start a new line that looks like a log entry of its own.
  args.paths = std::vector<std::string>{"a\"b", "c\\d", "e\nINFO forged", "f\xFF"};
  const std::string form = args.debug();
  // The bad byte comes out as the Unicode replacement character, the bytes EF BF BD, so the form
  // remains valid UTF-8. The line break becomes a backslash and an n.
  EXPECT_EQ(form, "VosselRepositoryStatusArgs { staged: 0, scan: 0, check_dirty: 0, reset: 0, sync_point: 0, "
                  "revision_only: 0, count: 0, paths: [\"a\\\"b\", \"c\\\\d\", \"e\\nINFO forged\", "
                  "\"f\xEF\xBF\xBD\"] }");
  EXPECT_EQ(form.find_first_of("\r\n"), std::string::npos) << form;
}

}  // namespace
}  // namespace vossel::status
