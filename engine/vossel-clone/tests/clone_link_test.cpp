/*
 * Runs the clone's tree walk over a small tree with one link and checks the folders on disk, the
 * queued file entries, the log and the returned error. The fixture builds the outer tree, and
 * walk() performs one complete walk and gathers the queued paths in `queued`. The tests steer it
 * mostly through the link opener they pass in, which supplies the tree behind a link or makes
 * opening it fail. File entries are only collected here, so the checks on disk concern folders and
 * files put there beforehand.
 */
#include <gtest/gtest.h>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/clone/clone_walk.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/path/vossel_path.hpp"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;

// A state holding the folder "libs" with the link "libs/engine" to another
// repository, walked into `target`.
struct CloneLinks : ::testing::Test {
  // Must stay the first member: target and store are initialised from it in declaration order, and
  // it is destroyed after them.
  vossel::testing::TempDir dir;
  fs::path target = dir / "target";
  state::test::CallContext call;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, state::test::kRepository);
  state::SharedState tree;
  // Prints as 4c494e4b followed by 24 zeros, the form the log and error checks expect.
  const state::RepositoryId linked{0x4c, 0x49, 0x4e, 0x4b};
  state::NodeId link = 0;

  void SetUp() override {
    fs::create_directories(target);
    // The zero hash opens without any state having been stored first, which gives a tree to fill
    // by hand.
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
    const auto libs = state::test::add_test_node(*tree, *access, "libs", state::ROOT_NODE, 0);
    // A link's address holds the hash of the pinned state in front and the repository id from byte
    // 32 on. The pinned hash here is 0xAB followed by zeros, and no such state is put in the
    // store.
    state::NodeAddress address{};
    address[0] = 0xAB;
    std::copy(linked.begin(), linked.end(), address.begin() + 32);
    link = state::test::add_test_node(*tree, *access, "engine", libs, state::node_flags::Link, address);
  }

  // Covers the whole life of a walk: start the operation, submit the root, wait for the end, drain
  // the queue, finish the operation. The walk's own result is returned, and the paths go to
  // `queued`.
  CloneResult<void> walk(state::LinkOpener open_link) {
    return call.run([&]() -> asio::awaitable<CloneResult<void>> {
      auto executor = co_await asio::this_coro::executor;
      working_copy::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto handles = std::make_shared<CloneTargetHandles>();
      handles->operation = *operation;
      handles->open_link = std::move(open_link);
      // Nothing reads from the queue until the walk has ended, so a test tree has to stay within
      // kFileQueueCapacity or the walk would wait for room that never comes.
      auto [files, queue] = storage::make_bounded_channel<CloneFileEntry>(kFileQueueCapacity);
      auto walk = new_clone_tree_walk(executor, tree, access, nullptr,
                                      CloneMode{handles, std::make_shared<CloneProgress>(), std::move(files)});
      auto submitted = co_await submit_clone_walk_root(walk);
      if (!submitted) co_return submitted;
      CloneResult<void> out = co_await wait_for_clone_tree_walk(walk);
      // The sending end was moved into the walk, so the walk has to be dropped before draining.
      // Otherwise receive() would go on waiting for more entries and the loop would not end.
      walk.reset();
      while (auto entry = co_await queue.receive()) queued.emplace_back(path::path_ref_as_str(entry->path));
      (void)co_await working_copy::finish_filesystem_operation(*operation);
      co_return out;
    }());
  }
  // Filled in order of arrival and never cleared, so a second walk in the same test adds to it.
  std::vector<std::string> queued;

  // Opens the zero-hash state for whichever repository is asked for and ignores the hash the link
  // pins. The tree behind the link is therefore empty and only the link's own folder is left to
  // make.
  state::LinkOpener reachable() {
    return [this](const state::RepositoryId& id, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      auto other = state::local_store_access(store, id);
      auto opened = co_await state::open_state_header(*other, state::Hash32{});
      if (!opened) co_return std::unexpected(std::move(opened).error());
      co_return state::OpenedLink{other, *opened};
    };
  }
};

