#include "vossel/scan/scan_handlers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "scan_fixture.hpp"
#include "vossel/scan/child_helpers.hpp"
#include "vossel/scan/entry_change.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/testing/log_capture.hpp"
#include "tree_builder.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

class ScanHandlers : public ScanFixture {
 protected:
  state::NodeId id_at(const state::SharedState& s, const std::string& path) {
    return run_on_pool(state::find_node_by_path(*s, *access, path, {})).value().node;
  }
  state::Node node(const state::SharedState& s, state::NodeId id) {
    return run_on_pool(state::read_state_node(*s, *access, id)).value();
  }
};

// A node the working state cannot read (its block lies past the tree) is an
// error of the handler, not an entry with nothing to record.
TEST_F(ScanHandlers, AnUnreadableNodeFailsTheHandlerTable) {
  build_tree({{"f.txt", "one"}});
  using Handler = std::function<asio::awaitable<StateResult<void>>(const ScanEntry&, const ScanRun&, ScanCounters&)>;
  const auto replaced = [](const ScanEntry& e, const ScanRun& r,
                           ScanCounters& c) -> asio::awaitable<StateResult<void>> {
    auto out = co_await replace_entry_subtree(e, r, c, false);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return StateResult<void>{};
  };
  const struct {
    const char* name;
    Handler handler;
    ScanMode mode;
  } cases[] = {
      {"removed", record_removed_entry, ScanMode::MarkDirty},
      {"removed", record_removed_entry, ScanMode::DiffOnly},
      {"added", record_added_node, ScanMode::MarkDirty},
      {"changed", record_changed_file, ScanMode::MarkDirty},
      {"changed", record_changed_file, ScanMode::DiffOnly},
      {"replaced", replaced, ScanMode::Stage},
      {"replaced", replaced, ScanMode::DiffOnly},
  };
  for (const auto& c : cases) {
    ScanRun run;
    ScanCounters counters;
    ScanEntry e;
    e.a = ScanSide{open_base(), access, state::make_node_id(40, 3)};
    e.b = ScanSide{open_base(), access, state::INVALID_NODE};
    e.path = PathValue::from_display("gone");
    e.mode = c.mode;
    if (stages(c.mode)) e.options = StageOptions{};
    e.disk = DiskInfo{disk_kind::File, 0, 3, 1000};
    auto out = call.run(c.handler(e, run, counters));
    ASSERT_FALSE(out) << c.name << " " << static_cast<int>(c.mode);
    EXPECT_NE(out.error().display().find("Invalid block index: 40"), std::string::npos)
        << c.name << ": " << out.error().display();
    EXPECT_EQ(counters.snapshot(), CounterValues{}) << c.name;
  }
}

// A folder replaced by a file in a staging scan: its children are staged
// for deletion through the checked child walk, so a child naming another
// parent fails the marking itself (the run has no consumer: a marking that
// stopped quietly would end at the report instead).
TEST_F(ScanHandlers, AReplacedFolderWithAForeignChildFailsItsMarking) {
  build_tree({{"d/"}, {"d/a", "a"}, {"d/b", "b"}, {"d/c", "c"}, {"x/"}});
  auto working = open_base();
  const auto x = id_at(working, "x");
  state::test::poke_test_node(*working, *access, id_at(working, "d/b"), [&](state::Node& n) { n.parent = x; });
  ScanRun run;
  ScanCounters counters;
  ScanEntry e;
  e.a = ScanSide{working, access, id_at(working, "d")};
  e.b = ScanSide{open_base(), access, state::INVALID_NODE};
  e.path = PathValue::from_display("d");
  e.mode = ScanMode::Stage;
  e.options = StageOptions{};
  e.disk = DiskInfo{disk_kind::File, 0, 10, 1000};
  auto out = call.run(replace_entry_subtree(e, run, counters, false));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error_set::InvalidNodeHierarchy>()) << out.error().display();
}

TEST_F(ScanHandlers, AReplacedFolderPassesOverDiscardedChildren) {
  build_tree({{"d/"}, {"d/a", "a"}, {"d/b", "b"}});
  auto working = open_base();
  const auto a = id_at(working, "d/a");
  const auto b = id_at(working, "d/b");
  state::test::poke_test_node(*working, *access, b, [](state::Node& n) { n.flags |= nf::Discarded; });
  fs::remove_all(work / "d");
  put(work / "d", "now a file");
  scan(ScanMode::Stage, working);
  EXPECT_TRUE((node(working, a).flags & nf::StagedDelete) == nf::StagedDelete) << state::node_flags_debug(node(working, a).flags);
  EXPECT_EQ(node(working, b).flags & nf::Staged, 0) << state::node_flags_debug(node(working, b).flags);
}

