// Holding incoming changes against a real working folder: states built in a
// real store, files written on disk and then changed as a user would, the
// modification probe over real modified-time records.

#include "vossel/realize/local_edits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "../src/realize/local_edits_scan.hpp"
#include "change_list_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::realize {
namespace {

using scan::test::put;
using scan::test::Spec;
using vossel::testing::read_file;
namespace fs = std::filesystem;
namespace act = state::change_action;

bool has_context(const error_set::RealizeError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && std::string_view(*frame.context) == text) return true;
  return false;
}

// What a check came to: a decision, or the refusal.
enum class Outcome { LeaveLocal, Realize, ModeOnly, Refused };

const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::LeaveLocal: return "LeaveLocal";
    case Outcome::Realize: return "Realize";
    case Outcome::ModeOnly: return "ModeOnly";
    case Outcome::Refused: return "Refused";
  }
  return "?";
}

class LocalEditsFixture : public test::ChangeListFixture {
 protected:
  LocalEditContext context(const state::SharedState& current, bool keep) {
    LocalEditContext c;
    c.operation = working_copy::FilesystemOperation::native(work.string());
    c.probe = probe;
    c.current = root_mapping(current);
    c.keep_local_edits = keep;
    return c;
  }

  Outcome decide(state::NodeChange& c, const LocalEditContext& context) {
    auto decided = call.run(realize_change_preserving_local_edits(c, context));
    if (!decided) {
      EXPECT_TRUE(decided.error().is<error_set::LocalModifications>()) << decided.error().display();
      return Outcome::Refused;
    }
    switch (*decided) {
      case LocalEditDecision::LeaveLocal: return Outcome::LeaveLocal;
      case LocalEditDecision::Realize: return Outcome::Realize;
      case LocalEditDecision::ModeOnly: return Outcome::ModeOnly;
    }
    return Outcome::Refused;
  }
};

// The tree every case starts from, on disk and as the current state.
const std::vector<Spec> kBase = {
    {"f", "one"}, {"d/"}, {"d/x", "ex"}, {"m", "move me"},
};

