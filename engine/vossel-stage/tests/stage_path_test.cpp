// Staging paths and directory contents of a real working tree into the staged
// state built from a real stored state: the staged tree is compared with what
// the working tree predicts, with the tally, the events, the discard list and
// the linked repositories' shared states.

#include "vossel/stage/stage_path.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "staging_disk_fixture.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::stage {
namespace {

namespace nf = state::node_flags;
namespace fs = std::filesystem;
using scan::test::put;
using Tree = std::map<std::string, std::string>;

const std::vector<test::Spec> kTree = {{"d/"},           {"d/a.txt", "alpha"}, {"d/tool", "run", true},
                                       {"d/sub/"},       {"d/sub/x", "x"},     {"d/sub/deeper/"},
                                       {"d/sub/deeper/y", "yy"}, {"keep", "k"}};

class StagePathTest : public test::StagingDiskFixture {
 protected:
  state::SharedState staged;
  std::shared_ptr<DiscardList> discard;
  LeftOutSubtrees left_out;

  void SetUp() override { reset(kTree); }

  void reset(const std::vector<test::Spec>& specs, const std::map<std::string, state::NodeAddress>& links = {}) {
    for (const auto& entry : fs::directory_iterator(work))
      if (entry.path().filename() != ".vossel") fs::remove_all(entry.path());
    build_tree(specs, links);
    staged = open_base();
    discard = std::make_shared<DiscardList>(open_base());
    tally = std::make_shared<StagingTally>();
    touched = std::make_shared<TouchedSet>();
    call.events();
  }

  StageResult<StagedNodeRef> stage_path(const std::string& path, StageOptions options = {},
                                        const std::string& prefix = "", state::NodeId start = state::ROOT_NODE,
                                        std::shared_ptr<const path::PathCaseCache> resolved = nullptr) {
    PathStageRequest r;
    r.repository = repository();
    r.state = staged;
    r.prefix = prefix;
    r.start = start;
    r.resolved_prefixes = std::move(resolved);
    r.path = path;
    r.operation = operation;
    r.tally = tally;
    r.touched = touched;
    r.discard = discard;
    r.left_out = left_out;
    r.options = options;
    return call.run(stage_single_path(std::move(r)));
  }

  state::NodeId node_id(const std::string& path) {
    auto found = state::test::run_on_pool(state::find_node_by_path(*staged, *access, path, {}));
    EXPECT_TRUE(found) << path;
    return found ? found->node : state::INVALID_NODE;
  }

  // "d" for a directory, "f<size>" (+"x" when executable) for a file, "l" for
  // a link; the staged deletes left out.
  Tree staged_tree() {
    Tree out;
    std::function<void(state::NodeId, const std::string&)> walk = [&](state::NodeId folder, const std::string& base) {
      auto children = state::test::run_on_pool(state::open_named_child_walk(*staged, *access, folder));
      ASSERT_TRUE(children);
      for (;;) {
        auto next = state::test::run_on_pool(state::next_child_with_name(*children));
        ASSERT_TRUE(next);
        if (!next->has_value()) break;
        const auto& child = **next;
        if ((child.node.flags & nf::StagedDelete) == nf::StagedDelete) continue;
        const std::string path = base.empty() ? child.name : base + "/" + child.name;
        if (child.node.is_link()) {
          out[path] = "l";
        } else if (child.node.is_file()) {
          out[path] = "f" + std::to_string(child.node.size) + ((child.node.mode & 1) != 0 ? "x" : "");
        } else {
          out[path] = "d";
          walk(child.id, path);
        }
      }
    };
    walk(state::ROOT_NODE, "");
    return out;
  }

  Tree disk_tree() {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), work).string();
      if (path == ".vossel") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) {
        out[path] = "d";
      } else {
        const bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        out[path] = "f" + std::to_string(it->file_size()) + (exec ? "x" : "");
      }
    }
    return out;
  }
};

struct TreeCase {
  const char* label;
  std::function<void(const fs::path&)> change;
  const char* counts;
  std::set<std::string> events;
};