// A changed file whose reference node cannot be read is an error, not a
// file the reference lacks (which would report it added).
TEST_F(ScanHandlers, AChangedFileWithAnUnreadableReferenceFails) {
  build_tree({{"f.txt", "one"}});
  auto working = open_base();
  ScanRun run;
  ScanCounters counters;
  ScanEntry e;
  e.a = ScanSide{working, access, id_at(working, "f.txt")};
  e.b = ScanSide{open_base(), access, state::make_node_id(40, 3)};
  e.path = PathValue::from_display("f.txt");
  e.mode = ScanMode::DiffOnly;
  e.disk = DiskInfo{disk_kind::File, 0, 3, 1000};
  auto out = call.run(record_changed_file(e, run, counters));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("Invalid block index: 40"), std::string::npos) << out.error().display();
  EXPECT_EQ(counters.snapshot(), CounterValues{});
}

// A modified, case-renamed or new entry whose working or reference node
// cannot be read is an error: reporting it as an addition, or as a record
// without the node of either side, would pass the failed read off as a
// finding.
TEST_F(ScanHandlers, AnEntryChangeWithAnUnreadableNodeFailsItsReport) {
  build_tree({{"f.txt", "one"}});
  const auto unreadable = state::make_node_id(40, 3);
  const struct {
    const char* name;
    std::uint8_t code;
    bool renamed;
    bool working_readable;
    bool is_folder = false;
  } cases[] = {
      {"modified, reference unreadable", change_code::Modified, false, true},
      {"modified, working unreadable", change_code::Modified, false, false},
      {"case rename, reference unreadable", change_code::Unchanged, true, true},
      {"case rename, working unreadable", change_code::Unchanged, true, false},
      {"new file, reference unreadable", change_code::NoNode, false, true},
      {"new folder, reference unreadable", change_code::NoNode, false, true, true},
  };
  for (const auto& c : cases) {
    auto working = open_base();
    const auto f = id_at(working, "f.txt");
    auto [sender, receiver] = storage::make_unbounded_channel<state::NodeChange>();
    ScanRun run;
    run.sender = sender;
    ScanCounters counters;
    EntryChange change;
    const auto working_node = c.code == change_code::NoNode ? state::INVALID_NODE : f;
    change.entry.a = ScanSide{working, access, c.working_readable ? working_node : unreadable};
    change.entry.b = ScanSide{open_base(), access, c.working_readable ? unreadable : f};
    change.entry.path = PathValue::from_display("f.txt");
    change.entry.mode = ScanMode::DiffOnly;
    change.entry.disk = DiskInfo{c.is_folder ? disk_kind::Directory : disk_kind::File, 0, 4, 1000};
    change.node_read = c.code != change_code::NoNode;
    change.code = c.code;
    change.is_folder = c.is_folder;
    if (c.renamed) change.rename_path = PathValue::from_display("F.txt");
    auto out = call.run(apply_entry_change(change, run, counters));
    EXPECT_FALSE(out) << c.name;
    if (out) continue;
    EXPECT_NE(out.error().display().find("Invalid block index: 40"), std::string::npos)
        << c.name << ": " << out.error().display();
    EXPECT_FALSE(receiver.try_receive()) << c.name;
    EXPECT_EQ(counters.snapshot(), CounterValues{}) << c.name;
  }
}

