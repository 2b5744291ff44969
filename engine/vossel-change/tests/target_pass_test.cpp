/*
 * Checks how run_target_pass sorts a stream of target changes against a finished list of source
 * changes. One fixture stores three small trees and takes both sides from state diffs that share a
 * base; the other feeds in handmade records through its own producer, for combinations that such
 * diffs don't give. The results are rendered as text lines and compared list by list, along with
 * one mark per source change that tells whether the pass dealt with it. The last test covers the
 * predicate that drops changes of the stored form, which the first fixture also applies to its
 * source list.
 */
#include "vossel/change/target_pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "change_builder.hpp"
#include "tree_builder.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::change::target_pass_test {
namespace {

using namespace vossel::state;

constexpr std::uint16_t kFile = node_flags::File;
constexpr std::uint16_t kLink = node_flags::Link;
constexpr std::uint16_t kDir = 0;

// A file's address: content hash byte `hash`, file identity byte `identity`.
NodeAddress file_address(std::uint8_t hash, std::uint8_t identity) {
  NodeAddress a{};
  a[0] = hash;
  // Keeps the content hash nonzero even for hash 0. A test that wants a file without a content
  // hash has to clear this byte as well.
  a[1] = 0xF1;
  // The last byte of the 48-byte address lies in the identity part, so two files can share their
  // content and still differ here.
  a[47] = identity;
  return a;
}

// One node of a tree, in the order nodes are added (parents first), so the
// node ids of two trees built alike line up.
struct Entry {
  const char* path;
  std::uint16_t flags = kFile;
  std::uint8_t hash = 0;
  std::uint8_t identity = 0;
  std::uint16_t mode = 0;
};
// Hash and identity don't matter for a folder, since store() replaces its address with a tagged
// one.
Entry folder(const char* path) { return {path, kDir}; }
Entry file(const char* path, std::uint8_t hash, std::uint8_t identity, std::uint16_t mode = 0) {
  return {path, kFile, hash, identity, mode};
}

// "action path [<- previous]"
std::string line(const NodeChange& c) {
  std::string out = std::to_string(c.action) + " " + std::string(change_current_display(c));
  // The previous path appears only if change_previous_path yields one, so a plain "3 b/f" stands
  // for a move that is restated at its new place.
  if (const auto previous = change_previous_path(c)) out += " <- " + std::string(path::path_ref_as_str(*previous));
  return out;
}
std::vector<std::string> lines(const ChangeList& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(line(c));
  return out;
}
std::vector<std::string> lines(const ConflictList& conflicts) {
  std::vector<std::string> out;
  for (const auto& [source, target] : conflicts) {
    // Both records of a pair must carry the conflict flag. Checking it here covers each test that
    // renders conflicts, without mention in the expected lines.
    EXPECT_EQ(source.flags, change_flags::Conflict);
    EXPECT_EQ(target.flags, change_flags::Conflict);
    out.push_back(line(source) + " | " + line(target));
  }
  return out;
}
std::vector<std::string> lines(const std::vector<PathValue>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(path::path_ref_as_str(p));
  return out;
}
// One digit per source change, 1 if the pass handled it: "0" is a single source change left over,
// and an empty string means there were no source changes.
std::string marks(const MarkVector& handled) {
  std::string out;
  for (bool m : handled) out += m ? '1' : '0';
  return out;
}

// A list left out of an initializer stays empty and is still compared, so a case also states what
// must not be reported.
struct Expected {
  std::vector<std::string> changes, conflicts, target_only, target_moves, replaced;
  std::string handled;
};

// The stream's order follows the diff's walk, so the target lists are
// compared as sets.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Compares changes, conflicts and replaced paths in their given order. Swaps, link paths and case
// moves are not looked at here; the record test checks those itself.
void expect_results(const TargetPassResults& r, const Expected& e, const char* what) {
  EXPECT_EQ(lines(r.changes), e.changes) << what;
  EXPECT_EQ(lines(r.conflicts), e.conflicts) << what;
  EXPECT_EQ(sorted(lines(r.target_only)), sorted(e.target_only)) << what;
  EXPECT_EQ(sorted(lines(r.target_moves)), sorted(e.target_moves)) << what;
  EXPECT_EQ(lines(r.replaced_paths), e.replaced) << what;
  EXPECT_EQ(marks(r.handled), e.handled) << what;
}

class TargetPassTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  std::uint8_t folder_tag_ = 0;

