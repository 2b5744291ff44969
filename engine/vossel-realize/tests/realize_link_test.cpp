// Realizing link nodes into a real working folder: linked states are real
// states in a real local store with their contents stored there too, staging
// goes into a real state, and the clone's materialization and the nested
// realization are stood in for by a fake that writes the linked files.

#include "vossel/realize/realize_link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <map>

#include "fragment_test_support.hpp"
#include "realize_fixture.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/write/write_content.hpp"

namespace vossel::realize::link_test {
namespace {

using namespace state;
using state::test::kRepository;
using working_copy::test::tree_listing;
using vossel::testing::read_file;
using vossel::testing::write_file;
namespace fs = std::filesystem;

// kRepoA and kRepoB are what links point at. kIncoming owns the state that holds a link on the
// `to` side of a change, while the `from` side belongs to kRepository, so a mix-up of the sides
// reads from the wrong repository.
constexpr RepositoryId kRepoA{0xa1, 0xa2};
constexpr RepositoryId kRepoB{0xb1, 0xb2};
constexpr RepositoryId kIncoming{0xc1, 0xc2};
constexpr storage::Id16 kFileTail{0x5e};


// One description serves twice: linked_state turns it into a stored state, and the fake writes the
// same entries to disk, so a freshly synced folder agrees with the state that the link names.
struct LinkedFile {
  std::string path;  // below the link folder
  std::string text;
  bool executable = false;
};
using LinkedTree = std::vector<LinkedFile>;

// Stands in for the clone's materialization and the links subsystem's
// nested realization: writes the files the test registered for a revision.
class FakeLinkServices : public LinkServices {
 public:
  // Keyed by the state address that linked_state returns. Looking up a revision that was not
  // registered inserts an empty tree, so the fake then writes no files.
  std::map<Hash32, LinkedTree> trees;
  // Calls are recorded before the fake decides whether to fail, so a refused sync counts here too.
  // Entries pile up over a whole test, which is why looping tests compare sizes taken before and
  // after.
  std::vector<std::string> synced;                      // "path@revision-hex-prefix"
  std::vector<std::pair<Hash32, Hash32>> updates;        // old, new revision
  bool fail_sync = false;
  bool fail_update = false;

  // Writes the registered files over whatever the folder holds and removes nothing. A stale file
  // still listed after a sync therefore means that the realizer did not empty the folder first.
  asio::awaitable<RealizeResult<void>> materialize_linked_state(const LinkSync& request) override {
    const LinkTarget target = link_target_of(request.link.address);
    synced.push_back(std::string(path::path_ref_as_str(request.path)) + "@" + hex_lower(target.revision).substr(0, 8));
    if (fail_sync) co_return std::unexpected(error_set::realize_error_message("clone refused"));
    // The realizer has to open the linked state before it asks for a sync. Turning a missing state
    // or access into an error makes a test fail if that step is left out.
    if (request.state == nullptr || request.access == nullptr) {
      co_return std::unexpected(error_set::realize_error_message("no linked state handed over"));
    }
    write_tree(folder(request.operation, request.path), trees[target.revision]);
    co_return RealizeResult<void>{};
  }

  // Both revisions are read back out of the link nodes' addresses, so the recorded pair also
  // checks that old and new were handed over in the right order.
  asio::awaitable<RealizeResult<void>> realize_link_update(const LinkUpdate& request) override {
    const Hash32 before = link_target_of(request.old_link.address).revision;
    const Hash32 after = link_target_of(request.new_link.address).revision;
    updates.emplace_back(before, after);
    if (fail_update) co_return std::unexpected(error_set::realize_error_message("nested realization failed"));
    const fs::path base = folder(request.operation, request.path);
    // Only files of the old revision are removed, so untracked files stay, as do folders that
    // become empty. A file that is already gone is no error for fs::remove, and an empty folder
    // standing in a file's place is removed as well.
    for (const LinkedFile& f : trees[before]) fs::remove(base / f.path);
    write_tree(base, trees[after]);
    co_return RealizeResult<void>{};
  }

 private:
  static fs::path folder(const std::shared_ptr<working_copy::FilesystemOperation>& operation, const PathValue& path) {
    return fs::path(operation->base_path()) / std::string(path::path_ref_as_str(path));
  }
  // Parents are created first, which also creates the link folder itself for a file at its top.
  // The executable bit is only added, never taken away, so a file that loses the bit between two
  // trees would keep it on disk.
  static void write_tree(const fs::path& base, const LinkedTree& tree) {
    for (const LinkedFile& f : tree) {
      fs::create_directories((base / f.path).parent_path());
      write_file(base / f.path, f.text);
      if (f.executable) fs::permissions(base / f.path, fs::perms::owner_exec, fs::perm_options::add);
    }
  }
};

// Matches a frame's whole message, not a part of it, and looks at every frame, since callers
// further up may have added their own. Frames without a message are passed over.
bool has_context(const error_set::RealizeError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return false;
}

// A test stores linked states with linked_state, which gives revisions; link_node and link_item
// wrap these into a change; realize_link or realize_through_subtree then runs it against work().
// The tests judge the outcome by the files on disk, the fake's records and, where there is a stage
// target, its link registry.
class RealizeLinkTest : public test::RealizeFixture {
 protected:
  // `links` keeps plain pointers to two members of this fixture, so a copy of it, as one test
  // makes, is valid only while the fixture lives.
  void SetUp() override {
    RealizeFixture::SetUp();
    links.repository = &repository;
    links.services = &services;
  }

  // Each call gives a new operation rooted at the working folder. The fake finds its target folder
  // through the base path of the operation it is handed.
  std::shared_ptr<working_copy::FilesystemOperation> operation() {
    return working_copy::FilesystemOperation::native(work().string());
  }

