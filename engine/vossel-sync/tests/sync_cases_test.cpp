// Synchronising to an explicit revision, over local edits, with the
// refusals, dry runs, views, branch moves and the merge that is not there yet.

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::sync::test {
namespace {

const Tree kOne = files({{"a.txt", "one"}, {"keep/b.txt", "bee"}, {"old.txt", "old"}});
const Tree kTwo = files({{"a.txt", "two"}, {"keep/b.txt", "bee"}, {"new/c.txt", "sea"}});

class Sync : public SyncFixture {
 protected:
  Hash32 first{};
  Hash32 second{};

  void SetUp() override {
    SyncFixture::SetUp();
    first = commit(kOne);
    second = commit(kTwo, first);
  }

  SyncRequest to(const Hash32& revision) {
    SyncRequest request;
    request.revision = hex_of(revision);
    return request;
  }

  std::string read(const std::string& path) { return realize::test::read_whole(work / path); }
};

TEST_F(Sync, ExplicitRevisionRealizesExactlyItAndRecordsOnlyTheAnchor) {
  check_out(kTwo, second);
  set_local_latest(second);
  ASSERT_TRUE(sync(to(first)));
  EXPECT_EQ(disk(), realize::test::expected_image(kOne));
  EXPECT_EQ(anchor().revision, first);
  EXPECT_EQ(anchor().branch, kMain);
  EXPECT_EQ(read_record("branch-head", kMain), second) << "a local target leaves the branch latest";
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->current, second);
  EXPECT_EQ(events[0]->current_number, 2u);
  EXPECT_EQ(events[0]->target, first);
  EXPECT_EQ(events[0]->target_number, 1u);
  EXPECT_TRUE(events[0]->target_not_from_remote);
  EXPECT_FALSE(events[0]->remote_contacted);
  EXPECT_FALSE(events[0]->target_is_remote_latest) << "the local latest is the second revision";
  // The working copy moved: event 181 names the target, no merge flags.
  const auto moved = events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]->branch, kMain);
  EXPECT_EQ(moved[0]->state, first);
  EXPECT_EQ(moved[0]->number, 1u);
  EXPECT_FALSE(moved[0]->merge_in_progress);
  EXPECT_FALSE(moved[0]->unresolved_conflicts);

  received.clear();
  ASSERT_TRUE(sync(to(second))) << "and forward again";
  EXPECT_EQ(disk(), realize::test::expected_image(kTwo));
  const auto forward = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_TRUE(forward[0]->target_is_remote_latest) << "the target is the local latest";
  ASSERT_EQ(events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent).size(), 1u);

  // Nothing to move: the target is reported, no move is.
  received.clear();
  ASSERT_TRUE(sync(to(second)));
  EXPECT_EQ(events_of<SyncTargetEvent>(kSyncTargetEvent).size(), 1u);
  EXPECT_TRUE(events_of<WorkingCopyMovedEvent>(kWorkingCopyMovedEvent).empty());

  // Numbers on a named branch and on the anchor's branch, back and forth:
  // going back never pulls the branch latest back, so the newer number is
  // still found on the way forward.
  const std::string main_prefix = branch::branch_hex(kMain) + "@";
  for (const std::string& prefix : {main_prefix, std::string(), std::string("@")}) {
    for (const auto& [number, revision, tree] :
         {std::tuple{"1", first, &kOne}, std::tuple{"2", second, &kTwo}}) {
      SyncRequest by_number;
      by_number.revision = prefix + number;
      auto synced = sync(by_number);
      ASSERT_TRUE(synced) << *by_number.revision << ": " << synced.error().display();
      EXPECT_EQ(anchor().revision, revision) << *by_number.revision;
      EXPECT_EQ(disk(), realize::test::expected_image(*tree)) << *by_number.revision;
      EXPECT_EQ(read_record("branch-head", kMain), second) << *by_number.revision;
    }
  }
}