  // Stores a state holding `entries`. Folders get an address of their own
  // per state so the diff always walks into them.
  Hash32 store(const std::vector<Entry>& entries) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    std::map<std::string, NodeId> ids;
    ++folder_tag_;
    for (const Entry& e : entries) {
      const std::string path = e.path;
      const auto slash = path.rfind('/');
      // at() throws if a folder has not been listed before its contents, so the order of the
      // entries matters here, unlike with a map sorted by path.
      const NodeId parent = slash == std::string::npos ? ROOT_NODE : ids.at(path.substr(0, slash));
      NodeAddress address = file_address(e.hash, e.identity);
      if (e.flags == kDir) address = {folder_tag_, 0, 0xD1};
      // For a path without a slash, npos + 1 wraps round to 0 and substr returns the whole path as
      // the name.
      const NodeId id = test::add_test_node(*state, *access, path.substr(slash + 1), parent, e.flags, address);
      // The mode is not among the arguments of add_test_node, so it is written into the node
      // afterwards, before the state is stored.
      if (e.mode != 0) test::poke_test_node(*state, *access, id, [&](Node& n) { n.mode = e.mode; });
      ids[path] = id;
    }
    auto stored = test::run_on_pool(store_state(*state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return *stored;
  }

  struct Run {
    StateResult<TargetPassResults> results;
    ChangeList sources;
  };

  // The source changes come from the diff base -> source, the target stream
  // from base -> target, both real state diffs.
  Run run(const std::vector<Entry>& base, const std::vector<Entry>& source, const std::vector<Entry>& target,
          bool force = false, std::vector<PathValue> source_links = {}) {
    const Hash32 b = store(base), s = store(source), t = store(target);
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame and remain valid across each co_await.
    return test::run_on_pool([](SharedChangeRepository repo, Hash32 b, Hash32 s, Hash32 t, bool force,
                                std::vector<PathValue> links) -> asio::awaitable<Run> {
      const StoreAccess& access = *repo->access;
      auto base_state = (co_await open_state_header(access, b)).value();
      auto source_state = (co_await open_state_header(access, s)).value();
      auto target_state = (co_await open_state_header(access, t)).value();
      auto source_stream = co_await open_state_diff_stream(repo, base_state, source_state);
      auto sources = (co_await collect_state_diff_stream(source_stream)).value();
      // Source changes that touch just the stored form are removed before the pass, which drops
      // the same kind of change from the target stream. Left in, they would add marks to handled
      // and could meet target changes.
      std::erase_if(sources, is_reference_only_change);
      // The pass is given its source changes in sorted order; the record test sorts its handmade
      // list in the same way.
      sort_change_records(sources);

      TargetPassInputs in;
      in.target_stream = co_await open_state_diff_stream(repo, base_state, target_state);
      // The inputs borrow sources and links by pointer. Both are locals of this coroutine and
      // outlive the awaited pass; sources is moved out only afterwards.
      in.source_changes = &sources;
      in.source_link_paths = &links;
      in.base_state = base_state;
      in.target_state = target_state;
      in.force = force;
      auto results = co_await run_target_pass(std::move(in));
      co_return Run{std::move(results), std::move(sources)};
    }(repository, b, s, t, force, std::move(source_links)));
  }
};

TEST_F(TargetPassTest, CombinesStreamedTargetChangesWithSourceChanges) {
  // The three files have equal content and differ in identity, so a diff can't confuse one with
  // another by identity.
  const std::vector<Entry> base = {file("f", 1, 9), file("g", 1, 8), file("h", 1, 7)};
  struct Case {
    const char* what;
    std::vector<Entry> source, target;
    bool force;
    Expected expected;
  };
  // In the last case the source changes f from hash 1 to 2 and keeps mode 0, while the target
  // keeps hash 1 and sets mode 1. The two edits don't touch the same property, so f lands in
  // changes and not in conflicts. With force, a result that both sides share is listed too instead
  // of being left out as unchanged.
  const Case cases[] = {
      {"only the stored form changed: dropped",
       base, {file("f", 1, 5), file("g", 1, 8), file("h", 1, 7)}, false, {.handled = "" }},
      {"stored form changed with the executable bit: kept",
       base, {file("f", 1, 5, 1), file("g", 1, 8), file("h", 1, 7)}, false, {.target_only = {"0 f"}, .handled = ""}},
      {"both rewrote to the same content: unchanged",
       {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)}, {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)},
       false, {.handled = "1"}},
      {"the same with force: applied",
       {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)}, {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)},
       true, {.changes = {"0 f"}, .handled = "1"}},
      {"both rewrote differently: conflict",
       {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)}, {file("f", 3, 9), file("g", 1, 8), file("h", 1, 7)},
       false, {.conflicts = {"0 f | 0 f"}, .handled = "1"}},
      {"the target deleted what the source changed: conflict, other changes sorted",
       {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)}, {file("g", 2, 8), file("h", 1, 7), file("n", 1, 6)},
       false, {.conflicts = {"0 f | 2 f"}, .target_only = {"0 g", "1 n"}, .handled = "1"}},
      {"the target flipped the mode the source kept: applied on the target",
       {file("f", 2, 9), file("g", 1, 8), file("h", 1, 7)}, {file("f", 1, 9, 1), file("g", 1, 8), file("h", 1, 7)},
       false, {.changes = {"0 f"}, .handled = "1"}},
  };
  // The trees are stored anew for each case, so no state carries over from one case to the next.
  for (const auto& c : cases) {
    auto r = run(base, c.source, c.target, c.force);
    ASSERT_TRUE(r.results) << c.what << ": " << r.results.error().display();
    expect_results(*r.results, c.expected, c.what);
  }
}

