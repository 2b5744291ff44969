/*
 * Covers adds that were recorded as nodes and are now ruled out by a filter. The first test builds
 * small states by hand and asks whether such a node may go back, which a staged mark anywhere
 * below it forbids. The second goes through whole scans: one records the adds, then the files are
 * deleted and a filter is set, and the later scans must report nothing, yet list the nodes as
 * vanished if they write.
 */
#include "vossel/scan/filtered_staged_node.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

// Nodes with the marks given, parents before children; a trailing '/' is a
// folder.
struct Marked {
  const char* path;
  std::uint16_t flags;
};

TEST_F(ScanFixture, AFilteredUnstagedAddGoesBackUnlessSomethingBelowIsStaged) {
  struct Case {
    const char* name;
    std::vector<Marked> nodes;
    const char* asked;
    bool expected;
  } cases[] = {
      {"a file", {{"a.tmp", nf::File | nf::DirtyAdd}}, "a.tmp", true},
      {"an empty folder", {{"d/", nf::DirtyAdd}}, "d", true},
      {"a folder of unstaged adds",
       {{"d/", nf::DirtyAdd}, {"d/e/", nf::DirtyAdd}, {"d/e/x", nf::File | nf::DirtyAdd}}, "d", true},
      {"a staged file two folders down",
       {{"d/", nf::DirtyAdd}, {"d/e/", nf::DirtyAdd}, {"d/e/x", nf::File | nf::StagedAdd}}, "d", false},
      {"a staged delete below", {{"d/", nf::DirtyAdd}, {"d/x", nf::File | nf::StagedDelete}}, "d", false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    // The empty path stands for the root, so a top-level name finds its parent like any other:
    // "d/e/x" looks up "d/e", and "d" looks up "". A child listed before its parent makes the
    // lookup throw.
    std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
    for (const auto& node : c.nodes) {
      std::string path = node.path;
      if (path.ends_with('/')) path.pop_back();
      const auto slash = path.rfind('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      state::Node record;
      record.flags = node.flags;
      record.name_hash = state::hash_node_name(name);
      auto id = run_on_pool(state::attach_child_node(*s, *access, ids.at(slash == std::string::npos ? "" : path.substr(0, slash)),
                                                     record, name));
      ASSERT_TRUE(id) << c.name;
      ids[path] = *id;
    }
    auto answer = run_on_pool(check_filtered_staged_node(*s, *access, ids.at(c.asked)));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
}

TEST_F(ScanFixture, AddsTheFilterNowRulesOutAreHandedBackByTheWritingScans) {
  build_tree({{"keep.txt", "k"}});
  put(work / "x.tmp", "x");
  put(work / "out.tmp/a.bin", "a");
  auto working = open_base();
  auto added = scan(ScanMode::MarkDirty, working);
  EXPECT_EQ(added.report, (std::vector<std::string>{"A out.tmp", "A out.tmp/a.bin", "A x.tmp"}));
  // Looked up before the scans below, whose vanished lists are compared with these ids.
  const auto x = run_on_pool(state::find_node_by_path(*working, *access, "x.tmp", {}))->node;
  const auto out = run_on_pool(state::find_node_by_path(*working, *access, "out.tmp", {}))->node;
  ASSERT_EQ(flags_at(working, "out.tmp").value() & 0x58, nf::DirtyAdd);

  fs::remove(work / "x.tmp");
  fs::remove_all(work / "out.tmp");
  auto rules = std::make_shared<filter::RepositoryFilter>();
  rules->ignore = filter::parse_path_filter("*.tmp\n", "ignore").value();
  filter = diff::make_state_filter(std::move(rules));
  request_flags = 0x01;
  // DiffOnly comes first because a writing scan may edit the state that both share.
  for (auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty}) {
    auto scanned = scan(mode, working);
    EXPECT_TRUE(scanned.report.empty());
    auto vanished = scanned.raw.vanished;
    std::sort(vanished.begin(), vanished.end());
    std::vector<state::NodeId> expected;
    // For out.tmp only the folder's own id is expected, not that of a.bin below it. Both sides are
    // sorted, so the order of handing back does not matter.
    if (mode != ScanMode::DiffOnly) expected = {std::min(x, out), std::max(x, out)};
    EXPECT_EQ(vanished, expected) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace vossel::scan::test