// The staged anchor after a move: none is created where there was none, and
// one that already names the target is left as it is.
TEST_F(Sync, AStagedAnchorAtTheTargetStaysAndNoneIsCreated) {
  check_out(kTwo, second);
  ASSERT_TRUE(sync(to(first)));
  EXPECT_FALSE(call.run(repository::load_staged_anchor(*repo)).value());
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, second)));
  ASSERT_TRUE(sync(to(second)));
  EXPECT_EQ(anchor().revision, second);
  EXPECT_EQ(call.run(repository::load_staged_anchor(*repo)).value(), std::optional<Hash32>(second));
  SyncRequest reset = to(second);
  reset.reset = true;
  ASSERT_TRUE(sync(reset));
  EXPECT_EQ(call.run(repository::load_staged_anchor(*repo)).value(), std::optional<Hash32>(second))
      << "also a reset leaves it";
}

// A staged anchor that cannot be read gives the move nothing to carry: the
// working copy and its anchor are at the target, so the sync succeeded.
class UnreadableStagedAnchor final : public state::StagedAnchorStore {
 public:
  asio::awaitable<state::StateResult<std::optional<Hash32>>> load() override {
    co_return std::unexpected(state::internal_error("the staged anchor cannot be read"));
  }
  asio::awaitable<state::StateResult<void>> store(const Hash32&) override {
    ++stores;
    co_return state::StateResult<void>{};
  }
  int stores = 0;
};

TEST_F(Sync, AnUnreadableStagedAnchorLeavesTheMoveDone) {
  for (const bool reset : {false, true}) {
    check_out(kOne, first);
    auto unreadable = std::make_shared<UnreadableStagedAnchor>();
    const auto real = repo->staged_anchor;
    repo->staged_anchor = unreadable;
    SyncRequest request = to(second);
    request.reset = reset;
    auto synced = sync(request);
    repo->staged_anchor = real;
    ASSERT_TRUE(synced) << reset << ": " << synced.error().display();
    EXPECT_EQ(anchor().revision, second) << reset;
    EXPECT_EQ(disk(), realize::test::expected_image(kTwo)) << reset;
    EXPECT_EQ(unreadable->stores, 0) << reset << ": nothing was read, so nothing is replaced";
  }
}

// A staged anchor that names another revision and refuses every new value.
class RefusingStagedAnchor final : public state::StagedAnchorStore {
 public:
  explicit RefusingStagedAnchor(Hash32 held) : held_(held) {}
  asio::awaitable<state::StateResult<std::optional<Hash32>>> load() override { co_return std::optional<Hash32>(held_); }
  asio::awaitable<state::StateResult<void>> store(const Hash32&) override {
    ++refused;
    co_return std::unexpected(state::internal_error("the staged anchor refuses to change"));
  }
  int refused = 0;

 private:
  Hash32 held_;
};

TEST_F(Sync, AStagedAnchorThatCannotBeEmptiedByAResetFailsTheSyncAfterTheMove) {
  check_out(kOne, first);
  auto refusing = std::make_shared<RefusingStagedAnchor>(first);
  const auto real = repo->staged_anchor;
  repo->staged_anchor = refusing;
  SyncRequest request = to(second);
  request.reset = true;
  auto synced = sync(request);
  repo->staged_anchor = real;
  ASSERT_FALSE(synced);
  EXPECT_EQ(refusing->refused, 1);
  EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to serialize staged anchor")) << synced.error().debug();
  EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to rebase staged anchor")) << synced.error().debug();
  EXPECT_EQ(anchor().revision, second) << "the records before the staged anchor stay written";
  EXPECT_EQ(disk(), realize::test::expected_image(kTwo));
}