TEST_F(TargetPassTest, DetectsMovesReportedAsDeletionAndAddition) {
  // Built alike, the trees give a/f and b/f the same node id.
  const std::vector<Entry> base = {folder("a"), file("a/f", 1, 9)};
  const std::vector<Entry> moved = {folder("b"), file("b/f", 1, 9)};

  // The source rewrote a/f; the target moved it to b/f: one move, not a
  // deletion that conflicts with the rewrite.
  auto r = run(base, {folder("a"), file("a/f", 2, 9)}, moved);
  ASSERT_TRUE(r.results) << r.results.error().display();
  // The addition of b/f stays in target_only beside the detected move, while the deletion of a/f
  // is gone from the lists. The source's rewrite is left unhandled, hence the mark 0.
  expect_results(*r.results, {.target_only = {"2 a", "1 b", "1 b/f"}, .target_moves = {"3 b/f <- a/f"}, .handled = "0"},
                 "deleted here, same node elsewhere");
  EXPECT_EQ(r.results->target_moves[0].flags, change_flags::None);

  // Another file identity at the new place: no move, the deletion conflicts.
  r = run(base, {folder("a"), file("a/f", 2, 9)}, {folder("b"), file("b/f", 1, 4)});
  ASSERT_TRUE(r.results) << r.results.error().display();
  EXPECT_TRUE(r.results->target_moves.empty());
  EXPECT_EQ(lines(r.results->conflicts), std::vector<std::string>{"0 a/f | 2 a/f"});

  // The source added another file where the target moved a/f to: the
  // addition becomes the move and meets the source's addition.
  r = run(base, {folder("a"), file("a/f", 1, 9), folder("b"), file("b/f", 5, 3)}, moved);
  ASSERT_TRUE(r.results) << r.results.error().display();
  expect_results(*r.results, {.conflicts = {"1 b/f | 3 b/f <- a/f"}, .target_only = {"2 a", "2 a/f"}, .handled = "11"},
                 "added here, same node in the base elsewhere");
}

TEST_F(TargetPassTest, ChangesBelowASourceLinkReplaceIt) {
  const std::vector<Entry> base = {folder("lib"), file("lib/x", 1, 9), file("top", 1, 8)};
  // li shares its first letters with lib but is no folder above lib/x, so it must not turn up
  // among the replaced paths.
  const std::vector<PathValue> links = {PathValue::from_display("li"), PathValue::from_display("lib")};
  struct Case {
    const char* what;
    std::vector<Entry> target;
    Expected expected;
  };
  const Case cases[] = {
      {"a rewrite below the link", {folder("lib"), file("lib/x", 2, 9), file("top", 1, 8)},
       {.target_only = {"0 lib/x"}, .replaced = {"lib"}, .handled = ""}},
      {"only the mode flipped below the link: dropped", {folder("lib"), file("lib/x", 1, 9, 1), file("top", 1, 8)},
       {.handled = ""}},
      {"outside the link", {folder("lib"), file("lib/x", 1, 9), file("top", 2, 8)}, {.target_only = {"0 top"}, .handled = ""}},
  };
  for (const auto& c : cases) {
    // Source and base are the same tree, so there are no source changes and handled stays empty.
    // The link is known to the pass only through the list of link paths.
    auto r = run(base, base, c.target, false, links);
    ASSERT_TRUE(r.results) << c.what << ": " << r.results.error().display();
    expect_results(*r.results, c.expected, c.what);
  }
}

