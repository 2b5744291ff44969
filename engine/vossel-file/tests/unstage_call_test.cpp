/*
 * Runs `vossel::file::unstage` on a table of cases and checks the staged tree it leaves. A case
 * commits a tree, changes the working files, stages, by path or through a move, and then unstages.
 * The test compares the nodes of the expected paths, the counters in the finished event and the
 * staged anchor with the case's predictions. It also requires the working files to be the same
 * before and after, since unstaging must not touch them.
 */
#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file/unstage_call.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/unstage/unstage_run.hpp"

namespace vossel::file::test {
namespace {

namespace nf = state::node_flags;

// Maps relative paths to contents, with `<dir>` for folders. The top-level engine folder is left
// out, so the comparison covers the user's files alone.
std::map<std::string, std::string> working_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : vossel::testing::read_file(it->path());
  }
  return out;
}

// The committed files: content and the identity `commit` gave each, in order.
std::map<std::string, std::pair<std::string, std::uint8_t>> committed_files(const std::vector<Spec>& specs) {
  // Folders use up no identity: in `DeletedSubtree`, `d/x` gets 1, `d/e/y` 2 and `z` 3. The
  // numbering must match the one `commit` uses, because the expected address is computed from it.
  std::map<std::string, std::pair<std::string, std::uint8_t>> out;
  std::uint8_t identity = 1;
  for (const auto& s : specs)
    if (!s.path.ends_with('/')) out[s.path] = {s.content, identity++};
  return out;
}

// `move` is made public because the `stage_more` functions of the table call it from outside the
// class.
class UnstageFixture : public StageTreeFixture {
 public:
  using StageTreeFixture::move;

 protected:
  CallResult unstage_paths(const std::vector<std::string>& relative) {
    VosselFileUnstageArgs args;
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    return take_record(call.run(unstage(work, std::move(args))));
  }

  // Looks the path up in the staged state. No staged state, a path that is not found and a failed
  // read all give an empty result.
  std::optional<state::Node> staged_node(const std::string& path) {
    return with_repository<std::optional<state::Node>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Node>> {
          auto anchor = co_await repository::load_current_anchor_state(*repo);
          if (!anchor || !anchor->staged) co_return std::nullopt;
          auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, path, state::LinkOpener{});
          if (!found) co_return std::nullopt;
          auto node = co_await state::read_state_node(*anchor->staged, *repo->access, found->node);
          if (!node) co_return std::nullopt;
          co_return *node;
        });
  }
};

// What a path's node must look like after the unstage.
enum class After {
  Unstaged,        // present, no staged mark
  DirtyAdd,        // present as a dirty add, no staged mark
  CommittedFile,   // a file again with the committed size, no staged mark
  StillStaged,     // outside the unstaged paths: keeps its staged mark
  Gone,            // no node in the staged tree
};

// Inputs and predictions of one run, filled by position in `unstage_cases`, so reordering the
// fields would break the table.
struct UnstageCase {
  std::string name;
  std::vector<Spec> committed;
  std::function<void(const fs::path&)> change;
  std::vector<std::string> staged;    // paths staged first ("" the root)
  // May be left empty; it runs after the paths in `staged` have been staged.
  std::function<void(UnstageFixture&)> stage_more;  // e.g. a move
  std::vector<std::string> unstaged;  // paths then unstaged
  std::map<std::string, After> expect;
  // Counts files, not folders: `AddedTree` expects 2 for `n/a` and `n/m/b`, though `n` is unstaged
  // too.
  std::uint64_t files_unstaged = 0;
  std::uint64_t adds_discarded = 0;
  bool nothing_left = false;  // the staged anchor is cleared, no state stored
};

void put(const fs::path& file, const std::string& content) { scan::test::put(file, content); }

