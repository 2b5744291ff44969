// Realizing work items into a real working folder, with file contents from a
// real local store and staging into a real state.

#include "vossel/realize/realize_subtree.hpp"

#include <deque>

#include "realize_fixture.hpp"
#include "vossel/state/node_cursor.hpp"

namespace vossel::realize {
namespace {

using namespace state;
using working_copy::test::tree_listing;
using vossel::testing::read_file;
using vossel::testing::write_file;
namespace fs = std::filesystem;

// Drives realize_subtree over a real working folder. A test lays out files on disk, describes the
// work as a list of items and passes it to realize, which blocks until the run ends. It then
// checks disk, progress counters, announcements or the staged nodes.
class RealizeSubtreeTest : public test::RealizeFixture {
 protected:
  // Builds one work item from plain values. The target address goes into both the change and the
  // node, while the mode is kept in the change alone and the size in the node alone. The from
  // values matter for moves; an Add leaves them at their defaults, with an empty from path.
  static RealizeItem item(std::uint16_t act, const std::string& to, std::uint16_t node_flags,
                          NodeAddress address = {}, std::uint64_t size = 0, std::uint16_t mode = 0,
                          std::uint16_t change_flags = 0, const std::string& from = "",
                          NodeAddress from_address = {}, std::uint16_t from_mode = 0) {
    NodeChange change;
    change.action = act;
    change.flags = change_flags;
    change.to.mapping.path = PathValue::from_display(to);
    change.to.address = address;
    change.to.mode = mode;
    change.from.mapping.path = PathValue::from_display(from);
    change.from.address = from_address;
    change.from.mode = from_mode;
    Node n;
    n.flags = node_flags;
    n.address = address;
    n.size = size;
    return make_realize_item(std::move(change), n);
  }