// Streams of given records: the cases real diffs of two committed trees
// cannot produce (moves of both sides, kind swaps, a path reported twice).
class TargetPassRecordsTest : public TargetPassTest {
 protected:
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  // One node stands in for each existing side, whatever path the side is given. The records are
  // told apart by path, flags and address, not by node id.
  NodeId node = test::add_test_node(*tree, *access, "f", ROOT_NODE, kFile, NodeAddress{});

  NodeChangeState side(const char* path, std::uint16_t flags, std::uint8_t hash = 1, std::uint8_t identity = 9) const {
    NodeChangeState s;
    s.mapping = {repository, tree, PathValue::from_display(path), node};
    s.flags = flags;
    // A folder side keeps its default address; files and links get one built from hash and
    // identity.
    if (flags != kDir) s.address = file_address(hash, identity);
    return s;
  }
  NodeChangeState none(const char* path) const {
    NodeChangeState s;
    // INVALID_NODE marks the side that doesn't exist, such as the result of a deletion. The path
    // is still set, so the record can be placed.
    s.mapping = {repository, tree, PathValue::from_display(path), INVALID_NODE};
    return s;
  }
  NodeChange change(std::uint16_t action, NodeChangeState from, NodeChangeState to) const {
    return test::make_test_change(action, std::move(from), std::move(to), change_flags::Modify);
  }

  StateResult<TargetPassResults> pass(const ChangeList& sources, ChangeList targets, bool force,
                                      StateResult<void> end = {}) {
    // sources is taken by reference and only borrowed, so the caller's list has to live until
    // run_on_pool returns the result.
    return test::run_on_pool([](const ChangeList& sources, ChangeList targets, bool force,
                                StateResult<void> end) -> asio::awaitable<StateResult<TargetPassResults>> {
      // The producer is itself a coroutine and reads targets and end from the closure, not from
      // its frame. The closure therefore has to outlive the run, and it is handed over by move
      // below.
      StreamProducer producer = [targets = std::move(targets), end](DiffSender sender) -> asio::awaitable<StateResult<void>> {
        for (const auto& t : targets)
          if (auto sent = co_await send_state_diff_item(sender, t); !sent) co_return sent;
        // The stream finishes with this result once the records are sent, so a failing end
        // imitates a diff that breaks off after delivering part of its changes.
        co_return end;
      };
      TargetPassInputs in;
      in.target_stream = co_await spawn_state_stream_producer(std::move(producer));
      in.source_changes = &sources;
      in.force = force;
      co_return co_await run_target_pass(std::move(in));
    }(sources, std::move(targets), force, std::move(end)));
  }
};