std::vector<UnstageCase> unstage_cases() {
  // The numbers closing a case are `files_unstaged` and `adds_discarded`. `RootUndoesEverything`
  // expects 3 and 0: the changed `a`, the deleted `d/b` and the new `d/new`. `Move` adds `true`
  // because undoing its one move leaves nothing staged, and so it lists no nodes to look up.
  return {
      {"Add", {{"keep", "k"}}, [](const fs::path& w) { put(w / "a.txt", "new"); }, {"a.txt"}, {}, {"a.txt"},
       {{"a.txt", After::DirtyAdd}}, 1, 0},
      {"AddedTree", {}, [](const fs::path& w) { put(w / "n/a", "1"); put(w / "n/m/b", "2"); }, {"n"}, {}, {"n"},
       {{"n", After::DirtyAdd}, {"n/a", After::DirtyAdd}, {"n/m/b", After::DirtyAdd}}, 2, 0},
      {"Modify", {{"a.txt", "one"}}, [](const fs::path& w) { put(w / "a.txt", "longer text"); }, {"a.txt"}, {},
       {"a.txt"}, {{"a.txt", After::CommittedFile}}, 1, 0},
      {"Delete", {{"a.txt", "1"}, {"b.txt", "2"}}, [](const fs::path& w) { fs::remove(w / "a.txt"); }, {"a.txt"}, {},
       {"a.txt"}, {{"a.txt", After::CommittedFile}, {"b.txt", After::Unstaged}}, 1, 0},
      {"DeletedSubtree",
       {{"d/"}, {"d/x", "1"}, {"d/e/"}, {"d/e/y", "2"}, {"z", "3"}},
       [](const fs::path& w) { fs::remove_all(w / "d"); },
       {"d"}, {}, {"d"},
       {{"d", After::Unstaged}, {"d/x", After::CommittedFile}, {"d/e/y", After::CommittedFile}}, 2, 0},
      {"Move",
       {{"a", "1"}, {"keep", "2"}},
       [](const fs::path& w) { fs::rename(w / "a", w / "b"); },
       {},
       [](UnstageFixture& f) { ASSERT_EQ(f.move("a", "b").code, 0); },
       {"b"},
       {}, 1, 0, true},
      {"FileReplacedByFolder",
       {{"k", "file"}},
       [](const fs::path& w) { fs::remove(w / "k"); put(w / "k/z", "inside"); },
       {"k"}, {}, {"k"},
       {{"k", After::CommittedFile}, {"k/z", After::Gone}}, 1, 0},
      {"RootUndoesEverything",
       {{"a", "1"}, {"d/"}, {"d/b", "2"}, {"d/c", "3"}},
       [](const fs::path& w) { put(w / "a", "changed"); fs::remove(w / "d/b"); put(w / "d/new", "4"); },
       {""}, {}, {""},
       {{"a", After::CommittedFile}, {"d/b", After::CommittedFile}, {"d/new", After::DirtyAdd}, {"d", After::Unstaged}},
       3, 0},
      {"OnePathOfTwo",
       {{"p/"}},
       [](const fs::path& w) { put(w / "p/one", "1"); put(w / "p/two", "2"); },
       {"p/one", "p/two"}, {}, {"p/one"},
       {{"p/one", After::DirtyAdd}, {"p/two", After::StillStaged}}, 1, 0},
  };
}

class UnstageTable : public UnstageFixture, public ::testing::WithParamInterface<UnstageCase> {};

TEST_P(UnstageTable, StagedStateIsWhatTheCasePredictsAndFilesStay) {
  const UnstageCase& c = GetParam();
  commit(c.committed);
  c.change(work);
  // `Move` stages no paths here; its staged state comes from `stage_more`.
  if (!c.staged.empty()) ASSERT_EQ(stage_paths(c.staged).code, 0);
  if (c.stage_more) c.stage_more(*this);
  // Without a staged anchor the case would have nothing to undo, so the setup is checked first.
  const auto before_anchor = staged_anchor();
  ASSERT_TRUE(before_anchor);
  // Taken after the case's own changes, so the unstage must keep those changes rather than bring
  // back the committed files.
  const auto files_before = working_files(work);
  (void)call.events();

  const CallResult result = unstage_paths(c.unstaged);
  ASSERT_EQ(result.code, 0) << result.message;

  EXPECT_EQ(working_files(work), files_before);
  const auto committed = committed_files(c.committed);
  for (const auto& [path, after] : c.expect) {
    const auto node = staged_node(path);
    const std::string where = c.name + " " + path;
    // Handled before the assertion below, which demands a node.
    if (after == After::Gone) {
      EXPECT_FALSE(node) << where;
      continue;
    }
    ASSERT_TRUE(node) << where;
    switch (after) {
      case After::StillStaged:
        EXPECT_NE(node->flags & nf::Staged, 0) << where;
        break;
      case After::DirtyAdd:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
        // Comparing with the full mask demands each bit of `DirtyAdd`, where a test for nonzero
        // would accept a part of it.
        EXPECT_EQ(node->flags & nf::DirtyAdd, nf::DirtyAdd) << where;
        break;
      case After::CommittedFile:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
        EXPECT_TRUE(node->is_file()) << where;
        // Size and address must come from the committed content. In `Modify` that is "one" with
        // size 3, not the staged "longer text" with size 11.
        EXPECT_EQ(node->size, committed.at(path).first.size()) << where;
        EXPECT_EQ(node->address, scan::test::address_of(committed.at(path).first, committed.at(path).second)) << where;
        break;
      // `Unstaged` ends up here and asks for no more than a node without the staged mark.
      default:
        EXPECT_EQ(node->flags & nf::Staged, 0) << where;
    }
  }

  std::optional<std::array<std::uint64_t, 5>> finished;
  std::optional<state::Hash32> stored;
  for (const auto& e : call.events()) {
    // The kind is checked along with the payload type, so counters sent under another event kind
    // are not taken for the final ones.
    if (auto p = e.payload_as<unstage::UnstageCountersEvent>();
        p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::UnstageFinished))
      finished = p->counts;
    if (auto p = e.payload_as<unstage::UnstageStateStoredEvent>()) stored = p->staged_state;
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)[2], c.files_unstaged) << c.name;
  EXPECT_EQ((*finished)[1], c.adds_discarded) << c.name;
  // The last counter is the total of the four before it.
  EXPECT_EQ((*finished)[4], (*finished)[0] + (*finished)[1] + (*finished)[2] + (*finished)[3]);
  // With nothing left staged, no stored state may be reported and the anchor must be cleared.
  if (c.nothing_left) {
    EXPECT_FALSE(stored) << c.name;
    EXPECT_EQ(staged_anchor(), std::nullopt) << c.name;
    return;
  }
  ASSERT_TRUE(stored) << c.name;
  // The anchor has to point at the very state the event reported.
  EXPECT_EQ(staged_anchor(), stored);
}

// Case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, UnstageTable, ::testing::ValuesIn(unstage_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vossel::file::test