TEST_F(Sync, LocalEditsAreRefusedKeptOrDiscarded) {
  struct Case {
    const char* name;
    bool forward;
    bool reset;
    bool succeeds;
    const char* a_after;
  };
  const Case cases[] = {
      {"refused", false, false, false, "mine"},
      {"kept when forwarded", true, false, true, "mine"},
      {"discarded by a reset", false, true, true, "two"},
  };
  for (const auto& c : cases) {
    check_out(kOne, first);
    std::ofstream(work / "a.txt", std::ios::binary | std::ios::trunc) << "mine";
    SyncRequest request = to(second);
    request.forward_changes = c.forward;
    request.reset = c.reset;
    auto synced = sync(request);
    ASSERT_EQ(synced.has_value(), c.succeeds) << c.name << ": " << (synced ? "" : synced.error().display());
    if (!synced) {
      EXPECT_TRUE(synced.error().is<error_set::LocalModifications>()) << c.name;
    }
    EXPECT_EQ(read("a.txt"), c.a_after) << c.name;
    EXPECT_EQ(anchor().revision, c.succeeds ? second : first) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(read("new/c.txt"), "sea") << c.name;
    }
    // Back to the first revision's tree for the next case.
    fs::remove_all(work / "new");
    fs::remove(work / "a.txt");
  }
}

class WholeRevisionProvider final : public working_copy::OsFilesystemProvider {
 public:
  using OsFilesystemProvider::OsFilesystemProvider;
  bool holds_whole_revisions() const override { return true; }
};

TEST_F(Sync, RefusesBeforeTouchingAnything) {
  check_out(kOne, first);
  struct Case {
    const char* name;
    bool whole_revisions;
    bool reset;
    bool dependency_set;
    bool view;
    const char* message;
  };
  const Case cases[] = {
      {"view with reset", false, true, false, true, "Unable to change the view of a sync that resets the working tree"},
      {"view with dependency set", false, false, true, true,
       "Unable to change the view of a sync restricted to a dependency set"},
      {"whole revisions, dependency set", true, false, true, false,
       "Unable to restrict a sync to a dependency set on a provider that holds whole revisions"},
      {"whole revisions, reset", true, true, false, false,
       "Unable to reset local changes in a sync on a provider that holds whole revisions"},
  };
  const auto native = repo->record->provider;
  for (const auto& c : cases) {
    repo->record->provider = c.whole_revisions ? std::make_shared<WholeRevisionProvider>(work.string()) : native;
    SyncRequest request = to(second);
    request.reset = c.reset;
    if (c.dependency_set) request.root_files = {"a.txt"};
    if (c.view) request.view = (dir / "no-such-view").string();
    auto synced = sync(request);
    ASSERT_FALSE(synced) << c.name;
    ASSERT_TRUE(synced.error().is<error_set::InvalidArguments>()) << c.name << ": " << synced.error().display();
    EXPECT_EQ(synced.error().get_if<error_set::InvalidArguments>()->inner.reason, c.message) << c.name;
    EXPECT_EQ(anchor().revision, first) << c.name;
  }
  repo->record->provider = native;
  EXPECT_EQ(disk(), realize::test::expected_image(kOne));
}

// Its operations ask to hold the sync's target revision, which none can.
class HoldingProvider final : public working_copy::OsFilesystemProvider {
 public:
  using OsFilesystemProvider::OsFilesystemProvider;
  asio::awaitable<working_copy::StartedOperation> start_filesystem_operation() const override {
    auto started = co_await OsFilesystemProvider::start_filesystem_operation();
    if (started) (*started)->hold_target_revision = true;
    co_return started;
  }
};