  // Stores a linked repository's file as staging stores working files.
  NodeAddress put_linked(const RepositoryId& repo, const std::string& text) {
    // The counter gives each stored file a scratch path of its own. The folder lies beside work(),
    // not in it, so scratch files never show up in a listing of the link folder.
    const fs::path scratch = dir / "linked-files" / std::to_string(scratch_files++);
    fs::create_directories(scratch.parent_path());
    write_file(scratch, text);
    write::StoreContext context;
    // Contents go into the same store as the states but under the linked repository's partition,
    // the same pairing that linked_state uses for its access, so a comparison working in that
    // repository can find them.
    context.target.store = access->store;
    context.target.partition = repo;
    auto stored = run(write::write_file_content(scratch, kFileTail, write::FragmentWriteOptions{}, context));
    EXPECT_TRUE(stored) << stored.error().display();
    // A failed store is recorded by the line above and yields a zero address, so the test is
    // marked failed but runs on.
    return stored ? state::test::node_address_of(stored->address) : NodeAddress{};
  }

  // Stores a state of `repo` holding `tree` (contents stored as well) and
  // registers it with the fake; gives the state's address.
  Hash32 linked_state(const RepositoryId& repo, const LinkedTree& tree,
                      const std::vector<std::pair<std::string, Node>>& nested = {}) {
    auto linked_access = local_store_access(access->store, repo);
    auto linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    // Maps each folder path to its node, with the empty path standing for the root, so that files
    // sharing a folder are attached below one node.
    std::map<std::string, NodeId> folders{{"", ROOT_NODE}};
    // A folder's address follows what it holds, as a stored folder's does:
    // the diff between two linked states skips folders whose addresses agree.
    std::map<std::string, std::string> held;
    // Adds the file to every folder above it: "a/b/c.txt" counts for "a" and for "a/b", while
    // "a.txt" counts for none. This must be finished before the first folder is attached, because
    // a folder's address is computed from the complete text. The zero bytes keep path, text and
    // mode apart.
    for (const LinkedFile& f : tree)
      for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
        held[f.path.substr(0, slash)] += f.path + '\0' + f.text + (f.executable ? "x" : "-") + '\0';
    // Only the leading bytes of the address receive the digest; the rest keep their default. Equal
    // contents give equal addresses, so "tools" has the same address in tree_a1 and tree_a2.
    auto folder_record = [&](const std::string& folder) {
      Node record;
      const std::size_t digest = std::hash<std::string>{}(held[folder]);
      std::memcpy(record.address.data(), &digest, sizeof digest);
      return record;
    };
    // Walks the path and attaches the folders that are still missing. For "a/b/c.txt" it makes
    // "a", then "a/b" below it, and returns the node of "a/b" with the name "c.txt". A path
    // without a slash gives the root and the path itself.
    auto folder_of = [&](const std::string& p) {
      std::string so_far;
      NodeId parent = ROOT_NODE;
      std::size_t start = 0;
      for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', start)) {
        const std::string name = p.substr(start, slash - start);
        so_far += (so_far.empty() ? "" : "/") + name;
        // Without this check a second file in the same folder would attach a second node of the
        // same name, and the files would be spread over both.
        if (!folders.contains(so_far))
          folders[so_far] = attach(*linked, *linked_access, parent, folder_record(so_far), name);
        parent = folders[so_far];
        start = slash + 1;
      }
      return std::pair{parent, p.substr(start)};
    };
    for (const LinkedFile& f : tree) {
      auto [parent, name] = folder_of(f.path);
      Node record;
      record.flags = node_flags::File;
      record.mode = f.executable ? 1 : 0;
      record.size = f.text.size();
      record.address = put_linked(repo, f.text);
      attach(*linked, *linked_access, parent, record, name);
    }
    // Nested links go directly below the root and are left out of the tree registered with the
    // fake. A sync therefore does not write their folders, and a test that needs one on disk has
    // to create it.
    for (const auto& [name, link] : nested) attach(*linked, *linked_access, ROOT_NODE, link, name);
    auto stored = run(store_state(*linked, *linked_access));
    EXPECT_TRUE(stored) << stored.error().display();
    // The address the state was stored under is the revision that links point at, so the tree can
    // be registered only after storing.
    services.trees[*stored] = tree;
    return *stored;
  }

  // Takes the record by value and sets its name hash here, so callers leave that field alone and
  // can attach one node under several names. A failure is reported and gives INVALID_NODE.
  NodeId attach(State& in, const StoreAccess& with, NodeId parent, Node record, const std::string& name) {
    record.name_hash = hash_node_name(name);
    auto id = run(attach_child_node(in, with, parent, record, name));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }

  // A link's address is made of two parts: bytes 0 to 31 hold the linked revision and bytes 32 to
  // 47 the linked repository. Two links are therefore equal only if both agree, and link_target_of
  // can take them apart again.
  static NodeAddress link_address(const RepositoryId& repo, const Hash32& revision) {
    NodeAddress a{};
    std::memcpy(a.data(), revision.data(), 32);
    std::memcpy(a.data() + 32, repo.data(), 16);
    return a;
  }
  // Carries no name and no name hash, because attach fills in the hash when the node gets its
  // place in a state.
  static Node link_node(const RepositoryId& repo, const Hash32& revision) {
    Node n;
    n.flags = node_flags::Link;
    n.address = link_address(repo, revision);
    return n;
  }