// With nothing below the link, the folder itself is the whole outcome. The exact counts also make
// sure the link is resolved and cloned once, not once per step.
TEST_F(CloneLinks, AReachableLinkGetsItsFolder) {
  vossel::testing::LogCapture log(base::kLogInfo);
  auto out = walk(reachable());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_directory(target / "libs" / "engine"));
  EXPECT_EQ(log.count("Resolve link 4c494e4b000000000000000000000000 node "), 1u);
  EXPECT_EQ(log.count("Clone link 4c494e4b000000000000000000000000 in libs/engine"), 1u);
}

TEST_F(CloneLinks, ALinkPlacesTheFolderItNamesAtItsPath) {
  // The link names "sdk" of the linked tree: only what lies below it comes.
  auto other = state::local_store_access(store, linked);
  auto inner = state::test::run_on_pool(state::open_state_header(*other, state::Hash32{})).value();
  for (const char* name : {"a.txt", "b.txt", "top.txt"})
    state::test::add_test_node(*inner, *other, name, state::ROOT_NODE, state::node_flags::File);
  const auto sdk = state::test::add_test_node(*inner, *other, "sdk", state::ROOT_NODE, 0);
  state::test::add_test_node(*inner, *other, "api.h", sdk, state::node_flags::File);
  // In a link node, child is the id of a node in the linked repository's tree, not in the tree
  // that holds the link.
  state::test::poke_test_node(*tree, *access, link, [sdk](state::Node& n) { n.child = sdk; });
  // If the two ids were equal, the log check at the end could not tell the node the link names
  // from the link node itself.
  ASSERT_NE(sdk, link);
  vossel::testing::LogCapture log(base::kLogInfo);
  auto out = walk([other, inner](const state::RepositoryId&, const state::Hash32&)
                      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    co_return state::OpenedLink{other, inner};
  });
  ASSERT_TRUE(out) << out.error().display();
  // The name "sdk" drops out of the path because the link's folder takes its place:
  // libs/engine/api.h, not libs/engine/sdk/api.h. The three files beside "sdk" are not queued.
  EXPECT_EQ(queued, (std::vector<std::string>{"libs/engine/api.h"}));
  EXPECT_EQ(log.count("Resolve link 4c494e4b000000000000000000000000 node " + std::to_string(sdk)), 1u);
}

TEST_F(CloneLinks, ANestedLinkIsClonedBeforeTheOuterWalkEnds) {
  // The linked repository holds a file and a link to a third one, which
  // holds one file: both files come through the one queue.
  const state::RepositoryId third{0x33};
  state::NodeAddress to_third{};
  // A different first byte from the outer link's, so the two links pin different hashes as well as
  // different repositories.
  to_third[0] = 0xCD;
  std::copy(third.begin(), third.end(), to_third.begin() + 32);
  // Called once for each link. For `linked` it returns a tree with a file and the next link, and
  // for `third` a tree with just a file, which ends the chain.
  auto open = [this, third, to_third](const state::RepositoryId& id, const state::Hash32&)
      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto other = state::local_store_access(store, id);
    auto opened = co_await state::open_state_header(*other, state::Hash32{});
    if (!opened) co_return std::unexpected(std::move(opened).error());
    if (id == third) {
      (void)co_await state::test::add_node(**opened, *other, "deep.txt", state::ROOT_NODE, true);
    } else {
      (void)co_await state::test::add_node(**opened, *other, "inner.txt", state::ROOT_NODE, true);
      (void)co_await state::test::add_node(**opened, *other, "vendor", state::ROOT_NODE, false, state::node_flags::Link,
                                           to_third);
    }
    co_return state::OpenedLink{other, *opened};
  };
  auto out = walk(open);
  ASSERT_TRUE(out) << out.error().display();
  // Branches of the walk run side by side, so the order in which the two files arrive is not
  // fixed.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"libs/engine/inner.txt", "libs/engine/vendor/deep.txt"}));
  EXPECT_TRUE(fs::is_directory(target / "libs" / "engine" / "vendor"));
}