  // Runs the items in the given order and returns the outcome of the whole run. With the default
  // null target a test checks the disk side alone; passing a target lets it look the staged nodes
  // up in the state afterwards.
  RealizeResult<void> realize(std::vector<RealizeItem> items, const stage::RestoreTarget* target = nullptr,
                              bool leave_disk_alone = false,
                              std::function<asio::awaitable<void>()> while_writing = nullptr) {
    SubtreeRealization r;
    r.while_writing = std::move(while_writing);
    r.operation = working_copy::FilesystemOperation::native(work().string());
    r.store = read_context();
    r.filter = filter_ptr;
    r.stage_target = target;
    r.leave_disk_alone = leave_disk_alone;
    r.progress = progress;
    // The queue sits behind a shared pointer so that copies of the source lambda drain one queue
    // instead of each replaying the items.
    auto queue = std::make_shared<std::deque<RealizeItem>>(items.begin(), items.end());
    RealizeItemSource next = [queue]() -> asio::awaitable<std::optional<RealizeItem>> {
      // An empty optional marks the end of the items.
      if (queue->empty()) co_return std::nullopt;
      RealizeItem i = std::move(queue->front());
      queue->pop_front();
      co_return i;
    };
    // The source is a coroutine lambda, whose captures live in the lambda object and not in the
    // coroutine frame. Keeping it in a local until run returns keeps the queue reachable at every
    // resumption.
    return call.run(realize_subtree(r, next));
  }
};

TEST_F(RealizeSubtreeTest, WritesDirectoriesAndFilesWithTheirModesAndAnnouncesEach) {
  const NodeAddress a = put("alpha"), b = put("bravo content");
  auto r = realize({item(change_action::Add, "src", 0), item(change_action::Add, "src/a.txt", node_flags::File, a, 5),
                    item(change_action::Add, "src/deep", 0),
                    item(change_action::Add, "src/deep/tool", node_flags::File, b, 13, 1)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(work() / "src/a.txt"), "alpha");
  EXPECT_EQ(read_file(work() / "src/deep/tool"), "bravo content");
  EXPECT_FALSE(executable(work() / "src/a.txt"));
  EXPECT_TRUE(executable(work() / "src/deep/tool"));
  // The two folders are announced but not counted as files. The bytes are the sum of both
  // contents: 5 for "alpha" and 13 for "bravo content".
  EXPECT_EQ(progress->files_realized.load(), 2u);
  EXPECT_EQ(progress->bytes_realized.load(), 18u);
  EXPECT_EQ(announced(), (std::vector<std::string>{"src", "src/a.txt", "src/deep", "src/deep/tool"}));
}

TEST_F(RealizeSubtreeTest, MovesRenameAndRewriteOnlyWhenContentDiffers) {
  const NodeAddress same = put("unchanged"), old_text = put("old"), new_text = put("new text");
  write_file(work() / "m1", "unchanged");
  write_file(work() / "m2", "old");
  // Deliberately different from the content the item names, so an unwanted write would show up as
  // "new text".
  write_file(work() / "m3", "kept as is");
  auto r = realize({
      // Equal content: renamed, only the executable bit is fixed.
      item(change_action::Move, "n1", node_flags::File, same, 9, 1, 0, "m1", same, 0),
      // Changed content: renamed, then written.
      item(change_action::Move, "n2", node_flags::File, new_text, 8, 0, 0, "m2", old_text, 0),
      // The file already holds its content: nothing is written.
      item(change_action::Add, "m3", node_flags::File, new_text, 8, 0, change_flags::HoldsContent),
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tree_listing(work()), (std::vector<std::string>{"m3", "n1", "n2"}));
  EXPECT_EQ(read_file(work() / "n1"), "unchanged");
  EXPECT_TRUE(executable(work() / "n1"));
  EXPECT_EQ(read_file(work() / "n2"), "new text");
  EXPECT_EQ(read_file(work() / "m3"), "kept as is");
  // The count covers written content, so n2 alone adds to it; the pure rename to n1 and the held
  // m3 do not.
  EXPECT_EQ(progress->files_realized.load(), 1u);
}

TEST_F(RealizeSubtreeTest, AMoveOntoAFolderClearsItAndWritesTheFileThere) {
  const NodeAddress text = put("moved here");
  write_file(work() / "src", "moved here");
  fs::create_directory(work() / "dst");
  write_file(work() / "dst/inner", "in the way");
  // Makes sure the obstacle is real: a file cannot simply be renamed over a folder, so the target
  // has to be cleared first.
  ASSERT_TRUE(fs::is_regular_file(work() / "dst/inner"));
  auto r = realize({item(change_action::Move, "dst", node_flags::File, text, 10, 0, 0, "src", text, 0)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(work() / "dst"), "moved here");
  // The bytes alone cannot tell a rename from a fresh write, because the same text is in the store
  // too. The counter adds that no rename was refused on the way.
  EXPECT_EQ(progress->refused_renames.load(), 0u);
}

TEST_F(RealizeSubtreeTest, AKeptLocalModeIsReadFromDiskAndStaged) {
  const NodeAddress text = put("script");
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  fs::create_directory(work() / "top");
  write_file(work() / "top/run.sh", "script");
  // Adds the owner's executable bit to the existing permissions. The item below says mode 0, so
  // disk and item disagree on purpose.
  fs::permissions(work() / "top/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  auto r = realize({item(change_action::Add, "top/run.sh", node_flags::File, text, 6, 0,
                    change_flags::LocalMode | change_flags::HoldsContent)},
              &target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(work() / "top/run.sh"), "script");
  auto staged = run(find_node_by_path(*state, *access, "top/run.sh", LinkOpener{}));
  ASSERT_TRUE(staged) << staged.error().display();
  // The staged mode is 1, from the disk, and not the 0 carried by the item; LocalMode makes that
  // choice.
  EXPECT_EQ(node(staged->node).mode, 1);
}

TEST_F(RealizeSubtreeTest, AFailingItemIsReportedFirstWhileTheRestIsStillRealized) {
  const NodeAddress a = put("after");
  write_file(work() / "blocked", "a file where a folder should be");
  // An address that was never put into the store, so the content for "gone" cannot be found.
  NodeAddress missing{};
  missing.fill(0x42);
  auto r = realize({item(change_action::Add, "blocked", 0),
                    item(change_action::Add, "gone", node_flags::File, missing, 4),
                    item(change_action::Add, "later", node_flags::File, a, 5)});
  ASSERT_FALSE(r);
  // Two items cannot be realized, and the error returned belongs to the earlier one in item order.
  EXPECT_EQ(r.error().display(), "Failed to create directory blocked");
  EXPECT_EQ(read_file(work() / "blocked"), "a file where a folder should be");
  EXPECT_EQ(read_file(work() / "later"), "after");
  // Missing content must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(work() / "gone"));
}

TEST_F(RealizeSubtreeTest, LeavingTheDiskAloneStillStagesEveryItem) {
  const NodeAddress a = put("staged only");
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  auto r = realize({item(change_action::Add, "top/d/s/new", node_flags::File, a, 11, 1),
                    item(change_action::Add, "top/fresh", 0)},
                   &target, true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(tree_listing(work()).empty());
  auto id = run(find_node_by_path(*state, *access, "top/d/s/new", LinkOpener{}));
  ASSERT_TRUE(id) << id.error().display();
  const Node n = node(id->node);
  EXPECT_EQ(n.address, a);
  EXPECT_EQ(n.size, 11u);
  EXPECT_EQ(n.mode, 1);
  // Compares bits 4 to 14 of the flags; the lowest four bits and the top bit are masked out, so
  // their values do not affect this check.
  EXPECT_EQ(n.flags & 0x7FF0, node_flags::StagedAdd);
  auto folder = run(find_node_by_path(*state, *access, "top/fresh", LinkOpener{}));
  ASSERT_TRUE(folder) << folder.error().display();
  // The item was built with node flags 0, without the File flag, and must be staged as a folder.
  EXPECT_FALSE(node(folder->node).is_file());
}

TEST_F(RealizeSubtreeTest, PathsOutsideTheViewAreAnnouncedAndStagedButNotWritten) {
  // A path matching this pattern falls outside the view: top/x.big is held back from disk while
  // top/x.txt is written.
  filter.view = std::move(*filter::parse_path_filter("*.big\n", "view"));
  // Has to be set before realize is called, which copies the pointer into the run.
  filter_ptr = &filter;
  const NodeAddress a = put("outside"), b = put("inside");
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  auto r = realize({item(change_action::Add, "top", 0), item(change_action::Add, "top/x.big", node_flags::File, a, 7),
                    item(change_action::Add, "top/x.txt", node_flags::File, b, 6)},
                   &target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tree_listing(work()), (std::vector<std::string>{"top", "top/x.txt"}));
  EXPECT_EQ(announced(), (std::vector<std::string>{"top", "top/x.big", "top/x.txt"}));
  auto staged = run(find_node_by_path(*state, *access, "top/x.big", LinkOpener{}));
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(node(staged->node).address, a);
}

// The hook works on the staged state while the files are still written: it
// runs once, after the last item was staged, and only when no item failed;
// the run still ends with every file written.
TEST_F(RealizeSubtreeTest, TheWhileWritingHookRunsOnceOverTheWholeStagingUnlessAnItemFailed) {
  struct Case {
    const char* name;
    bool blocked;
  };
  for (const Case c : {Case{"clean", false}, Case{"failing item", true}}) {
    SCOPED_TRACE(c.name);
    // Clears the disk between the cases, but the state carries over: top/z.txt is still staged
    // from the first round. Putting the case name into the contents gives each round its own text,
    // so leftovers cannot pass for new results.
    fs::remove_all(work());
    fs::create_directories(work());
    if (c.blocked) write_file(work() / "blocked", "a file where a folder should be");
    const NodeAddress a = put(std::string("first ") + c.name), b = put(std::string("second ") + c.name);
    stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
    int runs = 0;
    bool saw_both = false;
    // Captures locals by reference, which holds because realize does not return before the run is
    // over. Being a coroutine inside that run, it awaits its lookups directly.
    auto hook = [&]() -> asio::awaitable<void> {
      ++runs;
      auto first = co_await find_node_by_path(*state, *access, "top/a.txt", LinkOpener{});
      auto second = co_await find_node_by_path(*state, *access, "top/z.txt", LinkOpener{});
      // Finding z.txt, the last item, with this round's address shows that staging had finished
      // when the hook ran. Both lookups are tested before the node is read.
      saw_both = first && second && node(second->node).address == b;
    };
    std::vector<RealizeItem> items{item(change_action::Add, "top", 0),
                                   item(change_action::Add, "top/a.txt", node_flags::File, a, 5)};
    // The failing item goes between the two files, so z.txt also proves that work continues after
    // a failure.
    if (c.blocked) items.push_back(item(change_action::Add, "blocked", 0));
    items.push_back(item(change_action::Add, "top/z.txt", node_flags::File, b, 6));
    auto r = realize(std::move(items), &target, false, hook);
    EXPECT_EQ(r.has_value(), !c.blocked);
    EXPECT_EQ(runs, c.blocked ? 0 : 1);
    EXPECT_EQ(saw_both, !c.blocked);
    EXPECT_EQ(read_file(work() / "top/a.txt"), std::string("first ") + c.name);
    EXPECT_EQ(read_file(work() / "top/z.txt"), std::string("second ") + c.name);
  }
}

// The provider's failure stays the cause; the mode step only names the path.
TEST_F(RealizeSubtreeTest, AFailedModeChangeKeepsTheProvidersErrorAsItsCause) {
  auto operation = working_copy::FilesystemOperation::native(work().string());
  auto set = call.run(realize_mode_change(operation, PathValue::from_display("gone/tool"), true));
  ASSERT_FALSE(set);
  const std::string display = set.error().display();
  // Checks the beginning only, since the text after the colon comes from the underlying failure.
  EXPECT_TRUE(display.starts_with("Failed to set the mode of gone/tool: ")) << display;
  std::vector<std::string> contexts;
  // Frames without a context are skipped. The remaining ones run from the innermost outwards, so
  // the provider's message precedes the one added by the mode step, the reverse of the displayed
  // text.
  for (const auto& frame : set.error().trace().locations)
    if (frame.context) contexts.push_back(*frame.context);
  EXPECT_EQ(contexts, (std::vector<std::string>{"Failed to set the executable bit of gone/tool",
                                                "Failed to set the mode of gone/tool"}));
}

// A frame without a context prints file, line and column, as in a.cpp:3:7. One with a context
// prints its text in place of the column: b.cpp:9 - Failed. The overflow flag puts a marker line
// ahead of the oldest frame that was kept.
TEST(RealizeTrace, PrintsFramesOldestFirstAndMarksDroppedOnes) {
  error_set::Trace trace;
  trace.locations.push_back(error_set::Location{"a.cpp", 3, 7, nullptr});
  trace.locations.push_back(error_set::Location{"b.cpp", 9, 1, std::make_shared<const std::string>("Failed")});
  EXPECT_EQ(format_realize_trace(trace), "  at a.cpp:3:7\n  at b.cpp:9 - Failed\n");
  trace.overflow = true;
  EXPECT_TRUE(format_realize_trace(trace).starts_with("  ... (earlier entries truncated)\n  at a.cpp"));
}

}  // namespace
}  // namespace vossel::realize
