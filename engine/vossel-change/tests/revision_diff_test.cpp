/*
 * Checks diff_revision_states against a store in a temporary directory, judging it mostly by the
 * events it sends. A test describes each side as a map from path to item; store() writes that map
 * as a state and returns its hash, and diff() compares two such hashes through the fixture's call
 * object. That object gathers the events, which events() renders as short lines so that tables of
 * cases can spell out what they expect. The last test needs no store and checks the path filter
 * and the action mapping on their own.
 */
#include "vossel/change/revision_diff.hpp"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "change_builder.hpp"
#include "tree_builder.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::change {
namespace {

using namespace vossel::state;

// A file's address: content hash byte `content`, identity byte `identity`
// (0: no identity, so it never pairs into a move).
NodeAddress file(std::uint8_t content, std::uint8_t identity = 0) {
  return test::test_content_address(content, identity);
}

struct Pin {
  std::uint8_t repository = 0;
  std::uint8_t revision = 0;
};

// A tree by display path: files carry an address, folders none, links a pin.
struct Item {
  enum Kind { File, Folder, Link } kind = File;
  NodeAddress address{};
  Pin pin{};
};
using Tree = std::map<std::string, Item>;

Item f(std::uint8_t content, std::uint8_t identity = 0) { return {Item::File, file(content, identity), {}}; }
Item dir() { return {Item::Folder, {}, {}}; }
Item link(std::uint8_t repository, std::uint8_t revision) { return {Item::Link, {}, {repository, revision}}; }

// The fixed second byte keeps the id nonzero even for b = 0; the remaining bytes are zero.
std::array<std::uint8_t, 16> repository_id(std::uint8_t b) { return {b, 0x11}; }
std::array<std::uint8_t, 32> revision_id(std::uint8_t b) { return {b, 0x22}; }

class RevisionDiffTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  test::CallContext call;
  // Counts the trees stored by one fixture. Being a single byte it repeats after 256 calls of
  // store(), and two trees with equal tags would get equal folder addresses.
  std::uint8_t folder_tag_ = 0;