TEST_F(ScanHandlers, AChangedFileIsMarkedAsTheModeAsks) {
  const struct {
    ScanMode mode;
    std::uint16_t options;
    std::uint16_t file;
    std::uint16_t folder;
  } cases[] = {
      {ScanMode::MarkDirty, 0, nf::File | nf::DirtyModify, nf::Dirty},
      {ScanMode::Stage, nf::StagedMergeMine, nf::File | nf::StagedModify | nf::StagedMergeMine, nf::Staged},
  };
  for (const auto& c : cases) {
    build_tree({{"d/"}, {"d/e/"}, {"d/e/f.txt", "one"}});
    auto working = open_base();
    auto [sender, receiver] = storage::make_unbounded_channel<state::NodeChange>();
    ScanRun run;
    run.sender = sender;
    ScanCounters counters;
    ScanEntry e;
    e.a = ScanSide{working, access, id_at(working, "d/e/f.txt")};
    e.b = ScanSide{open_base(), access, id_at(working, "d/e/f.txt")};
    e.path = PathValue::from_display("d/e/f.txt");
    e.mode = c.mode;
    if (stages(c.mode)) e.options = StageOptions{.node_flags = c.options};
    e.disk = DiskInfo{disk_kind::File, 0, 4, 1000};
    auto out = call.run(record_changed_file(e, run, counters));
    ASSERT_TRUE(out) << out.error().display();
    const auto file = node(working, e.a.node);
    EXPECT_EQ(file.flags, c.file) << state::node_flags_debug(file.flags);
    EXPECT_EQ(file.ext_flags, 0u);
    for (const char* folder : {"d", "d/e"})
      EXPECT_EQ(node(working, id_at(working, folder)).flags, c.folder) << folder;
  }
}

// What each change code leaves on a file node, what it reports and counts.
TEST_F(ScanHandlers, AnEntryChangeMarksClearsAndCountsAsItsCodeAsks) {
  const struct {
    const char* name;
    std::uint8_t code;
    ScanMode mode;
    std::uint16_t options;
    bool renamed;
    std::uint16_t before;
    std::uint16_t after;
    std::uint64_t size;
    bool reported;
    std::size_t counted;
  } cases[] = {
      {"unchanged, dirty mark no longer holds", change_code::Unchanged, ScanMode::MarkDirty, 0, false,
       nf::File | nf::DirtyModify, nf::File, 3, false, counter::Unchanged},
      {"unchanged, diff only: nothing cleared", change_code::Unchanged, ScanMode::DiffOnly, 0, false,
       nf::File | nf::DirtyModify, nf::File | nf::DirtyModify, 3, false, counter::Unchanged},
      {"unchanged, case rename staged", change_code::Unchanged, ScanMode::Stage, 0, true, nf::File,
       nf::File | nf::StagedMove | nf::DirtyMove, 3, true, counter::Changed},
      {"modified, staged with the disk size", change_code::Modified, ScanMode::Stage, 0, false, nf::File,
       nf::File | nf::StagedModify | nf::DirtyModify, 4, true, counter::Changed},
      {"modified, staged merge keeps its bits", change_code::Modified, ScanMode::Stage, nf::StagedMerge, false,
       nf::File, nf::File | nf::StagedModify | nf::StagedMerge, 4, true, counter::Changed},
      {"modified, diff only: no mark", change_code::Modified, ScanMode::DiffOnly, 0, false, nf::File, nf::File, 3,
       true, counter::Changed},
  };
  for (const auto& c : cases) {
    build_tree({{"f.txt", "one"}});
    auto working = open_base();
    const auto f = id_at(working, "f.txt");
    state::test::poke_test_node(*working, *access, f, [&](state::Node& n) { n.flags = c.before; });
    auto [sender, receiver] = storage::make_unbounded_channel<state::NodeChange>();
    ScanRun run;
    run.sender = sender;
    ScanCounters counters;
    EntryChange change;
    change.entry.a = ScanSide{working, access, f};
    change.entry.b = ScanSide{open_base(), access, f};
    change.entry.path = PathValue::from_display("f.txt");
    change.entry.mode = c.mode;
    if (stages(c.mode)) change.entry.options = StageOptions{.node_flags = c.options};
    change.entry.flags = c.before;
    change.entry.disk = DiskInfo{disk_kind::File, 0, 4, 1000};
    change.node_read = true;
    change.code = c.code;
    if (c.renamed) change.rename_path = PathValue::from_display("F.txt");
    auto out = call.run(apply_entry_change(change, run, counters));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    const auto file = node(working, f);
    EXPECT_EQ(file.flags, c.after) << c.name << ": " << state::node_flags_debug(file.flags);
    EXPECT_EQ(file.size, c.size) << c.name;
    EXPECT_EQ(receiver.try_receive().has_value(), c.reported) << c.name;
    CounterValues expected{};
    expected[c.counted] = 1;
    EXPECT_EQ(counters.snapshot(), expected) << c.name;
  }

  // A new file in a MarkDirty scan gets a node with DirtyAdd and no staged bits.
  build_tree({{"f.txt", "one"}});
  auto working = open_base();
  auto [sender, receiver] = storage::make_unbounded_channel<state::NodeChange>();
  ScanRun run;
  run.sender = sender;
  ScanCounters counters;
  EntryChange change;
  change.entry.a = ScanSide{working, access, state::INVALID_NODE};
  change.entry.b = ScanSide{open_base(), access, state::INVALID_NODE};
  change.entry.parent = state::ROOT_NODE;
  change.entry.path = PathValue::from_display("g.txt");
  change.entry.mode = ScanMode::MarkDirty;
  change.entry.disk = DiskInfo{disk_kind::File, 0, 4, 1000};
  change.code = change_code::NoNode;
  auto out = call.run(apply_entry_change(change, run, counters));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(node(working, id_at(working, "g.txt")).flags, nf::File | nf::DirtyAdd);
  EXPECT_TRUE(receiver.try_receive().has_value());
  CounterValues expected{};
  expected[counter::Added] = 1;
  EXPECT_EQ(counters.snapshot(), expected);
}