// The refusal comes first, also before a dependency set that cannot be
// resolved, and nothing moves.
TEST_F(Sync, AnOperationAskedToHoldTheTargetRefusesBeforeWriting) {
  check_out(kOne, first);
  const auto native = repo->record->provider;
  repo->record->provider = std::make_shared<HoldingProvider>(work.string());
  for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{"missing.txt"}}) {
    SyncRequest request = to(second);
    request.root_files = roots;
    auto synced = sync(request);
    ASSERT_FALSE(synced) << roots.size();
    EXPECT_NE(synced.error().display().find("Unable to hold a revision through an operation that holds no State"),
              std::string::npos)
        << synced.error().display();
    EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Holding the target revision")) << synced.error().debug();
    EXPECT_FALSE(vossel::testing::has_context(synced.error(), "Failed to resolve dependency set"));
    EXPECT_EQ(anchor().revision, first);
  }
  repo->record->provider = native;
  EXPECT_EQ(disk(), realize::test::expected_image(kOne));
}

TEST_F(Sync, StagedChangesStopASyncUnlessForcedOrResetting) {
  check_out(kOne, first);
  // A staged state with one staged addition at the top.
  Tree staged_tree = kOne;
  staged_tree["added.txt"] = TreeEntry{"added.txt", false, "new", false, false};
  const Hash32 staged = call.run([&]() -> asio::awaitable<Hash32> {
    auto built = co_await states->build(staged_tree);
    auto id = co_await state::find_node_by_path(**built, *repo->access, "added.txt", {});
    EXPECT_TRUE(id);
    state::MarkRequest mark;
    mark.node = id->node;
    mark.staged = state::MarkPart{state::node_flags::StagedAdd, false};
    EXPECT_TRUE(co_await state::mark_node_and_ancestors(**built, *repo->access, mark));
    co_return (co_await state::store_state(**built, *repo->access)).value();
  }());
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, staged)));

  auto refused = sync(to(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().find("Unable to sync when there is a staged state") != std::string::npos, true)
      << refused.error().display();
  EXPECT_EQ(anchor().revision, first);

  SyncRequest reset = to(second);
  reset.reset = true;
  ASSERT_TRUE(sync(reset));
  EXPECT_EQ(anchor().revision, second);
  EXPECT_FALSE(call.run(repository::load_staged_anchor(*repo)).value()) << "a reset discards the staged state";
}

TEST_F(Sync, DryRunChangesAndRecordsNothing) {
  check_out(kOne, first);
  use_remote();
  publish(second);
  server->set_branch(kMain, second);
  call.context->dry_run = true;
  ASSERT_TRUE(sync());
  call.context->dry_run = false;
  EXPECT_EQ(anchor().revision, first);
  EXPECT_FALSE(read_record("branch-head", kMain));
  EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));
  EXPECT_EQ(disk(), realize::test::expected_image(kOne));
  EXPECT_EQ(events_of<SyncTargetEvent>(kSyncTargetEvent).size(), 1u) << "the target is still reported";
}

TEST_F(Sync, NothingToDoWritesNothingUnlessTheRevisionIsTheServersLatest) {
  check_out(kOne, first);
  set_local_latest(first);
  ASSERT_TRUE(sync(to(first)));
  EXPECT_EQ(read_record("branch-head", kMain), first);
  EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));

  // A newer revision named on the branch is no server's latest without a
  // server: the branch latest stays.
  check_out(kTwo, second);
  services.resolve_revision = [this](const repository::Repository&, const branch::RepositoryHandle&,
                                     const std::string&, RevisionLookupSource) -> asio::awaitable<SyncResult<ResolvedRevision>> {
    co_return ResolvedRevision{second, ResolvedBranch{kMain, {}, true}};
  };
  ASSERT_TRUE(sync(to(second)));
  EXPECT_EQ(read_record("branch-head", kMain), first);
  EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));

  // The server's latest named explicitly becomes the local latest.
  use_remote();
  publish(second);
  server->set_branch(kMain, second);
  ASSERT_TRUE(sync(to(second)));
  EXPECT_EQ(read_record("branch-head", kMain), second);
  EXPECT_EQ(read_record(branch::kBranchLastSyncRecord, kMain), second);
}