const TreeCase kTreeCases[] = {
    {"nothing changed", [](const fs::path&) {}, "", {}},
    {"new file in new folders",
     [](const fs::path& w) { put(w / "d/new/deep/n.txt", "new"); },
     "dA2 fA1",
     {"1 d/new/deep/n.txt"}},
    {"content only", [](const fs::path& w) { put(w / "d/sub/x", "x grown"); }, "fM1", {"0 d/sub/x"}},
    {"executable bit only", [](const fs::path& w) { put(w / "d/a.txt", "alpha", true); }, "fM1", {"0 d/a.txt"}},
    {"deleted file", [](const fs::path& w) { fs::remove(w / "d/tool"); }, "fD1", {"2 d/tool"}},
    {"vanished subtree",
     [](const fs::path& w) { fs::remove_all(w / "d/sub"); },
     "dD2 fD2",
     {"2 d/sub/x", "2 d/sub/deeper/y"}},
    {"file becomes folder",
     [](const fs::path& w) {
       fs::remove(w / "keep");
       put(w / "keep/inside", "in");
     },
     "dA1 fA1 fD1",
     {"2 keep", "1 keep/inside"}},
    {"folder becomes file",
     [](const fs::path& w) {
       fs::remove_all(w / "d/sub");
       put(w / "d/sub", "flat");
     },
     "dD2 fA1 fD2",
     {"2 d/sub/x", "2 d/sub/deeper/y", "1 d/sub"}},
};

TEST_F(StagePathTest, TheStagedTreeIsWhatTheWorkingTreePredicts) {
  for (bool inline_only : {false, true}) {
    // Without permits every descent runs inline.
    budget = inline_only ? state::SubtreeTaskBudget::create(0) : nullptr;
    for (const auto& c : kTreeCases) {
      SCOPED_TRACE(std::string(c.label) + (inline_only ? " (inline)" : ""));
      reset(kTree);
      c.change(work);
      auto out = stage_path("");
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->node, state::ROOT_NODE);
      EXPECT_EQ(staged_tree(), disk_tree());
      EXPECT_EQ(counts(), c.counts);
      EXPECT_EQ(staged_events(), c.events);
      EXPECT_EQ(tally->get(StagingTally::DirectoriesInProgress), 0u);
      EXPECT_EQ(touched->is_touched(access->repository_id), c.events.size() != 0);
    }
  }
}

TEST_F(StagePathTest, OnePathStagesOnlyWhatLiesBelowIt) {
  put(work / "d/sub/x", "x grown");
  put(work / "keep", "kept and changed");
  auto out = stage_path("d/sub");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, node_id("d/sub"));
  EXPECT_EQ(counts(), "fM1");
  EXPECT_EQ(action_at(staged, "keep"), 0);

  // A file path gives the file's node.
  out = stage_path("keep");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->node, node_id("keep"));
  EXPECT_EQ(counts(), "fM2");
}

TEST_F(StagePathTest, ThePathIsTakenAsTheDiskSpellsIt) {
  put(work / "d/a.txt", "alpha grown");
  auto out = stage_path("D/A.TXT");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, node_id("d/a.txt"));
  EXPECT_EQ(staged_events(), (std::set<std::string>{"0 d/a.txt"}));
}

TEST_F(StagePathTest, BelowAPrefixThePathIsSpelledAsOnDiskToo) {
  put(work / "d/sub/x", "x grown");
  auto resolved = std::make_shared<path::PathCaseCache>(path::PathCaseCache{{"d", "d"}});
  auto out = stage_path("SUB/X", {}, "d", node_id("d"), resolved);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, node_id("d/sub/x"));
  EXPECT_EQ(staged_events(), (std::set<std::string>{"0 d/sub/x"}));
}

TEST_F(StagePathTest, MissingPaths) {
  // Never tracked: refused, or ignored under force.
  auto refused = stage_path("nowhere/file");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Invalid path nowhere/file"), std::string::npos)
      << refused.error().display();
  call.context->filter_bypass = true;
  auto ignored = stage_path("nowhere/file");
  call.context->filter_bypass = false;
  ASSERT_TRUE(ignored) << ignored.error().display();
  EXPECT_EQ(ignored->node, 0u);

  // Committed and gone: a staged delete.
  fs::remove(work / "keep");
  StageOptions no_children;
  no_children.no_children = true;
  auto looked = stage_path("keep", no_children);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->node, node_id("keep"));
  EXPECT_EQ(action_at(staged, "keep"), 0);

  auto deleted = stage_path("keep");
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(deleted->node, 0u);
  EXPECT_EQ(action_at(staged, "keep"), nf::StagedDelete | nf::DirtyDelete);
  EXPECT_EQ(counts(), "fD1");
  EXPECT_TRUE(discard->take_sorted().empty());
}