  // Builds and stores a state holding `tree`; its revision id. Folders get
  // an address of their own per state, so the diff always walks into them.
  Hash32 store(const Tree& tree) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    std::map<std::string, NodeId> ids;
    ++folder_tag_;
    for (const auto& [path, item] : tree) {  // map order puts parents first
      const auto slash = path.rfind('/');
      // The parent must already be in ids, so a tree has to list each folder as an item of its
      // own: new/place.txt without an entry for new makes at() throw.
      const NodeId parent = slash == std::string::npos ? ROOT_NODE : ids.at(path.substr(0, slash));
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      NodeAddress address = item.address;
      std::uint16_t flags = node_flags::File;
      if (item.kind == Item::Folder) {
        flags = 0;
        // The first tree a test stores gets 1 here and the second 2, so docs has unequal addresses
        // on the two sides even if nothing below it changed.
        address[0] = folder_tag_;
        address[2] = 0xD1;
      } else if (item.kind == Item::Link) {
        flags = node_flags::Link;
        // A link's address is the pinned revision in bytes 0 to 31 followed by the repository in
        // bytes 32 to 47. The temporary array lives until the end of the full expression, so its
        // iterator stays valid for the copy.
        std::copy_n(revision_id(item.pin.revision).begin(), 32, address.begin());
        std::copy_n(repository_id(item.pin.repository).begin(), 16, address.begin() + 32);
      }
      ids[path] = test::add_test_node(*state, *access, name, parent, flags, address);
      // A link is recorded twice: as a node of the tree and as an entry of the state's link list.
      // That is why a changed pin can show up as two events, one for the pin and one for the node.
      if (item.kind == Item::Link) {
        StateLink entry;
        entry.link_id = repository_id(item.pin.repository);
        entry.signature = revision_id(item.pin.revision);
        entry.local_node = ids[path];
        EXPECT_TRUE(test::run_on_pool(add_state_link(*state, *access, entry)));
      }
    }
    auto stored = test::run_on_pool(store_state(*state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return *stored;
  }

  // Leaving out the paths means std::nullopt, which differs from an empty list: the first diffs
  // the whole tree, the second yields pin events and no node events.
  StateResult<void> diff(const Hash32& source, const Hash32& target, RevisionDiffPaths paths = std::nullopt) {
    return call.run(diff_revision_states(repository, source, target, std::move(paths)));
  }

  struct DiffCase {
    const char* what;
    Hash32 source, target;
    RevisionDiffPaths paths;
    std::vector<std::string> expected;
  };
  // A failed ASSERT_TRUE returns from this helper and not from the calling test, so the remaining
  // cases are skipped but code after check() would still run. Callers make it their last
  // statement.
  void check(std::span<const DiffCase> cases) {
    for (const auto& c : cases) {
      auto result = diff(c.source, c.target, c.paths);
      ASSERT_TRUE(result) << c.what << ": " << result.error().display();
      EXPECT_EQ(events(), c.expected) << c.what;
    }
  }

  // "action path [<- previous] from_is_file/to_is_file" per event 164.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : call.events()) {
      auto p = e.payload_as<RevisionDiffEvent>();
      // Events with another payload are passed over, so the expected lists speak of diff events
      // alone.
      if (!p) continue;
      EXPECT_EQ(e.kind, 164u);
      std::string line = std::to_string(p->action) + " " + std::string(p->path.view());
      // A null data pointer means that there is no previous path, which is how a move is told
      // apart from the other lines.
      if (p->previous_path.data()) line += " <- " + std::string(p->previous_path.view());
      line += " " + std::to_string(p->from_is_file) + "/" + std::to_string(p->to_is_file);
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(RevisionDiffTest, NodeChangesAsEventsInPathOrder) {
  // Covers an edit, an addition, a deletion and a move, with keep.txt as the untouched file. The
  // folders docs and z exist on both sides and must not give events, although their addresses
  // differ.
  const Tree base = {{"a.txt", f(1)},       {"docs", dir()},        {"docs/moved.txt", f(2, 9)},
                     {"docs/gone.txt", f(3)}, {"keep.txt", f(4)},     {"z", dir()},
                     {"z/edit.txt", f(5)}};
  Tree next = base;
  next.erase("docs/moved.txt");
  next["new/place.txt"] = f(2, 9);  // same identity: one move, not a delete and an add
  next["new"] = dir();
  next.erase("docs/gone.txt");
  next["z/edit.txt"] = f(6);
  next["b.txt"] = f(7);
  const Hash32 from = store(base);
  const Hash32 to = store(next);

  // Actions read 0 keep, 1 add, 2 delete, 3 move. An added folder shows 0/0 because neither side
  // is a file. A move is placed by its current path, so the same pair stands under new/place.txt
  // forwards and under docs/moved.txt backwards.
  const DiffCase cases[] = {
      {"same revision on both sides", from, from, std::nullopt, {}},
      {"forwards",
       from,
       to,
       std::nullopt,
       {"1 b.txt 0/1", "2 docs/gone.txt 1/0", "1 new 0/0", "3 new/place.txt <- docs/moved.txt 1/1",
        "0 z/edit.txt 1/1"}},
      {"backwards",
       to,
       from,
       std::nullopt,
       {"2 b.txt 1/0", "1 docs/gone.txt 0/1", "3 docs/moved.txt <- new/place.txt 1/1", "2 new 0/0",
        "0 z/edit.txt 1/1"}},
  };
  check(cases);
}

TEST_F(RevisionDiffTest, EventsCarryTheSideAddresses) {
  const Hash32 from = store({{"f", f(1)}, {"gone", f(3)}});
  const Hash32 to = store({{"f", f(2)}});
  ASSERT_TRUE(diff(from, to));
  std::vector<RevisionDiffEvent> got;
  for (auto& e : call.events())
    if (auto p = e.payload_as<RevisionDiffEvent>()) got.push_back(*p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path.view(), "f");
  EXPECT_EQ(got[0].from_address, file(1));
  EXPECT_EQ(got[0].to_address, file(2));
  EXPECT_EQ(got[1].path.view(), "gone");
  EXPECT_EQ(got[1].action, change_action::Delete);
  EXPECT_EQ(got[1].from_address, file(3));
  // The side on which the file does not exist carries an all-zero address.
  EXPECT_EQ(got[1].to_address, NodeAddress{});
}

TEST_F(RevisionDiffTest, PathListsChooseTheDiffedTreesAndFilterLinkPins) {
  const Tree base = {{"lib", link(1, 1)},   {"library", link(2, 1)}, {"src", dir()},
                     {"src/a", f(1)},       {"src/sub", link(3, 1)}, {"top", f(5)}};
  Tree next = base;
  // Three pins and two files change. library begins with the letters of lib without lying below
  // it, and src/sub is a link inside a folder, so a filter on lib or src has to cut at path
  // separators.
  next["lib"] = link(1, 2);
  next["library"] = link(2, 2);
  next["src/sub"] = link(3, 2);
  next["src/a"] = f(2);
  next["top"] = f(6);
  const Hash32 from = store(base);
  const Hash32 to = store(next);

  // Pins first, then nodes; the link nodes themselves changed too.
  const DiffCase cases[] = {
      {"absent list: the whole tree", from, to,
       std::nullopt,
       {"0 lib 0/0", "0 library 0/0", "0 src/sub 0/0", "0 lib 0/0", "0 library 0/0", "0 src/a 1/1",
        "0 src/sub 0/0", "0 top 1/1"}},
      {"empty list: no node changes, every pin", from, to, std::vector<std::string>{},
       {"0 lib 0/0", "0 library 0/0", "0 src/sub 0/0"}},
      {"an empty entry passes everything", from, to,
       std::vector<std::string>{""},
       {"0 lib 0/0", "0 library 0/0", "0 src/sub 0/0", "0 lib 0/0", "0 library 0/0", "0 src/a 1/1",
        "0 src/sub 0/0", "0 top 1/1"}},
      {"a folder passes itself and below, not a sibling with its letters", from, to,
       std::vector<std::string>{"lib"},
       {"0 lib 0/0", "0 lib 0/0"}},
      {"one folder", from, to, std::vector<std::string>{"src"}, {"0 src/sub 0/0", "0 src/a 1/1", "0 src/sub 0/0"}},
  };
  check(cases);
}

TEST_F(RevisionDiffTest, ALinkPinEventCarriesBothRevisionsAndTheRepository) {
  // still has the same pin on both sides and must stay silent. With the empty list passed below
  // there are no node events either, which leaves the one event for deps/engine.
  const Hash32 from = store({{"deps", dir()}, {"deps/engine", link(7, 1)}, {"still", link(8, 4)}});
  const Hash32 to = store({{"deps", dir()}, {"deps/engine", link(7, 3)}, {"still", link(8, 4)}});
  ASSERT_TRUE(diff(from, to, std::vector<std::string>{}));
  std::vector<RevisionDiffEvent> got;
  for (auto& e : call.events())
    if (auto p = e.payload_as<RevisionDiffEvent>()) got.push_back(*p);
  ASSERT_EQ(got.size(), 1u);
  const RevisionDiffEvent& pin = got[0];
  EXPECT_EQ(pin.path.view(), "deps/engine");
  EXPECT_EQ(pin.action, 0u);
  // Neither side of a pin counts as a file; a sum of zero checks both flags at once.
  EXPECT_EQ(pin.from_is_file + pin.to_is_file, 0);
  // Rebuilds the addresses in the layout that store() gives link nodes: revision 1 before and 3
  // after, with repository 7 on both sides.
  NodeAddress before{}, after{};
  std::copy_n(revision_id(1).begin(), 32, before.begin());
  std::copy_n(revision_id(3).begin(), 32, after.begin());
  std::copy_n(repository_id(7).begin(), 16, before.begin() + 32);
  std::copy_n(repository_id(7).begin(), 16, after.begin() + 32);
  EXPECT_EQ(pin.from_address, before);
  EXPECT_EQ(pin.to_address, after);
  EXPECT_EQ(pin.previous_path.data(), nullptr);
}

TEST_F(RevisionDiffTest, UnreadableRevisionsFailWithTheirSide) {
  const Hash32 stored = store({{"a", f(1)}});
  Hash32 missing{};
  // A hash under which nothing was stored, so opening that side fails while the other side can be
  // read.
  missing[0] = 0x5A;
  const std::pair<std::pair<Hash32, Hash32>, const char*> cases[] = {
      {{missing, stored}, "deserializing source state"},
      {{stored, missing}, "deserializing target state"},
  };
  for (const auto& [sides, context] : cases) {
    auto result = diff(sides.first, sides.second);
    ASSERT_FALSE(result);
    const auto& frames = result.error().trace().locations;
    ASSERT_FALSE(frames.empty());
    // The context of the last frame names the side that failed; the text is compared exactly, so
    // rewording it in the diff breaks this test.
    ASSERT_TRUE(frames.back().context);
    EXPECT_EQ(*frames.back().context, context) << result.error().display();
    EXPECT_TRUE(events().empty());
  }
}

TEST(RevisionDiffPaths, FilterAndActionTables) {
  const std::vector<std::string> lib = {"lib"};
  // A path passes if an entry equals it, is a folder above it, or is empty; one match in the list
  // is enough. The empty list passes everything here, which is why the pins still come through
  // when no tree is diffed.
  const std::tuple<std::string, RevisionDiffPaths, bool> filter_cases[] = {
      {"anything", std::nullopt, true},
      {"anything", std::vector<std::string>{}, true},
      {"anything", std::vector<std::string>{"x", ""}, true},
      {"lib", lib, true},
      {"lib/sub", lib, true},
      {"library", lib, false},
      {"li", lib, false},
      {"other/lib", lib, false},
      {"b/c", std::vector<std::string>{"a", "b"}, true},
  };
  for (const auto& [path, paths, passes] : filter_cases) EXPECT_EQ(revision_diff_path_passes(path, paths), passes) << path;

  // Graft and the value 6 are both sent as 0, the same number as Keep, so a receiver can't tell
  // them apart.
  const std::pair<std::uint16_t, std::uint32_t> action_cases[] = {
      {change_action::Keep, 0}, {change_action::Add, 1},  {change_action::Delete, 2}, {change_action::Move, 3},
      {change_action::Copy, 4}, {change_action::Graft, 0}, {6, 0},
  };
  for (const auto& [action, sent] : action_cases) EXPECT_EQ(revision_diff_action(action), sent) << action;
}

}  // namespace
}  // namespace vossel::change