// A named revision newer than the branch latest is the server's only when it
// is the server's latest or the server's line holds it at its number.
TEST_F(Sync, ANamedRevisionIsTheServersOnlyWhenOnTheServersLine) {
  struct Case {
    std::string what;
    bool server_latest;             // the server's latest is the target, else the first revision
    std::optional<bool> by_number;  // the server's line at the target's number: the target, another, none
    bool stored;
  };
  const std::vector<Case> cases = {
      {"the server's latest", true, std::nullopt, true},
      {"on the server's line at its number", false, true, true},
      {"another revision at its number", false, false, false},
      {"nothing at its number", false, std::nullopt, false},
  };
  use_remote();
  publish(first);
  publish(second);
  check_out(kTwo, second);
  services.resolve_revision = [this](const repository::Repository&, const branch::RepositoryHandle&,
                                     const std::string&, RevisionLookupSource) -> asio::awaitable<SyncResult<ResolvedRevision>> {
    co_return ResolvedRevision{second, ResolvedBranch{kMain, {}, true}};
  };
  for (const Case& c : cases) {
    set_record("branch-head", kMain, Hash32{});
    server->set_branch(kMain, c.server_latest ? second : first);
    services.find_remote_revision_by_number = [&](const branch::RepositoryHandle&, const BranchId&,
                                                  std::uint64_t) -> asio::awaitable<SyncResult<std::optional<Hash32>>> {
      if (!c.by_number) co_return std::optional<Hash32>{};
      co_return std::optional<Hash32>{*c.by_number ? second : first};
    };
    ASSERT_TRUE(sync(to(second))) << c.what;
    EXPECT_EQ(read_record("branch-head", kMain).value_or(Hash32{}), c.stored ? second : Hash32{}) << c.what;
  }
}

// A branch holding commits the server has not got keeps them as its latest:
// a newer revision named on it is not the server's line, so the sync leaves
// the branch latest and its unsent mark alone.
TEST_F(Sync, ANamedRevisionLeavesTheLatestOfABranchWithUnsentCommits) {
  const Hash32 unsent = commit(kOne, first);
  const Hash32 third = commit(kTwo, second);
  check_out(kOne, first);
  set_local_latest(unsent);
  set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
  services.resolve_revision = [&](const repository::Repository&, const branch::RepositoryHandle&, const std::string&,
                                  RevisionLookupSource) -> asio::awaitable<SyncResult<ResolvedRevision>> {
    co_return ResolvedRevision{third, ResolvedBranch{kMain, unsent, true}};
  };
  ASSERT_TRUE(sync(to(third)));
  EXPECT_EQ(anchor().revision, third);
  EXPECT_EQ(read_record("branch-head", kMain), unsent);
  EXPECT_EQ(read_record(branch::kBranchHeadStatusRecord, kMain), Hash32{1});
  EXPECT_FALSE(read_record(branch::kBranchLastSyncRecord, kMain));
  const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]->target_not_from_remote);
}

TEST_F(Sync, AViewBecomesTheRepositorysViewFile) {
  check_out(kOne, first);
  const fs::path view = dir / "my-view";
  std::ofstream(view) << "keep/\n";
  SyncRequest request = to(second);
  request.view = view.string();
  ASSERT_TRUE(sync(request));
  EXPECT_EQ(realize::test::read_whole(repo->engine_folder / "view"), "keep/\n");
  EXPECT_FALSE(fs::exists(repo->engine_folder / "view.~vosseltemp"));

  request.view = (dir / "missing").string();
  auto missing = sync(request);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Failed to read view filter"), std::string::npos) << missing.error().display();
}