TEST_F(StagePathTest, ALeftOutFolderOnDiskIsNeitherStagedNorDeleted) {
  left_out = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"d/sub"});
  put(work / "d/sub/x", "x grown");
  put(work / "d/n.txt", "new");
  auto out = stage_path("d");
  ASSERT_TRUE(out) << out.error().display();
  for (const char* path : {"d/sub", "d/sub/x", "d/sub/deeper/y"}) EXPECT_EQ(action_at(staged, path), 0) << path;
  EXPECT_EQ(counts(), "fA1");
  EXPECT_EQ(staged_events(), (std::set<std::string>{"1 d/n.txt"}));
}

TEST_F(StagePathTest, AddedThenVanishedIsDroppedNotDeleted) {
  put(work / "d/new/n.txt", "n");
  ASSERT_TRUE(stage_path("d/new"));
  const state::NodeId added = node_id("d/new");
  fs::remove_all(work / "d/new");
  tally = std::make_shared<StagingTally>();

  vossel::testing::LogCapture log(base::kLogInfo, kStageLogTarget);
  auto out = stage_path("d/new/n.txt");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, 0u);
  EXPECT_EQ(discard->take_sorted(), std::vector<state::NodeId>{added});
  EXPECT_EQ(counts(), "");
  // The line names the path asked for, though its folder is what goes.
  EXPECT_TRUE(log.contains(base::kLogInfo, "Path d/new/n.txt was never committed, dropping it"));
  EXPECT_FALSE(log.contains("Path d/new was never committed"));
}

// With nowhere to drop them, nodes no commit holds get staged deletes, asked
// for by their own path or found gone below a folder.
TEST_F(StagePathTest, WithoutADiscardListAddedThenVanishedIsDeleted) {
  struct Case {
    const char* asked;
    const char* counts;
  };
  for (const Case& c : {Case{"d/new/n.txt", "fD1"}, Case{"d", "dD1 fD1"}}) {
    SCOPED_TRACE(c.asked);
    reset(kTree);
    put(work / "d/new/n.txt", "n");
    ASSERT_TRUE(stage_path("d/new"));
    fs::remove_all(work / "d/new");
    tally = std::make_shared<StagingTally>();
    call.events();
    discard = nullptr;

    auto out = stage_path(c.asked);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(counts(), c.counts);
    EXPECT_EQ(staged_events(), (std::set<std::string>{"2 d/new/n.txt"}));
    EXPECT_EQ(action_at(staged, "d/new/n.txt") & nf::StagedDelete, nf::StagedDelete);
    EXPECT_TRUE(touched->is_touched(access->repository_id));
  }
}

TEST_F(StagePathTest, NestedRepositories) {
  fs::create_directories(work / "d/other/.vossel");
  put(work / "d/other/o.txt", "o");
  auto refused = stage_path("d/other/o.txt");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("path is a nested repository"), std::string::npos)
      << refused.error().display();

  // Staging the contents passes it over.
  auto out = stage_path("d");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(node_at(staged, "d/other"));
  EXPECT_EQ(counts(), "");

  // A tracked directory that holds one is staged normally.
  fs::create_directories(work / "d/sub/.vossel");
  put(work / "d/sub/x", "x grown");
  ASSERT_TRUE(stage_path("d/sub"));
  EXPECT_EQ(counts(), "fM1");

  // A folder added before it became a repository is handed back, not staged.
  put(work / "d/late/l.txt", "l");
  ASSERT_TRUE(stage_path("d/late"));
  const state::NodeId added = node_id("d/late");
  fs::create_directories(work / "d/late/.vossel");
  ASSERT_TRUE(stage_path("d"));
  EXPECT_EQ(discard->take_sorted(), std::vector<state::NodeId>{added});
}