TEST_F(CloneLinks, LinksThatLeadBackIntoEachOtherStopAtTheNestingLimit) {
  // Damaged data: every state of the linked repository links to itself.
  state::NodeAddress back{};
  back[0] = 0xAB;
  std::copy(linked.begin(), linked.end(), back.begin() + 32);
  // Each opening adds a fresh "loop" link to the same repository, so the chain has no end of its
  // own and only the nesting limit stops it.
  auto out = walk([this, back](const state::RepositoryId& id, const state::Hash32&)
                      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto other = state::local_store_access(store, id);
    auto opened = co_await state::open_state_header(*other, state::Hash32{});
    if (!opened) co_return std::unexpected(std::move(opened).error());
    (void)co_await state::test::add_node(**opened, *other, "loop", state::ROOT_NODE, false, state::node_flags::Link, back);
    co_return state::OpenedLink{other, *opened};
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error_set::InvalidPath>()) << out.error().display();
  fs::path deepest = target / "libs" / "engine";
  // "engine" is already the first link, so "loop" is appended one time fewer than the limit. With
  // a limit of 3 the deepest folder would be libs/engine/loop/loop.
  for (int level = 1; level < state::kMaxLinkDepth; ++level) deepest /= "loop";
  EXPECT_TRUE(fs::is_directory(deepest));
  // The limit is applied before the folder of the link that exceeds it is made.
  EXPECT_FALSE(fs::exists(deepest / "loop"));
}

TEST_F(CloneLinks, AFailureInsideALinkedTreeIsLoggedOnce) {
  // Each linked tree holds the empty folder "docs" and the link "loop" back
  // to its own repository: the nesting limit fails the innermost link. Or a
  // file in the way fails the first "docs"; that tree then holds no "loop",
  // since the walk's branches run side by side and either failure could come
  // first.
  state::NodeAddress back{};
  back[0] = 0xAB;
  std::copy(linked.begin(), linked.end(), back.begin() + 32);
  bool loops = true;
  // `loops` is captured by reference so that the one opener follows the setting of the current
  // case. It has to outlive every walk that uses the opener.
  auto open = [this, back, &loops](const state::RepositoryId& id, const state::Hash32&)
      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto other = state::local_store_access(store, id);
    auto opened = co_await state::open_state_header(*other, state::Hash32{});
    if (!opened) co_return std::unexpected(std::move(opened).error());
    (void)co_await state::test::add_node(**opened, *other, "docs", state::ROOT_NODE, false);
    if (loops)
      (void)co_await state::test::add_node(**opened, *other, "loop", state::ROOT_NODE, false, state::node_flags::Link,
                                           back);
    co_return state::OpenedLink{other, *opened};
  };
  struct Case {
    bool docs_blocked;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {false, "more than " + std::to_string(state::kMaxLinkDepth) + " links at"},
      {true, "Failed to create directory libs/engine/docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Each case starts from a clean target. The folders down to "engine" are made by hand so that
    // a file can be put in the place of "docs"; the walk accepts folders that already exist.
    fs::remove_all(target);
    fs::create_directories(target / "libs" / "engine");
    if (c.docs_blocked) vossel::testing::write_file(target / "libs" / "engine" / "docs", "in the way");
    loops = !c.docs_blocked;
    vossel::testing::LogCapture log(base::kLogError);
    auto out = walk(open);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find(c.failure), std::string::npos) << out.error().display();
    // The failure passes up through every enclosing link, up to the nesting limit in the first
    // case, and must not be logged again on the way. The closing newline ties the match to the
    // complete error text.
    EXPECT_EQ(log.count("Clone could not materialize content: " + out.error().display() + "\n"), 1u);
  }
}