  // A link at `path` in a state of the repository `owner` (its `from` or
  // `to` side), read back through the change's mapping.
  NodeChangeState link_side(const std::string& path, const Node& link, SharedState& holder,
                            const RepositoryId& owner) {
    auto side_access = local_store_access(access->store, owner);
    // Each call puts a fresh state into `holder`, so whatever was added to the earlier one is no
    // longer reachable through the fixture. The mapping keeps its own reference to the state it
    // was built with.
    holder = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    NodeChangeState side;
    side.mapping.repository = std::make_shared<const ChangeRepository>(ChangeRepository{side_access});
    side.mapping.state = holder;
    side.mapping.path = PathValue::from_display(path);
    // The state holds just the last part of the path, directly below its root, while the mapping
    // keeps the full path. For "top/ext" the name starts at index 4; for "ext" rfind gives npos,
    // which wraps to 0 when one is added, so the whole path is the name.
    side.mapping.node = attach(*holder, *side_access, ROOT_NODE, link, path.substr(path.rfind('/') + 1));
    side.address = link.address;
    side.flags = link.flags;
    return side;
  }

  // The item of a link at `path` going from `before` (none: added) to `after`.
  RealizeItem link_item(const std::string& path, std::optional<Node> before, const Node& after) {
    // Replaces from_state (if there is a `before`) and to_state, so anything a test adds to the
    // incoming state has to be added after this call. Without a `before` the `from` side stays at
    // its defaults and the action is Add.
    NodeChange change;
    change.action = before ? change_action::Keep : change_action::Add;
    if (before) change.from = link_side(path, *before, from_state, kRepository);
    change.to = link_side(path, after, to_state, kIncoming);
    return make_realize_item(std::move(change), after);
  }

  // Calls the link realization directly, with no stage target involved. A null `with` means the
  // fixture's own `links` with the fake behind them; tests pass another one to take away the
  // services or the connection.
  RealizeResult<void> realize_link(const RealizeItem& item, bool leave_disk_alone = false,
                                   const LinkRealization* with = nullptr, bool force = false) {
    const PathValue path = item.change.to.mapping.path;
    return call.run(realize_link_node(with ? with : &links, item, path, operation(), leave_disk_alone, force, nullptr));
  }

  // Runs one item through the subtree realizer with a stage target, so that staging and the link
  // registry take part, which realize_link leaves out.
  RealizeResult<void> realize_through_subtree(RealizeItem item, const stage::RestoreTarget& target) {
    SubtreeRealization r;
    r.operation = operation();
    r.stage_target = &target;
    r.links = &links;
    r.progress = std::make_shared<RealizeProgress>();
    auto queue = std::make_shared<std::deque<RealizeItem>>();
    queue->push_back(std::move(item));
    // Hands out the item once and then an empty optional, which ends the stream. The queue is held
    // by shared pointer, so copies of this callback draw from the same queue and the item cannot
    // come out twice.
    return call.run(realize_subtree(r, [queue]() -> asio::awaitable<std::optional<RealizeItem>> {
      if (queue->empty()) co_return std::nullopt;
      RealizeItem i = std::move(queue->front());
      queue->pop_front();
      co_return i;
    }));
  }

  // Paths are relative to the given folder and include folders. Comparing the whole list shows
  // missing entries as well as leftovers, but not changed contents.
  std::vector<std::string> listing(const std::string& folder) { return tree_listing(work() / folder); }

  // This initializer runs while the fixture is constructed, before SetUp, so the base class must
  // have set `access` by then.
  state::RepositoryContext repository{access->store, {}};
  FakeLinkServices services;
  LinkRealization links;
  int scratch_files = 0;
  // These are the two sides of the latest link_item; the registry test adds the incoming entry to
  // to_state through them.
  SharedState from_state, to_state;
  // tree_a1 and tree_a2 differ only in the text of a.txt, so a pin change between them touches
  // that one path. tree_b1 shares no path with either, so a listing tells at once which repository
  // was written.
  const LinkedTree tree_a1{{"a.txt", "alpha"}, {"tools/run.sh", "#!/bin/sh\n", true}};
  const LinkedTree tree_a2{{"a.txt", "alpha two"}, {"tools/run.sh", "#!/bin/sh\n", true}};
  const LinkedTree tree_b1{{"b.txt", "bravo"}};
};

TEST_F(RealizeLinkTest, AnAddedLinkIsSyncedAndRegisteredThroughTheSubtreeRealizer) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1);
  fs::create_directories(work() / "top");
  // The name begins with the link's own name, so a comparison by bare prefix would take this
  // neighbour for something below the link.
  write_file(work() / "top/ext-keep", "beside the link");
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  // Has to exist before the realization starts, since the lines are checked afterwards; the info
  // level lets both the info and the error lines through.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::fs::realize");

  auto result = realize_through_subtree(link_item("top/ext", std::nullopt, link_node(kRepoA, a1)), target);
  ASSERT_TRUE(result) << result.error().display();

  EXPECT_EQ(listing("top/ext"), (std::vector<std::string>{"a.txt", "tools", "tools/run.sh"}));
  EXPECT_EQ(read_file(work() / "top/ext-keep"), "beside the link");
  // The registry is keyed by repository and staged node, so the node that staging gave the link
  // must be looked up before its entry can be found.
  auto staged = run(find_node_by_path(*state, *access, "top/ext", LinkOpener{}));
  ASSERT_TRUE(staged) << staged.error().display();
  auto entry = run(find_state_link(*state, *access, kRepoA, staged->node));
  ASSERT_TRUE(entry) << entry.error().display();
  // The signature is the linked revision. The branch is all zero because to_state has no registry
  // entry for this link to take one from, which is also why the error lines below are expected.
  EXPECT_EQ(entry->signature, a1);
  EXPECT_EQ(entry->branch, RepositoryId{});
  EXPECT_TRUE(log.contains(base::kLogError, "Incoming state has no link registry entry for link " + hex_lower(kRepoA) +
                                                " at top/ext: "));
  EXPECT_TRUE(log.contains(base::kLogError, ". Tracking the parent branch"));
  EXPECT_TRUE(log.contains(base::kLogInfo, "Adding link " + hex_lower(kRepoA) + " at top/ext to the link registry, node " +
                                               std::to_string(staged->node) + " revision " + hex_lower(a1) +
                                               " branch " + hex_lower(RepositoryId{})));
}