TEST_F(StagePathTest, CaseVariantFolders) {
  struct Case {
    CaseChange policy;
    const char* node;  // the tree's spelling
    const char* kept;  // the spelling left on disk
  };
  for (const Case& c : {Case{CaseChange::Rename, "Assets", "assets"}, Case{CaseChange::Keep, "Assets", "Assets"}}) {
    SCOPED_TRACE(c.kept);
    reset({{std::string(c.node) + "/"}, {std::string(c.node) + "/a", "a"}});
    put(work / "assets/b", "b");
    StageOptions options;
    options.case_change = static_cast<std::uint32_t>(c.policy);
    auto out = stage_path("", options);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(fs::exists(work / c.kept / "a"));
    EXPECT_TRUE(fs::exists(work / c.kept / "b"));
    EXPECT_EQ(disk_tree().size(), 3u);
    EXPECT_EQ(staged_tree(), disk_tree());
  }
}

TEST_F(StagePathTest, CaseVariantFoldersNeverOverwriteAFile) {
  reset({{"Assets/"}, {"Assets/x.txt", "tracked"}});
  put(work / "assets/x.txt", "the user's other file");
  StageOptions options;
  options.case_change = static_cast<std::uint32_t>(CaseChange::Rename);
  auto out = stage_path("", options);
  ASSERT_FALSE(out);
  const std::string text = out.error().display();
  EXPECT_NE(text.find("Assets"), std::string::npos) << text;
  EXPECT_EQ(vossel::testing::read_file(work / "Assets/x.txt"), "tracked");
  EXPECT_EQ(vossel::testing::read_file(work / "assets/x.txt"), "the user's other file");
  EXPECT_EQ(counts(), "");
}

TEST_F(StagePathTest, CaseVariantFilesAreRefused) {
  put(work / "d/Readme.txt", "one");
  put(work / "d/README.txt", "two");
  for (CaseChange policy : {CaseChange::Keep, CaseChange::Rename}) {
    StageOptions options;
    options.case_change = static_cast<std::uint32_t>(policy);
    // The line names both files even with logging switched off.
    vossel::testing::LogCapture log(base::kLogOff, kStageLogTarget);
    auto out = stage_path("d", options);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("A name case mismatch was detected"), std::string::npos);
    EXPECT_TRUE(log.contains(5, "Multiple files with case-only differences found: README.txt, Readme.txt - remove "
                                "duplicates before staging"));
  }
  EXPECT_FALSE(node_at(staged, "d/readme.txt"));
}

// Refusing the mismatch must not depend on the order the disk lists the
// names in: the spelling met second finds the node the first one claimed or
// added, rather than becoming a second node of the same folded name.
TEST_F(StagePathTest, CaseVariantsUnderTheErrorPolicyAreRefused) {
  struct Case {
    const char* label;
    std::vector<std::string> names;  // written to d/
  };
  const Case cases[] = {
      {"both new", {"Notes.txt", "notes.txt"}},
      {"one tracked", {"A.TXT"}},  // beside the tracked d/a.txt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset(kTree);
    for (const auto& name : c.names) put(work / "d" / name, name);
    StageOptions options;
    options.case_change = static_cast<std::uint32_t>(CaseChange::Error);
    auto out = stage_path("d", options);
    ASSERT_FALSE(out);
    EXPECT_TRUE(vossel::testing::has_context(out.error(), "A name case mismatch was detected"))
        << out.error().display();
  }
}

TEST_F(StagePathTest, PathsInsideALinkedRepository) {
  const auto target = link_to({{"inner.txt", "inner"}, {"pkg/"}, {"pkg/p", "p"}}, "lib");
  reset({{"lib/"}, {"top", "t"}}, {{"lib", target}});
  link_to({{"inner.txt", "inner"}, {"pkg/"}, {"pkg/p", "p"}}, "lib");  // the files again after the reset
  put(work / "lib/inner.txt", "inner grown");
  put(work / "lib/pkg/q", "q");

  auto out = stage_path("lib/inner.txt");
  ASSERT_TRUE(out) << out.error().display();
  auto shared = touched->find(kLinked);
  ASSERT_TRUE(shared);
  EXPECT_EQ(out->state, shared);
  EXPECT_TRUE(touched->is_touched(kLinked));
  EXPECT_FALSE(touched->is_touched(access->repository_id));

  // A second call stages into the same linked state object.
  out = stage_path("lib");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(touched->find(kLinked), shared);
  EXPECT_EQ(counts(), "fA1 fM1");
  EXPECT_EQ(staged_events(), (std::set<std::string>{"0 lib/inner.txt", "1 lib/pkg/q"}));
  auto q = state::test::run_on_pool(state::find_node_by_path(*shared, *access, "pkg/q", {}));
  ASSERT_TRUE(q);
  auto q_node = state::test::run_on_pool(state::read_state_node(*shared, *access, q->node));
  EXPECT_EQ(q_node->flags & nf::StagedAdd, nf::StagedAdd);
  // The root state's link node itself is not staged.
  EXPECT_EQ(action_at(staged, "lib"), 0);

  // A file gone from the linked repository: its delete lands in the shared state.
  fs::remove(work / "lib/pkg/p");
  out = stage_path("lib/pkg/p");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, 0u);
  auto p = state::test::run_on_pool(state::find_node_by_path(*shared, *access, "pkg/p", {}));
  ASSERT_TRUE(p);
  auto p_node = state::test::run_on_pool(state::read_state_node(*shared, *access, p->node));
  EXPECT_EQ(p_node->flags & nf::StagedDelete, nf::StagedDelete);
  EXPECT_EQ(counts(), "fA1 fM1 fD1");
  EXPECT_TRUE(discard->take_sorted().empty());
}