// The view's name is shown as text: a byte that is not UTF-8 becomes U+FFFD,
// whether the file cannot be read or does not parse.
TEST_F(Sync, AViewThatCannotBeUsedIsNamedAsText) {
  check_out(kOne, first);
  struct Case {
    const char* name;
    const char* content;  // none: the file does not exist
    const char* context;
  };
  const Case cases[] = {
      {"my\xFF-view", "!**/x/y\n", "Failed to parse view filter "},
      {"no\xFF-view", nullptr, "Failed to read view filter "},
  };
  for (const Case& c : cases) {
    const fs::path view = dir / c.name;
    if (c.content) std::ofstream(view) << c.content;
    SyncRequest request = to(second);
    request.view = view.string();
    auto refused = sync(request);
    ASSERT_FALSE(refused) << c.name;
    std::string shown = view.string();
    shown.replace(shown.find('\xFF'), 1, "\xEF\xBF\xBD");
    bool named = false;
    for (const auto& frame : refused.error().trace().locations)
      named = named || (frame.context && *frame.context == c.context + shown);
    EXPECT_TRUE(named) << refused.error().debug();
    EXPECT_FALSE(fs::exists(repo->engine_folder / "view"));
  }
}

TEST_F(Sync, MovingToAnotherBranchRecordsItAndTellsTheOtherInstances) {
  const Hash32 feature = commit(kTwo, first, kFeature);
  check_out(kOne, first);
  repository::Repository other = *repo;
  other.ids.instance = repository::InstanceId{0x77};
  ASSERT_TRUE(call.run(repository::store_current_anchor_branch(other, kFeature)));
  services.instances = [](const repository::Repository& r)
      -> asio::awaitable<repository::RepositoryResult<std::vector<RegisteredInstance>>> {
    co_return std::vector<RegisteredInstance>{{r.working_tree.string(), r.ids.instance}, {"/other", {0x77}}};
  };

  ASSERT_TRUE(sync(to(feature)));
  EXPECT_EQ(anchor().revision, feature);
  EXPECT_EQ(anchor().branch, kFeature);
  const auto notices = events_of<OtherInstancesOnBranchEvent>(kOtherInstancesOnBranchEvent);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->branch, kFeature);
  EXPECT_EQ(notices[0]->instances, (std::vector<repository::InstanceId>{{0x77}}));

  // Going back to the revision the current branch was created from keeps
  // the working copy on that branch; what the target's own branch records
  // decides nothing.
  const Hash32 created = commit(kOne, {}, kMain);
  services.branch_metadata = [created](const branch::RepositoryHandle&,
                                       const BranchId& id) -> asio::awaitable<SyncResult<BranchMetadata>> {
    if (id == kFeature) co_return BranchMetadata{"feature", {created}, std::nullopt};
    co_return BranchMetadata{"main", {}, std::nullopt};
  };
  (void)call.events();
  received.clear();
  ASSERT_TRUE(sync(to(created)));
  EXPECT_EQ(anchor().revision, created);
  EXPECT_EQ(anchor().branch, kFeature);
  EXPECT_TRUE(events_of<OtherInstancesOnBranchEvent>(kOtherInstancesOnBranchEvent).empty());

  // Any other revision of that line moves the working copy to its branch.
  ASSERT_TRUE(sync(to(second)));
  EXPECT_EQ(anchor().branch, kMain);
}

// The record the recording steps read the target's branch from; a blob the
// store lacks is no record without a branch.
TEST_F(Sync, ARevisionsMetadataRecordNamesItsBranch) {
  const Hash32 feature = commit(kTwo, first, kFeature);
  auto read = [this](state::SharedState st) {
    return call.run([this, st]() -> asio::awaitable<SyncResult<state::RevisionMetadata>> {
      co_return co_await load_revision_metadata(*repo->access, *st);
    }());
  };
  auto opened = call.run(state::open_state_header(*repo->access, feature));
  ASSERT_TRUE(opened);
  const auto metadata = read(*opened);
  ASSERT_TRUE(metadata) << metadata.error().display();
  EXPECT_EQ(metadata->branch, kFeature);

  auto built = call.run(states->build(kOne));
  ASSERT_TRUE(built);
  (*built)->update_header([](state::StateHeader& h) { h.revision_metadata = Hash32{0x99}; });
  const auto missing = read(*built);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(vossel::testing::has_context(missing.error(), "Failed to deserialize metadata")) << missing.error().debug();
}