// A change list realized as a whole hands its links and its force switch
// down to the link realization.
TEST_F(RealizeLinkTest, AChangeListRealizesItsLinksAndForcesOnlyWhenAsked) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), b1 = linked_state(kRepoB, tree_b1);
  auto realize_list = [&](RealizeItem item, bool force) {
    ChangesRealization run;
    run.operation = operation();
    run.progress = std::make_shared<RealizeProgress>();
    run.links = &links;
    run.force = force;
    // The list holds just this one change, and the node in the item goes unused here: the
    // realization has to get by with what the change itself says.
    return call.run(realize_changes_to_disk(run, std::make_shared<const ChangeList>(ChangeList{item.change})));
  };
  auto added = realize_list(link_item("ext", std::nullopt, link_node(kRepoA, a1)), false);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(listing("ext"), (std::vector<std::string>{"a.txt", "tools", "tools/run.sh"}));

  // Revision a1 does not hold this file, so it is a local change, and emptying the folder for the
  // other repository would lose it.
  write_file(work() / "ext/notes", "mine");
  auto refused = realize_list(link_item("ext", link_node(kRepoA, a1), link_node(kRepoB, b1)), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>());
  EXPECT_EQ(read_file(work() / "ext/notes"), "mine");
  // The same change now goes through. The exact listing shows that the untracked file was removed
  // together with the old repository's files.
  auto forced = realize_list(link_item("ext", link_node(kRepoA, a1), link_node(kRepoB, b1)), true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_EQ(listing("ext"), (std::vector<std::string>{"b.txt"}));
}

// A link whose path runs through another link is staged into the linked
// state; the target's own registry does not take its node.
TEST_F(RealizeLinkTest, ALinkStagedIntoALinkedStateLeavesTheTargetRegistryAlone) {
  // The linked state of kRepoB gets a folder "sub" because the new link is staged below it.
  // Attaching the "outer" node adds no registry entry, so the target's registry is empty at the
  // start, and an empty one at the end proves that nothing was added.
  const Hash32 a1 = linked_state(kRepoA, tree_a1), b1 = linked_state(kRepoB, {{"sub/b.txt", "bravo"}});
  attach(*state, *access, ROOT_NODE, link_node(kRepoB, b1), "outer");
  // Staging needs this to step from the target into the state behind "outer". It opens that state
  // in the same local store under the linked repository, and passes a failed open on to the
  // caller.
  LinkOpener opener = [this](const RepositoryId& repo, const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
    auto linked_access = local_store_access(access->store, repo);
    auto opened = co_await open_state_header(*linked_access, address);
    if (!opened) co_return std::unexpected(opened.error());
    co_return OpenedLink{linked_access, *opened};
  };
  stage::RestoreTarget target{*state, *access, nullptr, opener, tally, &touched};
  fs::create_directories(work() / "outer/sub");
  auto result = realize_through_subtree(link_item("outer/sub/inner", std::nullopt, link_node(kRepoA, a1)), target);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(work() / "outer/sub/inner/a.txt"), "alpha");
  auto entries = run(get_state_data(*state, *access));
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_TRUE(entries->empty());
}

// leave_disk_alone holds back changes to links that are already there, but not the first sync of
// an added one. The link folder exists beforehand, empty, and is filled all the same.
TEST_F(RealizeLinkTest, AnAddedLinkIsSyncedEvenWhenTheDiskIsLeftAlone) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1);
  fs::create_directory(work() / "ext");
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1)), true));
  EXPECT_EQ(services.synced, (std::vector<std::string>{"ext@" + hex_lower(a1).substr(0, 8)}));
  EXPECT_EQ(read_file(work() / "ext/a.txt"), "alpha");
}

// The fake's sync deletes nothing, so the absence of a.txt and tools shows that the realizer
// emptied the folder. The two syncs are the first add and the move; an update in place would not
// fit, since the repositories differ.
TEST_F(RealizeLinkTest, ALinkMovedToAnotherRepositoryIsEmptiedAndSyncedAnew) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), b1 = linked_state(kRepoB, tree_b1);
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
  ASSERT_TRUE(realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoB, b1))));
  EXPECT_EQ(listing("ext"), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(services.synced.size(), 2u);
  EXPECT_TRUE(services.updates.empty());
}

// The inode number is compared because a folder that was removed and made again would still list
// the same files. The single recorded sync comes from the first add, so the move itself went only
// through the update.
TEST_F(RealizeLinkTest, ALinkMovedWithinItsRepositoryIsUpdatedInPlace) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2);
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
  struct stat before {};
  ASSERT_EQ(::stat((work() / "ext").c_str(), &before), 0);
  auto r = realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoA, a2)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(services.updates, (std::vector<std::pair<Hash32, Hash32>>{{a1, a2}}));
  EXPECT_EQ(services.synced.size(), 1u);
  EXPECT_EQ(read_file(work() / "ext/a.txt"), "alpha two");
  struct stat after {};
  ASSERT_EQ(::stat((work() / "ext").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(RealizeLinkTest, EqualLinkDataCausesNoDiskWorkAndOtherKindsAreLeftAlone) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1);
  fs::create_directory(work() / "ext");
  write_file(work() / "ext/untracked", "mine");
  // The untracked file would refuse a real move, so success here shows that equal link data
  // returns before the folder is compared.
  ASSERT_TRUE(realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoA, a1))));
  // A folder that became a link, and any change while the disk is left alone.
  Node folder;
  // A default node lacks the Link flag, so the old side is no link whose repository or revision
  // could be compared, and nothing is synced or updated.
  ASSERT_TRUE(realize_link(link_item("ext", folder, link_node(kRepoA, a1))));
  const Hash32 b1 = linked_state(kRepoB, tree_b1);
  ASSERT_TRUE(realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoB, b1)), true));
  EXPECT_TRUE(services.synced.empty());
  EXPECT_TRUE(services.updates.empty());
  EXPECT_EQ(listing("ext"), (std::vector<std::string>{"untracked"}));
}