TEST_F(ScanHandlers, AStagedDeletedNodePresentAgainIsStagedAddedAgain) {
  build_tree({{"f.txt", "one"}});
  auto working = open_base();
  const auto f = id_at(working, "f.txt");
  state::test::poke_test_node(*working, *access, f, [](state::Node& n) { n.flags = nf::File | 0x00D0; });
  ScanEntry e;
  e.a = ScanSide{working, access, f};
  e.path = PathValue::from_display("f.txt");
  e.mode = ScanMode::Stage;
  e.options = StageOptions{};
  auto out = call.run(restore_staged_deleted_node(e, nf::File | 0x00D0, false));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, 3);
  EXPECT_EQ(node(working, f).flags, nf::File | 0x0058) << state::node_flags_debug(node(working, f).flags);
}

// A stored name the name check refuses is a logged skip; a name the block
// cannot give (past its store, not UTF-8) is damage and fails the read.
TEST_F(ScanHandlers, ReadingAChildSkipsOnlyARefusedName) {
  build_tree({{"a.txt", "one"}});
  auto s = open_base();
  const ScanSide side{s, access, id_at(s, "a.txt")};
  const PathValue root = path::new_shared_path_pair(path::VosselPathBuf{});
  auto block = run_on_pool(state::get_state_node_block_with_names(*s, *access, state::block_index_of(side.node))).value();
  const state::Node original = block->content.image.node(state::slot_of(side.node));
  const struct {
    const char* stored;  // nullptr: the name as built
    std::uint32_t past_store = 0;
    const char* expected;
    enum { Same, Renamed, Skip, Fails } outcome;
  } cases[] = {
      {nullptr, 0, "a.txt", decltype(cases[0].outcome)::Same},
      {nullptr, 0, "A.txt", decltype(cases[0].outcome)::Renamed},
      {".vossel", 0, "a.txt", decltype(cases[0].outcome)::Skip},
      {"\xff\xfe", 0, "a.txt", decltype(cases[0].outcome)::Fails},
      {nullptr, 64, "a.txt", decltype(cases[0].outcome)::Fails},
  };
  for (const auto& c : cases) {
    {
      std::unique_lock guard(block->lock);
      state::Node n = original;
      if (c.stored) {
        const std::string_view bytes(c.stored);
        n.name_offset = static_cast<std::uint32_t>(block->content.names.size());
        n.name_length = static_cast<std::uint32_t>(bytes.size());
        block->content.names.insert(block->content.names.end(), bytes.begin(), bytes.end());
      }
      n.name_offset += c.past_store;
      block->content.image.set_node(state::slot_of(side.node), n);
    }
    vossel::testing::LogCapture log(base::kLogTrace);
    auto read = run_on_pool(read_child_with_name(side, root, c.expected));
    const auto lines = log.take();
    SCOPED_TRACE(c.expected + std::string(" / ") + (c.stored ? c.stored : "built"));
    if (c.outcome == decltype(c.outcome)::Fails) {
      EXPECT_FALSE(read);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->skip, c.outcome == decltype(c.outcome)::Skip);
    if (c.outcome == decltype(c.outcome)::Skip) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "Skipping node " + std::to_string(side.node) +
                                      " with invalid name: " + state::validate_node_name(".vossel").error().display());
      EXPECT_EQ(lines[0].level, base::kLogError);
      continue;
    }
    EXPECT_EQ(read->record.name_offset, original.name_offset);
    ASSERT_EQ(read->rename_path.has_value(), c.outcome == decltype(c.outcome)::Renamed);
    if (read->rename_path) {
      EXPECT_EQ(path::path_ref_as_str(*read->rename_path), "a.txt");
    }
  }
}