TEST_F(TargetPassRecordsTest, SortsTargetChangesIntoTheirLists) {
  const ChangeList sources = {
      change(change_action::Move, side("a/f", kFile, 1), side("b/f", kFile, 2)),  // moved and rewritten
      change(change_action::Move, side("Dir", kDir), side("dir", kDir)),         // a case-only folder move
      change(change_action::Delete, side("gone", kFile), none("gone")),
      change(change_action::Move, side("m/x", kFile, 1), side("p/x", kFile, 2)),
  };
  // The local name hides the helper sorted() for the rest of this test. The target lists below are
  // thus compared in order, which works because the records are sent in a fixed sequence.
  ChangeList sorted = sources;
  sort_change_records(sorted);  // Dir, gone, b/f, p/x
  const ChangeList targets = {
      change(change_action::Move, side("a/f", kFile, 1), side("b/f", kFile, 1)),  // the same move, content kept
      change(change_action::Move, side("Dir", kDir), side("dir", kDir)),
      change(change_action::Delete, side("gone", kFile), none("gone")),
      change(change_action::Delete, side("gone", kFile), none("gone")),  // the path once more
      change(change_action::Move, side("m/x", kFile, 1), side("p/x", kFile, 3)),  // moved alike, rewritten otherwise
      change(change_action::Keep, side("swap", kFile), side("swap", kDir)),
      change(change_action::Keep, side("lnk", kDir), side("lnk", kLink)),
      change(change_action::Keep, side("lnk", kDir), side("lnk", kLink)),
      change(change_action::Move, side("old", kFile), side("new", kFile)),
  };
  // Force is on, so moves and deletions that both sides made alike appear in changes.
  auto r = pass(sorted, targets, true);
  ASSERT_TRUE(r) << r.error().display();
  // The restated moves start from the target's result; the second deletion
  // of "gone" would repeat the first and is left out.
  EXPECT_EQ(lines(r->changes), (std::vector<std::string>{"3 b/f", "3 dir", "2 gone"}));
  // Both sides moved m/x to p/x, but one wrote hash 2 and the other hash 3. Force does not settle
  // this; it remains a conflict.
  EXPECT_EQ(lines(r->conflicts), std::vector<std::string>{"3 p/x <- m/x | 3 p/x <- m/x"});
  // The case-only move is listed here in addition to its restated form in changes.
  EXPECT_EQ(lines(r->target_case_moves), std::vector<std::string>{"3 dir <- Dir"});
  // A change of kind stays in target_only as well as entering the swap or link list. lnk was sent
  // twice and is kept twice here, while its link path is recorded once.
  EXPECT_EQ(lines(r->target_only), (std::vector<std::string>{"0 swap", "0 lnk", "0 lnk"}));
  EXPECT_EQ(lines(r->target_moves), std::vector<std::string>{"3 new <- old"});
  ASSERT_EQ(r->target_swaps.size(), 1u);
  EXPECT_EQ(path::path_ref_as_str(r->target_swaps[0].path), "swap");
  // The kind is that of the target's new side: swap went from file to folder. Turning the folder
  // lnk into a link doesn't count as a swap.
  EXPECT_EQ(r->target_swaps[0].kind, NodeKind::Directory);
  EXPECT_EQ(lines(r->target_link_paths), std::vector<std::string>{"lnk"});
  // A source change that ends in a conflict counts as handled too.
  EXPECT_EQ(marks(r->handled), "1111");
}

TEST_F(TargetPassRecordsTest, AProducerFailureEndsThePass) {
  // One good record goes out before the failure, so this also shows that the pass returns the
  // error and not a partial result.
  const ChangeList targets = {change(change_action::Keep, side("a", kFile, 1), side("a", kFile, 2))};
  auto r = pass({}, targets, false, std::unexpected(internal_error("walk failed")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("walk failed"), std::string::npos) << r.error().display();
}

TEST(ReferenceOnlyChangeTest, OnlyStoredFormChangesOfUnchangedContent) {
  auto s = [](const char* path, std::uint8_t hash, std::uint8_t identity, std::uint16_t mode = 0) {
    NodeChangeState side;
    side.mapping.path = PathValue::from_display(path);
    side.mapping.node = 7;
    side.flags = kFile;
    side.address = file_address(hash, identity);
    // Clears the fixed byte as well, so that hash 0 really gives an all-zero content hash.
    if (hash == 0) side.address[1] = 0;
    side.mode = mode;
    return side;
  };
  struct Case {
    const char* what;
    NodeChange change;
    bool reference_only;
  };
  // The content hash must be equal and nonzero and the identity must differ. Of the mode only the
  // lowest bit matters: 0 against 1 makes a real change, 0 against 2 does not. The action decides
  // between keep and move, so a Keep from f to g still qualifies.
  const Case cases[] = {
      {"identity swapped", test::make_test_change(change_action::Keep, s("f", 1, 1), s("f", 1, 2)), true},
      {"and the executable bit", test::make_test_change(change_action::Keep, s("f", 1, 1), s("f", 1, 2, 1)), false},
      {"higher mode bits only", test::make_test_change(change_action::Keep, s("f", 1, 1), s("f", 1, 2, 2)), true},
      {"a delete, whatever its addresses", test::make_test_change(change_action::Delete, s("f", 1, 1), s("f", 1, 2)),
       false},
      {"a move", test::make_test_change(change_action::Move, s("f", 1, 1), s("g", 1, 2)), false},
      {"a keep with a previous path", test::make_test_change(change_action::Keep, s("f", 1, 1), s("g", 1, 2)), true},
      {"same identity", test::make_test_change(change_action::Keep, s("f", 1, 1), s("f", 1, 1)), false},
      {"content changed", test::make_test_change(change_action::Keep, s("f", 1, 1), s("f", 2, 2)), false},
      {"no content hash", test::make_test_change(change_action::Add, s("f", 0, 1), s("f", 0, 2)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reference_only_change(c.change), c.reference_only) << c.what;
}

}  // namespace
}  // namespace vossel::change::target_pass_test