TEST_F(CloneLinks, ALinkTaskThatThrowsFailsTheWalk) {
  vossel::testing::LogCapture log(base::kLogError);
  auto out = walk([](const state::RepositoryId&, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    throw std::runtime_error("opener broke");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
    // would be thrown by the call itself and not when the result is awaited.
    co_return std::unexpected(state::StateErrorSet(error_set::TransportError::make(error_set::Disconnected{})));
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error_set::Internal>());
  // The returned error says only that a task failed, while the exception's own text is found in
  // the log.
  EXPECT_NE(out.error().display().find("Recursion task failed"), std::string::npos) << out.error().display();
  EXPECT_EQ(log.count("task panicked: opener broke"), 1u);
}

// The opener itself fails here, so the error must name both the linked repository and the path of
// the link.
TEST_F(CloneLinks, AnUnreachableLinkedRepositoryFailsTheWalk) {
  vossel::testing::LogCapture log(base::kLogError);
  auto out = walk([](const state::RepositoryId&, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    co_return std::unexpected(state::StateErrorSet(error_set::TransportError::make(error_set::Disconnected{})));
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to load linked repository 4c494e4b000000000000000000000000 for link libs/engine"))
      << out.error().display();
  // This context belongs to a repository that opens but lacks the pinned state, the case of the
  // next test. The two must stay distinguishable.
  EXPECT_FALSE(vossel::testing::has_context(out.error(), "Failed to load revision state"));
  // The link is opened before its folder is made, so a failed opening leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(target / "libs" / "engine"));
  EXPECT_EQ(log.count("Clone could not materialize content: " + out.error().display() + "\n"), 1u);
}

TEST_F(CloneLinks, ALinkedStateThatWillNotLoadFailsTheWalk) {
  // The linked repository is there, but the state the link pins is not in it.
  auto out = walk([this](const state::RepositoryId& id, const state::Hash32&)
                      -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto other = state::local_store_access(store, id);
    // The same hash that the fixture's link pins. Nothing is stored under it, so opening the state
    // fails even though the store is there.
    state::Hash32 missing{};
    missing[0] = 0xAB;
    auto opened = co_await state::open_state_header(*other, missing);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    co_return state::OpenedLink{other, *opened};
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to load revision state")) << out.error().display();
  EXPECT_FALSE(fs::exists(target / "libs" / "engine"));
}

// The opener succeeds, which leaves making the folder as the only step that can fail.
TEST_F(CloneLinks, ALinkFolderThatCannotBeMadeKeepsTheProvidersFailure) {
  // A file where the link's folder goes: the folder cannot be made there.
  fs::create_directories(target / "libs");
  vossel::testing::write_file(target / "libs" / "engine", "in the way");
  auto out = walk(reachable());
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to create directory libs/engine")) << out.error().display();
  // The whole text is compared, so a further context wrapped around the error would fail the test.
  // Number and message come from EEXIST and strerror because both depend on the platform.
  EXPECT_EQ(out.error().display(), "Failed to create directory libs/engine: " + std::string(std::strerror(EEXIST)) +
                                       " (os error " + std::to_string(EEXIST) + ")");
  // The file in the way must keep its content; the walk may not replace it with the folder.
  EXPECT_EQ(vossel::testing::read_file(target / "libs" / "engine"), "in the way");
}

TEST_F(CloneLinks, ADryRunMakesNoLinkFolder) {
  // walk() runs on this same call, so the flag set here reaches the walk through the call's
  // context.
  call.context->dry_run = true;
  auto out = walk(reachable());
  call.context->dry_run = false;
  ASSERT_TRUE(out) << out.error().display();
  // The target itself comes from SetUp. It must stay empty, so not even the ordinary folder "libs"
  // may be made.
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace vossel::clone