// Without link services only the links whose content must reach the disk
// fail; a link left as it is passes untouched.
TEST_F(RealizeLinkTest, OnlyALinkThatMustBeSyncedNeedsLinkServices) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2),
               b1 = linked_state(kRepoB, tree_b1);
  // Default constructed, so it has no services to call, unlike the fixture's own `links`.
  const LinkRealization none;
  fs::create_directory(work() / "ext");
  write_file(work() / "ext/untracked", "mine");
  struct Case {
    const char* name;
    std::optional<Node> before;
    Node after;
    bool leave_disk_alone;
    bool needs_services;
  };
  // The flags show the rule: an added link needs services even with the disk left alone, while a
  // changed one needs them only if the disk may be touched. Equal data and a former folder never
  // need them.
  const Case cases[] = {
      {"equal link data", link_node(kRepoA, a1), link_node(kRepoA, a1), false, false},
      {"a folder that became a link", Node{}, link_node(kRepoA, a1), false, false},
      {"a pin change with the disk left alone", link_node(kRepoA, a1), link_node(kRepoA, a2), true, false},
      {"another repository with the disk left alone", link_node(kRepoA, a1), link_node(kRepoB, b1), true, false},
      {"a pin change", link_node(kRepoA, a1), link_node(kRepoA, a2), false, true},
      {"another repository", link_node(kRepoA, a1), link_node(kRepoB, b1), false, true},
      {"an added link", std::nullopt, link_node(kRepoA, a1), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = realize_link(link_item("ext", c.before, c.after), c.leave_disk_alone, &none);
    if (c.needs_services) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Link ext cannot be realized without link services");
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    // Holds for both outcomes: the error for missing services must come before anything is
    // removed, and the passing cases do no disk work.
    EXPECT_EQ(listing("ext"), (std::vector<std::string>{"untracked"}));
  }
}

// Every kind of local change in a link folder refuses a move to another
// repository, and one at a path the pin change touches refuses a move
// within the repository (elsewhere it stays and the move goes ahead);
// forced, the move goes ahead.
TEST_F(RealizeLinkTest, LocalChangesInTheLinkFolderRefuseTheMoveUnlessForced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    bool touched_by_the_pin_change;  // a1 to a2 changes only a.txt
  };
  // "ALPHA" has as many bytes as "alpha", so size cannot reveal the first edit and the contents
  // must be compared. The executable bit changes neither size nor contents. The two untracked
  // entries lie away from a.txt, the only path the pin change touches.
  const std::vector<Case> cases = {
      {"same-size edit", [](const fs::path& f) { write_file(f / "a.txt", "ALPHA"); }, true},
      {"longer edit", [](const fs::path& f) { write_file(f / "a.txt", "alpha and more"); }, true},
      {"executable bit", [](const fs::path& f) { fs::permissions(f / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }, true},
      {"untracked file", [](const fs::path& f) { write_file(f / "tools/notes", "mine"); }, false},
      {"untracked folder", [](const fs::path& f) { fs::create_directories(f / "build/out"); }, false},
      {"file became folder", [](const fs::path& f) {
         // The file has to go first, because a folder cannot be created at a path where a file
         // stands. The new folder is left empty, so the fake's update can remove it when the move
         // is forced.
         fs::remove(f / "a.txt");
         fs::create_directory(f / "a.txt");
       }, true},
  };
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2),
               b1 = linked_state(kRepoB, tree_b1);
  for (const Case& c : cases) {
    // Six edits times two targets make twelve passes. Two of these, the untracked entries before a
    // move to a2, must succeed unforced; the other ten are refused and then forced.
    for (const Hash32& next : {a2, b1}) {
      const bool other_repository = next == b1;
      SCOPED_TRACE(std::string(c.name) + (other_repository ? " / other repository" : " / other revision"));
      // Every pass starts from an empty folder and syncs a1 again, so an edit of the pass before
      // cannot cause this refusal.
      fs::remove_all(work() / "ext");
      fs::create_directory(work() / "ext");
      ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
      c.edit(work() / "ext");
      const auto edited = listing("ext");
      // Taken after the sync that sets up the folder, so the counts cover only the move under
      // test.
      const std::size_t synced = services.synced.size(), updated = services.updates.size();
      const Node after = link_node(other_repository ? kRepoB : kRepoA, next);

      if (!other_repository && !c.touched_by_the_pin_change) {
        auto moved = realize_link(link_item("ext", link_node(kRepoA, a1), after));
        ASSERT_TRUE(moved) << moved.error().display();
        // a1 and a2 hold the same paths, so the listing has to be the same as after the edit,
        // untracked entries included.
        EXPECT_EQ(listing("ext"), edited);
        EXPECT_EQ(services.updates.size(), updated + 1);
        continue;
      }
      auto refused = realize_link(link_item("ext", link_node(kRepoA, a1), after));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is<error_set::LocalModifications>());
      EXPECT_EQ(refused.error().display(), "Local modifications prevent synchronization");
      // A refusal must come before any disk work: the names in the folder and both counters are as
      // they were, so the forced attempt below starts from the same folder.
      EXPECT_EQ(listing("ext"), edited);
      EXPECT_EQ(services.synced.size(), synced);
      EXPECT_EQ(services.updates.size(), updated);

      auto forced = realize_link(link_item("ext", link_node(kRepoA, a1), after), false, nullptr, true);
      ASSERT_TRUE(forced) << forced.error().display();
      // Forced, a move to another repository discards the local change with the whole folder,
      // while a move within the repository still goes through the update in place.
      if (other_repository) {
        EXPECT_EQ(listing("ext"), (std::vector<std::string>{"b.txt"}));
      } else {
        EXPECT_EQ(services.updates.size(), updated + 1);
      }
    }
  }
}