TEST_F(StagePathTest, AGonePathRecordsItsLinkOnlyWhenItsDeleteIsStaged) {
  const std::vector<test::Spec> linked_files = {{"pkg/"}, {"pkg/p", "p"}, {"pkg/old.log", "o"}};
  struct Case {
    const char* label;
    const char* path;
    const char* rules;  // empty: none
    bool no_children;
    state::NodeId node;
    bool recorded;
  };
  for (const Case& c : {Case{"filtered", "lib/pkg/old.log", "*.log\n", false, state::INVALID_NODE, false},
                        Case{"no children", "lib/pkg/p", "", true, 0, false},
                        Case{"delete staged", "lib/pkg/p", "", false, 0, true}}) {
    SCOPED_TRACE(c.label);
    const auto target = link_to(linked_files, "lib");
    reset({{"lib/"}, {"top", "t"}}, {{"lib", target}});
    link_to(linked_files, "lib");
    rules = nullptr;
    if (*c.rules != '\0') ignore(c.rules);
    fs::remove(work / c.path);
    StageOptions options;
    options.no_children = c.no_children;

    auto out = stage_path(c.path, options);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->node, c.node);
    auto shared = touched->find(kLinked);
    EXPECT_EQ(shared != nullptr, c.recorded);
    if (shared) {
      auto p = state::test::run_on_pool(state::find_node_by_path(*shared, *access, "pkg/p", {}));
      ASSERT_TRUE(p);
      auto p_node = state::test::run_on_pool(state::read_state_node(*shared, *access, p->node));
      EXPECT_EQ(p_node->flags & nf::StagedDelete, nf::StagedDelete);
    }
  }
}

// Only the walk moving into a linked repository announces it; looking a gone
// path up through the link, and recording the link for its delete, do not.
TEST_F(StagePathTest, ALinkIsAnnouncedWhenTheWalkEntersIt) {
  const std::vector<test::Spec> linked_files = {{"inner.txt", "inner"}, {"pkg/"}, {"pkg/p", "p"}};
  const auto target = link_to(linked_files, "lib");
  reset({{"lib/"}, {"top", "t"}}, {{"lib", target}});
  link_to(linked_files, "lib");
  const state::Hash32 revision = [&] {
    state::Hash32 h{};
    std::copy(target.begin(), target.begin() + 32, h.begin());
    return h;
  }();
  const std::string line = "Transition into link with ID " + state::hex_lower(kLinked) + " at revision " +
                           state::hex_lower(revision);
  ASSERT_EQ(line.size() - std::string("Transition into link with ID  at revision ").size(), 96u);

  fs::remove(work / "lib/pkg/p");
  {
    vossel::testing::LogCapture log(base::kLogInfo, kStageLogTarget);
    auto gone = stage_path("lib/pkg/p");
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_EQ(log.count("Transition into link"), 0u);
  }
  put(work / "lib/inner.txt", "inner grown");
  vossel::testing::LogCapture log(base::kLogInfo, kStageLogTarget);
  auto walked = stage_path("lib/inner.txt");
  ASSERT_TRUE(walked) << walked.error().display();
  EXPECT_EQ(log.count("Transition into link"), 1u);
  EXPECT_TRUE(log.contains(base::kLogInfo, line));
}