// The base with `drop` left out (a path and everything below it) and `add`
// appended; an added entry of a dropped path of the same kind takes its place,
// so the file keeps its identity as it does from revision to revision.
std::vector<Spec> incoming(const std::vector<std::string>& drop, const std::vector<Spec>& add) {
  std::vector<Spec> out;
  std::vector<Spec> rest = add;
  for (const Spec& s : kBase) {
    bool dropped = false;
    for (const auto& d : drop) dropped |= s.path == d || s.path == d + "/" || s.path.starts_with(d + "/");
    if (!dropped) {
      out.push_back(s);
      continue;
    }
    auto same = std::find_if(rest.begin(), rest.end(), [&](const Spec& a) { return a.path == s.path; });
    if (same == rest.end()) continue;
    out.push_back(*same);
    rest.erase(same);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

using LocalChange = std::function<void(const fs::path&)>;
void untouched(const fs::path&) {}
void edit_f(const fs::path& w) { put(w / "f", "mine!"); }
void exec_f(const fs::path& w) { put(w / "f", "one", true); }
void remove_f(const fs::path& w) { fs::remove(w / "f"); }
void f_to_folder(const fs::path& w) {
  fs::remove(w / "f");
  put(w / "f/mine", "user data");
}
void converge_f(const fs::path& w) { put(w / "f", "two"); }
void untracked_g(const fs::path& w) { put(w / "g", "user data"); }
void same_g(const fs::path& w) { put(w / "g", "gee"); }
void untracked_g_folder(const fs::path& w) { put(w / "g/mine", "user data"); }
void edit_dx(const fs::path& w) { put(w / "d/x", "ex, edited"); }
void untracked_dnew(const fs::path& w) { put(w / "d/new", "user data"); }
void edit_m(const fs::path& w) { put(w / "m", "moved, edited"); }

struct PairCase {
  const char* name;
  LocalChange local;
  std::vector<Spec> to_tree;
  std::uint16_t action;
  const char* from;
  const char* to;
  Outcome refusing;  // without keep_local_edits
  Outcome keeping;   // with keep_local_edits
  // A file of the user's that realizing the change would destroy: no case
  // may realize over it.
  const char* user_file = nullptr;
  const char* user_content = nullptr;
  // A move carries away the user's edit: refused even when keeping, once
  // modified move sources are refused.
  bool edited_move_source = false;
};

void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

const PairCase kPairs[] = {
    // An incoming new content of a file.
    {"untouched file, incoming edit", untouched, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f",
     Outcome::Realize, Outcome::Realize},
    {"edited file, incoming edit", edit_f, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f", Outcome::Refused,
     Outcome::LeaveLocal, "f", "mine!"},
    {"executable bit only, incoming edit", exec_f, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f",
     Outcome::Realize, Outcome::Realize},
    {"removed file, incoming edit", remove_f, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f",
     Outcome::Realize, Outcome::LeaveLocal},
    {"file already edited the same way", converge_f, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f",
     Outcome::LeaveLocal, Outcome::LeaveLocal},
    {"file turned folder, incoming edit", f_to_folder, incoming({"f"}, {{"f", "two"}}), act::Keep, "f", "f",
     Outcome::Refused, Outcome::LeaveLocal, "f/mine", "user data"},
    // An incoming delete of a file.
    {"untouched file, incoming delete", untouched, incoming({"f"}, {}), act::Delete, "f", "f", Outcome::Realize,
     Outcome::Realize},
    {"edited file, incoming delete", edit_f, incoming({"f"}, {}), act::Delete, "f", "f", Outcome::Refused,
     Outcome::LeaveLocal, "f", "mine!"},
    {"removed file, incoming delete", remove_f, incoming({"f"}, {}), act::Delete, "f", "f", Outcome::Realize,
     Outcome::Realize},
    {"file turned folder, incoming delete", f_to_folder, incoming({"f"}, {}), act::Delete, "f", "f",
     Outcome::Refused, Outcome::LeaveLocal, "f/mine", "user data"},
    // An incoming file turned folder.
    {"untouched file, incoming folder", untouched, incoming({"f"}, {{"f/"}, {"f/n", "new"}}), act::Keep, "f", "f",
     Outcome::Realize, Outcome::Realize},
    {"edited file, incoming folder", edit_f, incoming({"f"}, {{"f/"}, {"f/n", "new"}}), act::Keep, "f", "f",
     Outcome::Refused, Outcome::LeaveLocal, "f", "mine!"},
    // An incoming new file.
    {"nothing there, incoming file", untouched, incoming({}, {{"g", "gee"}}), act::Add, "", "g", Outcome::Realize,
     Outcome::Realize},
    {"untracked file, incoming file", untracked_g, incoming({}, {{"g", "gee"}}), act::Add, "", "g",
     Outcome::Refused, Outcome::LeaveLocal, "g", "user data"},
    {"untracked file with the incoming content", same_g, incoming({}, {{"g", "gee"}}), act::Add, "", "g",
     Outcome::LeaveLocal, Outcome::LeaveLocal},
    {"untracked folder, incoming file", untracked_g_folder, incoming({}, {{"g", "gee"}}), act::Add, "", "g",
     Outcome::Refused, Outcome::LeaveLocal, "g/mine", "user data"},
    // An incoming new folder.
    {"untracked file, incoming folder", untracked_g, incoming({}, {{"g/"}, {"g/n", "new"}}), act::Add, "", "g",
     Outcome::Refused, Outcome::LeaveLocal, "g", "user data"},
    {"untracked folder, incoming folder", untracked_g_folder, incoming({}, {{"g/"}, {"g/n", "new"}}), act::Add, "",
     "g", Outcome::Realize, Outcome::Realize},
    // An incoming delete of a folder: a folder is removed only once empty,
    // so untracked files in it stay.
    {"untouched folder, incoming delete", untouched, incoming({"d"}, {}), act::Delete, "d", "d", Outcome::Realize,
     Outcome::LeaveLocal},
    {"edited file in folder, incoming delete", edit_dx, incoming({"d"}, {}), act::Delete, "d", "d",
     Outcome::Refused, Outcome::LeaveLocal, "d/x", "ex, edited"},
    {"untracked file in folder, incoming delete", untracked_dnew, incoming({"d"}, {}), act::Delete, "d", "d",
     Outcome::Realize, Outcome::LeaveLocal},
    // An incoming folder turned file: the folder is replaced.
    {"untouched folder, incoming file", untouched, incoming({"d"}, {{"d", "dee"}}), act::Keep, "d", "d",
     Outcome::Realize, Outcome::LeaveLocal},
    {"edited file in folder, incoming file", edit_dx, incoming({"d"}, {{"d", "dee"}}), act::Keep, "d", "d",
     Outcome::Refused, Outcome::LeaveLocal, "d/x", "ex, edited"},
    {"untracked file in folder, incoming file", untracked_dnew, incoming({"d"}, {{"d", "dee"}}), act::Keep, "d",
     "d", Outcome::Refused, Outcome::LeaveLocal, "d/new", "user data"},
    // An incoming move.
    {"untouched file, incoming move", untouched, incoming({"m"}, {{"n", "move me"}}), act::Move, "m", "n",
     Outcome::Realize, Outcome::LeaveLocal},
    {"edited file, incoming move", edit_m, incoming({"m"}, {{"n", "move me"}}), act::Move, "m", "n",
     Outcome::Refused, Outcome::LeaveLocal, "m", "moved, edited", true},
};

class LocalEditPairs : public LocalEditsFixture, public ::testing::WithParamInterface<PairCase> {};

TEST_P(LocalEditPairs, LocalFilesAreKeptOrRefusedNeverRealizedOver) {
  const PairCase& c = GetParam();
  build_tree(kBase);
  c.local(work);
  const auto current = open_base();
  const auto target = open(build(c.to_tree, work, false));
  struct Mode {
    bool keep;
    bool refuse_moves;
    const char* name;
  };
  for (const Mode mode : {Mode{false, false, "refusing"}, Mode{true, false, "keeping"},
                          Mode{true, true, "keeping, refusing modified move sources"}}) {
    state::NodeChange copy = change(c.action, current, c.from, target, c.to);
    auto ctx = context(current, mode.keep);
    ctx.refuse_modified_move_sources = mode.refuse_moves;
    const Outcome got = decide(copy, ctx);
    Outcome want = mode.keep ? c.keeping : c.refusing;
    if (mode.refuse_moves && c.edited_move_source) want = Outcome::Refused;
    EXPECT_EQ(got, want) << mode.name << ": " << name_of(got);
    if (c.user_file != nullptr) {
      EXPECT_NE(got, Outcome::Realize);
      EXPECT_EQ(read_file(work / c.user_file), c.user_content);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPair, LocalEditPairs, ::testing::ValuesIn(kPairs));

TEST_F(LocalEditsFixture, ExecutableBitChangedLocallyIsMarkedAndAnUnchangedKeepHoldsItsContent) {
  build_tree(kBase);
  exec_f(work);
  const auto current = open_base();
  // Only the executable bit changes: the working copy holds the content.
  const auto target = open(build(incoming({"f"}, {{"f", "one", true}}), work, false));
  state::NodeChange c = change(act::Keep, current, "f", target, "f");
  EXPECT_EQ(decide(c, context(current, false)), Outcome::LeaveLocal);
  EXPECT_NE(c.flags & state::change_flags::LocalMode, 0);
  EXPECT_NE(c.flags & state::change_flags::HoldsContent, 0);

  // Without the local change the bit is all that is left to fix.
  exec_f(work);
  put(work / "f", "one", false);
  scan::test::age(work / "f");
  state::NodeChange again = change(act::Keep, current, "f", target, "f");
  EXPECT_EQ(decide(again, context(current, false)), Outcome::ModeOnly);
  EXPECT_EQ(again.flags & state::change_flags::LocalMode, 0);
  EXPECT_NE(again.flags & state::change_flags::HoldsContent, 0);
}

TEST_F(LocalEditsFixture, FileStillHoldingWhatTheChangeStartsFromIsRealizedWithoutKeeping) {
  // The working copy's current state is newer than the change's start, but
  // the disk still holds the start: nothing of the user's is lost.
  build_tree({{"f", "current"}});
  const auto current = open_base();
  const auto start = open(build({{"f", "one"}}, work, false));
  const auto target = open(build({{"f", "two"}}, work, false));
  put(work / "f", "one");
  scan::test::age(work / "f");
  auto ctx = context(current, false);
  state::NodeChange c = change(act::Keep, start, "f", target, "f");
  EXPECT_EQ(decide(c, ctx), Outcome::Realize);
  EXPECT_EQ(ctx.tally->modified_files.load(), 1u);

  put(work / "f", "something else");
  state::NodeChange refused = change(act::Keep, start, "f", target, "f");
  EXPECT_EQ(decide(refused, ctx), Outcome::Refused);
}

TEST_F(LocalEditsFixture, TallyCountsUnchangedAndModifiedFiles) {
  build_tree(kBase);
  edit_dx(work);
  const auto current = open_base();
  const auto target = open(build(incoming({"f", "d/x"}, {{"f", "two"}, {"d/x", "why"}}), work, false));
  auto ctx = context(current, true);
  state::NodeChange f = change(act::Keep, current, "f", target, "f");
  state::NodeChange x = change(act::Keep, current, "d/x", target, "d/x");
  EXPECT_EQ(decide(f, ctx), Outcome::Realize);
  EXPECT_EQ(decide(x, ctx), Outcome::LeaveLocal);
  EXPECT_EQ(ctx.tally->unchanged_files.load(), 1u);
  EXPECT_EQ(ctx.tally->modified_files.load(), 1u);
}

TEST_F(LocalEditsFixture, KeepingStillRefusesAModifiedMoveSourceWhenAsked) {
  build_tree(kBase);
  edit_m(work);
  const auto current = open_base();
  const auto target = open(build(incoming({"m"}, {{"n", "move me"}}), work, false));
  auto ctx = context(current, true);
  ctx.refuse_modified_move_sources = true;
  vossel::testing::LogCapture log(base::kLogTrace, "vossel_revision::fs::realize");
  state::NodeChange c = change(act::Move, current, "m", target, "n");
  EXPECT_EQ(decide(c, ctx), Outcome::Refused);
  EXPECT_TRUE(log.contains(5, "File has local changes: m, which the incoming revision moves to n"));
  EXPECT_EQ(read_file(work / "m"), "moved, edited");
}

TEST_F(LocalEditsFixture, LogLinesNameWhatIsKeptOrRefused) {
  build_tree(kBase);
  edit_dx(work);
  remove_f(work);
  const auto current = open_base();
  const auto target = open(build(incoming({"f", "d"}, {{"f", "two"}}), work, false));
  vossel::testing::LogCapture log(base::kLogTrace, "vossel_revision::fs::realize");

  state::NodeChange f = change(act::Keep, current, "f", target, "f");
  EXPECT_EQ(decide(f, context(current, true)), Outcome::LeaveLocal);
  EXPECT_TRUE(log.contains(base::kLogWarn, "Keeping modified file as locally deleted: f"));

  state::NodeChange d = change(act::Delete, current, "d", target, "d");
  EXPECT_EQ(decide(d, context(current, false)), Outcome::Refused);
  EXPECT_TRUE(log.contains(5, "Deleted directory has modified files in file system: d"));
  EXPECT_TRUE(log.contains(base::kLogWarn, "  Keep d/x: size 10 mtime"));
  EXPECT_TRUE(log.contains(base::kLogWarn, "  Revision state   : mode 0 size 2 hash "));
}

TEST_F(LocalEditsFixture, DeletedLinkIsRealizedWithoutLookingInside) {
  const auto linked = link_to({{"inside", "linked content"}}, "lib");
  build_tree({{"lib/"}}, {{"lib", linked}});
  put(work / "lib/inside", "edited inside the link");
  const auto current = open_base();
  const auto target = open(build({}, work, false));
  vossel::testing::LogCapture log(base::kLogTrace, "vossel_revision::fs::realize");
  state::NodeChange c = change(act::Delete, current, "lib", target, "lib");
  EXPECT_EQ(decide(c, context(current, false)), Outcome::Realize);
  EXPECT_TRUE(log.contains(base::kLogInfo, "Link is for delete, skipping filesystem verification"));
}

TEST_F(LocalEditsFixture, AFileAnIncomingMoveTakesOverIsNoEditOfADeletedFolder) {
  build_tree(kBase);
  // The disk already holds what the incoming move brings to d/x's place.
  put(work / "d/x", "moved in");
  const auto current = open_base();
  const auto target = open(build(incoming({"d"}, {{"e/"}, {"e/x", "moved in"}}), work, false));
  auto list = std::make_shared<state::ChangeList>();
  list->push_back(change(act::Delete, current, "d", target, "d"));
  list->push_back(change(act::Move, current, "d/x", target, "e/x"));
  auto ctx = context(current, false);
  ctx.moves = std::make_shared<const state::IncomingMoveIndex>(list);
  state::NodeChange d = (*list)[0];
  EXPECT_EQ(decide(d, ctx), Outcome::Realize);

  put(work / "d/x", "moved in, but edited");
  state::NodeChange again = (*list)[0];
  EXPECT_EQ(decide(again, ctx), Outcome::Refused);
}

TEST_F(LocalEditsFixture, AComparisonWithTheMovedContentThatFailsFailsTheCheck) {
  build_tree(kBase);
  const auto current = open_base();
  const std::string moved(40'000, 'x');
  const auto target = open(build({{"e/"}, {"e/x", moved}}, work, false));
  auto list = std::make_shared<state::ChangeList>();
  list->push_back(change(act::Delete, current, "d", target, "d"));
  list->push_back(change(act::Move, current, "d/x", target, "e/x"));
  auto ctx = context(current, false);
  ctx.moves = std::make_shared<const state::IncomingMoveIndex>(list);
  // d/x now differs from what the delete removes (by size) and has the
  // moved content's size, so only a comparison with that content decides;
  // the store cannot make it.
  put(work / "d/x", std::string(moved.size(), 'y'));
  auto failing = std::make_shared<state_data::FileProbe>();
  failing->records = probe->records;
  failing->compare = [real = probe->compare](const state::Node& node, const state::PathValue& path)
      -> asio::awaitable<state::StateResult<state_data::ContentComparison>> {
    if (node.size == 40'000) co_return std::unexpected(state::StateErrorSet::internal("the store is unreachable"));
    co_return co_await real(node, path);
  };
  ctx.probe = failing;
  state::NodeChange d = (*list)[0];
  auto decided = call.run(realize_change_preserving_local_edits(d, ctx));
  ASSERT_FALSE(decided);
  EXPECT_FALSE(decided.error().is<error_set::LocalModifications>()) << "a failed comparison is no local edit";
  EXPECT_TRUE(has_context(decided.error(), "Failed to compare the file to the incoming node"))
      << decided.error().display();
}

TEST_F(LocalEditsFixture, AFolderDeleteWhoseStartCannotBeReadFailsTheCheck) {
  build_tree(kBase);
  const auto current = open_base();
  // The change starts from another state, so the current one names d's node
  // and only the folder scan reads the node the change deletes.
  const auto start = open(build(incoming({"f"}, {}), work, false));
  const auto target = open(build(incoming({"d"}, {}), work, false));
  // As tracked, then emptied: neither a refusal nor a go-ahead.
  for (const bool emptied : {false, true}) {
    if (emptied) fs::remove(work / "d/x");
    state::NodeChange c = change(act::Delete, start, "d", target, "d");
    c.from.mapping.node = 0x00FFFFFF;
    auto decided = call.run(realize_change_preserving_local_edits(c, context(current, false)));
    ASSERT_FALSE(decided) << "emptied " << emptied << ": an unreadable start is no verdict";
    EXPECT_FALSE(decided.error().is<error_set::LocalModifications>()) << decided.error().display();
    EXPECT_TRUE(has_context(decided.error(), "Failed to calculate delta changes between file system and target state"))
        << decided.error().display();
  }
}

TEST_F(LocalEditsFixture, AStaleSnapshotOfTheCurrentStateIsReopenedOrNamed) {
  build_tree(kBase);
  const auto current = open_base();
  const state::NodeMapping mapping = root_mapping(current);
  // Still the state it was: the held handles.
  auto same = call.run(local_edits::refresh_current_snapshot(mapping, 1, base));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->state, current);
  // Stored anew since the lookup: the state as it was is reopened.
  const auto other = build({{"only"}}, work, false);
  auto stale = call.run(local_edits::refresh_current_snapshot(root_mapping(open(other)), 1, base));
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_NE(stale->state, current);
  EXPECT_EQ(state_data::current_state_id(*stale->state), base);
  // A state that cannot be read again is named.
  state::Hash32 missing{};
  missing.fill(0xAB);
  auto gone = call.run(local_edits::refresh_current_snapshot(mapping, 1, missing));
  ASSERT_FALSE(gone);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_TRUE(has_context(gone.error(), "Failed to deserialize state " + hex)) << gone.error().display();
}

TEST_F(LocalEditsFixture, ModifiedTimeOfAFileAlreadyRightIsQueued) {
  build_tree(kBase);
  same_g(work);
  scan::test::age(work / "g");
  const auto current = open_base();
  const auto target = open(build(incoming({}, {{"g", "gee"}}), work, false));
  auto ctx = context(current, false);
  state::NodeChange c = change(act::Add, current, "", target, "g");
  EXPECT_EQ(decide(c, ctx), Outcome::LeaveLocal);
  EXPECT_EQ(ctx.operation->modified_time_records.take_full().size(), 1u);

  auto dry = context(current, false);
  dry.operation = working_copy::FilesystemOperation::native(work.string(), true);
  state::NodeChange again = change(act::Add, current, "", target, "g");
  EXPECT_EQ(decide(again, dry), Outcome::LeaveLocal);
  EXPECT_TRUE(dry.operation->modified_time_records.take_full().empty());
}

// The file system's clock as a freshly written file shows it, in milliseconds.
std::uint64_t file_system_now(const fs::path& scratch) {
  vossel::testing::write_file(scratch, "t");
  const auto since_epoch = fs::last_write_time(scratch).time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::file_clock::to_sys(fs::file_time_type(since_epoch)).time_since_epoch())
          .count());
}

void set_time(const fs::path& file, std::uint64_t millis) {
  const auto at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(millis));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
}

// A same-size save that lands right after the comparison read the incoming
// bytes, in the clock tick of the time observed before, keeps that time. The
// tick is over when the time would be queued, and a record of it would pass
// the user's bytes as the incoming ones at every later scan. The tick is set a
// little ahead of the clock so that it stands for "now" however fast the
// check runs.
TEST_F(LocalEditsFixture, ASaveInTheTickOfTheComparisonQueuesNoTime) {
  build_tree(kBase);
  same_g(work);
  const fs::path scratch = dir / "clock";
  const std::uint64_t tick = file_system_now(scratch) + 250;
  set_time(work / "g", tick);
  const auto current = open_base();
  const auto target = open(build(incoming({}, {{"g", "gee"}}), work, false));
  const auto real = probe->compare;
  probe->compare = [&](const state::Node& node,
                       const state::PathValue& path)
                       -> asio::awaitable<state::StateResult<state_data::ContentComparison>> {
    auto compared = co_await real(node, path);
    put(work / "g", "GEE");
    set_time(work / "g", tick);
    // Waits on the clock itself: the check goes on once the tick is over.
    for (int i = 0; i < 100000 && file_system_now(scratch) <= tick; ++i) std::this_thread::yield();
    co_return compared;
  };
  auto ctx = context(current, false);
  state::NodeChange c = change(act::Add, current, "", target, "g");
  EXPECT_EQ(decide(c, ctx), Outcome::LeaveLocal);
  EXPECT_EQ(read_file(work / "g"), "GEE");
  EXPECT_TRUE(ctx.operation->modified_time_records.take_full().empty());
}

}  // namespace
}  // namespace vossel::realize
