// Paths handed to unresolve stay inside the working tree: one that leaves
// it, by "..", as an absolute path elsewhere or through a symbolic link on
// the way, is skipped with the ignored-path event and changes nothing.

#include <gtest/gtest.h>

#include <fstream>

#include "diverged_branches_fixture.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::merge_start::unresolve_containment_test {

namespace fs = std::filesystem;

// Each test starts from a merge whose two conflicts, one in a subfolder and one at the top, have
// been resolved by hand. An unresolve that takes effect therefore clears a mark, and one that is
// skipped leaves it.
class UnresolveContainment : public diverged_test::DivergedBranches {
 protected:
  void SetUp() override {
    DivergedBranches::SetUp();
    const std::string base = "1\n2\n3\n";
    diverge({{"d/a.txt", base}, {"top.txt", base}}, {{"d/a.txt", "1\nmain\n3\n"}, {"top.txt", "1\nmain\n3\n"}},
            {{"d/a.txt", "1\nfeat\n3\n"}, {"top.txt", "1\nfeat\n3\n"}});
    auto merged = merge_feature(/*no_commit=*/false);
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_TRUE(merged->conflicts);
    write("d/a.txt", "1\nby hand\n3\n");
    write("top.txt", "1\nby hand\n3\n");
    ASSERT_TRUE(call.run(merge_resolve(*repo, {"d/a.txt", "top.txt"})));
    // Drops the events of the merge and the resolve, so the tests count only what unresolve sends.
    // It has to come last.
    received.clear();
  }

  void write(const std::string& path, const std::string& text) {
    std::ofstream(work / path, std::ios::binary | std::ios::trunc) << text;
  }
  // Opens the staged state anew on each call, so it sees what the latest unresolve stored. The
  // whole mask has to be set; a partial overlap does not count as resolved.
  bool resolved(const std::string& path) {
    auto staged = call.run(state::open_state_header(*repo->access, staged_anchor())).value();
    auto found = call.run(state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{})).value();
    const auto flags = call.run(state::read_state_node(*staged, *repo->access, found.node)).value().flags;
    return (flags & state::node_flags::StagedMergeResolved) == state::node_flags::StagedMergeResolved;
  }
  // The paths in the order of their events, copied out of the payload.
  std::vector<std::string> ignored() {
    std::vector<std::string> out;
    for (const auto* e : events_of<storage::InvalidPathIgnoredEvent>(132)) out.emplace_back(e->path.view());
    return out;
  }
  std::vector<std::string> unresolved_paths() {
    std::vector<std::string> out;
    for (const auto* e : events_of<merge::MergePathEventData>(31)) out.push_back(e->path);
    return out;
  }
};

TEST_F(UnresolveContainment, PathsLeavingTheTreeAreSkippedAndTheOthersUnresolved) {
  // "d" now leads out of the tree; the staged state still holds d/a.txt.
  const fs::path outside = work.parent_path() / "outside";
  fs::create_directories(outside);
  // A real file at the far end, so the path is skipped because it leaves the tree and not because
  // nothing is there.
  std::ofstream(outside / "a.txt") << "1\nelsewhere\n3\n";
  // The folder has to go first, as a link cannot be created over an existing entry.
  fs::remove_all(work / "d");
  fs::create_directory_symlink(outside, work / "d");

  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  // Four ways out: relative and absolute through the linked folder, by "..", and as an absolute
  // path beside the tree.
  const std::vector<std::string> leaving{"d/a.txt", (work / "d" / "a.txt").string(), "../top.txt",
                                         (work.parent_path() / "top.txt").string()};
  std::vector<std::string> paths = leaving;
  paths.push_back((work / "top.txt").string());
  auto back = call.run(merge_unresolve(*repo, paths));
  ASSERT_TRUE(back) << back.error().display();
  // Ignored paths are reported as the caller spelled them and in the order given.
  EXPECT_EQ(ignored(), leaving);
  for (const auto& path : leaving) EXPECT_TRUE(log.contains(4, "Ignoring invalid path: " + path)) << path;
  // The absolute path inside the tree is accepted and reported relative to it.
  EXPECT_EQ(unresolved_paths(), std::vector<std::string>{"top.txt"});
  EXPECT_TRUE(resolved("d/a.txt"));
  EXPECT_FALSE(resolved("top.txt"));
  // One store for the whole call, although four of its five paths were skipped.
  EXPECT_EQ(events_of<merge::MergeResolutionStoredEventData>(32).size(), 1u);
}

TEST_F(UnresolveContainment, ALinkNamedByThePathIsNotFollowed) {
  // The path names the link itself, whatever it points at.
  const fs::path outside = work.parent_path() / "elsewhere.txt";
  std::ofstream(outside) << "x\n";
  fs::remove(work / "top.txt");
  fs::create_symlink(outside, work / "top.txt");

  auto back = call.run(merge_unresolve(*repo, {"top.txt", (work / "top.txt").string()}));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(ignored().empty());
  // Both spellings lead to the same node, and each gets its own event: the second is not dropped
  // as a duplicate.
  EXPECT_EQ(unresolved_paths(), (std::vector<std::string>{"top.txt", "top.txt"}));
  EXPECT_FALSE(resolved("top.txt"));
}

}  // namespace vossel::merge_start::unresolve_containment_test