TEST_F(StagePathTest, WhatTheSpellingSearchFindsCountsAsThereWhateverItIs) {
  // A tracked file replaced by what is neither a file nor a folder is not a
  // vanished file: staging it is refused and stages no delete.
  const std::function<void(const fs::path&)> replacements[] = {
      [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
      [](const fs::path& at) { fs::create_symlink("d/a.txt", at); },
  };
  for (const auto& replace : replacements) {
    reset(kTree);
    fs::remove(work / "keep");
    replace(work / "keep");
    for (const char* given : {"keep", "KEEP"}) {
      SCOPED_TRACE(given);
      auto out = stage_path(given);
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().display().find("Failed to stage path keep, unsupported type"), std::string::npos)
          << out.error().display();
      EXPECT_EQ(action_at(staged, "keep"), 0);
      EXPECT_EQ(counts(), "");
    }
  }
}

// A folder replaced by a link to elsewhere holds nothing of this tree: what
// the link leads to is never taken in, named directly or from its folder.
TEST_F(StagePathTest, NothingBeyondALinkIsStaged) {
  const fs::path outside = work.parent_path() / "staged-elsewhere";
  put(outside / "secret.txt", "secret");
  put(outside / "inner/more.txt", "more");
  for (const char* given : {"d/sub/secret.txt", "d/sub/inner/more.txt", "d/sub/inner", "d/sub", "d"}) {
    SCOPED_TRACE(given);
    reset(kTree);
    fs::remove_all(work / "d/sub");
    fs::create_directory_symlink(outside, work / "d/sub");
    (void)stage_path(given);
    EXPECT_FALSE(node_at(staged, "d/sub/secret.txt"));
    EXPECT_FALSE(node_at(staged, "d/sub/inner/more.txt"));
    EXPECT_FALSE(node_at(staged, "d/sub/inner"));
  }
}

TEST_F(StagePathTest, IgnoredNewFilesStayOutAndAreAnnounced) {
  ignore("*.log\n");
  put(work / "d/run.log", "log");
  put(work / "d/new.txt", "new");
  auto out = stage_path("d");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(state::test::path_events(call.events()),
            (std::vector<std::pair<int, std::string>>{{filter::kFilterIgnored, "d/run.log"}}));
  EXPECT_FALSE(node_at(staged, "d/run.log"));
  EXPECT_TRUE(node_at(staged, "d/new.txt"));
  EXPECT_EQ(counts(), "fA1");
}

TEST_F(StagePathTest, NewFoldersThatEndUpEmptyUnderARuleAreGivenBack) {
  ignore("logs/\n!logs/keep.txt\n");
  put(work / "logs/junk", "junk");
  auto out = stage_path("logs");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, 0u);
  const auto dropped = discard->take_sorted();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], node_id("logs"));
  EXPECT_EQ(counts(), "");

  // With the one file the rules bring back, the folder stays.
  put(work / "logs/keep.txt", "kept");
  tally = std::make_shared<StagingTally>();
  out = stage_path("logs");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, node_id("logs"));
  EXPECT_TRUE(discard->take_sorted().empty());
  EXPECT_EQ(counts(), "fA1");
}

// The same folders met by the walk of a directory above them: only the
// topmost empty one is given back, and none that holds what the rules let in.
TEST_F(StagePathTest, NewSubfoldersThatEndUpEmptyUnderARuleAreGivenBack) {
  ignore("logs/\n!logs/**/keep.txt\n");
  for (bool inline_only : {false, true}) {
    SCOPED_TRACE(inline_only ? "inline" : "tasks");
    budget = inline_only ? state::SubtreeTaskBudget::create(0) : nullptr;
    reset(kTree);
    put(work / "logs/junk", "junk");
    put(work / "logs/deep/junk", "junk");
    auto out = stage_path("");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(discard->take_sorted(), std::vector<state::NodeId>{node_id("logs")});
    EXPECT_EQ(counts(), "");

    reset(kTree);
    put(work / "logs/keep.txt", "kept");
    put(work / "logs/deep/junk", "junk");
    out = stage_path("");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(discard->take_sorted(), std::vector<state::NodeId>{node_id("logs/deep")});
    EXPECT_EQ(counts(), "dA1 fA1");
    EXPECT_EQ(staged_events(), (std::set<std::string>{"1 logs/keep.txt"}));

    // Staged by its own path, the topmost folder is still the only one.
    reset(kTree);
    put(work / "logs/deep/junk", "junk");
    out = stage_path("logs");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(discard->take_sorted(), std::vector<state::NodeId>{node_id("logs")});
    EXPECT_EQ(counts(), "");
  }
}