TEST_F(RealizeLinkTest, EveryFileOfALargeLinkFolderIsCompared) {
  // More files than are compared at once: an edit to any of them refuses a
  // move to another repository (the whole folder is compared) and a pin
  // change within the repository that rewrites every file.
  LinkedTree many, rewritten;
  for (int i = 0; i < 150; ++i) {
    // Every file gets a new text in the second revision, so the pin change touches each path. If
    // some files stayed equal, an edit to one of those would not refuse the move.
    many.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i)});
    rewritten.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + " again"});
  }
  const Hash32 a1 = linked_state(kRepoA, many), a2 = linked_state(kRepoA, rewritten);
  const Hash32 b1 = linked_state(kRepoB, {{"other.txt", "bravo"}});
  for (const Node& moved : {link_node(kRepoA, a2), link_node(kRepoB, b1)}) {
    // Takes the first and last file and two neighbours in between, since a comparison that works
    // in portions could lose files at an end or between two portions. With two targets that makes
    // eight refusals.
    for (int edited : {0, 31, 32, 149}) {
      SCOPED_TRACE("edited file " + std::to_string(edited) +
                   (moved.address == link_node(kRepoB, b1).address ? " before a move to another repository" : ""));
      fs::remove_all(work() / "ext");
      fs::create_directory(work() / "ext");
      ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
      // "FILE 31" is as long as "file 31", so only reading the contents can find the edit, and it
      // has to happen for this one file among 150.
      write_file(work() / "ext" / ("f" + std::to_string(edited) + ".txt"), "FILE " + std::to_string(edited));
      const std::size_t updated = services.updates.size(), synced = services.synced.size();
      auto refused = realize_link(link_item("ext", link_node(kRepoA, a1), moved));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is<error_set::LocalModifications>());
      EXPECT_EQ(services.updates.size(), updated);
      EXPECT_EQ(services.synced.size(), synced);
      EXPECT_EQ(read_file(work() / "ext" / ("f" + std::to_string(edited) + ".txt")), "FILE " + std::to_string(edited));
    }
  }
  // The counterpart to the refusals: the same large folder without an edit lets the pin change
  // through, so it was the edit and not the number of files that refused it.
  fs::remove_all(work() / "ext");
  fs::create_directory(work() / "ext");
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
  const std::size_t updated = services.updates.size();
  auto r = realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoA, a2)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(services.updates.size(), updated + 1);
}

TEST_F(RealizeLinkTest, APinChangeWithinTheRepositoryKeepsLocalChangesItDoesNotTouch) {
  // a1 to a2 changes keep/changed.txt, deletes gone/x.txt (and its folder)
  // and adds keep/added.txt; everything else stays.
  const LinkedTree before{{"keep/same.txt", "same"}, {"keep/changed.txt", "old"}, {"gone/x.txt", "x"}};
  const LinkedTree after{{"keep/same.txt", "same"}, {"keep/changed.txt", "new"}, {"keep/added.txt", "added"}};
  const Hash32 a1 = linked_state(kRepoA, before), a2 = linked_state(kRepoA, after);
  struct Case {
    const char* name;
    const char* path;  // below "ext"
    bool refuses;
  };
  // A path refuses if the move would overwrite or delete what is there. "gone/mine.txt" is in
  // neither revision, but its folder disappears with gone/x.txt; "keep/added.txt" is new in a2 and
  // would replace the user's file. "keep/mine.txt" sits in a changed folder, yet no change lands
  // on it.
  const Case cases[] = {
      {"an edit of a changed file", "keep/changed.txt", true},
      {"an edit of a deleted file", "gone/x.txt", true},
      {"an untracked file in a deleted folder", "gone/mine.txt", true},
      {"an untracked file where a file is added", "keep/added.txt", true},
      {"an edit of an unchanged file", "keep/same.txt", false},
      {"an untracked file in a kept folder", "keep/mine.txt", false},
      {"an untracked folder", "mine/notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work() / "ext");
    fs::create_directory(work() / "ext");
    ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
    // Only "mine/notes.txt" needs a new folder; for the other rows the sync has already made the
    // parent.
    fs::create_directories((work() / "ext" / c.path).parent_path());
    write_file(work() / "ext" / c.path, "mine");
    const std::size_t updated = services.updates.size();
    auto r = realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoA, a2)));
    if (c.refuses) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<error_set::LocalModifications>());
      // The message names the changed path from the working folder down, as well as the link, so a
      // user can find the file that holds up the move.
      EXPECT_TRUE(has_context(r.error(), std::string("Local changes at ext/") + c.path + " keep the link at ext in place"));
      EXPECT_EQ(services.updates.size(), updated);
      EXPECT_EQ(read_file(work() / "ext" / c.path), "mine");
    } else {
      // The stand-in update rewrites the pins' files; that the real one
      // keeps the edit is the sync's test.
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(services.updates.size(), updated + 1);
    }
  }
}

TEST_F(RealizeLinkTest, MissingFilesAndEngineLeftoversAreNoLocalChanges) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2);
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, a1))));
  // A deleted file holds no local work that a move could lose, and the half-written file below is
  // told by its name to be the engine's own. Both differ from what a1 holds, yet the unforced move
  // goes ahead.
  fs::remove(work() / "ext/tools/run.sh");
  write_file(work() / "ext/a.txt.~vosseltemp", "half written");
  auto r = realize_link(link_item("ext", link_node(kRepoA, a1), link_node(kRepoA, a2)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(work() / "ext/a.txt"), "alpha two");
}

