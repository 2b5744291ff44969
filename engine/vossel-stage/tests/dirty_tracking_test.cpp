/*
 * Exercises two separate parts of staging. The first tests mark nodes of a small state tree as
 * dirty or staged, then discard or collect them and compare the marks or paths that remain.
 * Marking a node also marks the folders above it, so the expected values are mostly about those
 * folders, and each table case starts from a new state. The later tests build a real directory and
 * resolve wrongly cased paths to the names found on disk.
 */
#include "vossel/stage/dirty_tracking.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "staging_tree_fixture.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::stage::test {
namespace {

namespace nf = state::node_flags;
namespace fs = std::filesystem;

class DirtyTrackingTest : public StagingTreeFixture {
 protected:
  // An empty optional leaves that half out of the request. A failed ASSERT returns from this
  // helper only, so the calling test goes on.
  void mark(NodeId node, std::optional<std::uint16_t> dirty, std::optional<std::uint16_t> staged = std::nullopt) {
    state::MarkRequest request;
    request.node = node;
    if (dirty) request.dirty = state::MarkPart{*dirty, true};
    if (staged) request.staged = state::MarkPart{*staged, true};
    request.ext_value = 0;
    auto marked = run(state::mark_node_and_ancestors(*state, *access, request));
    ASSERT_TRUE(marked) << marked.error().display();
  }
  NodeId named(std::string_view name) {
    const std::map<std::string_view, NodeId> nodes{{"f1", f1}, {"f2", f2}, {"f3", f3}, {"s", s}, {"d", d}};
    return nodes.at(name);
  }
  // Keeps bits 3 to 14, so comparisons ignore the three lowest bits and the top bit of the flags.
  std::uint16_t marks(NodeId id) { return node(id).flags & 0x7FF8; }
  // Discards `gone` and clears the marks above it, as a staging run or a
  // reverted dirty add does.
  void remove(NodeId gone) {
    // Read before the discard: clearing starts at the parent, and the record of a discarded node
    // need not give it any more.
    const NodeId parent = node(gone).parent;
    auto discarded = run(state::discard_state_node(*state, *access, gone, {}));
    ASSERT_TRUE(discarded) << discarded.error().display();
    auto cleared = run(clear_marks_above(*state, *access, parent));
    ASSERT_TRUE(cleared) << cleared.error().display();
  }
};

TEST_F(DirtyTrackingTest, ClearingAboveARemovedNodeKeepsOnlyTheMarksOthersExplain) {
  struct Mark {
    const char* node;
    std::optional<std::uint16_t> dirty, staged;
  };
  struct Case {
    const char* name;
    std::vector<Mark> setup;  // f3 is marked last and then removed
    std::uint16_t s, d, top;  // expected marks afterwards (the root never carries any)
  };
  const char *f1_ = "f1", *f2_ = "f2", *f3_ = "f3", *s_ = "s", *d_ = "d";
  const auto none = std::nullopt;
  // In the second case f1 lies directly in d, so once f3 is gone nothing below s is dirty and s
  // drops to 0, while d and top stay Dirty for f1. In the last case d has a mark of its own, so
  // clearing ends there and top keeps Dirty.
  const Case cases[] = {
      {"a lone dirty add leaves nothing", {{f3_, nf::DirtyAdd, none}}, 0, 0, 0},
      {"a dirty sibling higher up keeps its ancestors dirty",
       {{f1_, nf::DirtyModify, none}, {f3_, nf::DirtyAdd, none}}, 0, nf::Dirty, nf::Dirty},
      {"a lone staged add leaves nothing staged", {{f3_, none, nf::StagedAdd}}, 0, 0, 0},
      {"a folder staged for its own sake keeps its mark and its ancestors'",
       {{s_, none, nf::StagedModify}, {f3_, nf::DirtyAdd, nf::StagedAdd}}, nf::StagedModify, nf::Staged, nf::Staged},
      {"a staged sibling keeps staged, a clean one lets dirty go",
       {{f2_, none, nf::StagedModify}, {f3_, nf::DirtyAdd, nf::StagedAdd}}, 0, nf::Staged, nf::Staged},
      {"a folder with a dirty change of its own stops the dirty clear",
       {{d_, nf::DirtyModify, none}, {f3_, nf::DirtyAdd, none}}, 0, nf::DirtyModify, nf::Dirty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp() once per test, so each case replaces the state and calls it by hand;
    // marks from the case before would otherwise count as reasons to keep a mark.
    state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    SetUp();
    for (const Mark& m : c.setup) mark(named(m.node), m.dirty, m.staged);
    remove(f3);
    EXPECT_EQ(marks(s), c.s);
    EXPECT_EQ(marks(d), c.d);
    EXPECT_EQ(marks(top), c.top);
  }
}

// Ids may come twice, or name a folder and a node inside it: each goes once
// and the marks above are cleared as for a single removal.
TEST_F(DirtyTrackingTest, DiscardingAListTakesEachNodeOnceAndClearsAbove) {
  struct Case {
    const char* name;
    bool f1_dirty;
    std::uint16_t d, top;
  };
  for (const Case& c : {Case{"nothing else dirty", false, 0, 0}, Case{"a dirty sibling", true, nf::Dirty, nf::Dirty}}) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    SetUp();
    if (c.f1_dirty) mark(f1, nf::DirtyModify);
    mark(s, nf::DirtyAdd);
    mark(f3, nf::DirtyAdd);
    // The list puts the child before its folder and repeats both. Meeting a node that is already
    // gone must not become an error, nor keep d and top from being cleared.
    auto done = run(dirty::discard_nodes_clearing_above(*state, *access, {f3, s, f3, s}));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(node(s).is_discarded());
    EXPECT_EQ(marks(d), c.d);
    EXPECT_EQ(marks(top), c.top);
  }
}

// The blocks are modified already, so only the discard itself can mark
// the state unsaved again after a store cleared the mark.
TEST_F(DirtyTrackingTest, DiscardingMarksTheStateUnsaved) {
  mark(f3, nf::DirtyAdd);
  state->update_header([](state::StateHeader& h) { h.flags &= ~state::kStateFlagDirty; });
  // Shows that dirty() follows the header flag just cleared; without this check the last
  // expectation could pass on the flag left by mark().
  ASSERT_FALSE(state->dirty());
  auto done = run(dirty::discard_nodes_clearing_above(*state, *access, {f3}));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(node(f3).is_discarded());
  EXPECT_TRUE(state->dirty());
}

TEST_F(DirtyTrackingTest, CollectionFindsTheDirtyPathsBelowAFolderOnly) {
  mark(f1, nf::DirtyModify);
  mark(f3, nf::DirtyAdd);
  auto request = [&](std::string_view path, bool skip = false) {
    DirtyCollectionRequest r;
    r.state = state;
    r.access = access;
    r.path = state::PathValue::from_display(path);
    r.skip = skip;
    return call.run(collect_dirty_paths_task(std::move(r)));
  };
  auto texts = [](const state::DirtyPathList& list) {
    std::vector<std::string> out;
    for (const auto& p : list.paths) out.emplace_back(path::path_ref_as_str(p));
    std::ranges::sort(out);
    return out;
  };

  auto all = request("");
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_TRUE(*all);
  // The outer layer of the result carries an error, the inner one is empty when there is nothing
  // to collect. top, d and s are dirty only because of the files below them, so they are not
  // listed.
  EXPECT_EQ(texts(**all), (std::vector<std::string>{"top/d/f1", "top/d/s/f3"}));

  auto below = request("top/d/s");
  ASSERT_TRUE(below && *below);
  EXPECT_EQ(texts(**below), (std::vector<std::string>{"top/d/s/f3"}));

  // These give success without a list, not an error: a file, even a dirty one, a link, an absent
  // name, and a path that goes through a file.
  for (std::string_view none : {"top/d/f1", "top/d/lib", "top/nothing", "top/d/f1/below"}) {
    auto got = request(none);
    ASSERT_TRUE(got) << none << ": " << got.error().display();
    EXPECT_FALSE(got->has_value()) << none;
  }

  // A skipped request reads nothing: it does not even need a state.
  DirtyCollectionRequest skipped;
  skipped.skip = true;
  auto nothing = call.run(collect_dirty_paths_task(std::move(skipped)));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

// Which folders a collection names itself: an empty added one, also when it
// is the folder asked for; a modified or moved one only through its content.
TEST_F(DirtyTrackingTest, CollectionNamesAFolderOnlyForItsAddOrDelete) {
  struct Case {
    const char* name;
    const char* folder;     // collected below
    std::uint16_t s_mark;   // marked on s after f3's modify
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"an empty added folder asked for is named", "top/d/e", 0, {"top/d/e"}},
      {"a modified folder is not named", "top/d", nf::DirtyModify, {"top/d/e", "top/d/s/f3"}},
      {"a moved folder is entered", "top/d", nf::DirtyMove, {"top/d/e", "top/d/s/f3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    SetUp();
    const NodeId e = add(d, "e", false);
    mark(e, nf::DirtyAdd);
    mark(f3, nf::DirtyModify);
    // Comes after f3's mark, which has already reached s as an ancestor; with 0, s keeps only
    // that. With DirtyModify or DirtyMove the collection still gives f3's path and not s.
    if (c.s_mark != 0) mark(s, c.s_mark);
    DirtyCollectionRequest r;
    r.state = state;
    r.access = access;
    r.path = state::PathValue::from_display(c.folder);
    auto got = call.run(collect_dirty_paths_task(std::move(r)));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    std::vector<std::string> paths;
    for (const auto& p : (*got)->paths) paths.emplace_back(path::path_ref_as_str(p));
    std::ranges::sort(paths);
    EXPECT_EQ(paths, c.expected);
  }
}

// Resolves names against a real directory tree. Docs and docs, and Notes and notes, differ only in
// case, so the tree needs a file system that keeps them apart. `work` is initialised from `dir`
// and must stay declared after it.
class OnDiskCaseTest : public ::testing::Test {
 protected:
  // Longer than 64 bytes: compared by the full Unicode lower-casing.
  static constexpr const char* kLongName = "A-Name-Longer-Than-Sixty-Four-Bytes-Is-Compared-By-Unicode-Lowercasing.txt";
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::test::CallContext call;

  void SetUp() override {
    for (const char* folder : {"Assets/Textures", "Docs", "docs", "Media", "Caf\xc3\xa9"})
      fs::create_directories(work / folder);
    std::ofstream(work / kLongName) << "long";
    std::ofstream(work / "Notes") << "notes";
    // The target does not exist, so a lookup that followed the link would take `notes` for absent.
    fs::create_symlink("nowhere", work / "notes");
    std::ofstream(work / "Assets/Textures/Stone.png") << "png";
    // A name that is not text makes the folder unlistable; its other entries
    // can still be reached by name.
    fs::create_directories(work / "Mixed/Inner");
    std::ofstream(work / "Mixed/\xff") << "not text";
    std::ofstream(work / "Mixed/Inner/Deep.txt") << "deep";
    operation = working_copy::FilesystemOperation::native(work.string());
  }
  // `directory` is the parent as already spelled on disk; from `path` only the last name is looked
  // up. So "x/TEXTURES" in "Assets" gives "Assets/Textures", and x plays no part. An empty result
  // covers absent and ambiguous names alike.
  std::optional<OnDiskName> name_case(std::string path, std::string directory) {
    return call.run(resolve_on_disk_name_case(operation, std::move(path), std::move(directory)));
  }
};

TEST_F(OnDiskCaseTest, TheLastNameTakesTheDiskSpelling) {
  struct Case {
    const char* path;
    const char* directory;
    std::optional<std::string> on_disk;
  };
  // An exact spelling wins over other variants: "docs" resolves though Docs exists, while "DOCS"
  // matches both and neither exactly, so there is no answer. In Mixed, which cannot be listed,
  // only the exact spelling can be found.
  const Case cases[] = {
      {"Assets", "", "Assets"},                                    // as spelled
      {"assets", "", "Assets"},                                    // one variant
      {"x/TEXTURES", "Assets", "Assets/Textures"},                 // inside a known parent
      {"assets/textures/stone.PNG", "Assets/Textures", "Assets/Textures/Stone.png"},
      {"docs", "", "docs"},                                        // exact among two
      {"Docs", "", "Docs"},
      {"notes", "", "notes"},                                      // exact, a link to nothing
      {"DOCS", "", std::nullopt},                                  // ambiguous
      {"missing", "", std::nullopt},
      {"a", "Nowhere", std::nullopt},                              // folder cannot be listed
      {"mixed/Inner", "Mixed", "Mixed/Inner"},                     // unlistable, present as spelled
      {"mixed/inner", "Mixed", std::nullopt},                      // unlistable, absent as spelled
      {"CAF\xc3\x89", "", "Caf\xc3\xa9"},                          // beyond ASCII
      {"a-name-longer-than-sixty-four-bytes-is-compared-by-unicode-lowercasing.TXT", "", kLongName},
  };
  for (const Case& c : cases) {
    auto got = name_case(c.path, c.directory);
    if (!c.on_disk) {
      EXPECT_FALSE(got) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->path, c.path) << "the requested path comes back unchanged";
    EXPECT_EQ(got->on_disk, *c.on_disk);
  }
}

TEST_F(OnDiskCaseTest, AnUnlistableFolderDoesNotHideWhatLiesBelowIt) {
  // The root and Mixed/Inner can be listed, so "mixed" and "deep.TXT" are matched without regard
  // to case; "Inner" sits in the unlistable Mixed and is found because it is spelled exactly.
  const auto got = call.run(match_path_case_on_disk(operation, "mixed/Inner/deep.TXT"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "Mixed/Inner/Deep.txt");
}

TEST_F(OnDiskCaseTest, PrefixesResolveComponentByComponent) {
  // Each prefix is answered by itself, in the order given. "DOCS/x" ends at its first component,
  // which fits both Docs and docs, and "gone/a" at a missing one; both give an empty spelling
  // without failing the whole call.
  auto got = call.run(resolve_prefix_case_on_disk(operation, {"assets", "ASSETS/textures", "media", "DOCS/x", "gone/a"}));
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  for (auto& p : *got) pairs.emplace_back(p.prefix, p.on_disk);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"assets", "Assets"},
                       {"ASSETS/textures", "Assets/Textures"},
                       {"media", "Media"},
                       {"DOCS/x", std::nullopt},
                       {"gone/a", std::nullopt}}));
}

TEST(JoinRelativeName, TheRootAddsNoSlash) {
  // An empty directory stands for the root; putting a slash after it would give "/a", an absolute
  // path.
  EXPECT_EQ(join_relative_name("", "a"), "a");
  EXPECT_EQ(join_relative_name("x/y", "a"), "x/y/a");
}

}  // namespace
}  // namespace vossel::stage::test