// A linked repository below a walked directory is staged under its own
// rules, matched from the mount: the top repository's rules stay outside.
TEST_F(StagePathTest, ALinkedRepositoryIsStagedUnderItsOwnRules) {
  struct Case {
    const char* label;
    std::optional<std::string> linked_rules;  // none: the linked repository has none
    std::set<std::string> staged;             // of the new files in the link
  };
  const Case cases[] = {
      {"no rules of its own", std::nullopt, {"new.log", "new.tmp"}},
      {"its own rules", "*.tmp\n", {"new.log"}},
  };
  for (const Case& c : cases) {
    const auto target = link_to({{"inner.txt", "inner"}}, "d/lib");
    reset({{"d/"}, {"d/lib/"}, {"d/a.txt", "a"}}, {{"d/lib", target}});
    link_to({{"inner.txt", "inner"}}, "d/lib");  // the files again after the reset
    ignore("*.log\n");
    std::shared_ptr<const filter::RepositoryFilter> own;
    if (c.linked_rules) {
      auto composed = filter::compose_repository_filter(filter::IgnoreText{*c.linked_rules, "linked"}, dir / "no-view",
                                                        dir / "no-instance-ignore");
      ASSERT_TRUE(composed);
      own = std::make_shared<const filter::RepositoryFilter>(std::move(*composed));
    }
    std::vector<std::string> asked;
    adjust_repository = [&](StagingRepository& r) {
      r.linked_filter = [&](const state::RepositoryId& linked, const state::PathValue& mount)
          -> StageResult<std::shared_ptr<const filter::RepositoryFilter>> {
        EXPECT_EQ(linked, kLinked);
        asked.emplace_back(path::path_ref_as_str(mount));
        return own;
      };
    };
    put(work / "d/lib/new.log", "l");
    put(work / "d/lib/new.tmp", "t");
    put(work / "d/top.log", "top");

    auto out = stage_path("d");
    ASSERT_TRUE(out) << c.label << ": " << out.error().display();
    EXPECT_EQ(asked, std::vector<std::string>{"d/lib"}) << c.label;
    EXPECT_FALSE(node_at(staged, "d/top.log")) << c.label << ": the top repository's rules hold outside the link";
    auto shared = touched->find(kLinked);
    ASSERT_TRUE(shared) << c.label;
    std::set<std::string> in_link;
    for (const char* name : {"new.log", "new.tmp"})
      if (state::test::run_on_pool(state::find_node_by_path(*shared, *access, name, {}))) in_link.insert(name);
    EXPECT_EQ(in_link, c.staged) << c.label;
    adjust_repository = nullptr;
  }
}

// A linked state that cannot be opened: a directory walk entering the link,
// a path through it and the filter's look at a ruled path through it name it
// each in their own words.
TEST_F(StagePathTest, AnUnreadableLinkedStateIsNamed) {
  state::NodeAddress missing{};
  missing[0] = 0xAB;
  std::copy(kLinked.begin(), kLinked.end(), missing.begin() + 32);
  reset({{"d/"}, {"d/lib/"}, {"d/a.txt", "a"}}, {{"d/lib", missing}});
  ignore("*.log\n");
  put(work / "d/lib/x", "x");
  put(work / "d/lib/x.log", "log");
  const std::pair<const char*, const char*> cases[] = {
      {"d", "Failed to deserialize linked state"},
      {"d/lib/x", "Failed to deserialize revision state"},
      {"d/lib/x.log", "Failed to read the revision the tree was built on"},
  };
  for (const auto& [path, context] : cases) {
    auto out = stage_path(path);
    ASSERT_FALSE(out) << path;
    EXPECT_TRUE(vossel::testing::has_context(out.error(), context)) << path << ": " << out.error().display();
  }
}

