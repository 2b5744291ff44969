/*
 * Runs the commit's walk over staged trees built in memory and checks where each node ends up. A
 * test adds nodes by path, walk() wires a fresh context to a channel, a delta buffer and two
 * deletion lists, and the outcome is gathered once the walk has returned. Tests share the
 * fixture's tree, path map and list of committed links, so a test that needs a second tree
 * replaces the tree and the map together. The last tests cover the progress ticker and the
 * commit's limits.
 */
#include "vossel/commit/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "call_context.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using namespace state;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::run_on_pool;

// The staged bit is what gets a folder entered: a folder with flags 0 is passed over together with
// all below it.
constexpr std::uint16_t kWalkedDir = node_flags::StagedModify;
// Has no staged bit, so a file with these flags alone is not sent; the tests add the staged bit
// that they are about.
constexpr std::uint16_t kWalkedFile = node_flags::File;

std::string path_text(const PathValue& path) { return std::string(path::path_ref_as_str(path)); }

// Holds one staged tree over a store in a temporary folder. Members are initialised in the order
// declared, so dir has to stay ahead of work and access, which are built from it, and it is
// destroyed after them.
class WalkTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::shared_ptr<const StoreAccess> access = local_store_access(state::test::open_store(dir / "store"), kRepository);
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  // Maps each path without its trailing slash to its node. The empty key stands for the root, so
  // that a top-level name finds its parent like any other.
  std::map<std::string, NodeId> ids{{"", ROOT_NODE}};
  // Filled by the link step during a walk and not reset by walk(), so a test that walks more than
  // once has to clear it.
  std::vector<std::string> links_committed;

  WalkTest() { fs::create_directories(work); }

  // Adds `path` (parents first) with `flags`; a trailing '/' makes a folder.
  NodeId add(const std::string& spec, std::uint16_t flags) {
    // The slash is only cut off here; whether the node is a file or a link is told by the bits in
    // flags. For "sub/inner/" the path becomes "sub/inner", the parent "sub" and the name "inner".
    const bool folder = spec.ends_with('/');
    const std::string path = folder ? spec.substr(0, spec.size() - 1) : spec;
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    // Looking up the parent throws when it has not been added yet, so a wrong order in a test
    // shows at once instead of putting the node elsewhere.
    const NodeId id = add_test_node(*tree, *access, slash == std::string::npos ? path : path.substr(slash + 1),
                                    ids.at(parent), flags);
    ids[path] = id;
    return id;
  }

  // What one walk left behind. The sets ignore order, since tasks may finish in any, and they also
  // hide duplicates; the progress counters are what would show a node counted twice.
  struct Walked {
    CommitResult<void> result;
    std::set<std::string> sent;  // paths sent into the channel
    std::set<std::string> sent_outside;  // those sent as outside the exposed folder
    // Nodes that are themselves staged as deleted, with their flags.
    std::vector<std::pair<NodeId, std::uint16_t>> deleted;
    // Nodes found underneath a deleted folder, whatever their own flags are.
    std::vector<std::pair<NodeId, std::uint16_t>> below;
    std::set<NodeId> delta_nodes;
    std::shared_ptr<CommitProgress> progress;
  };

  Walked walk(std::size_t permits = kWalkTaskPermits, bool close_channel = false, bool with_links = true,
              std::shared_ptr<const ExposedFolder> exposed = nullptr) {
    // The channel is read only after the walk has ended, so everything a test's tree sends has to
    // fit into its capacity.
    auto [sender, receiver] = storage::make_bounded_channel<NodeChannelItem>(kNodeChannelCapacity);
    // Closing the receiving end before the walk starts makes the first send fail.
    if (close_channel) receiver.close();
    auto context = std::make_shared<WalkContext>();
    context->access = access;
    context->staged = tree;
    context->sender = std::move(sender);
    context->delta = std::make_shared<DeltaBuffer>();
    context->deleted = std::make_shared<DeletionList>();
    context->below_deleted = std::make_shared<DeletionList>();
    context->progress = std::make_shared<CommitProgress>();
    context->walk_limit = SubtreeTaskBudget::create(permits);
    context->operation = working_copy::FilesystemOperation::native(work.string());
    context->exposed = std::move(exposed);
    // Without this step the context has no way to commit a link, which is the state the
    // missing-step test asks for.
    if (with_links) {
      context->commit_link_node = [this](NodeId, PathValue path) -> asio::awaitable<CommitResult<void>> {
        links_committed.push_back(path_text(path));
        co_return CommitResult<void>{};
      };
    }
    Walked out;
    out.progress = context->progress;
    // The context is moved into the walk below, so shared pointers to its buffers are kept here to
    // read them afterwards.
    auto delta = context->delta;
    auto deleted = context->deleted;
    auto below = context->below_deleted;
    out.result = run_on_pool(walk_staged_tree(std::move(context), ROOT_NODE, path::empty_vossel_path_value()));
    while (auto item = receiver.try_receive()) {
      out.sent.insert(path_text(item->path));
      if (item->outside) out.sent_outside.insert(path_text(item->path));
    }
    out.deleted = deleted->take();
    out.below = below->take();
    // Only the node ids of the entries are kept; their contents are not checked here.
    for (const auto& e : decode_delta_block(delta->bytes).entries) out.delta_nodes.insert(e.node);
    return out;
  }
};