// A removed folder whose only child has an unusable stored name is not
// empty: like a folder whose content the filter holds back, it is neither
// marked nor reported.
TEST_F(ScanHandlers, ARemovedFolderWithOnlyAnUnnamedChildIsNotReported) {
  for (const ScanMode mode : {ScanMode::DiffOnly, ScanMode::MarkDirty}) {
    SCOPED_TRACE(static_cast<int>(mode));
    build_tree({{"keep.txt", "k"}, {"d/"}, {"d/x.txt", "x"}});
    fs::remove_all(work / "d");
    auto working = open_base();
    const auto folder = id_at(working, "d");
    const auto child = id_at(working, "d/x.txt");
    auto block = run_on_pool(state::get_state_node_block_with_names(*working, *access, state::block_index_of(child)))
                     .value();
    {
      std::unique_lock guard(block->lock);
      state::Node n = block->content.image.node(state::slot_of(child));
      const std::string_view bytes(".vossel");
      n.name_offset = static_cast<std::uint32_t>(block->content.names.size());
      n.name_length = static_cast<std::uint32_t>(bytes.size());
      block->content.names.insert(block->content.names.end(), bytes.begin(), bytes.end());
      block->content.image.set_node(state::slot_of(child), n);
    }
    auto scanned = scan(mode, working);
    EXPECT_EQ(scanned.report, std::vector<std::string>{});
    EXPECT_EQ(node(working, folder).flags & nf::DirtyDelete, 0) << std::hex << node(working, folder).flags;
    fs::remove_all(work);
    fs::create_directories(work / ".vossel");
  }
}

// A node the scan added is marked as its mode asks (a dirty add already
// there is left alone) and reported once either way.
TEST_F(ScanHandlers, ANewNodeIsMarkedAsTheModeAsksAndReportedOnce) {
  const struct {
    const char* name;
    ScanMode mode;
    std::uint16_t options;
    std::uint16_t before;
    std::uint16_t file;
    std::uint16_t folder;
  } cases[] = {
      {"dirty add", ScanMode::MarkDirty, 0, nf::File, nf::File | nf::DirtyAdd, nf::Dirty},
      {"dirty add already there", ScanMode::MarkDirty, 0, nf::File | nf::DirtyAdd, nf::File | nf::DirtyAdd, 0},
      {"staged add", ScanMode::Stage, 0, nf::File, nf::File | nf::StagedAdd | nf::DirtyAdd, nf::Staged | nf::Dirty},
      {"staged add while merging", ScanMode::Stage, nf::StagedMergeMine, nf::File,
       nf::File | nf::StagedAdd | nf::StagedMergeMine, nf::Staged},
  };
  for (const auto& c : cases) {
    build_tree({{"d/"}, {"d/f.txt", "one"}});
    auto working = open_base();
    const auto f = id_at(working, "d/f.txt");
    state::test::poke_test_node(*working, *access, f, [&](state::Node& n) { n.flags = c.before; });
    auto [sender, receiver] = storage::make_unbounded_channel<state::NodeChange>();
    ScanRun run;
    run.sender = sender;
    ScanCounters counters;
    auto out = call.run(record_new_node_added(ScanSide{working, access, f}, PathValue::from_display("d/f.txt"), c.mode,
                                              c.options, run, counters));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(node(working, f).flags, c.file) << c.name << ": " << state::node_flags_debug(node(working, f).flags);
    EXPECT_EQ(node(working, id_at(working, "d")).flags, c.folder) << c.name;
    auto item = receiver.try_receive();
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->action, state::change_action::Add) << c.name;
    EXPECT_FALSE(receiver.try_receive()) << c.name;
    EXPECT_EQ(counters.snapshot()[counter::Emitted], 1u) << c.name;
  }
}

}  // namespace
}  // namespace vossel::scan::test
