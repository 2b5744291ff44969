/*
 * Runs the unstage call against repositories built in a temporary folder and compares the result
 * with the committed tree, the working tree, the events, the error contexts and the log. Simple
 * cases commit a tree, change the disk and stage it through the public call; the link and layer
 * cases write a staged state straight into the store and anchor it, because they need exact pins
 * and flags. The call then runs either through `unstage` or through `unstage::unstage_paths`,
 * which takes options on its request. Results are read back through a newly opened repository, so
 * setup must have stored its state and anchor before the call starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/hash_call.hpp"
#include "vossel/file_calls/info_call.hpp"
#include "vossel/file_calls/reset_call.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/unstage/unstage_run.hpp"

namespace vossel::file::test {
namespace {

namespace nf = state::node_flags;

// The context messages of a call's error record, oldest first.
std::vector<std::string> error_contexts(const VosselCallError& record) {
  // Locations without a message are skipped, so an index here is not an index into `locations`;
  // the relative order is kept, and the tests compare positions by it. The strings are copies, but
  // the record must still be alive: call this before `take_record`, which frees it.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < record.locations.len; ++i)
    if (record.locations.ptr[i].message) out.emplace_back(record.locations.ptr[i].message, record.locations.ptr[i].message_len);
  return out;
}

// The committed files: content and the identity `commit` gave each, in order.
std::map<std::string, std::pair<std::string, std::uint8_t>> committed_files(const std::vector<Spec>& specs) {
  // Must number the files the way `commit` does, because the identity goes into the expected
  // address. Numbering starts at 1 and folders take no number: for d/, d/x, d/e/, d/e/y, z the
  // result is d/x 1, d/e/y 2, z 3. If `commit` changes its counting, this loop has to follow.
  std::map<std::string, std::pair<std::string, std::uint8_t>> out;
  std::uint8_t identity = 1;
  for (const auto& s : specs)
    if (!s.path.ends_with('/')) out[s.path] = {s.content, identity++};
  return out;
}

// Common base of the unstage tests. `move` and `working_tree` are public because the `stage_more`
// lambdas of the case table live outside the class hierarchy and reach the fixture through a plain
// reference, where protected members would not compile.
class UnstageFixture : public StageTreeFixture {
 public:
  using StageTreeFixture::move;
  const fs::path& working_tree() const { return work; }

 protected:
  // The counterpart of `stage_paths`: takes paths relative to the working tree, hands the call
  // full paths and returns code and message with the record already freed. Tests that need the
  // error contexts build the arguments themselves, since the contexts are gone once the record is
  // freed.
  CallResult unstage_paths(const std::vector<std::string>& relative) {
    VosselFileUnstageArgs args;
    // An empty string stands for the working tree's root. It needs its own branch because joining
    // a path with an empty one appends a separator, which would give "work/" instead of "work".
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    return take_record(call.run(unstage(work, std::move(args))));
  }

  // Removes the node blocks and the block list of repository `id`'s state
  // `address` from the store; its header stays readable.
  void drop_state_tree(const state::RepositoryId& id, const state::Hash32& address) {
    // The header is opened first, because it leads to the block list, and the list to the blocks;
    // the whole list has to be in memory before the first record is removed. Any step that fails
    // ends the helper with false, so a test does not go on with a half-removed tree.
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      const auto store = repo->record->stores.immutable;
      auto access = state::local_store_access(store, id);
      auto opened = co_await state::open_state_header(*access, address);
      if (!opened) co_return false;
      auto tree = co_await state::load_state_tree_header(**opened, *access);
      if (!tree) co_return false;
      auto blocks = co_await state::get_node_block_list(**opened, *access, tree->node_block_list, tree->block_count);
      if (!blocks) co_return false;
      // A copy, so that the hash of the block list itself can be appended and removed by the same
      // loop, after the blocks it names.
      std::vector<state::Hash32> records = *blocks;
      records.push_back(tree->node_block_list);
      for (const state::Hash32& record : records) {
        // An empty entry in the list is passed over instead of being handed to `obliterate`, whose
        // failure would end the helper.
        if (record == state::Hash32{}) continue;
        if (!co_await store->obliterate(id, storage::Address{record, {}}, {})) co_return false;
      }
      co_return true;
    });
    ASSERT_TRUE(ok);
  }
};

// What a path's node must look like after the unstage.
enum class After {
  // Handled by the default branch of the switch in the table test, which looks at the staged mark
  // and nothing else. Folders use it, such as "d" in DeletedSubtree, as do files the case left
  // untouched, such as "b.txt" in Delete.
  Unstaged,        // present, no staged mark
  DirtyAdd,        // present as a dirty add, no staged mark
  CommittedFile,   // a file again with the committed size, no staged mark
  StillStaged,     // outside the unstaged paths: keeps its staged mark
  Gone,            // no node in the staged tree
};

// One row of the unstage table. The members are in the order the test uses them: commit, change
// the disk, stage, `stage_more`, unstage, compare. Rows are written as positional initialisers, so
// a member added anywhere but at the end shifts the meaning of the rows below.
struct UnstageCase {
  std::string name;
  std::vector<Spec> committed;
  // Runs after the commit and before staging, with the working tree's root as its argument.
  std::function<void(const fs::path&)> change;
  std::vector<std::string> staged;    // paths staged first ("" the root)
  // Runs after `staged` was staged, for steps that cannot be said as a list of paths. It may be
  // empty, and the test checks for that before calling it.
  std::function<void(UnstageFixture&)> stage_more;  // e.g. a move
  std::vector<std::string> unstaged;  // paths then unstaged
  // Looked up in the staged state after the call. Rows with `nothing_left` leave it empty, because
  // without a staged state `staged_node` has nothing to find.
  std::map<std::string, After> expect;
  // Compared with counter 2 of the finished event. Folders are not part of it: AddedTree unstages
  // n, n/a, n/m and n/m/b, and expects 2.
  std::uint64_t files_unstaged = 0;
  std::uint64_t adds_discarded = 0;
  bool nothing_left = false;  // the staged anchor is cleared, no state stored
  // Compared with counter 0 of the finished event when a row gives it. FileReplacedByFolder does:
  // one node and one file are counted for "k", while the discarded "k/z" adds nothing to the count
  // of discarded adds.
  std::optional<std::uint64_t> nodes_unstaged = std::nullopt;  // checked when given
};

// Leaves the file with a fresh modification time, while the files `commit` writes are aged. Tests
// that put back content a state already records call `age` themselves afterwards.
void put(const fs::path& file, const std::string& content) { scan::test::put(file, content); }

// Rows worth comparing: Modify and ModifyUndoneOnDisk differ in what the disk holds at the time of
// the unstage. In the first the file still differs from the commit, so a staged state remains to
// carry the node; in the second the disk agrees with the commit again and the anchor is cleared.
// RootUndoesEverything counts 3 files: "a" changed, "d/b" deleted, "d/new" added, with "d/c"
// untouched.
std::vector<UnstageCase> unstage_cases() {
  return {
      {"Add", {{"keep", "k"}}, [](const fs::path& w) { put(w / "a.txt", "new"); }, {"a.txt"}, {}, {"a.txt"},
       {{"a.txt", After::DirtyAdd}}, 1, 0},
      {"AddedTree", {}, [](const fs::path& w) { put(w / "n/a", "1"); put(w / "n/m/b", "2"); }, {"n"}, {}, {"n"},
       {{"n", After::DirtyAdd}, {"n/a", After::DirtyAdd}, {"n/m/b", After::DirtyAdd}}, 2, 0},
      {"Modify", {{"a.txt", "one"}}, [](const fs::path& w) { put(w / "a.txt", "longer text"); }, {"a.txt"}, {},
       {"a.txt"}, {{"a.txt", After::CommittedFile}}, 1, 0},
      {"ModifyUndoneOnDisk",
       {{"a.txt", "one"}},
       [](const fs::path& w) { put(w / "a.txt", "two"); },
       {"a.txt"},
       [](UnstageFixture& f) {
         // Puts the committed text back after "two" was staged. Both texts are three bytes long,
         // so the size alone cannot tell the committed file from the staged one.
         put(f.working_tree() / "a.txt", "one");
         scan::test::age(f.working_tree() / "a.txt");
       },
       {"a.txt"}, {}, 1, 0, true},
      {"Delete", {{"a.txt", "1"}, {"b.txt", "2"}}, [](const fs::path& w) { fs::remove(w / "a.txt"); }, {"a.txt"}, {},
       {"a.txt"}, {{"a.txt", After::CommittedFile}, {"b.txt", After::Unstaged}}, 1, 0},
      {"DeletedSubtree",
       {{"d/"}, {"d/x", "1"}, {"d/e/"}, {"d/e/y", "2"}, {"z", "3"}},
       [](const fs::path& w) { fs::remove_all(w / "d"); },
       {"d"}, {}, {"d"},
       {{"d", After::Unstaged}, {"d/x", After::CommittedFile}, {"d/e/y", After::CommittedFile}}, 2, 0},
      {"Move",
       {{"a", "1"}, {"keep", "2"}},
       [](const fs::path& w) { fs::rename(w / "a", w / "b"); },
       {},
       [](UnstageFixture& f) { ASSERT_EQ(f.move("a", "b").code, 0); },
       {"b"},
       {}, 1, 0, true},
      {"FileReplacedByFolder",
       {{"k", "file"}},
       [](const fs::path& w) { fs::remove(w / "k"); put(w / "k/z", "inside"); },
       {"k"}, {}, {"k"},
       {{"k", After::CommittedFile}, {"k/z", After::Gone}}, 1, 0, false, 1},
      {"RootUndoesEverything",
       {{"a", "1"}, {"d/"}, {"d/b", "2"}, {"d/c", "3"}},
       [](const fs::path& w) { put(w / "a", "changed"); fs::remove(w / "d/b"); put(w / "d/new", "4"); },
       {""}, {}, {""},
       {{"a", After::CommittedFile}, {"d/b", After::CommittedFile}, {"d/new", After::DirtyAdd}, {"d", After::Unstaged}},
       3, 0},
      {"OnePathOfTwo",
       {{"p/"}},
       [](const fs::path& w) { put(w / "p/one", "1"); put(w / "p/two", "2"); },
       {"p/one", "p/two"}, {}, {"p/one"},
       {{"p/one", After::DirtyAdd}, {"p/two", After::StillStaged}}, 1, 0},
  };
}

class UnstageTable : public UnstageFixture, public ::testing::WithParamInterface<UnstageCase> {};

// The working tree snapshot is taken after `change` and `stage_more`, as both may write to disk,
// and just before the call. What it guards is that these unstage cases alter the staged state and
// leave the user's files alone.
TEST_P(UnstageTable, StagedStateIsWhatTheCasePredictsAndFilesStay) {
  const UnstageCase& c = GetParam();
  commit(c.committed);
  c.change(work);
  if (!c.staged.empty()) {
    ASSERT_EQ(stage_paths(c.staged).code, 0);
  }
  if (c.stage_more) c.stage_more(*this);
  // Proves that the setup really staged something. Without it, a row that expects `nothing_left`
  // would also pass when staging had done nothing at all.
  const auto before_anchor = staged_anchor();
  ASSERT_TRUE(before_anchor);
  const auto files_before = read_working_tree(work);
  (void)call.events();

  // Unqualified `testing` resolves to `vossel::testing` from inside this namespace, so names of
  // GoogleTest need the leading `::` here. The capture starts after the setup, which keeps the
  // lines of the staging calls out of the order check below.
  testing::LogCapture log(base::kLogInfo);
  const CallResult result = unstage_paths(c.unstaged);
  ASSERT_EQ(result.code, 0) << result.message;

  EXPECT_EQ(read_working_tree(work), files_before);
  const auto committed = committed_files(c.committed);
  for (const auto& [path, after] : c.expect) {
    // Opens the repository anew for each path and reads the state the anchor names now, so a
    // change that stayed in memory and was never stored would not be seen.
    const auto node = staged_node(path);
    const std::string where = c.name + " " + path;
    // `staged_node` also gives none when no staged state exists or a read fails. The row that uses
    // Gone therefore expects its parent "k" too, which has to be found in the same staged state.
    if (after == After::Gone) {
      EXPECT_FALSE(node) << where;
      continue;
    }
    ASSERT_TRUE(node) << where;
    switch (after) {
      case After::StillStaged:
        EXPECT_NE(node->flags & nf::Staged, 0) << where;
        break;
      case After::DirtyAdd:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
        // Compares with the whole mask. A plain nonzero test would accept a node that carries just
        // a part of the bits in `DirtyAdd`.
        EXPECT_EQ(node->flags & nf::DirtyAdd, nf::DirtyAdd) << where;
        break;
      case After::CommittedFile:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
        EXPECT_TRUE(node->is_file()) << where;
        // A path marked CommittedFile must be listed as a file in the row's `committed`; `at`
        // throws otherwise.
        EXPECT_EQ(node->size, committed.at(path).first.size()) << where;
        // Size alone would miss a file of equal length, so the address is rebuilt from content and
        // identity. For "d/e/y" in DeletedSubtree that is content "2" with identity 2, as it is
        // the second file committed.
        EXPECT_EQ(node->address, scan::test::address_of(committed.at(path).first, committed.at(path).second)) << where;
        break;
      default:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
    }
  }

  std::optional<std::array<std::uint64_t, 5>> finished;
  std::optional<state::Hash32> stored;
  for (const auto& e : call.events()) {
    // The kind is tested as well as the payload type, so that counters sent under another kind are
    // not taken for the final ones.
    if (auto p = e.payload_as<unstage::UnstageCountersEvent>();
        p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::UnstageFinished))
      finished = p->counts;
    if (auto p = e.payload_as<unstage::UnstageStateStoredEvent>()) stored = p->staged_state;
  }
  // The five counters are read by position: 0 nodes unstaged, 1 adds discarded, 2 files unstaged,
  // 3 checked through the total alone, 4 the total. The event must be there even when nothing
  // stays staged.
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)[2], c.files_unstaged) << c.name;
  EXPECT_EQ((*finished)[1], c.adds_discarded) << c.name;
  if (c.nodes_unstaged) {
    EXPECT_EQ((*finished)[0], *c.nodes_unstaged) << c.name;
  }
  // Ties the total to its four parts, which also catches a change in counter 3 that no row names.
  EXPECT_EQ((*finished)[4], (*finished)[0] + (*finished)[1] + (*finished)[2] + (*finished)[3]);
  // With nothing left, the anchor is cleared and no new state is announced. The two log lines must
  // come in this order, first the clearing and then the note that nothing is serialized; `find`
  // gives a position, so the comparison checks the order and not just that both exist. The test
  // ends here because the checks below need a stored state.
  if (c.nothing_left) {
    EXPECT_FALSE(stored) << c.name;
    EXPECT_EQ(staged_anchor(), std::nullopt) << c.name;
    const int cleared = log.find("Unstaged all, clean by removing staged state anchor");
    const int ended = log.find("Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    EXPECT_GE(cleared, 0) << c.name;
    EXPECT_GT(ended, cleared) << c.name;
    return;
  }
  ASSERT_TRUE(stored) << c.name;
  // The state the event announced must be the one the anchor names, not merely some new state.
  EXPECT_EQ(staged_anchor(), stored);
}

// The row's name becomes part of the test's name. GoogleTest accepts letters, digits and
// underscores there and needs the names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, UnstageTable, ::testing::ValuesIn(unstage_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// The counters event 110 carried, and whether a staged state was announced.
struct Outcome {
  // Stays empty when the call ended without its finished event, which is different from an event
  // whose counters are zero. The failure tests rely on that difference.
  std::optional<std::array<std::uint64_t, 5>> finished;
  // The number of paths the unstage began with, after ignored paths were taken out: two ignored
  // paths out of two give 0.
  std::optional<std::uint64_t> started;
  bool stored = false;
  std::vector<std::string> ignored;
};

// Reduces an event list to what the tests compare. When the events of several calls are in the
// list, `finished` and `started` hold the last one seen, `stored` is true if any call stored a
// state, and `ignored` collects the paths in event order.
Outcome outcome_of(const std::vector<storage::EngineEvent>& events) {
  Outcome out;
  for (const auto& e : events) {
    if (auto p = e.payload_as<unstage::UnstageStartedEvent>()) out.started = p->paths;
    if (auto p = e.payload_as<unstage::UnstageCountersEvent>();
        p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::UnstageFinished))
      out.finished = p->counts;
    if (e.payload_as<unstage::UnstageStateStoredEvent>()) out.stored = true;
    if (auto p = e.payload_as<storage::InvalidPathIgnoredEvent>()) out.ignored.emplace_back(p->path.view());
  }
  return out;
}

// Two calls in a row: one for a committed path with no staged state behind it, one for paths the
// unstage cannot act on. Both must succeed, and neither may create a staged anchor.
TEST_F(UnstageFixture, NothingStagedSucceedsAndOutsidePathsAreReported) {
  commit({{"a", "1"}});
  const CallResult result = unstage_paths({"a"});
  ASSERT_EQ(result.code, 0) << result.message;
  // One path outside the working tree and one inside the engine's own folder. They are reported as
  // ignored in request order and do not fail the call; the started count is 0, since no path is
  // left.
  VosselFileUnstageArgs args{{"/elsewhere/x", (work / ".vossel/instance").string()}};
  ASSERT_EQ(take_record(call.run(unstage(work, std::move(args)))).code, 0);
  const Outcome out = outcome_of(call.events());
  EXPECT_EQ(out.ignored, (std::vector<std::string>{"/elsewhere/x", (work / ".vossel/instance").string()}));
  EXPECT_EQ(out.started, 0u);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ((*out.finished)[4], 0u);
  EXPECT_FALSE(out.stored);
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

// "a" is committed but not staged, and "missing/path" is in neither state. Neither is an error,
// and as nothing changes the anchor must keep the same address, so no equal state is stored over
// it. "n" was not asked for and stays staged.
TEST_F(UnstageFixture, UnstagedPathsLeaveTheAnchorAsItWas) {
  commit({{"a", "1"}, {"b", "2"}});
  put(work / "n", "new");
  ASSERT_EQ(stage_paths({"n"}).code, 0);
  const auto before = staged_anchor();
  ASSERT_TRUE(before);
  (void)call.events();
  ASSERT_EQ(unstage_paths({"a", "missing/path"}).code, 0);
  const Outcome out = outcome_of(call.events());
  EXPECT_FALSE(out.stored);
  EXPECT_EQ(staged_anchor(), before);
  EXPECT_NE(staged_node("n")->flags & nf::Staged, 0);
}

// "a" has nothing staged, so its task sends progress but no path event. That gives the two
// "progress" entries in a row: n's pair, then a's single entry, then m's pair.
TEST_F(UnstageFixture, EachPathTaskReportsProgressAsItStarts) {
  commit({{"a", "1"}});
  put(work / "n", "new");
  put(work / "m", "new too");
  ASSERT_EQ(stage_paths({"n", "m"}).code, 0);
  (void)call.events();
  // The expected list also fixes that tasks run in request order. If they overlapped or were
  // sorted, "m" could appear before "n".
  ASSERT_EQ(unstage_paths({"n", "a", "m"}).code, 0);
  // Per path task: its counters at once, before the task's own events.
  std::vector<std::string> order;
  for (const auto& e : call.events()) {
    if (e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::UnstageProgress)) order.push_back("progress");
    if (auto p = e.payload_as<unstage::PathUnstagedEvent>()) order.emplace_back(p->path.view());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"progress", "n", "progress", "progress", "m"}));
}

// The working copy's spelling names the path: what the unstage reports and
// compares with the disk is the entry there, not the requested spelling.
TEST_F(UnstageFixture, APathInAnotherLetterCaseIsUnstagedUnderTheOnDiskName) {
  // "D/B.txt" differs from the disk in the folder's letters as well as in the file's, so the
  // spelling has to be corrected for the whole path and not just for its last part.
  commit({{"keep", "k"}, {"d/"}, {"d/b.txt", "one"}});
  put(work / "a.txt", "new");
  put(work / "d/b.txt", "longer text");
  ASSERT_EQ(stage_paths({"a.txt", "d/b.txt"}).code, 0);
  (void)call.events();
  ASSERT_EQ(unstage_paths({"A.TXT", "D/B.txt"}).code, 0);
  std::vector<std::string> reported;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<unstage::PathUnstagedEvent>()) reported.emplace_back(p->path.view());
  // Reported in request order under the names on disk. The flag checks below show that both files
  // were really matched with the disk: the new one is a dirty add, the changed one dirty.
  EXPECT_EQ(reported, (std::vector<std::string>{"a.txt", "d/b.txt"}));
  const auto added = staged_node("a.txt");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->flags & nf::Staged, 0);
  EXPECT_EQ(added->flags & nf::DirtyAdd, nf::DirtyAdd);
  const auto modified = staged_node("d/b.txt");
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->flags & nf::Staged, 0);
  EXPECT_EQ(modified->flags & nf::Dirty, nf::Dirty);
}

// Passes everything to the repository's own anchor store but refuses to
// clear the anchor.
class RefusingToClear final : public state::StagedAnchorStore {
 public:
  // Takes the store it stands in front of and shares its ownership, so loads and ordinary stores
  // still reach the repository's real anchor.
  explicit RefusingToClear(std::shared_ptr<state::StagedAnchorStore> real) : real_(std::move(real)) {}
  asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load() override { return real_->load(); }
  asio::awaitable<state::StateResult<void>> store(const state::Hash32& address) override {
    // A clear arrives as a store of an empty address, so this branch stops clears and lets real
    // addresses pass. The refusal is returned as an error value and not thrown, as the caller
    // expects from a store.
    if (address == state::Hash32{}) {
      ++refused;
      co_return std::unexpected(state::internal_error("the store refuses to clear the anchor"));
    }
    co_return co_await real_->store(address);
  }
  // Counts the refused clears. The test expects exactly 1, which shows that the unstage got as far
  // as clearing and did not try again.
  int refused = 0;

 private:
  std::shared_ptr<state::StagedAnchorStore> real_;
};

// Takes the contexts from the error value itself, for tests that call `unstage::unstage_paths` and
// never get an error record. Frames without a context are skipped. The overload for
// `VosselCallError` further down also frees its record.
std::vector<std::string> contexts_of(const unstage::UnstageError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.emplace_back(*frame.context);
  return out;
}

// Matches the whole text, not a part of it. A context that ends in an address has to be looked up
// with the full address.
bool has_context(const std::vector<std::string>& contexts, std::string_view text) {
  return std::find(contexts.begin(), contexts.end(), text) != contexts.end();
}

// The committed "one" is put back on disk after "two" was staged, so the unstage leaves nothing
// staged and has to clear the anchor, which is the one step the replaced store refuses. The
// failure must reach the caller, and the staged state must still be there with "a.txt" staged.
TEST_F(UnstageFixture, AnAnchorThatCannotBeClearedFailsAndKeepsTheStagedState) {
  commit({{"a.txt", "one"}});
  put(work / "a.txt", "two");
  ASSERT_EQ(stage_paths({"a.txt"}).code, 0);
  put(work / "a.txt", "one");
  scan::test::age(work / "a.txt");
  const auto before = staged_anchor();
  ASSERT_TRUE(before);
  int refused = 0;
  std::vector<std::string> contexts;
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // The replacement has to be in place before `unstage_paths` starts, and it wraps the store
    // that was there. Reading the anchor after the call still works, because loads pass through.
    auto refusing = std::make_shared<RefusingToClear>(repo->staged_anchor);
    repo->staged_anchor = refusing;
    unstage::UnstageRequest request;
    request.paths = {(work / "a.txt").string()};
    auto done = co_await unstage::unstage_paths(repo, std::move(request));
    refused = refusing->refused;
    if (!done) contexts = contexts_of(done.error());
    co_return done.has_value();
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(has_context(contexts, "Failed to serialize staged anchor"));
  EXPECT_EQ(staged_anchor(), before);
  const auto a = staged_node("a.txt");
  ASSERT_TRUE(a);
  EXPECT_NE(a->flags & nf::Staged, 0);
}

// Points the staged anchor at an address nothing was stored under. The error must name that staged
// state with its full address, and must not blame the current anchor, which is intact.
TEST_F(UnstageFixture, AStagedStateThatCannotBeOpenedIsNamed) {
  commit({{"a", "1"}});
  put(work / "a", "changed");
  ASSERT_EQ(stage_paths({"a"}).code, 0);
  state::Hash32 missing;
  missing.fill(0xab);
  std::vector<std::string> contexts;
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // Gives true when the setup itself fails. The test expects false, so a failed setup shows up
    // as a failed test and is not mistaken for the expected error.
    if (!co_await repository::store_staged_anchor(*repo, missing)) co_return true;
    unstage::UnstageRequest request;
    request.paths = {(work / "a").string()};
    auto done = co_await unstage::unstage_paths(repo, std::move(request));
    if (!done) contexts = contexts_of(done.error());
    co_return done.has_value();
  });
  EXPECT_FALSE(ok);
  // The address is 32 bytes of 0xab, so the message must end in "ab" written 32 times, 64
  // characters in all.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_TRUE(has_context(contexts, "Failed to deserialize revision state " + hex)) << ::testing::PrintToString(contexts);
  EXPECT_FALSE(has_context(contexts, "Failed to deserialize current revision anchor"));
}

// The flag is set after staging and reset before the anchor is read, so it covers the unstage and
// nothing else. The call reports success as a normal run would, but the anchor keeps its address.
TEST_F(UnstageFixture, DryRunStoresNoAnchor) {
  commit({{"a", "1"}});
  put(work / "a", "changed");
  ASSERT_EQ(stage_paths({"a"}).code, 0);
  const auto before = staged_anchor();
  call.context->dry_run = true;
  ASSERT_EQ(unstage_paths({"a"}).code, 0);
  call.context->dry_run = false;
  EXPECT_EQ(staged_anchor(), before);
}

// A failure on the second path leaves the anchor of before the call: what
// the first path changed is never stored.
TEST_F(UnstageFixture, FailureMidwayKeepsThePreviousAnchor) {
  // The committed folder "d" is turned into a staged file below, while "n" is an ordinary staged
  // add. That gives one path that can be unstaged and one that cannot.
  commit({{"d/"}, {"d/f", "1"}});
  put(work / "n", "new");
  ASSERT_EQ(stage_paths({"n"}).code, 0);
  // A staged file in a slot the committed state holds a folder in, with
  // content no commit stored: nothing can be taken back for it.
  const auto forged = with_repository<std::optional<state::Hash32>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Hash32>> {
        auto anchor = co_await repository::load_current_anchor_state(*repo);
        if (!anchor || !anchor->staged) co_return std::nullopt;
        auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, "d", state::LinkOpener{});
        if (!found) co_return std::nullopt;
        auto block = co_await state::get_state_node_block(*anchor->staged, *repo->access, state::block_index_of(found->node));
        if (!block) co_return std::nullopt;
        {
          // The node is read, changed and written back under the block's lock. The inner scope
          // ends the lock before the block is marked dirty and before the next `co_await`.
          std::unique_lock guard((*block)->lock);
          state::Node n = (*block)->content.image.node(state::slot_of(found->node));
          // A file with a staged change, size 5 and no address, in a slot the committed state uses
          // for a folder. There is no committed file to return to, so the unstage of this node has
          // to fail.
          n.flags = static_cast<std::uint16_t>(nf::File | nf::StagedModify);
          n.size = 5;
          n.address = {};
          (*block)->content.image.set_node(state::slot_of(found->node), n);
        }
        // The block and then the state are marked dirty before `store_state`, and the anchor is
        // stored last, so it never names a state that failed to store.
        state::mark_node_block_dirty(*anchor->staged, *block, state::block_index_of(found->node));
        anchor->staged->mark_dirty();
        auto stored = co_await state::store_state(*anchor->staged, *repo->access);
        if (!stored) co_return std::nullopt;
        if (!co_await repository::store_staged_anchor(*repo, *stored)) co_return std::nullopt;
        co_return *stored;
      });
  ASSERT_TRUE(forged);
  (void)call.events();

  // "n" comes first and can be unstaged, "d" then fails, and a second "n" follows the failure. The
  // anchor must still be the forged one with "n" staged, which shows that the work on the first
  // path was dropped with the call.
  const CallResult result = unstage_paths({"n", "d", "n"});
  EXPECT_NE(result.code, 0);
  EXPECT_NE(result.message.find("A staged file holds content no commit stored"), std::string::npos) << result.message;
  EXPECT_EQ(staged_anchor(), forged);
  EXPECT_NE(staged_node("n")->flags & nf::Staged, 0);
  const Outcome out = outcome_of(call.events());
  // A failed run sends neither the finished event nor the one for a stored state, so a listener
  // cannot take it for a completed unstage.
  EXPECT_FALSE(out.finished);
  EXPECT_FALSE(out.stored);
}

}  // namespace
}  // namespace vossel::file::test

#include "vossel/realize/realize_link.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::file::test {
namespace {

// Writes the one file of the linked revision a link folder is synced to.
class RecordingLinkServices : public realize::LinkServices {
 public:
  // Filled by the test before the call. It is read with `[]`, so a revision the test did not enter
  // gives an empty "x" and no error; the check of `synced` shows which revision was asked for.
  std::map<state::Hash32, std::string> content;  // revision -> text of "x"
  // The revisions in the order they were asked for. An empty list shows that the link folder was
  // never synced, as refused calls and dry runs must leave it.
  std::vector<state::Hash32> synced;

  // Decodes the pinned revision from the link's address, records it, and writes "x" below the
  // operation's base path joined with the request's path. It does not read the store, so what ends
  // up in the folder is decided by the test.
  asio::awaitable<realize::RealizeResult<void>> materialize_linked_state(const realize::LinkSync& request) override {
    const auto target = realize::link_target_of(request.link.address);
    synced.push_back(target.revision);
    const fs::path folder = fs::path(request.operation->base_path()) / std::string(path::path_ref_as_str(request.path));
    scan::test::put(folder / "x", content[target.revision]);
    co_return realize::RealizeResult<void>{};
  }
  // These tests do not expect this kind of request, so it is answered with an error.
  asio::awaitable<realize::RealizeResult<void>> realize_link_update(const realize::LinkUpdate&) override {
    co_return std::unexpected(error_set::realize_error_message("not expected"));
  }
};

// As store_linked_revision, with the content of "x" in the store, so the
// link synchronisation can write it.
asio::awaitable<std::optional<state::Hash32>> store_readable_linked_revision(repository::SharedRepository repo,
                                                                             const state::RepositoryId& linked_id,
                                                                             const std::string& text,
                                                                             std::uint16_t flags = state::node_flags::File) {
  // The content goes in first because the node needs its address. It is stored under the linked
  // repository's own id, the same partition the linked state is stored in below.
  auto written = co_await store_file_content(repo, linked_id, text);
  if (!written) co_return std::nullopt;
  state::StateHeader header;
  header.revision_number = 1;
  auto access = state::local_store_access(repo->record->stores.immutable, linked_id);
  auto linked = std::make_shared<state::State>(header, state::Hash32{}, false);
  state::Node file;
  file.flags = flags;
  file.name_hash = state::hash_node_name("x");
  file.size = text.size();
  // A node's address holds two parts: for a file, the 32 bytes of the content hash and then the
  // tail. The link nodes in these tests use the same layout, with the pinned revision first and
  // the linked repository's id from byte 32.
  std::copy(written->hash.begin(), written->hash.end(), file.address.begin());
  std::copy(written->tail.begin(), written->tail.end(), file.address.begin() + 32);
  if (!co_await state::attach_child_node(*linked, *access, state::ROOT_NODE, file, "x")) co_return std::nullopt;
  auto stored = co_await state::store_state(*linked, *access);
  if (!stored) co_return std::nullopt;
  co_return *stored;
}

// One run of the pin test. In `local_x`, "two" equals the staged pin's content and so counts as no
// local change, while "mine" belongs to neither pin and stands for the user's own edit.
struct LinkPinCase {
  std::string name;
  // Whether the recording services are passed. Without them the call gets a null pointer and
  // brings the files from the store itself.
  bool services = false;
  // Sets the context's `filter_bypass` for the call, which lets local changes in the link folder
  // be discarded.
  bool forced = false;
  std::string local_x;        // "x" in the link folder at the time of the call
  bool refused = false;
  std::string x_after;        // "x" after the call
};

class UnstageLinkPin : public UnstageFixture, public ::testing::WithParamInterface<LinkPinCase> {
 protected:
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};
  // Set by `build`, from inside its coroutine. Tests read them afterwards, to seed the services
  // and to compare pins, and so must call `build` first.
  state::Hash32 committed_pin{}, staged_pin{};

  // The committed tree links "lib" to a linked revision holding x = "one";
  // the staged tree pins it to one holding x = "two", nothing staged inside,
  // of `staged_repository` when given (else of the same linked repository).
  // `staged_x` is the flags of "x" in the staged pin's revision.
  void build(std::optional<state::RepositoryId> staged_repository = std::nullopt,
             std::uint16_t staged_x = nf::File) {
    // With no repository given, both pins belong to `linked_id` and the staged change is a plain
    // move of the pin. With another id, the staged link names a different repository than the
    // committed one.
    const state::RepositoryId staged_id = staged_repository.value_or(linked_id);
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto one = co_await store_readable_linked_revision(repo, linked_id, "one");
      auto two = co_await store_readable_linked_revision(repo, staged_id, "two", staged_x);
      if (!one || !two) co_return false;
      committed_pin = *one;
      staged_pin = *two;
      auto committed = co_await commit_link_tree(*repo, linked_id, committed_pin);
      if (!committed) co_return false;
      // Pointers into `committed`, which lives in the coroutine's frame until the end, so they
      // stay valid across the awaits below.
      const state::NodeId* link_node = &committed->first;
      const state::Hash32* current = &committed->second;
      // The staged state starts as the committed one opened again. The link keeps its node id, so
      // the change appears as an update in place and not as a delete and an add.
      auto staged = co_await state::open_state_header(*repo->access, *current);
      if (!staged) co_return false;
      auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(*link_node));
      if (!block) co_return false;
      {
        std::unique_lock guard((*block)->lock);
        state::Node n = (*block)->content.image.node(state::slot_of(*link_node));
        n.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedModify);
        // Pin and repository id are both rewritten, as either may differ from the committed link.
        // The link registry is left as committed;
        // APinOfAnotherRepositoryHasNoCommittedEntryToTakeBack depends on that.
        std::copy(staged_pin.begin(), staged_pin.end(), n.address.begin());
        std::copy(staged_id.begin(), staged_id.end(), n.address.begin() + 32);
        (*block)->content.image.set_node(state::slot_of(*link_node), n);
      }
      state::mark_node_block_dirty(**staged, *block, state::block_index_of(*link_node));
      (*staged)->mark_dirty();
      // Bases the staged state on the committed one before it is stored, as the other hand-made
      // staged states in these tests do.
      state::base_state_on_reference(**staged, *current);
      auto stored = co_await state::store_state(**staged, *repo->access);
      // The anchor is stored only if the state was; a failure of either gives false and ends the
      // test in its setup.
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
  }
};

TEST_P(UnstageLinkPin, CommittedPinReturnsAndLocalChangesAreNeverLost) {
  const LinkPinCase& c = GetParam();
  build();
  // Written after `build`, which touches the store and leaves the link folder alone. Ageing the
  // file gives it the same kind of time as committed files.
  scan::test::put(work / "lib/x", c.local_x);
  scan::test::age(work / "lib/x");
  const auto before = staged_anchor();
  ASSERT_TRUE(before);

  RecordingLinkServices services;
  // Seeds the committed revision alone. A sync to the staged pin would write an empty "x" and be
  // seen in both the file check and the list of revisions.
  services.content[committed_pin] = "one";
  call.context->filter_bypass = c.forced;
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  const CallResult result = take_record(call.run(unstage(work, std::move(args), c.services ? &services : nullptr)));
  call.context->filter_bypass = false;

  EXPECT_EQ(vossel::testing::read_file(work / "lib/x"), c.x_after);
  if (c.refused) {
    // The expected code is taken from a record made for the same kind of error, so the test does
    // not repeat the number.
    EXPECT_EQ(result.code, take_record(error_set::make_error_record(
                                           unstage::UnstageError::make(error_set::LocalModifications{})))
                               .code);
    // A refusal has to come before any effect: no sync was asked for, and the anchor still names
    // the same staged state. The check above has already shown that the user's text is unchanged.
    EXPECT_TRUE(services.synced.empty());
    EXPECT_EQ(staged_anchor(), before);
    return;
  }
  ASSERT_EQ(result.code, 0) << result.message;
  if (c.services) {
    // One sync, and to the committed pin. The list would also show a second sync or a stop at the
    // staged pin.
    EXPECT_EQ(services.synced, std::vector<state::Hash32>{committed_pin});
  }
  // Only the pin was staged: with it back nothing stays staged.
  EXPECT_EQ(staged_anchor(), std::nullopt);
  // The link counts as a node, not as a file, and sends no path event.
  std::optional<std::array<std::uint64_t, 5>> finished;
  bool path_event = false;
  for (const auto& e : call.events()) {
    if (auto p = e.payload_as<unstage::UnstageCountersEvent>();
        p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::UnstageFinished))
      finished = p->counts;
    if (auto p = e.payload_as<unstage::PathUnstagedEvent>(); p && p->path.view() == "lib") path_event = true;
  }
  EXPECT_FALSE(path_event);
  ASSERT_TRUE(finished);
  // Counter 0 counts nodes and counter 2 files, so one link gives 1 and 0 here, while an ordinary
  // file in the table above counts in counter 2.
  EXPECT_EQ((*finished)[0], 1u);
  EXPECT_EQ((*finished)[2], 0u);
}

// Only the link node is asked for: what the linked repository holds staged
// is left alone, and the log says so.
TEST_F(UnstageLinkPin, TheNodeAloneLeavesTheLinkedRepositoryAndSaysSo) {
  // "x" is an ordinary file in the staged pin's revision, so nothing is staged inside the link and
  // the pin itself may go back. The next test is the opposite case.
  build();
  scan::test::put(work / "lib/x", "two");
  scan::test::age(work / "lib/x");
  testing::LogCapture log(base::kLogInfo);
  const bool done = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    unstage::UnstageRequest request;
    request.paths = {(work / "lib").string()};
    // The option is part of the request, so the test calls `unstage::unstage_paths` directly and
    // not through the fixture's helper.
    request.options.single_node = true;
    co_return (co_await unstage::unstage_paths(repo, std::move(request))).has_value();
  });
  ASSERT_TRUE(done);
  EXPECT_GE(log.find("Single node option set, skipping link directory processing"), 0);
}

// Something stays staged inside the staged pin: asked for the link node
// alone, the unstage keeps that pin staged, and with it the staged state.
TEST_F(UnstageLinkPin, TheNodeAloneKeepsAPinWithStagedChangesInside) {
  // Here "x" carries a staged change inside the revision the staged pin names. Putting the
  // committed pin back would cut the staged tree off from that change, so the pin and its staged
  // mark must stay.
  build(std::nullopt, static_cast<std::uint16_t>(nf::File | nf::StagedModify));
  scan::test::put(work / "lib/x", "two");
  scan::test::age(work / "lib/x");
  const bool done = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    unstage::UnstageRequest request;
    request.paths = {(work / "lib").string()};
    request.options.single_node = true;
    co_return (co_await unstage::unstage_paths(repo, std::move(request))).has_value();
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(staged_anchor()) << "the staged changes inside the link are kept";
  const auto link = staged_node("lib");
  ASSERT_TRUE(link);
  EXPECT_NE(link->flags & nf::Staged, 0);
  // Compares the 32 bytes of the pin. The repository id that follows them in the address is not
  // part of this comparison.
  EXPECT_TRUE(std::equal(staged_pin.begin(), staged_pin.end(), link->address.begin()));
}

// The staged link names another linked repository than the committed one:
// the committed pin belongs to a repository the node no longer names, so
// nothing is put back and the staged state stays.
TEST_F(UnstageLinkPin, APinOfAnotherRepositoryHasNoCommittedEntryToTakeBack) {
  // The registry entry still belongs to `linked_id`, while the staged node names this other
  // repository, so the lookup of a committed entry for the node has no match.
  build(state::RepositoryId{0x4F, 0x54, 0x48});
  scan::test::put(work / "lib/x", "two");
  scan::test::age(work / "lib/x");
  const auto before = staged_anchor();
  ASSERT_TRUE(before);
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  VosselCallError record = call.run(unstage(work, std::move(args)));
  const auto contexts = error_contexts(record);
  // Frees the record, so the contexts had to be copied first.
  const CallResult result = take_record(record);
  ASSERT_NE(result.code, 0);
  const auto at = [&](const std::string& text) { return std::find(contexts.begin(), contexts.end(), text); };
  ASSERT_NE(at("Failed to find link registry entry"), contexts.end()) << ::testing::PrintToString(contexts);
  // Contexts are listed oldest first: the registry lookup fails innermost and stands before the
  // context that the link's reset adds on the way out.
  EXPECT_LT(at("Failed to find link registry entry"), at("Failed to reset staged-update link"));
  EXPECT_EQ(staged_anchor(), before);
  EXPECT_EQ(vossel::testing::read_file(work / "lib/x"), "two");
}

// The staged pin's tree is gone from the store: the question whether
// anything inside it stays staged fails, and says where.
TEST_F(UnstageLinkPin, AnUnreadableStagedPinNamesTheLinkedChildrenCheck) {
  // Removes the tree but keeps the header of the staged pin. The linked state can therefore still
  // be opened, and the failure moves to the later step that reads its nodes.
  build();
  drop_state_tree(linked_id, staged_pin);
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  VosselCallError record = call.run(unstage(work, std::move(args)));
  const auto contexts = error_contexts(record);
  const CallResult result = take_record(record);
  ASSERT_NE(result.code, 0);
  const auto at = [&](const std::string& text) { return std::find(contexts.begin(), contexts.end(), text); };
  ASSERT_NE(at("Failed checking linked node children"), contexts.end()) << ::testing::PrintToString(contexts);
  EXPECT_LT(at("Failed checking linked node children"), at("Failed to check link staged pin change"));
  // The failure must carry the context of the linked check and not that of the check on ordinary
  // children.
  EXPECT_EQ(at("Failed to check node children"), contexts.end());
}

// Something stays staged inside the staged pin, so the link is unstaged
// inside; the committed pin's state is gone from the store: opening it fails
// as the unstage of the link's nodes.
TEST_F(UnstageLinkPin, AnUnreadableCommittedPinFailsTheUnstageOfTheLinksNodes) {
  build(std::nullopt, static_cast<std::uint16_t>(nf::File | nf::StagedModify));
  const bool dropped = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // Removes the record stored under the committed pin's own address, so that state cannot be
    // opened at all. `drop_state_tree` would be too mild here, because it keeps the header.
    co_return (co_await repo->record->stores.immutable->obliterate(linked_id, storage::Address{committed_pin, {}}, {}))
        .has_value();
  });
  ASSERT_TRUE(dropped);
  // Can still be read, since reading the anchor does not open the linked states. Comparing it at
  // the end shows that the failed call left the staged state in place.
  const auto before = staged_anchor();
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  VosselCallError record = call.run(unstage(work, std::move(args)));
  const auto contexts = error_contexts(record);
  const CallResult result = take_record(record);
  ASSERT_NE(result.code, 0);
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to unstage link nodes"), contexts.end())
      << ::testing::PrintToString(contexts);
  EXPECT_EQ(std::find(contexts.begin(), contexts.end(), "Failed to deserialize revision state"), contexts.end())
      << ::testing::PrintToString(contexts);
  EXPECT_EQ(staged_anchor(), before);
}

// Syncs the link folder as RecordingLinkServices does, and then spoils the
// layer list: the one step of the repository's share that runs code the
// test controls, before the layers' shares read the list again.
class LayerListSpoilingServices final : public RecordingLinkServices {
 public:
  // Holds the path of the layer list to overwrite. The rest, including the record of synced
  // revisions, comes from the base class.
  explicit LayerListSpoilingServices(fs::path layer_file) : layer_file_(std::move(layer_file)) {}
  asio::awaitable<realize::RealizeResult<void>> materialize_linked_state(const realize::LinkSync& request) override {
    // The real sync runs first and its result is returned unchanged, so the repository's share
    // succeeds and the error can only come from reading the layer list afterwards. The text
    // written is cut off inside a table header and does not parse.
    auto synced = co_await RecordingLinkServices::materialize_linked_state(request);
    scan::test::put(layer_file_, "[[layers\nthis is no layer list");
    co_return synced;
  }

 private:
  fs::path layer_file_;
};

// The layer file is staged before `build`, which then replaces the repository's current and staged
// anchors. The layer's staged state survives, because it is recorded in the layer list and not in
// those anchors.
TEST_F(UnstageLinkPin, ALayerListThatCannotBeReadAgainFailsWithItsOwnError) {
  add_layer();
  put(work / "lay/new.txt", "in the layer");
  ASSERT_EQ(stage_paths({"lay/new.txt"}).code, 0);
  build();
  scan::test::put(work / "lib/x", "two");
  scan::test::age(work / "lib/x");
  LayerListSpoilingServices services(layer_file);
  services.content[committed_pin] = "one";
  VosselFileUnstageArgs args{{(work / "lib").string(), (work / "lay/new.txt").string()}};
  const CallResult result = take_record(call.run(unstage(work, std::move(args), &services)));
  // Shows that the sync ran, and with it the step that spoils the list. Without this check, a call
  // that failed earlier could look like the expected failure.
  ASSERT_EQ(services.synced, std::vector<state::Hash32>{committed_pin}) << result.message;
  ASSERT_NE(result.code, 0);
  // The parse error must come through under its own message. The second check rules out that it is
  // reported as a list that changed during the call, which is a different condition.
  EXPECT_TRUE(result.message.starts_with("Failed to list layers: failed to parse config")) << result.message;
  EXPECT_EQ(result.message.find("The layer list changed during the call"), std::string::npos) << result.message;
}

// Syncs the link folder, then puts a second layer in front of the first in
// the layer list, as a concurrent writer may: the layers' shares read the
// list again after the repository's share.
class LayerListReorderingServices final : public RecordingLinkServices {
 public:
  explicit LayerListReorderingServices(fs::path layer_file) : layer_file_(std::move(layer_file)) {}
  asio::awaitable<realize::RealizeResult<void>> materialize_linked_state(const realize::LinkSync& request) override {
    auto synced = co_await RecordingLinkServices::materialize_linked_state(request);
    auto recorded = co_await config::load_layer_config(layer_file_);
    // Copies the front entry, renames it and clears its staged state, then inserts it in front.
    // The list goes from "lay" to "other", "lay", so an index remembered from before the sync
    // would now point at the wrong layer.
    if (recorded && !recorded->layers.empty()) {
      config::Layer other = recorded->layers.front();
      other.target_path = "other";
      other.staged = {};
      recorded->layers.insert(recorded->layers.begin(), other);
      const config::CallSettings settings;
      reordered = (co_await config::save_layer_config(layer_file_, std::move(*recorded), settings)).has_value();
    }
    co_return synced;
  }
  // True once the changed list was saved. The test asserts it, because otherwise it would pass
  // without any reordering.
  bool reordered = false;

 private:
  fs::path layer_file_;
};

// The paths of a layer are unstaged in that layer wherever the list now
// holds it, not in whichever layer took its place.
TEST_F(UnstageLinkPin, ALayerThatMovedInTheListIsStillTheOneUnstaged) {
  // The order matters as in the test above: the layer is staged first, then `build` replaces the
  // repository's own anchors.
  add_layer();
  put(work / "lay/new.txt", "in the layer");
  ASSERT_EQ(stage_paths({"lay/new.txt"}).code, 0);
  build();
  scan::test::put(work / "lib/x", "two");
  scan::test::age(work / "lib/x");
  LayerListReorderingServices services(layer_file);
  services.content[committed_pin] = "one";
  VosselFileUnstageArgs args{{(work / "lib").string(), (work / "lay/new.txt").string()}};
  const CallResult result = take_record(call.run(unstage(work, std::move(args), &services)));
  ASSERT_TRUE(services.reordered);
  ASSERT_EQ(result.code, 0) << result.message;
  auto recorded = call.run(config::load_layer_config(layer_file));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->layers.size(), 2u);
  // The copy in front began without a staged state and must still have none. "lay", now at index
  // 1, must have a staged state in which the file is no longer staged.
  EXPECT_EQ(recorded->layers[0].staged, state::Hash32{}) << "the layer now first was not touched";
  EXPECT_EQ(recorded->layers[1].target_path, "lay");
  const auto flags = layer_node_flags(recorded->layers[1].staged, "new.txt");
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & nf::Staged, 0) << "the moved layer's path was unstaged";
}

// The values are services, forced, `local_x`, refused and `x_after`. The two cases without
// services repeat the next two, so the call's own services and injected ones are held to the same
// result: "two" gives way to "one", "mine" is refused. The last case differs from
// LocalChangesRefuse in the forced flag alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnstageLinkPin,
    ::testing::Values(LinkPinCase{"TheCallsOwnServicesBringTheCommittedPin", false, false, "two", false, "one"},
                      LinkPinCase{"TheCallsOwnServicesKeepLocalChanges", false, false, "mine", true, "mine"},
                      LinkPinCase{"FolderFollowsTheCommittedPin", true, false, "two", false, "one"},
                      LinkPinCase{"LocalChangesRefuse", true, false, "mine", true, "mine"},
                      LinkPinCase{"ForcedRunDiscardsThem", true, true, "mine", false, "one"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// A layer folder "lay" with its own repository id and committed state.
// The committed tree holds "keep"; the staged tree adds a link at "lib"
// pinned to a linked revision with x = "one", whose file is on disk.
class UnstageAddedLink : public UnstageFixture {
 protected:
  const state::RepositoryId linked_id{0x41, 0x44, 0x44};

  // The linked revision is stored without its content, since the address of "x" is computed and
  // not written. That is enough, because undoing an added link takes files away and never has to
  // fetch them.
  void build() {
    commit({{"keep", "k"}});
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto pin = co_await store_linked_revision(*repo, linked_id, "one");
      auto anchors = co_await repository::load_current_anchor_state(*repo);
      if (!pin || !anchors) co_return false;
      const state::Hash32 current = anchors->current->table.address;
      auto staged = co_await state::open_state_header(*repo->access, current);
      if (!staged) co_return false;
      state::Node link;
      link.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedAdd);
      link.name_hash = state::hash_node_name("lib");
      std::copy(pin->begin(), pin->end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      // The node must be attached before the registry record is made, as the record refers to the
      // node by the id that attaching returns.
      auto node = co_await state::attach_child_node(**staged, *repo->access, state::ROOT_NODE, link, "lib");
      if (!node) co_return false;
      state::StateLink record;
      record.link_id = linked_id;
      record.local_node = *node;
      // The record carries the pin as its signature, next to the link's id and node, so that node
      // and registry entry describe the same link.
      std::copy(pin->begin(), pin->end(), record.signature.begin());
      if (!co_await state::add_state_link(**staged, *repo->access, record)) co_return false;
      (*staged)->mark_dirty();
      state::base_state_on_reference(**staged, current);
      auto stored = co_await state::store_state(**staged, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
  }
};

TEST_F(UnstageAddedLink, TheLinksFilesLeaveAndItsEntryGoes) {
  build();
  scan::test::put(work / "lib/x", "one");
  scan::test::age(work / "lib/x");
  // Captures down to trace level, but for the unstage's own log target. The level of each matching
  // line is compared below, so a second discard line at any captured level would be noticed.
  testing::LogCapture log(base::kLogTrace, unstage::kUnstageLogTarget);
  const CallResult result = unstage_paths({"lib"});
  ASSERT_EQ(result.code, 0) << result.message;
  // One debug line per discarded add, the link's own steps included.
  std::vector<std::uint32_t> discard_levels;
  for (const auto& line : log.lines())
    if (line.message.starts_with("Discarding staged add ")) discard_levels.push_back(line.level);
  EXPECT_EQ(discard_levels, std::vector<std::uint32_t>{base::kLogDebug});
  EXPECT_FALSE(fs::exists(work / "lib"));
  EXPECT_EQ(vossel::testing::read_file(work / "keep"), "k");
  // Nothing is left staged, so no link entry either.
  EXPECT_EQ(staged_anchor(), std::nullopt);
  // Becomes true when the last path event for "lib" carries mark 2. Unlike a pin that goes back, a
  // discarded link does send a path event.
  bool discarded = false;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<unstage::PathUnstagedEvent>(); p && p->path.view() == "lib") discarded = p->mark == 2;
  EXPECT_TRUE(discarded);
}

TEST_F(UnstageAddedLink, ChangesOfTheUsersInTheLinkRefuseAndStay) {
  build();
  // "mine" differs from the "one" the added link pins. Taking the link away would delete the
  // user's text, so the whole call has to refuse before it removes anything.
  scan::test::put(work / "lib/x", "mine");
  scan::test::age(work / "lib/x");
  const auto before = staged_anchor();
  VosselFileUnstageArgs args;
  args.paths.push_back((work / "lib").string());
  VosselCallError record = call.run(unstage(work, std::move(args)));
  // Read before `take_record` frees the record on the next line.
  const std::vector<std::string> contexts = error_contexts(record);
  const CallResult result = take_record(record);
  EXPECT_EQ(result.code,
            take_record(error_set::make_error_record(unstage::UnstageError::make(error_set::LocalModifications{}))).code)
      << result.message;
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to check the link path"), contexts.end())
      << ::testing::PrintToString(contexts);
  EXPECT_EQ(vossel::testing::read_file(work / "lib/x"), "mine");
  EXPECT_EQ(staged_anchor(), before);
}

// The committed tree links "lib" to a linked revision holding x = "one";
// the staged tree deletes the link and drops its registry entry, and the
// user has put a file where the link's folder was.
class UnstageRemovedLink : public UnstageFixture {
 protected:
  const state::RepositoryId linked_id{0x52, 0x4D, 0x56};
  state::Hash32 pin{};

  // This time the linked content really is in the store, because undoing a delete has to bring the
  // link's files back.
  void build() {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto one = co_await store_readable_linked_revision(repo, linked_id, "one");
      if (!one) co_return false;
      pin = *one;
      auto committed = co_await commit_link_tree(*repo, linked_id, pin);
      if (!committed) co_return false;
      const state::NodeId link_node = committed->first;
      const state::Hash32 current = committed->second;
      auto staged = co_await state::open_state_header(*repo->access, current);
      if (!staged) co_return false;
      auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(link_node));
      if (!block) co_return false;
      {
        std::unique_lock guard((*block)->lock);
        state::Node n = (*block)->content.image.node(state::slot_of(link_node));
        // Changes the flags and leaves the address, so the deleted node still names its pin and
        // repository. The registry entry is removed separately below; the unstage has to restore
        // both.
        n.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedDelete);
        (*block)->content.image.set_node(state::slot_of(link_node), n);
      }
      state::mark_node_block_dirty(**staged, *block, state::block_index_of(link_node));
      if (!co_await state::remove_state_link(**staged, *repo->access, linked_id, link_node)) co_return false;
      (*staged)->mark_dirty();
      state::base_state_on_reference(**staged, current);
      auto stored = co_await state::store_state(**staged, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
    // Puts a plain file at the path where the link's folder has to return. It is written after the
    // states are stored, so no state knows of it.
    scan::test::put(work / "lib", "mine");
  }
};

// The user's file stands where a folder is needed. Without leave to discard, the unstage must
// refuse with the code for local changes and keep both the file and the staged delete.
TEST_F(UnstageRemovedLink, AFileAtTheLinkPathRefusesAndStays) {
  build();
  const auto before = staged_anchor();
  ASSERT_TRUE(before);
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  VosselCallError record = call.run(unstage(work, std::move(args)));
  const std::vector<std::string> contexts = error_contexts(record);
  const CallResult result = take_record(record);
  EXPECT_EQ(result.code,
            take_record(error_set::make_error_record(unstage::UnstageError::make(error_set::LocalModifications{}))).code)
      << result.message;
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to reset staged-remove link"), contexts.end())
      << ::testing::PrintToString(contexts);
  EXPECT_TRUE(fs::is_regular_file(work / "lib"));
  EXPECT_EQ(vossel::testing::read_file(work / "lib"), "mine");
  EXPECT_EQ(staged_anchor(), before);
}

TEST_F(UnstageRemovedLink, DiscardingLocalChangesBringsTheLinkFolderBack) {
  build();
  RecordingLinkServices services;
  services.content[pin] = "one";
  const bool done = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    unstage::UnstageRequest request;
    request.paths = {(work / "lib").string()};
    // The difference from the refusing test: with this option the file at "lib" may be replaced by
    // the folder.
    request.options.discard_local = true;
    // A plain pointer to a local of the test. It stays valid because the call finishes inside
    // `with_repository`, before `services` goes out of scope.
    request.link_services = &services;
    auto unstaged = co_await unstage::unstage_paths(repo, std::move(request));
    co_return unstaged.has_value();
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(fs::is_directory(work / "lib"));
  EXPECT_EQ(vossel::testing::read_file(work / "lib/x"), "one");
  // One sync, to the pin the deleted node had kept.
  EXPECT_EQ(services.synced, std::vector<state::Hash32>{pin});
  // The registry entry is back, so nothing stays staged.
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

// A dry run of the same: it succeeds, and the user's file, the folder and the
// link's files stay as they are.
TEST_F(UnstageRemovedLink, ADryRunLeavesTheLinkPathAsItIs) {
  build();
  const auto before = staged_anchor();
  RecordingLinkServices services;
  services.content[pin] = "one";
  // Set around the whole `with_repository` call, so it also covers opening and closing the
  // repository. It is reset before the anchor is read back.
  call.context->dry_run = true;
  const bool done = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    unstage::UnstageRequest request;
    request.paths = {(work / "lib").string()};
    request.options.discard_local = true;
    request.link_services = &services;
    auto unstaged = co_await unstage::unstage_paths(repo, std::move(request));
    co_return unstaged.has_value();
  });
  call.context->dry_run = false;
  ASSERT_TRUE(done);
  EXPECT_TRUE(fs::is_regular_file(work / "lib"));
  EXPECT_EQ(vossel::testing::read_file(work / "lib"), "mine");
  // The run succeeds even though it may discard the file, but it must not ask for a sync. Together
  // with the unchanged file and anchor, this shows that nothing was applied.
  EXPECT_TRUE(services.synced.empty());
  EXPECT_EQ(staged_anchor(), before);
}

// A committed file whose node the staged tree turned into a link in place:
// its pin has no committed pin and no registry entry to come back to.
TEST_F(UnstageFixture, ALinkStagedOverACommittedFileHasNoPinToTakeBack) {
  const state::RepositoryId linked_id{0x46, 0x49, 0x4C};
  // The committed entry is a file, so its address is a content address and cannot serve as a pin.
  // Nothing was ever entered in the link registry for this node either.
  commit({{"lib", "f"}});
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto pin = co_await store_linked_revision(*repo, linked_id, "one");
    auto anchors = co_await repository::load_current_anchor_state(*repo);
    if (!pin || !anchors) co_return false;
    const state::Hash32 current = anchors->current->table.address;
    auto staged = co_await state::open_state_header(*repo->access, current);
    if (!staged) co_return false;
    auto found = co_await state::find_node_by_path(**staged, *repo->access, "lib", state::LinkOpener{});
    if (!found) co_return false;
    const state::NodeId id = found->node;
    auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(id));
    if (!block) co_return false;
    {
      std::unique_lock guard((*block)->lock);
      state::Node n = (*block)->content.image.node(state::slot_of(id));
      // Flags, child, size and address are replaced; the node's id and name hash stay, so the link
      // sits in the file's own slot. No registry record is added, unlike in the other link setups.
      n.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedModify);
      n.child = state::ROOT_NODE;
      n.size = 0;
      std::copy(pin->begin(), pin->end(), n.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), n.address.begin() + 32);
      (*block)->content.image.set_node(state::slot_of(id), n);
    }
    state::mark_node_block_dirty(**staged, *block, state::block_index_of(id));
    (*staged)->mark_dirty();
    state::base_state_on_reference(**staged, current);
    auto stored = co_await state::store_state(**staged, *repo->access);
    co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
  });
  ASSERT_TRUE(ok);
  const auto before = staged_anchor();
  VosselFileUnstageArgs args{{(work / "lib").string()}};
  VosselCallError record = call.run(unstage(work, std::move(args)));
  const auto contexts = error_contexts(record);
  const CallResult result = take_record(record);
  // Expected to fail as a link that is not found, a different error from the local changes of the
  // tests above. The anchor must stay as it was.
  EXPECT_EQ(result.code,
            take_record(error_set::make_error_record(unstage::UnstageError::make(error_set::LinkNotFound{}))).code)
      << result.message;
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to reset staged-update link"), contexts.end())
      << ::testing::PrintToString(contexts);
  EXPECT_EQ(staged_anchor(), before);
}

class UnstageLayer : public UnstageFixture {
 protected:
  // Reads the list from disk on each call, so it shows what the last call saved. It looks at the
  // first layer, which is enough as these tests record just one. An unreadable list fails the test
  // and gives an empty address.
  state::Hash32 layer_staged() {
    auto recorded = call.run(config::load_layer_config(layer_file));
    EXPECT_TRUE(recorded);
    return recorded ? recorded->layers.at(0).staged : state::Hash32{};
  }

  // The path is the one in the layer's tree. For a layer that shows the folder "src", the file at
  // "lay/new.txt" is "src/new.txt" here.
  std::optional<std::uint16_t> layer_flags(const std::string& path) { return layer_node_flags(layer_staged(), path); }

  // Removes the node blocks and the block list of the layer's state
  // `address` from the store; its header stays readable.
  void drop_layer_tree(const state::Hash32& address) { drop_state_tree(layer_id, address); }

  // How many records the instance's store holds.
  std::optional<std::uint64_t> store_records() {
    // Counts across the whole store, so a record written for the layer or for the repository would
    // both be seen. The index is loaded before the count; if that fails the result is empty, and
    // the caller asserts that its first count is not.
    return with_repository<std::optional<std::uint64_t>>(
        [](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint64_t>> {
          const auto store = repo->record->stores.immutable;
          if (!co_await store->load_index()) co_return std::nullopt;
          co_return co_await store->count_entries();
        });
  }
};

// Takes over the record: the texts are copied, then the record is freed. The caller's copy of the
// struct still points at the freed memory, so it must not be used or freed again.
std::vector<std::string> contexts_of(VosselCallError record) {
  std::vector<std::string> out = error_contexts(record);
  error_set::free_error_record(record);
  return out;
}

// Unstaging the layer folder alone reads no node of the layer's tree; the
// check of what stays staged then meets the missing blocks.
TEST_F(UnstageLayer, ALayerStateWithoutItsTreeFailsTheCheckOfWhatStaysStaged) {
  commit({{"keep", "1"}});
  add_layer();
  put(work / "lay/new.txt", "in the layer");
  ASSERT_EQ(stage_paths({"lay/new.txt"}).code, 0);
  const state::Hash32 before = layer_staged();
  ASSERT_NE(before, state::Hash32{});
  // Keeps the header, so the layer's staged state opens and the failure has to come from the later
  // check that walks its nodes.
  drop_layer_tree(before);
  const auto contexts = with_repository<std::optional<std::vector<std::string>>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::vector<std::string>>> {
        unstage::UnstageRequest request;
        request.paths = {(work / "lay").string()};
        request.options.single_node = true;
        auto done = co_await unstage::unstage_paths(repo, std::move(request));
        // A success is turned into an empty result, which the assertion below reports. Otherwise
        // the contexts of the error are returned for comparison.
        if (done) co_return std::nullopt;
        co_return contexts_of(error_set::make_error_record(done.error()));
      });
  ASSERT_TRUE(contexts) << "the call succeeded";
  EXPECT_NE(std::find(contexts->begin(), contexts->end(), "Failed to check staged and dirty nodes"), contexts->end())
      << ::testing::PrintToString(*contexts);
  EXPECT_EQ(layer_staged(), before);
}

TEST_F(UnstageLayer, ADryRunStoresNoLayerState) {
  commit({{"keep", "1"}});
  add_layer();
  put(work / "lay/a.txt", "one");
  put(work / "lay/b.txt", "two");
  // Stages two files and unstages one. The other stays staged, so a normal run would have a new
  // layer state to store, and the dry run has something to hold back.
  ASSERT_EQ(stage_paths({"lay/a.txt", "lay/b.txt"}).code, 0);
  const state::Hash32 before = layer_staged();
  const auto records = store_records();
  ASSERT_TRUE(records);
  (void)call.events();
  call.context->dry_run = true;
  const CallResult result = unstage_paths({"lay/a.txt"});
  call.context->dry_run = false;
  ASSERT_EQ(result.code, 0) << result.message;
  // The number of records shows more than the layer list does: a state that was written but not
  // recorded in the list would leave `layer_staged` the same and still raise the count.
  EXPECT_EQ(store_records(), records);
  EXPECT_EQ(layer_staged(), before);
  EXPECT_FALSE(outcome_of(call.events()).stored);
}

TEST_F(UnstageLayer, AnUnreadableLayerListFailsTheCall) {
  commit({{"keep", "1"}});
  put(work / "top.txt", "in the repository");
  ASSERT_EQ(stage_paths({"top.txt"}).code, 0);
  const auto before = staged_anchor();
  // Spoiled after staging, so the setup works with a readable list. The path asked for lies
  // outside any layer, yet the list is needed to know that, so the call must fail before it
  // changes the repository's staged state.
  put(layer_file, "[[layers\nthis is no layer list");
  (void)call.events();
  const CallResult result = unstage_paths({"top.txt"});
  EXPECT_NE(result.code, 0);
  EXPECT_TRUE(result.message.starts_with("Failed to list layers")) << result.message;
  EXPECT_EQ(staged_anchor(), before) << "nothing was unstaged";
  EXPECT_NE(staged_node("top.txt")->flags & nf::Staged, 0);
}

// Paths inside the layer are unstaged in the layer's state, the others in
// the repository's; the root reaches both. A layer that shows a folder of
// its repository holds its files below that folder.
struct LayerCase {
  std::string name;
  std::vector<std::string> unstaged;
  // Whether the layer's state is expected to change. When false, the address in the layer list
  // must be exactly the one from before.
  bool layer_unstaged;
  bool repository_unstaged;
  // How many paths the shares start with in total. The root gives 2, one for the repository and
  // one for the layer below it; the other rows name one path in one place and give 1.
  std::uint64_t started;
  // The folder of the layer's repository that the layer shows; empty when it shows its root.
  std::string source = {};
};

class UnstageLayerTable : public UnstageLayer, public ::testing::WithParamInterface<LayerCase> {};

// Stages one new file in the layer and one beside it, unstages what the row names, and then
// compares both states. Each side is checked whether it was asked for or not, so a change that
// spills over into the other state is caught.
TEST_P(UnstageLayerTable, EachShareGoesToItsOwnState) {
  const LayerCase& c = GetParam();
  commit({{"keep", "1"}});
  add_layer(c.source);
  // The same file has two names: "lay/new.txt" on disk, and in the layer's tree "new.txt" or, with
  // source "src", "src/new.txt".
  const std::string in_layer = c.source.empty() ? "new.txt" : c.source + "/new.txt";
  put(work / "lay/new.txt", "in the layer");
  put(work / "top.txt", "in the repository");
  ASSERT_EQ(stage_paths({"lay/new.txt", "top.txt"}).code, 0);
  const auto repository_before = staged_anchor();
  const auto layer_before = layer_staged();
  ASSERT_TRUE(repository_before);
  ASSERT_TRUE(layer_flags(in_layer)) << in_layer;
  // Makes sure the file was staged in the layer to begin with; the later check that the mark is
  // gone would mean nothing otherwise.
  ASSERT_EQ(*layer_flags(in_layer) & nf::StagedAdd, nf::StagedAdd);
  (void)call.events();

  ASSERT_EQ(unstage_paths(c.unstaged).code, 0);
  const Outcome out = outcome_of(call.events());
  EXPECT_EQ(out.started, c.started);

  const auto layer = layer_flags(in_layer);
  ASSERT_TRUE(layer);
  if (c.layer_unstaged) {
    // Both the address and the flags are checked: the layer list must name a new state, and in it
    // the file must have gone from a staged add to a dirty add.
    EXPECT_NE(layer_staged(), layer_before);
    EXPECT_EQ(*layer & nf::Staged, 0);
    EXPECT_EQ(*layer & nf::DirtyAdd, nf::DirtyAdd);
  } else {
    EXPECT_EQ(layer_staged(), layer_before);
  }
  const auto top = staged_node("top.txt");
  ASSERT_TRUE(top);
  EXPECT_EQ((top->flags & nf::Staged) == 0, c.repository_unstaged);
  // The anchor must move exactly when the repository's share was asked for. A row for the layer
  // alone must leave its address untouched.
  EXPECT_EQ(staged_anchor() != repository_before, c.repository_unstaged);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstageLayerTable,
                         ::testing::Values(LayerCase{"InsideTheLayer", {"lay/new.txt"}, true, false, 1},
                                           LayerCase{"TheLayerFolder", {"lay"}, true, false, 1},
                                           LayerCase{"OutsideTheLayer", {"top.txt"}, false, true, 1},
                                           LayerCase{"Root", {""}, true, true, 2},
                                           LayerCase{"InsideALayerShowingAFolder", {"lay/new.txt"}, true, false, 1, "src"},
                                           LayerCase{"TheFolderOfALayerShowingAFolder", {"lay"}, true, false, 1, "src"}),
                         [](const auto& info) { return info.param.name; });

// A link the layer's staged tree adds at "lib" (below the folder the layer
// shows), pinned to a linked revision with x = "one". Its folder lies in the
// layer folder; the repository's own folder at the link's tree path holds the
// same file and is no business of the layer's.
struct LayerLinkCase {
  std::string name;
  std::string source;
  std::string tree_path;  // the link's path in the layer's tree
};

class UnstageLayerLink : public UnstageLayer, public ::testing::WithParamInterface<LayerLinkCase> {
 protected:
  const state::RepositoryId linked_id{0x4C, 0x4C, 0x4B};

  // Builds the layer's staged state by hand, through an access made for `layer_id` so that it
  // lands in the layer's partition. It expects exactly one recorded layer and fails the setup
  // otherwise.
  void stage_link_in_layer(const std::string& source) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto recorded = co_await config::load_layer_config(layer_file);
      auto pin = co_await store_linked_revision(*repo, linked_id, "one");
      if (!recorded || recorded->layers.size() != 1 || !pin) co_return false;
      config::LayerConfig layers = std::move(*recorded);
      const state::Hash32 current = layers.layers[0].current;
      auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
      auto staged = co_await state::open_state_header(*access, current);
      if (!staged) co_return false;
      // The link has to hang below the folder the layer shows, or it would not appear in the layer
      // folder. With source "src" the parent is that folder's node; without a source it is the
      // root.
      state::NodeId parent = state::ROOT_NODE;
      if (!source.empty()) {
        auto folder = co_await state::find_node_by_path(**staged, *access, source, state::LinkOpener{});
        if (!folder) co_return false;
        parent = folder->node;
      }
      state::Node link;
      link.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedAdd);
      link.name_hash = state::hash_node_name("lib");
      std::copy(pin->begin(), pin->end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      auto node = co_await state::attach_child_node(**staged, *access, parent, link, "lib");
      if (!node) co_return false;
      state::StateLink record;
      record.link_id = linked_id;
      record.local_node = *node;
      std::copy(pin->begin(), pin->end(), record.signature.begin());
      if (!co_await state::add_state_link(**staged, *access, record)) co_return false;
      (*staged)->mark_dirty();
      state::base_state_on_reference(**staged, current);
      auto stored = co_await state::store_state(**staged, *access);
      if (!stored) co_return false;
      // A layer's staged state is recorded in the layer list, where the repository's has an anchor
      // of its own. The list is saved last, after the state it names is in the store.
      layers.layers[0].staged = *stored;
      const config::CallSettings settings;
      co_return (co_await config::save_layer_config(layer_file, std::move(layers), settings)).has_value();
    });
    ASSERT_TRUE(ok);
  }
};

// Two identical files are on disk: "lay/lib/x", which belongs to the link, and one at the link's
// tree path taken from the repository's root, "lib/x" or "src/lib/x". An unstage that joined the
// tree path to the wrong base would delete the second one.
TEST_P(UnstageLayerLink, TheLinksFilesLeaveTheLayerFolderOnly) {
  const LayerLinkCase& c = GetParam();
  commit({{"keep", "k"}});
  add_layer(c.source);
  stage_link_in_layer(c.source);
  for (const fs::path& file : {work / "lay/lib/x", work / c.tree_path / "x"}) {
    put(file, "one");
    scan::test::age(file);
  }
  (void)call.events();
  const CallResult result = unstage_paths({"lay/lib"});
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_FALSE(fs::exists(work / "lay/lib"));
  EXPECT_EQ(vossel::testing::read_file(work / c.tree_path / "x"), "one");
  EXPECT_EQ(vossel::testing::read_file(work / "keep"), "k");
  EXPECT_EQ(layer_staged(), state::Hash32{}) << "nothing stays staged in the layer";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstageLayerLink,
                         ::testing::Values(LayerLinkCase{"ALayerShowingItsRoot", "", "lib"},
                                           LayerLinkCase{"ALayerShowingAFolder", "src", "src/lib"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// One case of unstaging through a link. `staged` and the keys of `expect` are relative to "lib",
// while `unstaged` is relative to the working tree, so the same file is "y" in one and "lib/y" in
// the other.
struct LinkedCase {
  std::string name;
  std::vector<std::string> staged;    // below "lib"
  std::vector<std::string> unstaged;  // "" the root
  std::map<std::string, After> expect;  // below "lib", in the linked state the link pins
  // When true, the staged anchor must be gone and `expect` is left empty, as no linked staged
  // state can be reached any more.
  bool nothing_left = false;
};

// "lib" links a linked repository holding x; new files are staged into it.
class UnstageLinked : public UnstageFixture, public ::testing::WithParamInterface<LinkedCase> {
 protected:
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};

  // Commits the link and writes the linked file to disk with the pinned content, so "x" itself is
  // unchanged. The content is not put in the store, as none of these cases has to fetch it.
  void build() {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto pin = co_await store_linked_revision(*repo, linked_id, "x content");
      co_return pin && co_await commit_link_tree(*repo, linked_id, *pin);
    });
    ASSERT_TRUE(ok);
    scan::test::put(work / "lib/x", "x content");
    scan::test::age(work / "lib/x");
  }

  // The flags of `path` in the linked state the staged tree's link pins.
  std::optional<std::uint16_t> linked_flags(const std::string& path) {
    // Goes through the link: takes the state that "lib" pins in the repository's staged tree and
    // looks the path up in it. It gives none when nothing is staged, because the link is read from
    // the staged state.
    const auto link = staged_node("lib");
    if (!link) return std::nullopt;
    return node_flags_in(linked_id, state::linked_state_of(*link).address, path);
  }
};

TEST_P(UnstageLinked, LinkedStateIsWhatTheCasePredicts) {
  const LinkedCase& c = GetParam();
  build();
  std::vector<std::string> staged;
  // Each file gets a content of its own and is staged by its path through the link.
  for (const auto& p : c.staged) {
    put(work / "lib" / p, "new " + p);
    staged.push_back("lib/" + p);
  }
  ASSERT_EQ(stage_paths(staged).code, 0);
  ASSERT_TRUE(staged_anchor());
  const auto files_before = read_working_tree(work);

  (void)call.events();
  const CallResult result = unstage_paths(c.unstaged);
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(read_working_tree(work), files_before);
  // Each unstaged file is reported by its path in the working tree, through
  // the link, not by its path inside the linked repository.
  std::set<std::string> reported;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<unstage::PathUnstagedEvent>()) reported.emplace(p->path.view());
  // What should be reported is the staged list without the entries expected to stay staged. In
  // OneOfTwoInside, y and z are staged and z stays, which leaves "lib/y". The comparison is
  // between sets, so order and repetition are not checked here.
  std::set<std::string> expected;
  for (const auto& p : c.staged)
    if (!c.expect.contains(p) || c.expect.at(p) != After::StillStaged) expected.insert("lib/" + p);
  EXPECT_EQ(reported, expected) << c.name;
  // With nothing left staged inside the link, the anchor goes, although the new files are still on
  // disk. The Add row of the first table differs: there the staged state stays to carry the dirty
  // add.
  if (c.nothing_left) {
    EXPECT_EQ(staged_anchor(), std::nullopt);
    return;
  }
  const auto link = staged_node("lib");
  ASSERT_TRUE(link);
  // While one file inside is still staged, the link must stay staged too, as its pin is what leads
  // to that file's state.
  EXPECT_NE(link->flags & nf::Staged, 0);
  for (const auto& [path, after] : c.expect) {
    const auto flags = linked_flags(path);
    ASSERT_TRUE(flags) << c.name << " " << path;
    if (after == After::StillStaged) {
      EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd) << c.name << " " << path;
    } else {
      EXPECT_EQ(*flags & nf::Staged, 0) << c.name << " " << path;
      EXPECT_EQ(*flags & nf::DirtyAdd, nf::DirtyAdd) << c.name << " " << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnstageLinked,
    ::testing::Values(LinkedCase{"OnlyPathInside", {"y"}, {"lib/y"}, {}, true},
                      LinkedCase{"OneOfTwoInside", {"y", "z"}, {"lib/y"}, {{"y", After::DirtyAdd}, {"z", After::StillStaged}}},
                      LinkedCase{"TheLinkItself", {"y", "z"}, {"lib"}, {}, true},
                      LinkedCase{"BothPathsInsideOneLink", {"y", "z"}, {"lib/y", "lib/z"}, {}, true},
                      LinkedCase{"TwoOfThreeInsideOneLink",
                                 {"y", "z", "w"},
                                 {"lib/y", "lib/z"},
                                 {{"y", After::DirtyAdd}, {"z", After::DirtyAdd}, {"w", After::StillStaged}}},
                      LinkedCase{"Root", {"y"}, {""}, {}, true}),
    [](const auto& info) { return info.param.name; });

// The linked repository's staged state adds a link "sub" of its own, pinned
// to a revision with x = "one": its folder is "lib/sub", and the repository's
// folder "sub" that holds the same file is left alone.
TEST_F(UnstageLinked, ALinkAddedInsideALinkLeavesItsOwnFolder) {
  // Works from the inside out: the inner link is added to a staged state of the linked repository,
  // that state is stored, and its address then becomes the staged pin of "lib" in the repository's
  // own staged state.
  build();
  const state::RepositoryId inner_id{0x53, 0x55, 0x42};
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    const auto store = repo->record->stores.immutable;
    auto inner_pin = co_await store_linked_revision(*repo, inner_id, "one");
    auto anchors = co_await repository::load_current_anchor_state(*repo);
    if (!inner_pin || !anchors) co_return false;
    const state::Hash32 current = anchors->current->table.address;
    auto staged = co_await state::open_state_header(*repo->access, current);
    if (!staged) co_return false;
    auto lib = co_await state::find_node_by_path(**staged, *repo->access, "lib", state::LinkOpener{});
    if (!lib) co_return false;
    auto lib_node = co_await state::read_state_node(**staged, *repo->access, lib->node);
    if (!lib_node) co_return false;
    const auto pinned = state::linked_state_of(*lib_node);
    auto linked_access = state::local_store_access(store, linked_id);
    // Opened from the pin the committed link holds, and based on that same address further down,
    // so the inner link is the one difference between the linked states.
    auto linked = co_await state::open_state_header(*linked_access, pinned.address);
    if (!linked) co_return false;
    state::Node link;
    link.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedAdd);
    link.name_hash = state::hash_node_name("sub");
    std::copy(inner_pin->begin(), inner_pin->end(), link.address.begin());
    std::copy(inner_id.begin(), inner_id.end(), link.address.begin() + 32);
    auto node = co_await state::attach_child_node(**linked, *linked_access, state::ROOT_NODE, link, "sub");
    if (!node) co_return false;
    state::StateLink record;
    record.link_id = inner_id;
    record.local_node = *node;
    std::copy(inner_pin->begin(), inner_pin->end(), record.signature.begin());
    if (!co_await state::add_state_link(**linked, *linked_access, record)) co_return false;
    (*linked)->mark_dirty();
    state::base_state_on_reference(**linked, pinned.address);
    auto linked_staged = co_await state::store_state(**linked, *linked_access);
    if (!linked_staged) co_return false;
    auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(lib->node));
    if (!block) co_return false;
    {
      std::unique_lock guard((*block)->lock);
      state::Node n = (*block)->content.image.node(state::slot_of(lib->node));
      n.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedModify);
      // Overwrites the pin alone. The repository id behind it stays, because "lib" still links the
      // same repository.
      std::copy(linked_staged->begin(), linked_staged->end(), n.address.begin());
      (*block)->content.image.set_node(state::slot_of(lib->node), n);
    }
    state::mark_node_block_dirty(**staged, *block, state::block_index_of(lib->node));
    (*staged)->mark_dirty();
    state::base_state_on_reference(**staged, current);
    auto stored = co_await state::store_state(**staged, *repo->access);
    co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
  });
  ASSERT_TRUE(ok);
  // The same file once in the inner link's folder and once at "sub" below the repository's root.
  // The link's path inside the linked repository is "sub", so a folder worked out without the
  // "lib" prefix would hit the second file.
  for (const fs::path& file : {work / "lib/sub/x", work / "sub/x"}) {
    put(file, "one");
    scan::test::age(file);
  }
  const CallResult result = unstage_paths({"lib/sub"});
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_FALSE(fs::exists(work / "lib/sub"));
  EXPECT_EQ(vossel::testing::read_file(work / "lib/x"), "x content");
  EXPECT_EQ(vossel::testing::read_file(work / "sub/x"), "one");
  // The inner link was the one staged change, so undoing it also returns the pin of "lib", and the
  // staged state goes as a whole.
  EXPECT_EQ(staged_anchor(), std::nullopt) << "nothing stays staged";
}

// "lib" and "lib2" link the same repository; the linked staged state behind
// each adds a link of its own. Undoing both adds discards each from the
// staged state behind its own link, so nothing stays staged.
TEST_F(UnstageLinked, AddsBehindTwoLinksToOneRepositoryAreEachDiscarded) {
  // Does not use `build`, since the committed tree needs two links. Both name `linked_id` at the
  // same committed pin and differ in their staged states, so the linked repository's id alone
  // cannot tell them apart.
  const state::RepositoryId inner_id{0x53, 0x55, 0x42};
  const std::vector<std::pair<std::string, std::string>> links{{"lib", "sub"}, {"lib2", "sub2"}};
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    const auto store = repo->record->stores.immutable;
    auto pin = co_await store_linked_revision(*repo, linked_id, "x content");
    auto inner_pin = co_await store_linked_revision(*repo, inner_id, "one");
    if (!pin || !inner_pin) co_return false;
    state::StateHeader header;
    header.revision_number = 1;
    auto root = std::make_shared<state::State>(header, state::Hash32{}, false);
    auto linked_access = state::local_store_access(store, linked_id);
    std::vector<std::pair<state::NodeId, state::Hash32>> staged_pins;
    for (const auto& [name, inner_name] : links) {
      state::Node link;
      link.flags = nf::Link;
      link.name_hash = state::hash_node_name(name);
      std::copy(pin->begin(), pin->end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      auto node = co_await state::attach_child_node(*root, *repo->access, state::ROOT_NODE, link, name);
      if (!node) co_return false;
      state::StateLink record;
      record.link_id = linked_id;
      record.local_node = *node;
      // The two records share their link id and differ in the node, which is what separates the
      // two links in the registry.
      if (!co_await state::add_state_link(*root, *repo->access, record)) co_return false;
      // Behind this link: the linked revision with a staged-added link.
      auto linked = co_await state::open_state_header(*linked_access, *pin);
      if (!linked) co_return false;
      state::Node inner;
      inner.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedAdd);
      inner.name_hash = state::hash_node_name(inner_name);
      std::copy(inner_pin->begin(), inner_pin->end(), inner.address.begin());
      std::copy(inner_id.begin(), inner_id.end(), inner.address.begin() + 32);
      auto inner_node = co_await state::attach_child_node(**linked, *linked_access, state::ROOT_NODE, inner, inner_name);
      if (!inner_node) co_return false;
      state::StateLink inner_record;
      inner_record.link_id = inner_id;
      inner_record.local_node = *inner_node;
      std::copy(inner_pin->begin(), inner_pin->end(), inner_record.signature.begin());
      if (!co_await state::add_state_link(**linked, *linked_access, inner_record)) co_return false;
      (*linked)->mark_dirty();
      state::base_state_on_reference(**linked, *pin);
      auto linked_staged = co_await state::store_state(**linked, *linked_access);
      if (!linked_staged) co_return false;
      // Kept for later, because the committed state has to be stored with the plain pins before
      // the staged copy gets these.
      staged_pins.emplace_back(*node, *linked_staged);
    }
    auto current = co_await state::store_state(*root, *repo->access);
    if (!current || !co_await repository::store_current_anchor(*repo, *current)) co_return false;
    // The committed state is opened again as the start of the staged one, so the ids collected
    // above are valid in it. The block is fetched again for each link and changed under its lock,
    // so when both nodes share a block the second edit builds on the first.
    auto staged = co_await state::open_state_header(*repo->access, *current);
    if (!staged) co_return false;
    for (const auto& [id, address] : staged_pins) {
      auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(id));
      if (!block) co_return false;
      {
        std::unique_lock guard((*block)->lock);
        state::Node n = (*block)->content.image.node(state::slot_of(id));
        n.flags = static_cast<std::uint16_t>(nf::Link | nf::StagedModify);
        std::copy(address.begin(), address.end(), n.address.begin());
        (*block)->content.image.set_node(state::slot_of(id), n);
      }
      state::mark_node_block_dirty(**staged, *block, state::block_index_of(id));
    }
    (*staged)->mark_dirty();
    state::base_state_on_reference(**staged, *current);
    auto stored = co_await state::store_state(**staged, *repo->access);
    co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
  });
  ASSERT_TRUE(ok);
  for (const auto& [name, inner_name] : links) {
    put(work / name / "x", "x content");
    put(work / name / inner_name / "x", "one");
    scan::test::age(work / name / "x");
    scan::test::age(work / name / inner_name / "x");
  }
  // Both adds are undone in one call. An unstage that kept its linked states by repository id
  // would look for "sub2" in the state behind "lib", or drop one of the two results.
  const CallResult result = unstage_paths({"lib/sub", "lib2/sub2"});
  ASSERT_EQ(result.code, 0) << result.message;
  // The inner folders must go while the linked file next to them stays, for both links.
  for (const auto& [name, inner_name] : links) {
    EXPECT_FALSE(fs::exists(work / name / inner_name)) << name;
    EXPECT_EQ(vossel::testing::read_file(work / name / "x"), "x content") << name;
  }
  EXPECT_EQ(staged_anchor(), std::nullopt) << "nothing stays staged";
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// The "Command arguments" line of the path calls: a call may name a whole
// tree, so a long list shows its count, as the staging call's does.
TEST(FileCallArguments, PathListsNameSixteenPathsAndCountMore) {
  // Checks both sides of the limit: sixteen paths, "p0" to "p15", are written out, and the
  // seventeenth turns the list into its count.
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("p" + std::to_string(i));
  std::vector<std::string> seventeen = sixteen;
  seventeen.push_back("p16");
  const auto reset_text = [](const std::vector<std::string>& paths) {
    VosselFileResetArgs args;
    args.paths = paths;
    return reset_args_text(args);
  };
  const auto info_text = [](const std::vector<std::string>& paths) {
    VosselFileInfoArgs args;
    args.paths = paths;
    args.local = false;
    args.filtered = false;
    return info_args_text(args);
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::vector<std::string>&)> text;
    std::string counted;
  };
  // The same list rule for four calls, with the full text expected for the counted form, including
  // the other arguments. Reset and info go through named lambdas above because they set members
  // one by one; info fills in its two flags.
  const std::vector<Case> cases = {
      {"unstage", [](const auto& p) { return unstage_args_text({p}); }, "VosselFileUnstageArgs { paths: [17 items...] }"},
      {"reset", reset_text, "VosselFileResetArgs { paths: [17 items...], revision: None, purge: false }"},
      {"hash", [](const auto& p) { return hash_args_text({p}); }, "VosselFileHashArgs { paths: [17 items...] }"},
      {"info", info_text, "VosselFileInfoArgs { paths: [17 items...], revision: \"\", local: false, filtered: false }"},
  };
  for (const Case& c : cases) {
    const std::string listed = c.text(sixteen);
    // The long form is checked at its start and its end. The closing bracket right after "p15"
    // shows that nothing was cut off or added behind the sixteenth path.
    EXPECT_NE(listed.find("paths: [\"p0\", \"p1\", "), std::string::npos) << c.name << ": " << listed;
    EXPECT_NE(listed.find("\"p15\"]"), std::string::npos) << c.name << ": " << listed;
    EXPECT_EQ(c.text(seventeen), c.counted) << c.name;
  }
}

// A path's line break, control byte or broken UTF-8 is shown escaped, so the
// log line stays one line of text.
TEST(FileCallArguments, PathsAreShownEscaped) {
  EXPECT_EQ(unstage_args_text({{"a\nb", "c\x01", "q\"\\", "\xff"}}),
            "VosselFileUnstageArgs { paths: [\"a\\nb\", \"c\\u{1}\", \"q\\\"\\\\\", \"\xEF\xBF\xBD\"] }");
}

}  // namespace
}  // namespace vossel::file::test