// The working copy shows only "sub" (a link's folder that exposes it): the
// walk starts at the root, files from "sub" down get the working copy's
// paths, and what is staged beside it keeps its content or refuses the
// commit when the working copy would be needed for it.
TEST_F(WalkTest, AWalkOverAnExposedFolderGivesItsFilesWorkingCopyPaths) {
  NodeAddress content{};
  content.fill(0x2A);
  // Replaces the fixture's tree and returns the exposed folder with the new id of "sub". As an
  // argument of walk() it runs before the body of walk() reads the tree, so the walk sees the new
  // one.
  const auto fresh_tree = [&] {
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    ids = {{"", ROOT_NODE}};
    add("sub/", kWalkedDir);
    add("sub/a.txt", kWalkedFile | node_flags::StagedModify);
    add("sub/deep/", kWalkedDir);
    add("sub/deep/b.txt", kWalkedFile | node_flags::StagedAdd);
    add("other/", kWalkedDir);
    add_test_node(*tree, *access, "merged.txt", ids.at("other"), kWalkedFile | node_flags::StagedMerge, content);
    return std::make_shared<const ExposedFolder>(ExposedFolder{ids.at("sub"), "sub", "vendor/b"});
  };
  const Walked clean = walk(kWalkTaskPermits, false, true, fresh_tree());
  ASSERT_TRUE(clean.result.has_value()) << clean.result.error().display();
  // "sub/a.txt" arrives as "a.txt" and "sub/deep/b.txt" as "deep/b.txt", while the file beside the
  // folder keeps its path in the linked repository and is flagged as outside.
  EXPECT_EQ(clean.sent, (std::set<std::string>{"a.txt", "deep/b.txt", "other/merged.txt"}));
  EXPECT_EQ(clean.sent_outside, (std::set<std::string>{"other/merged.txt"}));

  struct Case {
    const char* name;
    const char* node;  // below "other", or below "sub" when it starts with "sub/"
    std::uint16_t flags;
    bool with_content;
    bool is_conflict;   // refused as `Conflict`, else as `Internal`
    const char* error;  // the text shown; null: the walk passes
  };
  const Case cases[] = {
      {"an open conflict beside the folder", "o.txt", kWalkedFile | node_flags::StagedMergeConflict, true, true,
       "Unable to commit when other/o.txt in the repository linked at vendor/b is still in conflict"},
      {"an open conflict of a folder inside it, by its working-copy path", "sub/c", node_flags::StagedMergeConflict,
       true, true, "Unable to commit when c is still in conflict"},
      {"a resolved conflict beside the folder", "r.txt", kWalkedFile | node_flags::StagedMergeResolved, true, false,
       nullptr},
      {"a link beside the folder", "l", node_flags::Link | node_flags::StagedModify, true, false,
       "The link at other/l in the repository linked at vendor/b lies outside sub, the folder the link at vendor/b "
       "exposes, so its changes cannot be committed from the working copy"},
      {"a file without content beside the folder", "n.txt", kWalkedFile | node_flags::StagedAdd, false, false,
       "Staged file other/n.txt in the repository linked at vendor/b lies outside sub, the folder the link at "
       "vendor/b exposes, and has no content to commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new tree, as the node added below would otherwise still be there for
    // the next one. The ids used to find its parent belong to this new tree.
    auto exposed = fresh_tree();
    const std::string node_path = c.node;
    const bool inside = node_path.starts_with("sub/");
    // Cuts the four characters of "sub/", so "sub/c" is added as "c" under "sub"; any other name
    // goes under "other" as it is.
    const NodeId id = add_test_node(*tree, *access, inside ? node_path.substr(4) : node_path,
                                    ids.at(inside ? "sub" : "other"), c.flags,
                                    c.with_content ? content : NodeAddress{});
    state::test::poke_test_node(*tree, *access, id, [&](Node& n) {
      n.size = 12;
      if (!c.with_content) n.address = NodeAddress{};  // the builder names every node's content
    });
    const Walked w = walk(kWalkTaskPermits, false, true, exposed);
    // The passing case has to be sent as outside: its content is already known, so no working copy
    // file is needed for it.
    if (!c.error) {
      ASSERT_TRUE(w.result.has_value()) << w.result.error().display();
      EXPECT_TRUE(w.sent_outside.contains("other/" + node_path));
      continue;
    }
    ASSERT_FALSE(w.result.has_value());
    EXPECT_EQ(w.result.error().is<error_set::Conflict>(), c.is_conflict) << w.result.error().display();
    EXPECT_EQ(w.result.error().display(), c.error);
  }
}

// The exposed folder itself had a merge conflict: its side files lie beside
// it in the linked repository, outside the working copy, so the files of the
// same names at the working copy's root are the user's; an open conflict is
// named by the folder's path there, as the working copy has none for it.
TEST_F(WalkTest, AConflictOfTheExposedFolderItselfStaysInItsRepository) {
  const struct {
    const char* name;
    std::uint16_t flags;
    const char* error;  // null: the walk passes
  } cases[] = {
      {"resolved", node_flags::StagedMergeResolved, nullptr},
      {"open", node_flags::StagedMergeConflict,
       "Unable to commit when sub in the repository linked at vendor/b is still in conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exposed folder is the working copy's root, so its path there is empty and adding a
    // suffix to it would give exactly these names. They are written again for each case.
    for (const char* side : {"~mine", "~theirs", "~base"}) vossel::testing::write_file(work / side, "user's");
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    ids = {{"", ROOT_NODE}};
    add("sub/", c.flags);
    add("sub/a.txt", kWalkedFile | node_flags::StagedModify);
    state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
    const Walked w = walk(kWalkTaskPermits, false, true,
                          std::make_shared<const ExposedFolder>(ExposedFolder{ids.at("sub"), "sub", "vendor/b"}));
    // Checked before the result, so the user's files have to survive the refused walk as well as
    // the one that passes.
    for (const char* side : {"~mine", "~theirs", "~base"}) EXPECT_TRUE(fs::exists(work / side)) << side;
    if (!c.error) {
      ASSERT_TRUE(w.result.has_value()) << w.result.error().display();
      EXPECT_EQ(w.sent, std::set<std::string>{"a.txt"});
      continue;
    }
    ASSERT_FALSE(w.result.has_value());
    EXPECT_TRUE(w.result.error().is<error_set::Conflict>());
    EXPECT_EQ(w.result.error().display(), c.error);
  }
}

TEST_F(WalkTest, EachStagedNodeGoesWhereItsFlagsSay) {
  add("docs/", kWalkedDir);
  add("docs/a.txt", kWalkedFile | node_flags::StagedModify);
  add("docs/new.txt", kWalkedFile | node_flags::StagedAdd);
  add("docs/same.txt", kWalkedFile);  // unstaged: not sent
  // From here on come the deletions. A node staged as deleted is listed by itself, and what lies
  // under a deleted folder goes to the separate list although it carries no staged bit.
  const NodeId gone = add("docs/gone.txt", kWalkedFile | node_flags::StagedDelete);
  const NodeId old = add("old/", node_flags::StagedDelete);
  const NodeId below_file = add("old/x.bin", kWalkedFile);
  const NodeId below_dir = add("old/deep/", 0);
  const NodeId below_deep = add("old/deep/y.bin", kWalkedFile);
  add("quiet/", 0);  // unstaged folder: never entered
  // Staged, yet absent from the expected paths: the flags of the folder above decide whether it is
  // reached.
  add("quiet/hidden.txt", kWalkedFile | node_flags::StagedModify);
  add("sub/", kWalkedDir);
  add("sub/mount", node_flags::Link | node_flags::StagedModify);
  add("sub/inner/", kWalkedDir);
  add("sub/inner/leaf.txt", kWalkedFile | node_flags::StagedMove);
  // The root comes with the tree and not through add(), so its staged bit is set by hand.
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });

  // With no permits at all the walk has to do everything inline, and the outcome must be the same
  // as with the full number.
  for (const std::size_t permits : {kWalkTaskPermits, std::size_t{0}}) {
    SCOPED_TRACE(permits);
    links_committed.clear();
    // The walk reads but never changes the tree, so it can run again.
    const Walked w = walk(permits);
    ASSERT_TRUE(w.result.has_value()) << w.result.error().display();
    EXPECT_EQ(w.sent, (std::set<std::string>{"docs/a.txt", "docs/new.txt", "sub/inner/leaf.txt"}));
    // The size together with the two lookups below pins the list exactly without relying on its
    // order.
    EXPECT_EQ(w.deleted.size(), 2u);
    EXPECT_TRUE(std::ranges::count(w.deleted, std::pair{gone, std::uint16_t(kWalkedFile | node_flags::StagedDelete)}));
    EXPECT_TRUE(std::ranges::count(w.deleted, std::pair{old, node_flags::StagedDelete}));
    std::set<NodeId> below;
    for (const auto& [id, flags] : w.below) below.insert(id);
    EXPECT_EQ(below, (std::set<NodeId>{below_file, below_dir, below_deep}));
    EXPECT_EQ(links_committed, std::vector<std::string>{"sub/mount"});
    // Staged folders get their entries from the walk; files and deletions
    // get theirs from the later steps.
    EXPECT_EQ(w.delta_nodes, (std::set<NodeId>{ROOT_NODE, ids["docs"], ids["sub"], ids["sub/inner"]}));
    const auto p = w.progress->snapshot();
    EXPECT_EQ(p.files, 4u);  // three sent, one file deleted
    // Only "old" counts here. The nodes below it are not counted at all: "old/x.bin" and
    // "old/deep/y.bin" would otherwise raise the file count above from 4 to 6.
    EXPECT_EQ(p.deleted_non_files, 1u);
    EXPECT_EQ(w.progress->queued_files.load(), 3u);
    // The expected sum takes each file's size as the length of its name: 5 + 7 + 8 = 20. The
    // deleted "gone.txt" adds nothing, as it is never queued.
    EXPECT_EQ(p.queued_bytes, std::string("a.txt").size() + std::string("new.txt").size() + std::string("leaf.txt").size());
  }
}