// The gauge counts every directory walk under way: entering d/lib from the
// walk of d shows two, inline or as a task, and all come down at the end.
TEST_F(StagePathTest, EachNestedWalkRaisesTheGauge) {
  for (std::size_t permits : {0u, 4u}) {
    SCOPED_TRACE(permits);
    const auto target = link_to({{"inner.txt", "inner"}}, "d/lib");
    reset({{"d/"}, {"d/lib/"}, {"d/a.txt", "a"}}, {{"d/lib", target}});
    link_to({{"inner.txt", "inner"}}, "d/lib");
    budget = state::SubtreeTaskBudget::create(permits);
    std::vector<std::uint64_t> seen;
    adjust_repository = [&](StagingRepository& r) {
      r.linked_filter = [&](const state::RepositoryId&, const state::PathValue&)
          -> StageResult<std::shared_ptr<const filter::RepositoryFilter>> {
        seen.push_back(tally->get(StagingTally::DirectoriesInProgress));
        return nullptr;
      };
    };
    auto out = stage_path("d");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(seen, std::vector<std::uint64_t>{2});
    EXPECT_EQ(tally->get(StagingTally::DirectoriesInProgress), 0u);
    adjust_repository = nullptr;
  }
}

// A descent task that ends abnormally fails the walk with how it ended.
TEST_F(StagePathTest, ADescentThatEndsAbnormallyKeepsItsFailure) {
  const auto target = link_to({{"inner.txt", "inner"}}, "d/lib");
  reset({{"d/"}, {"d/lib/"}, {"d/a.txt", "a"}}, {{"d/lib", target}});
  link_to({{"inner.txt", "inner"}}, "d/lib");
  budget = state::SubtreeTaskBudget::create(4);  // the link's descent runs as a task
  adjust_repository = [](StagingRepository& r) {
    r.open_link = [](const state::RepositoryId&,
                     const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      throw std::runtime_error("linked store gone");
      co_return std::unexpected(state::StateErrorSet::internal("unreachable"));
    };
  };
  auto out = stage_path("d");
  ASSERT_FALSE(out);
  // Which of the two joins takes the task depends on when it ends.
  const std::set<std::string> either = {"Failed to join task: task panicked: linked store gone",
                                        "Recursion task failed: task panicked: linked store gone"};
  EXPECT_TRUE(either.contains(out.error().display())) << out.error().display();
}

// A descent that throws while it runs inline leaves the contents staging
// with the exception; the gauge still comes down, so the run's progress does
// not show a directory in progress for good.
TEST_F(StagePathTest, AThrowingDescentLowersTheGauge) {
  const auto target = link_to({{"inner.txt", "inner"}}, "d/lib");
  reset({{"d/"}, {"d/lib/"}, {"d/a.txt", "a"}}, {{"d/lib", target}});
  link_to({{"inner.txt", "inner"}}, "d/lib");
  budget = state::SubtreeTaskBudget::create(0);
  adjust_repository = [](StagingRepository& r) {
    r.open_link = [](const state::RepositoryId&,
                     const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      throw std::runtime_error("linked store gone");
      co_return std::unexpected(state::StateErrorSet::internal("unreachable"));
    };
  };
  EXPECT_THROW(stage_path("d"), std::runtime_error);
  EXPECT_EQ(tally->get(StagingTally::DirectoriesInProgress), 0u);
}

TEST(MatchEntryToChild, ClaimsEachChildOnceAndPrefersTheExactName) {
  // Two children share a hash (stored as Docs and docs), one stands alone.
  ChildTable table;
  table.ids = {10, 11, 12};
  table.by_hash = {{10, 0, 5}, {11, 1, 5}, {12, 2, 9}};
  table.names = {std::string("Docs"), std::string("docs"), std::nullopt};
  table.seen = {false, false, false};

  const auto exact = match_entry_to_child(table, "docs", 5);
  EXPECT_EQ(exact.hint, ChildHint::Known);
  EXPECT_EQ(exact.id, 11u);
  const auto other = match_entry_to_child(table, "DOCS", 5);
  EXPECT_EQ(other.id, 10u);
  EXPECT_EQ(match_entry_to_child(table, "docs", 5).hint, ChildHint::Absent);  // both claimed
  EXPECT_EQ(match_entry_to_child(table, "x", 7).hint, ChildHint::Absent);
  EXPECT_EQ(match_entry_to_child(table, "y", 9).id, 12u);
  EXPECT_EQ(table.seen, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace vossel::stage