TEST_F(Sync, AnAnchorWithoutBranchSyncsOnTheDefaultBranchAndKeepsNone) {
  check_out(kOne, first, BranchId{});
  set_local_latest(second);
  ASSERT_TRUE(sync());
  EXPECT_EQ(anchor().revision, second);
  EXPECT_EQ(anchor().branch, BranchId{});
  EXPECT_EQ(disk(), realize::test::expected_image(kTwo));
}

TEST_F(Sync, DivergedLinesGoToTheMergeStart) {
  const SyncServices defaults;
  using Merge = decltype(&merge_start::run_merge_for_sync);
  ASSERT_NE(defaults.merge.target<Merge>(), nullptr);
  EXPECT_EQ(*defaults.merge.target<Merge>(), &merge_start::run_merge_for_sync);
}

}  // namespace
}  // namespace vossel::sync::test

namespace vossel::sync::test {
namespace {

// Event 178 names the sync branch: by its metadata name, by its id when the
// metadata cannot be read, and by nothing when the metadata holds no
// readable name (logged; the target is then not called a branch latest).
TEST_F(Sync, TheTargetEventNamesTheBranchEvenWithoutItsMetadata) {
  enum class Metadata { Readable, Unreadable, Nameless };
  struct Case {
    Metadata metadata;
    std::string expected;
  };
  for (const Case& c : {Case{Metadata::Readable, "main"}, Case{Metadata::Unreadable, branch::branch_hex(kMain)},
                        Case{Metadata::Nameless, ""}}) {
    check_out(kTwo, second);
    set_local_latest(first);
    services.branch_metadata = [&c](const branch::RepositoryHandle&,
                                    const BranchId&) -> asio::awaitable<SyncResult<BranchMetadata>> {
      if (c.metadata == Metadata::Unreadable) co_return std::unexpected(SyncError::internal("unreadable"));
      BranchMetadata metadata;
      if (c.metadata == Metadata::Nameless)
        metadata.name_failure = SyncError::internal("no name entry");
      else
        metadata.name = "main";
      co_return metadata;
    };
    (void)call.events();
    received.clear();
    vossel::testing::LogCapture log(base::kLogInfo);
    ASSERT_TRUE(sync(to(first)));
    const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::string(events[0]->branch_name.view()), c.expected);
    const bool nameless = c.metadata == Metadata::Nameless;
    EXPECT_EQ(events[0]->target_is_remote_latest, !nameless) << "the target is the local latest";
    EXPECT_EQ(log.contains(base::kLogInfo, "Failed to load branch name from metadata: no name entry"), nameless);
  }
}

// Event 178 tells whether the target is a latest of the branch the sync
// goes to: an explicit revision on another branch is compared with that
// branch's latest, not with the current branch's.
TEST_F(Sync, TheTargetEventComparesWithTheLatestOfTheTargetsBranch) {
  const Hash32 feature_one = commit(kTwo, first, kFeature);
  const Hash32 feature_two = commit(kOne, feature_one, kFeature);
  set_local_latest(first);
  set_local_latest(feature_two, kFeature);
  struct Case {
    Hash32 target;
    bool latest;
  };
  for (const Case& c : {Case{feature_two, true}, Case{feature_one, false}, Case{first, true}}) {
    check_out(kOne, first);
    (void)call.events();
    received.clear();
    auto synced = sync(to(c.target));
    ASSERT_TRUE(synced) << synced.error().display();
    const auto events = events_of<SyncTargetEvent>(kSyncTargetEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->target, c.target);
    EXPECT_EQ(events[0]->target_is_remote_latest, c.latest) << hex_of(c.target);
  }
}

}  // namespace
}  // namespace vossel::sync::test
