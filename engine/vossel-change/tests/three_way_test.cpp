/*
 * Builds small revision trees in a temporary store, runs the three-way diff over a base, a source
 * and a target revision, and compares the outcome as short text lines. A test describes its trees
 * as maps from path to Entry, the fixture's store() turns each into a stored revision and returns
 * its hash, and request() joins three hashes into one diff request. Parents have to be stored
 * first, because a child revision records its parent's hash. Most tests collect the whole result
 * through diff(); two drive the producer and its channel more directly to check a dropped receiver
 * and a cancelled collection. Some also read the log or the events, since the result alone does
 * not show which step was reached.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "revision_records.hpp"
#include "tree_builder.hpp"
#include "vossel/change/resolved_conflicts.hpp"
#include "vossel/change/three_way_diff.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::change::three_way_test {
namespace {

using namespace vossel::state;

constexpr BranchId kMain{0x4D};
constexpr BranchId kSource{0x53};
constexpr BranchId kTarget{0x54};

// One node of a revision. `node` is the node id it gets in every revision
// that holds it, so a node keeps its id across moves as committed trees do.
struct Entry {
  enum Kind { File, Folder, Link } kind = File;
  // Ids count from 1: store() reserves 1 up to the largest id in the tree and writes the record at
  // exactly this id. Reusing an id under another path is how a tree expresses a move.
  std::uint32_t node = 0;
  // Becomes byte 0 of a file's address and the record's size, and is the number that render()
  // prints after "@".
  std::uint8_t content = 0;   // hash part
  std::uint8_t identity = 0;  // identity part; 0 for none
  bool executable = false;
};
Entry f(std::uint32_t node, std::uint8_t content, std::uint8_t identity, bool executable = false) {
  return {Entry::File, node, content, identity, executable};
}
Entry dir(std::uint32_t node) { return {Entry::Folder, node, 0, 0, false}; }
// The identity is the same for every link, so two links differ only in `pin`, which takes the
// place of the content byte.
Entry link(std::uint32_t node, std::uint8_t pin) { return {Entry::Link, node, pin, 0x77, false}; }
using Tree = std::map<std::string, Entry>;  // by display path; parents sort first

// The path must exist in the tree of the revision that lists it, because store() looks up its node
// id there. A deleted path therefore cannot be listed.
struct Delta {
  std::string path;
  std::uint16_t action = change_action::Keep;
  std::uint16_t flags = change_flags::Modify;
};
// A file's history entry: the revision it continues with and the merged
// other parent (zero when none).
struct History {
  std::string path;
  Hash32 step{};
  Hash32 other{};
  std::uint16_t flags = change_flags::Modify;
};
// Tests fill this positionally, as in {2, base, kSource, tree, {}, {}}, so the order of the fields
// is part of its use.
struct Revision {
  std::uint64_t number = 1;
  Hash32 parent{};
  BranchId branch = kMain;
  Tree tree;
  // Left empty by sides(): the table's expected changes come from comparing trees, not from these
  // records. The merge test fills them in together with `history`.
  std::vector<Delta> changed;
  std::vector<History> history;
};

std::string action_name(std::uint16_t action) { return change_action_debug(action); }

// "Action path [<- previous] [@content]" for a change; "conflict S | T" for a
// conflict pair.
std::string render(const NodeChange& c) {
  // The current path comes first and the earlier one follows only when the change has one, so
  // a.txt moved to s.txt with content 10 reads "Move s.txt <- a.txt @10".
  std::string out = action_name(c.action) + " " + std::string(path::path_ref_as_str(change_current_path(c)));
  if (auto previous = change_previous_path(c)) out += " <- " + std::string(path::path_ref_as_str(*previous));
  // Only a node that is a file after the change gets a content number. A file turned into a link
  // thus reads "Keep a.txt", and a folder move reads "Move docs <- Docs".
  if (c.action != change_action::Delete && (c.to.flags & node_flags::File))
    out += " @" + std::to_string(c.to.address[0]);
  return out;
}
std::vector<std::string> render(const std::vector<ThreeWayItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (auto c = item.change()) out.push_back(render(*c));
    // The source's change stands left of the bar and the target's right, so swapping the two sides
    // would fail the expectations.
    if (auto p = item.conflict()) out.push_back("conflict " + render(p->source) + " | " + render(p->target));
  }
  return out;
}

// Each test gets its own fixture and so its own directory and store. The member order matters:
// `access` is initialised from `dir_`, and `repository` from `access`.
class ThreeWayTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  test::CallContext call;

  // Folder addresses digest their subtree, so equal subtrees compare equal
  // and the diff enters only folders that changed.
  static NodeAddress address_of(const Tree& tree, const std::string& path, const Entry& e) {
    // Bytes not set below stay zero, which keeps addresses comparable byte for byte.
    NodeAddress a{};
    if (e.kind == Entry::Folder) {
      std::uint64_t digest = 0xcbf29ce484222325ull;
      for (const auto& [p, child] : tree) {
        // Takes descendants at any depth but not siblings that share a prefix: for "lib" it
        // accepts "lib/c.txt" and would reject "library", whose next character is not a slash.
        if (!(p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/')) continue;
        // The full path goes into the digest, so renaming Docs to docs changes the folder's
        // address even though x.txt is the same. Node ids are left out, so a change of id alone
        // would go unnoticed here. The map's sorted order makes the digest repeatable.
        for (char ch : p + char(child.content) + char(child.identity) + char(child.kind) + char(child.executable))
          digest = (digest ^ static_cast<std::uint8_t>(ch)) * 0x100000001b3ull;
      }
      for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(digest >> (8 * i));
      // Files and links leave byte 8 at zero, so a folder's address can never equal one of theirs,
      // whatever the digest is.
      a[8] = 0xD1;
      return a;
    }
    a[0] = e.content;
    // Keeps a link and a file with the same content byte apart.
    a[1] = e.kind == Entry::Link ? 0x11 : 0xF1;
    // The identity sits apart from the content, so an edit from f(1, 10, 101) to f(1, 11, 101)
    // changes byte 0 and leaves this byte alone.
    a[47] = e.identity;
    return a;
  }

  // Turns a described revision into a stored one and returns its hash, which later revisions use
  // as parent and requests as a side. It reserves the node ids, writes and attaches the nodes from
  // parents to children, then sets the branch, header, change records and history before storing.
  Hash32 store(const Revision& r) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    std::uint32_t slots = 0;
    // The largest id decides how many slots to reserve, not the number of entries. A tree that
    // erased b.txt (id 2) but still holds id 7 needs seven slots.
    for (const auto& [p, e] : r.tree) slots = std::max(slots, e.node);
    // Every revision reserves the same ids in the same order; ids a revision
    // does not use stay grabbed and unattached, out of the tree.
    for (std::uint32_t n = 1; n <= slots; ++n) {
      const NodeId id = test::run_on_pool(grab_node_slot(*state, *access)).value();
      // The nodes are written below at the ids the tree names, so this only works if the store
      // hands out 1, 2, 3 and so on without gaps.
      EXPECT_EQ(id, n);
    }
    std::map<std::string, NodeId> ids;
    for (const auto& [p, e] : r.tree) {
      const auto slash = p.rfind('/');
      // The parent was visited before its children because "lib" sorts before "lib/c.txt". A tree
      // that lists a child without its folder makes at() throw.
      const NodeId parent = slash == std::string::npos ? ROOT_NODE : ids.at(p.substr(0, slash));
      const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
      Node record;
      // A folder is the kind with no flag set; files and links each carry their own.
      record.flags = e.kind == Entry::File ? node_flags::File : e.kind == Entry::Link ? node_flags::Link : 0;
      record.mode = e.executable ? 1 : 0;
      // The size follows the content byte, so an edit changes the record's size along with its
      // address.
      record.size = e.content;
      record.name_hash = hash_node_name(name);
      record.address = address_of(r.tree, p, e);
      EXPECT_TRUE(test::run_on_pool(write_new_node(*state, *access, e.node, record, name, parent)));
      EXPECT_TRUE(test::run_on_pool(test::attach(*state, *access, e.node, parent)));
      ids[p] = e.node;
    }
    test::set_revision_branch(*state, *access, r.branch);
    state->update_header([&](StateHeader& h) {
      h.revision_number = r.number;
      h.base_state = r.parent;
    });
    std::vector<test::DeltaEntry> delta;
    // Paths become node ids here, which is why this has to come after the loop that fills `ids`.
    for (const auto& c : r.changed) delta.push_back({ids.at(c.path), c.action, c.flags});
    test::set_delta_entries(*state, *access, delta);
    for (const auto& h : r.history)
      test::set_history_entry(*state, *access, ids.at(h.path), h.step, h.other, change_action::Keep, h.flags);
    state->mark_dirty();
    auto stored = test::run_on_pool(store_state(*state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return *stored;
  }

  // Sets only the repository and the three revisions. Tests that need a change limit, a history
  // concurrency or `force` set it on the returned request.
  ThreeWayDiffRequest request(const Hash32& base, const Hash32& source, const Hash32& target) {
    ThreeWayDiffRequest r;
    r.repository = repository;
    r.base = base;
    r.source = source;
    r.target = target;
    return r;
  }

  StateResult<std::vector<ThreeWayItem>> diff(ThreeWayDiffRequest r) {
    return call.run(collect_branch_three_way_diff(std::move(r)));
  }
  std::vector<std::string> diff_lines(ThreeWayDiffRequest r) {
    auto items = diff(std::move(r));
    EXPECT_TRUE(items) << items.error().display();
    // A failed diff yields a line that matches no expectation, so the caller's comparison fails
    // too and the missing result is never dereferenced.
    return items ? render(*items) : std::vector<std::string>{"<error>"};
  }

  // A three-revision setup: base on main, source and target one revision
  // each off it.
  struct Sides {
    Hash32 base, source, target;
  };
  // The base goes in first because both other revisions record its hash as their parent. Source
  // and target share the number 2 and differ in branch.
  Sides sides(const Tree& base, const Tree& source, const Tree& target) {
    Sides s;
    s.base = store({1, {}, kMain, base, {}, {}});
    s.source = store({2, s.base, kSource, source, {}, {}});
    s.target = store({2, s.base, kTarget, target, {}, {}});
    return s;
  }
};

// Ids run from 1 to 7 and each file's identity is 100 plus its id. Cases that add a node take 8 or
// 9, so it cannot be mistaken for one of these.
const Tree kBase = {
    {"a.txt", f(1, 10, 101)},      {"b.txt", f(2, 20, 102)}, {"Docs", dir(3)},
    {"Docs/x.txt", f(4, 40, 104)}, {"lib", dir(5)},          {"lib/c.txt", f(6, 60, 106)},
    {"lib/d.txt", f(7, 70, 107)},
};

// Erasing comes first, so a path given in both lists ends up set. Erasing is not recursive:
// renaming Docs needs both "Docs" and "Docs/x.txt" in `erase`, or the child would stay under its
// old path.
Tree with(Tree t, std::initializer_list<std::pair<const std::string, Entry>> set, std::vector<std::string> erase = {}) {
  for (const auto& e : erase) t.erase(e);
  for (const auto& [p, e] : set) t[p] = e;
  return t;
}

// Every case diffs against the same base and compares the complete list in order, so an extra item
// or a different order fails as well. A change of node kind has two outcomes: in conflict it is
// one pair at that path, while a folder turned into a file that the target left alone comes out as
// a delete, an add and the deletes of its children.
TEST_F(ThreeWayTest, ThreeWayDiffTable) {
  struct Case {
    const char* what;
    Tree source, target;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"identical sides produce nothing", kBase, kBase, {}},
      {"a source-only change is applied", with(kBase, {{"a.txt", f(1, 11, 101)}}), kBase, {"Keep a.txt @11"}},
      {"both sides change one file differently: conflict",
       with(kBase, {{"a.txt", f(1, 11, 101)}}),
       with(kBase, {{"a.txt", f(1, 12, 101)}}),
       {"conflict Keep a.txt @11 | Keep a.txt @12"}},
      {"both sides change one file alike: nothing to apply",
       with(kBase, {{"a.txt", f(1, 11, 101)}}),
       with(kBase, {{"a.txt", f(1, 11, 101)}}),
       {}},
      {"source changes what the target deleted: conflict",
       with(kBase, {{"b.txt", f(2, 21, 102)}}),
       with(kBase, {}, {"b.txt"}),
       {"conflict Keep b.txt @21 | Delete b.txt"}},
      {"source deletes what the target changed: conflict",
       with(kBase, {}, {"b.txt"}),
       with(kBase, {{"b.txt", f(2, 21, 102)}}),
       {"conflict Delete b.txt | Keep b.txt @21"}},
      {"a target change away from the source's paths is not part of the result",
       with(kBase, {{"a.txt", f(1, 11, 101)}}),
       with(kBase, {{"b.txt", f(2, 21, 102)}}),
       {"Keep a.txt @11"}},
      {"both sides move a file to the same place",
       with(kBase, {{"m.txt", f(1, 10, 101)}}, {"a.txt"}),
       with(kBase, {{"m.txt", f(1, 10, 101)}}, {"a.txt"}),
       {}},
      {"both sides move a file to different places: conflict",
       with(kBase, {{"s.txt", f(1, 10, 101)}}, {"a.txt"}),
       with(kBase, {{"t.txt", f(1, 10, 101)}}, {"a.txt"}),
       {"conflict Move s.txt <- a.txt @10 | Move t.txt <- a.txt @10"}},
      {"the source's edit follows the target's move",
       with(kBase, {{"a.txt", f(1, 11, 101)}}),
       with(kBase, {{"m.txt", f(1, 10, 101)}}, {"a.txt"}),
       {"Keep m.txt @11"}},
      {"the source deleted what the target moved: conflict at the new place",
       with(kBase, {}, {"a.txt"}),
       with(kBase, {{"m.txt", f(1, 10, 101)}}, {"a.txt"}),
       {"conflict Delete m.txt | Move m.txt <- a.txt @10"}},
      {"the source renamed a folder in letter case, the target edited below it",
       with(kBase, {{"docs", dir(3)}, {"docs/x.txt", f(4, 40, 104)}}, {"Docs", "Docs/x.txt"}),
       with(kBase, {{"Docs/x.txt", f(4, 41, 104)}}),
       {"Move docs <- Docs"}},
      {"the target renamed a folder in letter case, the source edited below it",
       with(kBase, {{"Docs/x.txt", f(4, 41, 104)}}),
       with(kBase, {{"docs", dir(3)}, {"docs/x.txt", f(4, 40, 104)}}, {"Docs", "Docs/x.txt"}),
       {"Keep docs/x.txt @41"}},
      {"the two sides renamed a folder in different letter case: conflict",
       with(kBase, {{"docs", dir(3)}, {"docs/x.txt", f(4, 40, 104)}}, {"Docs", "Docs/x.txt"}),
       with(kBase, {{"DOCS", dir(3)}, {"DOCS/x.txt", f(4, 40, 104)}}, {"Docs", "Docs/x.txt"}),
       {"conflict Move docs <- Docs | Move DOCS <- Docs"}},
      {"the source turned a folder the target edited below into a file: one conflict there",
       with(kBase, {{"lib", f(5, 90, 150)}}, {"lib/c.txt", "lib/d.txt"}),
       with(kBase, {{"lib/c.txt", f(6, 61, 106)}}),
       {"conflict Keep lib @90 | Keep lib"}},
      {"the source turned a folder the target added to into a file: one conflict there",
       with(kBase, {{"lib", f(5, 90, 150)}}, {"lib/c.txt", "lib/d.txt"}),
       with(kBase, {{"lib/n.txt", f(8, 80, 108)}}),
       {"conflict Keep lib @90 | Keep lib"}},
      {"the source turned a file the target edited into a link: one conflict there",
       with(kBase, {{"a.txt", link(1, 9)}}),
       with(kBase, {{"a.txt", f(1, 12, 101)}}),
       {"conflict Keep a.txt | Keep a.txt @12"}},
      {"the target turned a file the source edited into a link: one conflict there",
       with(kBase, {{"a.txt", f(1, 12, 101)}}),
       with(kBase, {{"a.txt", link(1, 9)}}),
       {"conflict Keep a.txt @12 | Keep a.txt"}},
      {"the target turned a file the source edited into a folder: one conflict there",
       with(kBase, {{"a.txt", f(1, 12, 101)}}),
       with(kBase, {{"a.txt", dir(9)}, {"a.txt/x", f(8, 80, 108)}}),
       {"conflict Keep a.txt @12 | Keep a.txt"}},
      {"the source turned a folder into a file the target left alone: applied",
       with(kBase, {{"lib", f(5, 90, 150)}}, {"lib/c.txt", "lib/d.txt"}),
       with(kBase, {{"a.txt", f(1, 12, 101)}}),
       {"Delete lib", "Add lib @90", "Delete lib/c.txt", "Delete lib/d.txt"}},
      {"the target turned a folder the source edited below into a link: one conflict there",
       with(kBase, {{"lib/c.txt", f(6, 61, 106)}}),
       with(kBase, {{"lib", link(5, 9)}}, {"lib/c.txt", "lib/d.txt"}),
       {"conflict Keep lib | Keep lib"}},
  };
  for (const auto& c : cases) {
    // Stores three new revisions per case, all in the one store of this test.
    const Sides s = sides(kBase, c.source, c.target);
    EXPECT_EQ(diff_lines(request(s.base, s.source, s.target)), c.expected) << c.what;
  }
}

// The target side's diff visits only the source's paths; a target change
// elsewhere is announced as outside that view, not as ignored.
TEST_F(ThreeWayTest, TargetChangesAwayFromTheSourcePathsAreOutsideTheView) {
  const Sides s = sides(kBase, with(kBase, {{"a.txt", f(1, 11, 101)}}), with(kBase, {{"b.txt", f(2, 21, 102)}}));
  (void)call.events();
  EXPECT_EQ(diff_lines(request(s.base, s.source, s.target)), std::vector<std::string>{"Keep a.txt @11"});
  // The whole list is compared, so a.txt, which is in the result, must not be announced here.
  EXPECT_EQ(test::path_events(call.events()), (std::vector<std::pair<int, std::string>>{{1, "b.txt"}}));
}

// The source side changes the first `changed` of six files.
TEST_F(ThreeWayTest, ChangeLimitStopsBeforeAnythingIsSent) {
  // The target is the unchanged base in both cases, so only the source side can reach the limit.
  Tree base;
  for (std::uint32_t i = 1; i <= 6; ++i) base["f" + std::to_string(i)] = f(i, 10, static_cast<std::uint8_t>(i));
  struct Case {
    std::size_t changed;
    bool passes;
  };
  // The limit of 5 is inclusive: five changes pass and are all returned, while the sixth turns the
  // whole diff into an error with no partial result.
  for (const Case c : {Case{5, true}, Case{6, false}}) {
    Tree source = base;
    for (std::uint32_t i = 1; i <= c.changed; ++i) source["f" + std::to_string(i)].content = 11;
    const Sides s = sides(base, source, base);
    ThreeWayDiffRequest r = request(s.base, s.source, s.target);
    r.change_limit = 5;
    auto items = diff(r);
    EXPECT_EQ(items.has_value(), c.passes) << c.changed;
    if (items) {
      EXPECT_EQ(items->size(), c.changed);
    } else {
      EXPECT_NE(items.error().display().find("source-side diff change count exceeds configured limit of 5"),
                std::string::npos)
          << items.error().display();
    }
  }
}

// With four changes and a channel of capacity 1, the producer cannot be finished when the receiver
// closes: one item was received and at most one more is buffered, so a later send has to meet the
// closed channel.
TEST_F(ThreeWayTest, ReceiverGoneEndsTheDiffAfterWhatWasDelivered) {
  Tree base;
  Tree source;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    base["f" + std::to_string(i)] = f(i, 10, static_cast<std::uint8_t>(i));
    source["f" + std::to_string(i)] = f(i, 11, static_cast<std::uint8_t>(i));
  }
  const Sides s = sides(base, source, base);
  // The lambda is a coroutine that reaches its captures through the closure object, so it is held
  // in a named variable that outlives the run.
  auto run = [&]() -> asio::awaitable<std::pair<std::size_t, StateResult<void>>> {
    auto [sender, receiver] = storage::make_bounded_channel<ThreeWayItem>(1);
    auto task = DiffTask::spawn(co_await asio::this_coro::executor,
                                compute_branch_three_way_diff(request(s.base, s.source, s.target), std::move(sender)));
    std::size_t delivered = 0;
    if (co_await receiver.receive()) ++delivered;
    receiver.close();
    auto outcome = co_await task.wait();
    // A task that ended without any result is turned into a success here, which the assertion
    // below then rejects. Only a real error passes.
    co_return std::pair{delivered, outcome.result.value_or(StateResult<void>{})};
  };
  auto [delivered, result] = call.run(run());
  EXPECT_EQ(delivered, 1u);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("3-way diff receiver dropped"), std::string::npos);
}

// More items than the collection's channel holds: 300 changed files and one
// conflict. The diff runs on the collecting task's executor, here one thread
// that the test drives a handler at a time, so that the cancel comes once the
// producer has logged its result, sent what the channel holds and waits for
// room.
TEST_F(ThreeWayTest, ACancelledCollectionEndsWithTheProducerUnfinished) {
  Tree base_tree;
  // The remainder keeps the identity in a byte and off 0, which means none: 199 gives 200, 200
  // gives 1 and 301 gives 102. Identities repeat across the files as a result, but node ids and
  // paths do not.
  for (std::uint32_t i = 1; i <= 301; ++i)
    base_tree["f" + std::to_string(i)] = f(i, 10, static_cast<std::uint8_t>(i % 200 + 1));
  Tree source = base_tree;
  Tree target = base_tree;
  for (std::uint32_t i = 1; i <= 300; ++i) source["f" + std::to_string(i)].content = 11;
  // Differs from both the base's 10 and the target's 13, which makes f301 the single conflict that
  // the log line is expected to count.
  source["f301"].content = 12;
  target["f301"].content = 13;
  const Sides s = sides(base_tree, source, target);

  vossel::testing::LogCapture log(base::kLogInfo, kRevisionLogTarget);
  asio::io_context ctx;
  // Keeps the context from stopping when no handler is ready, so a run_one_for call that returns 0
  // below means a full minute passed without progress.
  auto work = asio::make_work_guard(ctx);
  asio::cancellation_signal cancel;
  // Stays empty until the collection returns, which lets the test tell "never finished" from
  // "finished with an error".
  std::optional<StateResult<std::vector<ThreeWayItem>>> result;
  std::exception_ptr failure;
  bool done = false;
  auto collect = [&]() -> asio::awaitable<void> {
    // This coroutine is spawned straight onto `ctx` instead of going through call.run, so the
    // fixture's call context has to be supplied explicitly.
    result.emplace(co_await storage::carry_detail::run_with_context<StateResult<std::vector<ThreeWayItem>>>(
        call.context, collect_branch_three_way_diff(request(s.base, s.source, s.target))));
  };
  // The signal reaches the coroutine through the slot bound to its completion handler. The handler
  // also records an exception, so that one escaping the coroutine shows up as a test failure
  // instead of leaving the loop.
  asio::co_spawn(ctx, collect(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  while (!log.contains("Final 1 conflicts") && !done) ASSERT_EQ(ctx.run_one_for(std::chrono::minutes(1)), 1u);
  // If the collection had already ended, the cancel would have nothing to stop and the test would
  // prove nothing.
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) ASSERT_EQ(ctx.run_one_for(std::chrono::minutes(1)), 1u);

  ASSERT_FALSE(failure) << "the collection ended with an exception";
  ASSERT_TRUE(result);
  // Cancellation has to arrive as an error value in the result; the check on `failure` rules out
  // an exception.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "streaming producer task did not finish");
  // The producer's next send failed on the closed channel and it ended: with
  // it gone, nothing is left to run.
  work.reset();
  // Returns as soon as the context runs out of work. A producer still waiting for room would hold
  // work, the minute would pass, and stopped() would be false.
  ctx.run_for(std::chrono::minutes(1));
  EXPECT_TRUE(ctx.stopped()) << "the producer still waits";
}

// Conflicts that an earlier merge settled: the source line merged into the
// target after both changed a.txt, or the target line merged into the source.
TEST_F(ThreeWayTest, ConflictsSettledByMerges) {
  // The content of a.txt identifies each revision: 10 in the base, 11 in s2, 12 in t2, 13 in t3
  // (s2 merged into t2) and 14 in s3 (t2 merged into s2).
  const Tree base_tree = {{"a.txt", f(1, 10, 101)}, {"b.txt", f(2, 20, 102)}};
  const Hash32 base = store({1, {}, kMain, base_tree, {}, {}});
  const Delta modified{"a.txt"};
  // Used by both merge revisions; the source that was merged is named only in their history entry,
  // as `other`.
  const Delta merged{"a.txt", change_action::Keep, change_flags::Merge | change_flags::Modify};
  const Hash32 s2 =
      store({2, base, kSource, with(base_tree, {{"a.txt", f(1, 11, 101)}}), {modified}, {{"a.txt", base}}});
  const Hash32 t2 =
      store({2, base, kTarget, with(base_tree, {{"a.txt", f(1, 12, 101)}}), {modified}, {{"a.txt", base}}});
  const Hash32 t3 = store({3,
                           t2,
                           kTarget,
                           with(base_tree, {{"a.txt", f(1, 13, 101)}}),
                           {merged},
                           {{"a.txt", t2, s2, change_flags::Merge}}});
  const Hash32 s3 = store({3,
                           s2,
                           kSource,
                           with(base_tree, {{"a.txt", f(1, 14, 101)}}),
                           {merged},
                           {{"a.txt", s2, t2, change_flags::Merge}}});
  struct Case {
    const char* what;
    Hash32 source, target;
    std::vector<std::string> expected;
    const char* logged;
  };
  // By content alone each pair is a conflict. With s2 against t3 the target already contains the
  // source's change, so nothing is left to apply. With s3 against t2 the source's 14 was made on
  // top of the target's 12, so it applies as a plain change.
  const Case cases[] = {
      {"both changed, never merged", s2, t2, {"conflict Keep a.txt @11 | Keep a.txt @12"}, "Conflict remains: "},
      {"the target merged the source's change", s2, t3, {}, "Conflict resolved, source change merged: "},
      {"the source merged the target's change", s3, t2, {"Keep a.txt @14"}, "Conflict resolved: "},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on how many history walks may run at once, so each case runs
    // with one and with many.
    for (const std::size_t walks : {1, 24}) {
      // A new capture for each run, so a message logged by an earlier run cannot satisfy this one.
      vossel::testing::LogCapture log(base::kLogInfo, kRevisionLogTarget);
      ThreeWayDiffRequest r = request(base, c.source, c.target);
      r.history_concurrency = walks;
      auto items = diff(r);
      ASSERT_TRUE(items) << c.what << ": " << items.error().display();
      EXPECT_EQ(render(*items), c.expected) << c.what;
      EXPECT_TRUE(log.contains(c.logged)) << c.what;
      // A settled conflict restates the source change on the target's node.
      if (c.expected.size() == 1 && c.expected[0].starts_with("Keep")) {
        const NodeChange* change = (*items)[0].change();
        ASSERT_NE(change, nullptr);
        // The change starts from the target's 12 and not from the base's 10.
        EXPECT_EQ(change->from.address[0], 12) << c.what;
        EXPECT_EQ(change->flags & change_flags::Conflict, change_flags::Conflict) << c.what;
      }
    }
  }
}

// The same revision is passed as source and target. Forced, the diff reports a.txt going from 10
// to 11 although the target already holds it, unlike the table's case of two separate revisions
// that changed a file alike.
TEST_F(ThreeWayTest, OneRevisionOnBothSidesGivesNothingUnlessForced) {
  const Sides s = sides(kBase, with(kBase, {{"a.txt", f(1, 11, 101)}}), kBase);
  for (const bool force : {false, true}) {
    ThreeWayDiffRequest r = request(s.base, s.source, s.source);
    r.force = force;
    EXPECT_EQ(diff_lines(r), force ? std::vector<std::string>{"Keep a.txt @11"} : std::vector<std::string>{}) << force;
  }
}

// The source deleted what the target changed; finding what the target merged
// from the source walks the source's first parents, and that parent is not
// stored.
TEST_F(ThreeWayTest, AFailedHistoryWalkEndsTheDiffWithNothingSent) {
  const Hash32 base = store({1, {}, kMain, kBase, {}, {}});
  Hash32 missing{};
  missing.fill(0xAB);
  // The parent named here was never stored, but the request passes the real base, so the trees can
  // still be compared and the conflict on b.txt found. Only the later walk through the source's
  // history needs the parent.
  const Hash32 source = store({2, missing, kSource, with(kBase, {}, {"b.txt"}), {}, {}});
  const Hash32 target = store({2, base, kTarget, with(kBase, {{"b.txt", f(2, 21, 102)}}), {}, {}});
  vossel::testing::LogCapture log(base::kLogInfo, kRevisionLogTarget);
  auto items = diff(request(base, source, target));
  ASSERT_FALSE(items);
  // These two messages show that the diff got as far as the history walk, and the absence of the
  // third shows that it stopped before giving a verdict on the conflict. Without them, an earlier
  // failure would pass the test as well.
  EXPECT_TRUE(log.contains("Identify resolved conflicts through merges"));
  EXPECT_TRUE(log.contains("Find last merged revision without to state, iterate revisions"));
  EXPECT_FALSE(log.contains("Conflict remains"));
}

}  // namespace
}  // namespace vossel::change::three_way_test