TEST_F(RealizeLinkTest, ALinkNestedInTheLinkedStateIsComparedWithItsOwnState) {
  const Hash32 b1 = linked_state(kRepoB, tree_b1);
  // This state holds a "vendor" link that a2 lacks, so the pin change takes away everything below
  // ext/vendor, and that folder has to be checked against b1.
  const Hash32 outer = linked_state(kRepoA, tree_a1, {{"vendor", link_node(kRepoB, b1)}});
  const Hash32 a2 = linked_state(kRepoA, tree_a2);
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link_node(kRepoA, outer))));
  // The fake does not write nested links, so the test puts the linked file in place itself, first
  // with an edit of equal length.
  fs::create_directory(work() / "ext/vendor");
  write_file(work() / "ext/vendor/b.txt", "BRAVO");
  auto refused = realize_link(link_item("ext", link_node(kRepoA, outer), link_node(kRepoA, a2)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_context(refused.error(), "Local changes at ext/vendor/b.txt keep the link at ext in place"));
  // With the text of b1 back, the same move passes. If the nested folder were compared with the
  // outer state alone, b.txt would count as untracked and refuse again.
  write_file(work() / "ext/vendor/b.txt", "bravo");
  auto moved = realize_link(link_item("ext", link_node(kRepoA, outer), link_node(kRepoA, a2)));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(services.updates.size(), 1u);
}

// The same check guards a link's deletion.
TEST_F(RealizeLinkTest, TheFolderCheckStandsAloneForDeletes) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1);
  const Node link = link_node(kRepoA, a1);
  const PathValue path = PathValue::from_display("ext");
  // Calls the check without a move, so no new revision limits which paths matter, and an untracked
  // file anywhere in the folder refuses. The three calls go from no folder through a clean one to
  // one with a local file.
  auto check = [&] { return call.run(check_link_folder_unmodified(repository, operation(), link, path)); };
  EXPECT_TRUE(check()) << "no folder";
  ASSERT_TRUE(realize_link(link_item("ext", std::nullopt, link)));
  EXPECT_TRUE(check()) << "clean folder";
  write_file(work() / "ext/tools/notes", "mine");
  // Opened only now, so the captured lines come from the refused check and not from the sync or
  // the two checks that passed.
  vossel::testing::LogCapture log(base::kLogWarn, "vossel_revision::fs::realize");
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>());
  EXPECT_TRUE(has_context(refused.error(), "Local changes at ext/tools/notes keep the link at ext in place"));
  EXPECT_TRUE(log.contains(base::kLogWarn, "Local changes at ext/tools/notes keep the link at ext in place"));
}

