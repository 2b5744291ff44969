// Dirty path marking end to end: the carry, the repository's own run, the
// layers' runs, what is stored and in which order, and failures midway.

#include "dirty_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::dirty::test {
namespace {

namespace nf = node_flags;

// Runs path marking against a repository whose durable writes land in a shared in-memory journal.
// Most tests commit a revision, change files in the working directory, set fixture fields, and
// call mark, which builds the repository's callbacks from those fields and runs the coroutine to
// its end. The returned id, the marks in the reopened state and the order of journal entries then
// show what was stored. Fields must be set before mark, because the callbacks read them during the
// run. The last test calls the path splitter directly, without a repository.
inline constexpr RepositoryId kLayerRepository{0x4c, 0x41, 0x59};

// Anchors in memory with a journal of every durable write (anchor and layer
// records) and switches that make one of them fail.
struct Journal {
  // Holds "anchor" or "layer <index>" in the order the writes succeeded; a refused write adds no
  // entry, so comparing the whole vector checks both what was stored and when.
  std::vector<std::string> writes;
  // Set by a successful anchor store. The current-anchor callback does not read it, so a second
  // mark in one test starts from revision_id and staged_id again, not from the first run's result.
  std::optional<Hash32> anchor;
  std::optional<Hash32> layer_staged;
  bool fail_anchor = false;
  bool fail_layer_record = false;
};

// The journal is shared because repository() makes a new store on every call, while the test
// inspects the writes after that store is gone.
class JournalAnchors final : public StagedAnchorStore {
 public:
  explicit JournalAnchors(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  asio::awaitable<StateResult<std::optional<Hash32>>> load() override { co_return journal_->anchor; }
  asio::awaitable<StateResult<void>> store(const Hash32& address) override {
    // The refusal comes before both assignments, so a failed store leaves the old address and the
    // list of writes as they were.
    if (journal_->fail_anchor) co_return std::unexpected(internal_error("anchor store refused"));
    journal_->anchor = address;
    journal_->writes.push_back("anchor");
    co_return StateResult<void>{};
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class DirtyPathsTest : public DirtyFixture {
 public:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Same store as the main repository but under another repository id, so layer states have to be
  // opened through this access and not through `access`.
  std::shared_ptr<const StoreAccess> layer_access = local_store_access(store, kLayerRepository);
  Hash32 revision_id{};
  Hash32 staged_id{};  // zero: no staged state
  std::vector<config::Layer> layers;
  bool layer_write_access = true;
  // Counts attempts, including failed ones, so a test can prove that a run stopped before it
  // looked at any state.
  int anchor_loads = 0;
  std::optional<std::string> start_failure, finish_failure;

  // The callbacks capture the fixture by pointer and read its fields when invoked, so the result
  // must not outlive the fixture, and switches changed between two runs take effect in the second.
  DirtyRepository repository() {
    DirtyRepository r;
    r.working = working;
    r.access = access;
    r.write_access = true;
    r.anchors = std::make_shared<JournalAnchors>(journal);
    r.load_current_anchor = [this]() -> asio::awaitable<StateResult<CurrentAnchor>> {
      ++anchor_loads;
      CurrentAnchor anchor;
      auto revision = co_await open_state_header(*access, revision_id);
      if (!revision) co_return std::unexpected(std::move(revision).error());
      anchor.revision = *revision;
      anchor.revision_id = revision_id;
      // The all-zero hash stands for "no staged state": `staged` is then left unset and the run
      // works from the revision alone.
      if (staged_id != Hash32{}) {
        auto staged = co_await open_state_header(*access, staged_id);
        if (!staged) co_return std::unexpected(std::move(staged).error());
        anchor.staged = *staged;
      }
      co_return anchor;
    };
    r.load_layer_config = [this]() -> asio::awaitable<StateResult<config::LayerConfig>> {
      co_return config::LayerConfig{layers, {}};
    };
    r.resolve_layer_state = [this](const config::Layer& layer) -> asio::awaitable<StateResult<LayerStates>> {
      LayerStates states;
      states.access = layer_access;
      states.write_access = layer_write_access;
      auto current = co_await open_state_header(*layer_access, layer.current);
      auto staged = co_await open_state_header(*layer_access, layer.staged);
      // Both states are opened before either is checked, so a layer whose current or staged
      // revision cannot be opened gives the same error.
      if (!current || !staged) co_return std::unexpected(internal_error("layer state missing"));
      states.current = *current;
      states.staged = *staged;
      co_return states;
    };
    r.save_layer_staged_state = [this](std::size_t index, const config::Layer&,
                                       const Hash32& staged) -> asio::awaitable<StateResult<void>> {
      // Checked before anything is recorded, so a refused layer record leaves neither a staged
      // hash nor a journal entry.
      if (journal->fail_layer_record) co_return std::unexpected(internal_error("layer record refused"));
      journal->layer_staged = staged;
      journal->writes.push_back("layer " + std::to_string(index));
      co_return StateResult<void>{};
    };
    r.start_filesystem_operation = [this]() -> asio::awaitable<StateResult<void>> {
      if (start_failure) co_return std::unexpected(internal_error(*start_failure));
      co_return StateResult<void>{};
    };
    r.finish_filesystem_operation = [this]() -> asio::awaitable<StateResult<void>> {
      if (finish_failure) co_return std::unexpected(internal_error(*finish_failure));
      co_return StateResult<void>{};
    };
    return r;
  }

  StateResult<Hash32> mark(std::vector<PathValue> list, std::optional<DirtyCarry> carry = std::nullopt) {
    // A named local keeps the repository and its callbacks alive until run has driven the
    // coroutine to its end.
    const DirtyRepository r = repository();
    return run(mark_dirty_paths(r, std::move(list), carry));
  }

  // A layer showing the layer repository's "src" at "art".
  void add_art_layer() {
    const Hash32 layer_revision = commit({"src/a.png", "src/b.png"}, false, layer_access);
    config::Layer layer;
    layer.target_path = "art";
    layer.source_path = "src";
    layer.repository = kLayerRepository;
    layer.current = layer_revision;
    layer.staged = layer_revision;
    layers.push_back(layer);
    write_file("art/a.png", "changed picture");
    write_file("art/b.png", content_of("src/b.png"));
  }
};

// Case, a trailing space and dot, and the short-name form do not hide the engine folder, while
// ".vosselx" is an ordinary name and must still be marked as added.
TEST_F(DirtyPathsTest, EngineFolderPathsAreDroppedWithAnEvent) {
  revision_id = commit({"d/k"});
  write_file("d/.vosselx", "kept");
  auto id = mark(paths({"d/.VOSSEL .", "x/vossel~1/y", "d/.vosselx"}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  std::vector<std::string> dropped;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<storage::InvalidPathIgnoredEvent>()) dropped.emplace_back(p->path.view());
  // The events keep the spelling the caller passed, in the order of the input.
  EXPECT_EQ(dropped, (std::vector<std::string>{"d/.VOSSEL .", "x/vossel~1/y"}));
  EXPECT_EQ(journal->writes, std::vector<std::string>{"anchor"});
  EXPECT_EQ(marks_at(*open(*id), "d/.vosselx"), nf::DirtyAdd);
}

TEST_F(DirtyPathsTest, NothingToMarkStoresNothing) {
  revision_id = commit({"a.txt"});
  auto id = mark({});
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  // With no staged state and nothing to mark, the caller gets the revision's own id back instead
  // of a new state.
  EXPECT_EQ(*id, revision_id);
  EXPECT_TRUE(journal->writes.empty());
}

TEST_F(DirtyPathsTest, AMarkedRevisionBecomesTheNewStagedState) {
  revision_id = commit({"a.txt", "b.txt"});
  write_file("a.txt", "edited");
  auto id = mark(paths({"a.txt"}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  ASSERT_NE(*id, revision_id);
  EXPECT_EQ(journal->anchor, *id);
  SharedState staged = open(*id);
  EXPECT_EQ(marks_at(*staged, "a.txt"), nf::DirtyModify);
  EXPECT_EQ(read_state_reference_hash(*staged), revision_id);  // based on the revision, not one itself
}

// The path list is empty, so the single anchor write must come from the carry: a.txt moves into
// "d" and no separate write is made for the marking run.
TEST_F(DirtyPathsTest, ACarryAloneIsStoredOnce) {
  revision_id = commit({"a.txt", "d/"});
  const NodeId a = node_at(*open(revision_id), "a.txt").value();
  DirtyCarry carry;
  carry.moves.push_back({PathValue::from_display("d/a.txt"), a, DirtyCarryMove::File});
  auto id = mark({}, carry);
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  EXPECT_EQ(journal->writes, std::vector<std::string>{"anchor"});
  SharedState staged = open(*id);
  // The same node id at the new path shows that the node was moved, not deleted and added again.
  EXPECT_EQ(node_at(*staged, "d/a.txt"), a);
  EXPECT_EQ(marks_at(*staged, "d/a.txt") & nf::DirtyBits, nf::DirtyMove);
}

// The target prefix is swapped for the source prefix: "art/a.png" becomes "src/a.png" in the
// layer's repository, while "k.txt" stays with the main one.
TEST_F(DirtyPathsTest, LayerPathsAreMarkedInTheLayerAndRecordedAfterTheAnchor) {
  revision_id = commit({"k.txt", "art/"});
  add_art_layer();
  write_file("k.txt", "edited");
  auto id = mark(paths({"art/a.png", "k.txt"}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  // The order matters: if the run stopped between the two writes, the anchor would be durable and
  // the layer record would still be the old one.
  EXPECT_EQ(journal->writes, (std::vector<std::string>{"anchor", "layer 0"}));
  EXPECT_EQ(marks_at(*open(*id), "k.txt"), nf::DirtyModify);
  EXPECT_EQ(marks_at(*open(*id), "art"), 0);  // the layer's content is not marked here
  ASSERT_TRUE(journal->layer_staged);
  SharedState layer = open(*journal->layer_staged, layer_access);
  EXPECT_EQ(marks_at(*layer, "src/a.png", layer_access.get()), nf::DirtyModify);
  EXPECT_EQ(marks_at(*layer, "src/b.png", layer_access.get()), 0);
}

// The path is neither on disk nor in the layer's revision, so the layer run finds no change, and
// neither an anchor nor a layer record may be written.
TEST_F(DirtyPathsTest, ALayerRunThatChangesNothingIsNotStored) {
  revision_id = commit({"k.txt"});
  add_art_layer();
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  auto id = mark(paths({"art/missing/never"}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  EXPECT_TRUE(journal->writes.empty());
  EXPECT_TRUE(log.contains(2, "No dirty markers for layer at art"));
}

TEST_F(DirtyPathsTest, ALayerRunLogsOnlyItsLayerSummary) {
  revision_id = commit({"k.txt"});
  add_art_layer();
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  auto id = mark(paths({"art/a.png"}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  EXPECT_TRUE(log.contains(2, "Dirtied 1 paths in layer at art, staged "));
  EXPECT_EQ(log.count("Dirtied 0 paths: 0 modified, 0 added, 0 deleted"), 1u);  // the repository's own run
  // The colon matters: the layer's summary reads "Dirtied 1 paths in layer", so this text would
  // match only a general summary logged by the layer run as well.
  EXPECT_EQ(log.count("Dirtied 1 paths: "), 0u);
}

// The empty path is the root. It goes to the main repository, which finds k.txt deleted, and also
// to the layer below it, which finds a.png changed.
TEST_F(DirtyPathsTest, TheRootReachesEveryLayer) {
  revision_id = commit({"k.txt"});
  add_art_layer();
  fs::remove(work / "k.txt");
  auto id = mark(paths({""}));
  ASSERT_TRUE(id) << id.error().display() << " " << describe(id.error());
  EXPECT_EQ(journal->writes, (std::vector<std::string>{"anchor", "layer 0"}));
  EXPECT_EQ(marks_at(*open(*id), "k.txt"), nf::DirtyDelete);
}

struct FailureCase {
  const char* name;
  // Receives the fixture after the layer was added, so it may index layers[0]; it can reach only
  // public members.
  std::function<void(DirtyPathsTest&)> arrange;
  const char* context;
  std::vector<std::string> writes;  // what became durable
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture through the interface class, since the fixture
// already brings its own test base.
class DirtyPathsFailure : public DirtyPathsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DirtyPathsFailure, NoLayerRecordIsAheadOfTheAnchor) {
  const FailureCase& c = GetParam();
  revision_id = commit({"k.txt", "art/"});
  add_art_layer();
  write_file("k.txt", "edited");
  c.arrange(*this);
  auto id = mark(paths({"art/a.png", "k.txt"}));
  ASSERT_FALSE(id);
  EXPECT_TRUE(has_context(id.error(), c.context)) << id.error().display();
  EXPECT_EQ(journal->writes, c.writes);
}

// Only the case that fails at the layer record leaves "anchor" behind, because the anchor is
// stored first. The other three fail earlier and must leave nothing durable.
const FailureCase kFailures[] = {
    {"LayerStoreRefused", [](DirtyPathsTest& t) { t.layer_write_access = false; }, "dirty requires write access", {}},
    {"AnchorStoreFails", [](DirtyPathsTest& t) { t.journal->fail_anchor = true; }, "Failed to serialize staged anchor",
     {}},
    {"LayerRecordFailsAfterTheAnchor", [](DirtyPathsTest& t) { t.journal->fail_layer_record = true; },
     "Failed to store layer staged state", {"anchor"}},
    {"InvalidLayerSource", [](DirtyPathsTest& t) { t.layers[0].source_path = "../up"; },
     "Invalid layer source path ../up", {}},
};
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DirtyPathsFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The first move is one that succeeds on its own and the second is refused for its name "d/b:".
// The whole run must then fail without storing the half-applied carry or marking a.txt.
TEST_F(DirtyPathsTest, AFailedCarryLeavesTheOldAnchorAndNoTemporaryName) {
  revision_id = commit({"a.txt", "b.txt", "d/"});
  SharedState revision = open(revision_id);
  DirtyCarry carry;
  carry.moves.push_back({PathValue::from_display("d/a.txt"), node_at(*revision, "a.txt").value(), DirtyCarryMove::File});
  carry.moves.push_back({PathValue::from_display("d/b:"), node_at(*revision, "b.txt").value(), DirtyCarryMove::File});
  auto id = mark(paths({"a.txt"}), carry);
  ASSERT_FALSE(id);
  EXPECT_TRUE(has_context(id.error(), "Failed to move the node"));
  EXPECT_TRUE(journal->writes.empty());
}

TEST_F(DirtyPathsTest, AFailedStartMarksNothing) {
  revision_id = commit({"a.txt"});
  start_failure = "frozen";
  auto id = mark(paths({"a.txt"}));
  ASSERT_FALSE(id);
  EXPECT_TRUE(has_context(id.error(), "Failed to start filesystem operation"));
  // Zero loads shows that the start step comes before any state is read.
  EXPECT_EQ(anchor_loads, 0);
}

// In the first run both the layer and the finish step fail, and only the layer's error may be
// reported. In the second the marking itself succeeds, so the finish failure becomes the result.
TEST_F(DirtyPathsTest, TheRunsErrorWinsOverAFailedFinish) {
  revision_id = commit({"a.txt"});
  layer_write_access = false;
  add_art_layer();
  finish_failure = "thaw failed";
  auto failed = mark(paths({"art/a.png"}));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(has_context(failed.error(), "Failed to finish filesystem operation"));
  // Without the layer, the failing finish step is the one error left to report.
  layers.clear();
  auto finished = mark(paths({"a.txt"}));
  ASSERT_FALSE(finished);
  EXPECT_TRUE(has_context(finished.error(), "Failed to finish filesystem operation"));
}

TEST(SplitPathsByLayer, SendsEachPathWhereItBelongs) {
  std::vector<config::Layer> layers(3);
  layers[0].target_path = "art";
  layers[1].target_path = "lib/ext";
  layers[2].target_path = "";
  // "lib" lies above the layer at "lib/ext", so it goes both to the repository and, as the layer's
  // root, to that layer. "artist/x" shares only letters with "art", not a whole path component,
  // and stays with the repository.
  auto split = split_paths_by_layer(DirtyFixture::paths({"art/a.png", "art", "lib", "k.txt", "", "artist/x"}), layers);
  auto texts = [](const std::vector<PathValue>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.emplace_back(path::path_ref_as_str(p));
    return out;
  };
  EXPECT_EQ(texts(split.own), (std::vector<std::string>{"lib", "k.txt", "", "artist/x"}));
  ASSERT_EQ(split.layers.size(), 3u);
  EXPECT_EQ(split.layers[0].layer, 0u);
  // "art/a.png" loses its prefix and "art" becomes the layer's root; the second empty text comes
  // from the root path. Repeats are kept, not merged.
  EXPECT_EQ(texts(split.layers[0].paths), (std::vector<std::string>{"a.png", "", ""}));
  EXPECT_EQ(split.layers[1].layer, 1u);
  EXPECT_EQ(texts(split.layers[1].paths), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split.layers[2].layer, 2u);
  // A layer with an empty target does not swallow every path: only the root path reaches it, and
  // "k.txt" stays with the repository.
  EXPECT_EQ(texts(split.layers[2].paths), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace vossel::dirty::test