TEST_F(WalkTest, OnlyADeletedFolderSendsNothingAndListsIt) {
  const NodeId old = add("old/", node_flags::StagedDelete);
  add("old/x.bin", kWalkedFile);
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
  const Walked w = walk();
  ASSERT_TRUE(w.result.has_value());
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(w.deleted, (std::vector<std::pair<NodeId, std::uint16_t>>{{old, node_flags::StagedDelete}}));
  // The one entry is "old/x.bin"; the deleted folder itself is not repeated in this list.
  EXPECT_EQ(w.below.size(), 1u);
}

// A conflict outranks the other flags: a node that is also staged as deleted must fail the walk
// instead of landing in the deletion list.
TEST_F(WalkTest, UnresolvedConflictsFailWhateverTheNodeIs) {
  using namespace node_flags;
  const struct {
    const char* name;
    std::uint16_t flags;
    bool fails;
  } cases[] = {
      {"folder in conflict", StagedMergeConflict, true},
      {"deleted file in conflict", File | StagedMergeConflict | StagedDelete, true},
      {"deleted folder in conflict", StagedMergeConflict | StagedDelete, true},
      {"resolved folder", StagedMergeResolved, false},
      {"plain staged folder", StagedModify, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    ids = {{"", ROOT_NODE}};
    add("a/", kWalkedDir);
    // Added without a slash even when it is a folder, since the flags of the case alone say what
    // it is.
    add("a/b", c.flags);
    state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
    const Walked w = walk();
    ASSERT_EQ(!w.result.has_value(), c.fails);
    if (c.fails) {
      ASSERT_TRUE(w.result.error().is<error_set::Conflict>()) << w.result.error().display();
      EXPECT_EQ(w.result.error().display(), "Unable to commit when a/b is still in conflict");
    }
  }
}

TEST_F(WalkTest, ResolvedConflictFolderLosesItsSideFiles) {
  for (const char* side : {"a~mine", "a~theirs", "a~base"}) vossel::testing::write_file(work / side, "side");
  // Has the shape of a side file but none of the three suffixes, so it shows that the clean-up
  // goes by exact names.
  vossel::testing::write_file(work / "a~other", "kept");
  add("a/", node_flags::StagedMergeResolved);
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
  const Walked w = walk();
  ASSERT_TRUE(w.result.has_value());
  // The clean-up is a task of the walk: it has ended when the walk returns.
  for (const char* side : {"a~mine", "a~theirs", "a~base"}) EXPECT_FALSE(fs::exists(work / side)) << side;
  EXPECT_TRUE(fs::exists(work / "a~other"));
}

TEST_F(WalkTest, DeepTreesCompleteWithAndWithoutWalkPermits) {
  // Wider and deeper than the permits given: the rest is walked inline.
  std::set<std::string> expected;
  for (int top = 0; top < 6; ++top) {
    std::string path = "t" + std::to_string(top);
    add(path + "/", kWalkedDir);
    for (int depth = 0; depth < 12; ++depth) {
      // The path grows with each round, giving one chain per top folder: "t0/d0", "t0/d0/d1" and
      // so on down to "d11", with a file at each level.
      path += "/d" + std::to_string(depth);
      add(path + "/", kWalkedDir);
      add(path + "/f.txt", kWalkedFile | node_flags::StagedAdd);
      expected.insert(path + "/f.txt");
    }
  }
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
  for (const std::size_t permits : {std::size_t{0}, std::size_t{3}, kWalkTaskPermits}) {
    SCOPED_TRACE(permits);
    const Walked w = walk(permits);
    ASSERT_TRUE(w.result.has_value());
    EXPECT_EQ(w.sent, expected);
    // The root, plus for each of the 6 top folders itself and the 12 below it: 1 + 6 * 13 = 79.
    // The 72 files get no entry from the walk.
    EXPECT_EQ(w.delta_nodes.size(), 1u + 6u * 13u);
  }
}

TEST_F(WalkTest, ClosedChannelOrMissingLinkStepFailsTheWalk) {
  add("f.txt", kWalkedFile | node_flags::StagedAdd);
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
  // The failed send must come back as the result of the walk, with the text for a failed task.
  const Walked closed = walk(kWalkTaskPermits, true);
  ASSERT_FALSE(closed.result.has_value());
  EXPECT_EQ(closed.result.error().display(), kRecursionTaskFailed);

  // The tree and the ids are replaced together, since the ids of the first tree mean nothing in
  // the second.
  tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  ids = {{"", ROOT_NODE}};
  add("mount", node_flags::Link | node_flags::StagedModify);
  state::test::poke_test_node(*tree, *access, ROOT_NODE, [](Node& n) { n.flags |= kWalkedDir; });
  // The last argument leaves the link step unset. Meeting a link then has to give an error result,
  // not skip the link and report success.
  EXPECT_FALSE(walk(kWalkTaskPermits, false, false).result.has_value());
}

TEST(CommitProgressTicker, TicksAtOnceAndEndsWhenStopped) {
  state::test::CallContext call;
  auto progress = std::make_shared<CommitProgress>();
  progress->files = 7;
  progress->finished_files = 3;
  progress->queued_files = 99;  // not part of a snapshot
  // A period far beyond the test: only the first tick, which is at once.
  call.run([&]() -> asio::awaitable<bool> {
    auto ticker = start_commit_progress(co_await asio::this_coro::executor, std::chrono::hours(1), progress);
    // Waiting for the stop ends the ticker before the events are read, so the count below cannot
    // change any more. It also shows that stopping sends no closing event.
    co_await ticker.stop();
    co_return true;
  }());
  const auto events = call.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 159u);
  // The pointer is null when the payload has another type, hence the check before it is followed.
  const auto* snapshot = events[0].payload_as<CommitProgressEvent>();
  ASSERT_NE(snapshot, nullptr);
  CommitProgressEvent expected;
  expected.files = 7;
  expected.finished_files = 3;
  // Compares the whole event, so every field other than the two set here must still have its
  // default value.
  EXPECT_EQ(*snapshot, expected);
}

TEST(CommitLimits, AreTheDocumentedConstants) {
  // walk() above builds its channel with the first of these and takes the second as its default
  // number of permits, so a change to either also changes what the walk tests run with.
  EXPECT_EQ(kNodeChannelCapacity, 200'000u);
  EXPECT_EQ(kWalkTaskPermits, 20'000u);
  EXPECT_EQ(kUnfinishedTaskLimit, 10'001u);
}

}  // namespace
}  // namespace vossel::commit