TEST_F(RealizeLinkTest, EveryFailureCarriesItsText) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2);
  Hash32 absent{};
  // No state is stored under this address, so opening it fails. The fill gives the 64 digits of 3
  // that the expected text spells out.
  absent.fill(0x33);
  const Node added_a1 = link_node(kRepoA, a1);
  // Has the same store as the fixture's repository but a session callback that always reports a
  // lost connection, so the failure arises at connecting and not at reading the store.
  state::RepositoryContext unreachable{access->store, []() -> asio::awaitable<SessionResult> {
                                         co_return std::unexpected(
                                             error_set::TransportError::make(error_set::Disconnected{}));
                                       }};
  // Copies `links` and swaps only the repository, so the services are still there and cannot be
  // the reason for the failure.
  LinkRealization offline = links;
  offline.repository = &unreachable;
  LinkRealization none;
  // A name longer than the file system allows: its status cannot be read.
  const std::string unnamable(300, 'n');

  struct Case {
    const char* expected;
    std::function<RealizeResult<void>()> attempt;
  };
  // The attempts run later, in the loop, and capture by reference, so the objects above must live
  // until then. Where one sets a failure switch, it clears it again before returning, so the next
  // row starts with a working fake.
  const std::vector<Case> cases = {
      {"Link ext cannot be realized without link services",
       [&] { return realize_link(link_item("ext", std::nullopt, added_a1), false, &none); }},
      {"Failed to connect to link remote",
       [&] { return realize_link(link_item("ext", std::nullopt, added_a1), false, &offline); }},
      {"Failed to deserialize state 3333333333333333333333333333333333333333333333333333333333333333",
       [&] { return realize_link(link_item("ext", std::nullopt, link_node(kRepoA, absent))); }},
      {"Failed to sync link",
       [&] {
         services.fail_sync = true;
         auto r = realize_link(link_item("ext", std::nullopt, added_a1));
         services.fail_sync = false;
         return r;
       }},
      {"Failed realizing the subtree a link exposes",
       [&] {
         services.fail_update = true;
         // Forced, so that the folder check cannot refuse first and the failure comes from the
         // update itself.
         auto r = realize_link(link_item("ext", added_a1, link_node(kRepoA, a2)), false, nullptr, true);
         services.fail_update = false;
         return r;
       }},
      {"Failed reading the link node the mount stands at",
       [&] {
         RealizeItem item = link_item("ext", added_a1, link_node(kRepoA, a2));
         // The `from` side still looks like a link by its flags and address, but its node cannot
         // be read from the state.
         item.change.from.mapping.node = INVALID_NODE;
         return realize_link(item);
       }},
      {"Failed removing the subtree the link exposed",
       [&] { return realize_link(link_item(unnamable, added_a1, link_node(kRepoB, a1)), false, nullptr, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = c.attempt();
    ASSERT_FALSE(r);
    // The expected text may be the error's own or one that a caller added on the way up, so either
    // place counts.
    EXPECT_TRUE(r.error().display() == c.expected || has_context(r.error(), c.expected)) << r.error().display();
  }
}

// The registry of the stage target after staging one link, for each state
// the target and the incoming state can be in.
TEST_F(RealizeLinkTest, TheLinkRegistryFollowsTheRealizedLink) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2),
               b1 = linked_state(kRepoB, tree_b1);
  const RepositoryId held_branch{0x0b, 1}, incoming_branch{0x0b, 2};
  // Node ids are known only once the link has been attached, so the links in this table leave that
  // field open and the loop sets it on copies.
  struct Case {
    const char* name;
    std::optional<StateLink> held;      // in the stage target, node filled in below
    std::optional<StateLink> incoming;  // in the incoming state, node filled in below
    std::optional<Node> before;
    Node after;
    StateLink expected;  // node filled in below
    std::optional<RepositoryId> gone;  // the repository whose entry is removed
    const char* logged;                // "" when nothing may be logged
    const char* error_line = "";       // logged at error level, when not ""
  };
  // The held and incoming entries name different branches, so the result shows which one was used:
  // an entry already at the revision stays whole, a moved one takes the incoming branch if there
  // is one, and otherwise keeps its own. The 7 in the "added from incoming" row shows that a
  // further field of the incoming entry is carried over.
  const std::vector<Case> cases = {
      {"already at the revision", StateLink{kRepoA, held_branch, a1}, StateLink{kRepoA, incoming_branch, a2},
       link_node(kRepoA, a1), link_node(kRepoA, a1), StateLink{kRepoA, held_branch, a1}, std::nullopt, ""},
      {"moved, branch from incoming", StateLink{kRepoA, held_branch, a1}, StateLink{kRepoA, incoming_branch, a2},
       link_node(kRepoA, a1), link_node(kRepoA, a2), StateLink{kRepoA, incoming_branch, a2}, std::nullopt,
       "Moving link "},
      {"moved, branch kept", StateLink{kRepoA, held_branch, a1}, std::nullopt, link_node(kRepoA, a1),
       link_node(kRepoA, a2), StateLink{kRepoA, held_branch, a2}, std::nullopt, "Moving link "},
      {"added from incoming", std::nullopt, StateLink{kRepoA, incoming_branch, a2, 0, 7}, std::nullopt,
       link_node(kRepoA, a2), StateLink{kRepoA, incoming_branch, a2, 0, 7}, std::nullopt, "Adding link "},
      {"added without an incoming entry", std::nullopt, std::nullopt, std::nullopt, link_node(kRepoA, a2),
       StateLink{kRepoA, {}, a2}, std::nullopt, "Adding link ",
       "Incoming state has no link registry entry for link "},
      {"other repository", StateLink{kRepoA, held_branch, a1}, StateLink{kRepoB, incoming_branch, b1},
       link_node(kRepoA, a1), link_node(kRepoB, b1), StateLink{kRepoB, incoming_branch, b1}, kRepoA,
       "moves from repository "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target_access = local_store_access(access->store, kRepository);
    // Each row gets its own target state, so entries of an earlier row cannot be found in this
    // one.
    auto target_state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    const NodeId staged = attach(*target_state, *target_access, ROOT_NODE, c.after, "ext");
    if (c.held) {
      StateLink held = *c.held;
      held.local_node = staged;
      ASSERT_TRUE(run(add_state_link(*target_state, *target_access, held)));
    }
    // Must come before the incoming entry is added, because link_item replaces to_state and sets
    // the node that the entry has to name.
    RealizeItem item = link_item("ext", c.before, c.after);
    if (c.incoming) {
      StateLink incoming = *c.incoming;
      incoming.local_node = item.change.to.mapping.node;
      ASSERT_TRUE(run(add_state_link(*to_state, *item.change.to.mapping.repository->access, incoming)));
    }
    stage::RestoreTarget target{*target_state, *target_access, nullptr, LinkOpener{}, tally, &touched};
    vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::fs::realize");
    // Calls the registry step alone, with no files written. The target's node is passed separately
    // from the change, whose own node belongs to the incoming state.
    auto r = call.run(update_link_registry_for_node(target, item.change, item.node, staged, item.change.to.mapping.path));
    ASSERT_TRUE(r) << r.error().display();

    StateLink expected = c.expected;
    expected.local_node = staged;
    auto entries = run(get_state_data(*target_state, *target_access));
    ASSERT_TRUE(entries);
    // Compares the whole registry, so an old entry left beside the new one fails as well, for
    // example kRepoA's after a move to kRepoB.
    EXPECT_EQ(*entries, std::vector<StateLink>{expected});
    if (c.gone) {
      EXPECT_FALSE(run(find_state_link(*target_state, *target_access, *c.gone, staged)));
    }
    // An entry that is already right must cause no line at all at info level or above, so repeated
    // realizations stay quiet.
    if (std::string_view(c.logged).empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(log.contains(base::kLogInfo, c.logged));
    }
    if (!std::string_view(c.error_line).empty()) {
      EXPECT_TRUE(log.contains(base::kLogError, c.error_line));
      EXPECT_TRUE(log.contains(base::kLogError, ". Tracking the parent branch"));
    }
  }
}

TEST_F(RealizeLinkTest, ARegistryEntryThatCannotBeAddedFailsWithItsText) {
  const Hash32 a1 = linked_state(kRepoA, tree_a1), a2 = linked_state(kRepoA, tree_a2);
  // Another node already links this repository at another revision.
  ASSERT_TRUE(run(add_state_link(*state, *access, StateLink{kRepoA, {}, a1, 99})));
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  RealizeItem item = link_item("ext", std::nullopt, link_node(kRepoA, a2));
  auto r = call.run(update_link_registry_for_node(target, item.change, item.node, 5, item.change.to.mapping.path));
  ASSERT_FALSE(r);
  // The added frame names repository and path, which tells the user which link could not be
  // registered.
  EXPECT_TRUE(has_context(r.error(), "Failed to add link " + hex_lower(kRepoA) + " at ext to the link registry"));
}

}  // namespace
}  // namespace vossel::realize::link_test
