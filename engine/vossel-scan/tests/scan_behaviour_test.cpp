#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "scan_fixture.hpp"
#include "vossel/diff/diff_budget.hpp"
#include "vossel/scan/directory_diff.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/scan/scan_tasks.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

std::vector<Spec> wide_tree(int folders, int files) {
  std::vector<Spec> out;
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    out.push_back({folder + "/"});
    for (int f = 0; f < files; ++f)
      out.push_back({folder + "/f" + std::to_string(f) + ".bin", "content " + std::to_string(d * 1000 + f)});
  }
  return out;
}

// A folder's place as text is the path object's text, and refuses what it refuses.
TEST(FolderPlace, TextMatchesThePathTable) {
  struct Case {
    const char* root;
    const char* path;
  } cases[] = {{"/w/tree", ""}, {"/w/tree", "a"}, {"/w/tree", "a/b c/d"}, {"/w/tree/", "a/b"}, {"/w/tree", "bad./x"},
               {"/w/tree", "a\\b"}, {"/w/tree", "x/y "}};
  for (const auto& c : cases) {
    const auto path = PathValue::from_display(c.path);
    auto text = directory_text_below_root(c.root, path);
    auto place = place_directory_below_root(c.root, path);
    ASSERT_EQ(text.has_value(), place.has_value()) << c.path;
    if (place) {
      EXPECT_EQ(*text, place->native()) << c.path;
    } else {
      EXPECT_EQ(text.error().display(), place.error().display()) << c.path;
      EXPECT_TRUE(vossel::testing::has_context(text.error(), "placing the walked directory below the root")) << c.path;
    }
  }
}

// Equal keys keep their chain order whether the list is sorted in place
// (short) or by std::stable_sort (long).
TEST(SideChildren, SortKeepsChainOrderOfEqualKeys) {
  for (std::size_t size : {0u, 1u, 7u, 64u, 65u, 300u}) {
    SideChildList list;
    std::mt19937 random(static_cast<unsigned>(size));
    for (std::size_t i = 0; i < size; ++i)
      list.push_back(state::ChildEntry{random() % 5 == 0 ? 42u : random() % 50, static_cast<NodeId>(i), 0});
    SideChildList expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const state::ChildEntry& x, const state::ChildEntry& y) { return x.name_hash < y.name_hash; });
    sort_side_children(list);
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_EQ(list[i].name_hash, expected[i].name_hash) << size << " at " << i;
      EXPECT_EQ(list[i].node, expected[i].node) << size << " at " << i;
    }
  }
}

TEST_F(ScanFixture, ASecondScanOfAnUnchangedTreeReadsNoContent) {
  build_tree(wide_tree(4, 5));
  auto first = scan(ScanMode::DiffOnly);
  EXPECT_TRUE(first.report.empty());
  EXPECT_EQ(first.raw.counters[counter::ComparedByContent], 20u);
  EXPECT_EQ(probe->content_reads.load(), 20u);

  auto second = scan(ScanMode::MarkDirty);
  EXPECT_TRUE(second.report.empty());
  EXPECT_EQ(probe->content_reads.load(), 20u);  // every file accepted by its remembered time
  EXPECT_EQ(second.raw.counters[counter::AcceptedByTime], 20u);
  EXPECT_EQ(second.raw.counters[counter::ComparedByContent], 0u);
  EXPECT_EQ(second.raw.counters[counter::Unchanged], 20u);
}

// A same-size rewrite that kept its time passes a remembered time; a call
// with records off trusts none, so the rewrite is found by its content.
TEST_F(ScanFixture, RecordsOffTrustsNoRememberedTime) {
  build_tree({{"d/"}, {"d/a.txt", "one"}, {"b.txt", "two"}});
  auto warm = scan(ScanMode::DiffOnly);
  EXPECT_TRUE(warm.report.empty());
  for (const char* name : {"d/a.txt", "b.txt"}) {
    const auto time = fs::last_write_time(work / name);
    put(work / name, "new");
    fs::last_write_time(work / name, time);
  }
  call.context->records_off = true;
  auto scanned = scan(ScanMode::DiffOnly);
  call.context->records_off = false;
  EXPECT_EQ(scanned.report, (std::vector<std::string>{"M b.txt", "M d/a.txt"}));
  EXPECT_EQ(scanned.raw.counters[counter::AcceptedByTime], 0u);
  EXPECT_EQ(scanned.raw.counters[counter::ComparedByContent], 2u);
}

// A call's records cache starts empty: the times in the instance's bucket
// files accept the files without a read of their content, and enter the
// cache; a file whose recorded time differs is compared by content.
// A scan given no probe cannot compare a file: it ends with an error rather
// than reading through the missing probe.
TEST_F(ScanFixture, AScanWithoutAProbeEndsWithAnErrorAtItsFirstFile) {
  build_tree({{"d/"}, {"d/a.txt", "one"}, {"b.txt", "two"}});
  put(work / "b.txt", "changed");
  probe = nullptr;
  for (ScanMode mode : {ScanMode::DiffOnly, ScanMode::MarkDirty}) {
    auto out = scan_raw(mode, open_base());
    ASSERT_FALSE(out) << static_cast<int>(mode);
    EXPECT_NE(out.error().display().find("the scan has no file probe"), std::string::npos) << out.error().display();
  }
}

TEST_F(ScanFixture, AnEmptyCacheTakesTheTimesOfTheBucketFiles) {
  build_tree(wide_tree(2, 3));
  auto table = std::make_shared<state::ModifiedTimeTable>(dir / "records");
  std::vector<state::ModifiedTimeRecord> records;
  for (int d = 0; d < 2; ++d) {
    for (int f = 0; f < 3; ++f) {
      const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      struct stat st {};
      ASSERT_EQ(::stat((work / path).c_str(), &st), 0);
      std::uint64_t time = state::system_time_to_unix_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (path == "d1/f2.bin") time -= 1000;  // recorded for an older write
      records.push_back({state::modified_time_cache_key(path), time});
    }
  }
  table->record_modified_times(records);
  probe->records.table = table;
  auto cache = probe->records.cache;

  auto scanned = scan(ScanMode::DiffOnly);
  EXPECT_TRUE(scanned.report.empty());
  EXPECT_EQ(scanned.raw.counters[counter::AcceptedByTime], 5u);
  EXPECT_EQ(scanned.raw.counters[counter::ComparedByContent], 1u);
  EXPECT_EQ(probe->content_reads.load(), 1u);
  EXPECT_TRUE(cache->lookup(state::modified_time_cache_key("d0/f0.bin")).has_value());
}

// Names that case folding changes: the times remembered for them are found
// again, so a second scan reads nothing.
TEST_F(ScanFixture, RemembersTimesOfNamesThatFoldingChanges) {
  build_tree({{"Top/"}, {"Top/UPPER.bin", "one"}, {"Top/\xc3\x9c" "ber.TXT", "two"}, {"Top/\xc3\xa9t\xc3\xa9.md", "three"},
              {"Mixed.Case", "four"}});
  auto first = scan(ScanMode::DiffOnly);
  EXPECT_TRUE(first.report.empty());
  EXPECT_EQ(first.raw.counters[counter::ComparedByContent], 4u);
  auto second = scan(ScanMode::DiffOnly);
  EXPECT_TRUE(second.report.empty());
  EXPECT_EQ(second.raw.counters[counter::AcceptedByTime], 4u);
  EXPECT_EQ(second.raw.counters[counter::ComparedByContent], 0u);
}

TEST_F(ScanFixture, ASameSizeRewriteRightAfterAScanIsFound) {
  build_tree({{"a.txt", "one"}});
  // Written now: its time may share the clock tick of the scan's probe.
  put(work / "a.txt", "one");
  EXPECT_TRUE(scan(ScanMode::DiffOnly).report.empty());
  put(work / "a.txt", "two");
  EXPECT_EQ(scan(ScanMode::DiffOnly).report, std::vector<std::string>{"M a.txt"});
  put(work / "a.txt", "one");
  EXPECT_TRUE(scan(ScanMode::DiffOnly).report.empty());
}

// A file marked dirty that is back to its recorded content and time: its
// remembered time matches, and the writing scan still clears the mark.
TEST_F(ScanFixture, ADirtyFileBackToItsRememberedTimeLosesItsMark) {
  build_tree({{"d/"}, {"d/a.txt", "one"}, {"d/b.txt", "two"}});
  auto working = open_base();
  EXPECT_TRUE(scan(ScanMode::MarkDirty, working).report.empty());  // the times are remembered
  const auto remembered = fs::last_write_time(work / "d/a.txt");
  put(work / "d/a.txt", "uno");
  EXPECT_EQ(scan(ScanMode::MarkDirty, working).report, std::vector<std::string>{"M d/a.txt"});
  ASSERT_NE(*flags_at(working, "d/a.txt") & nf::Dirty, 0);

  put(work / "d/a.txt", "one");
  fs::last_write_time(work / "d/a.txt", remembered);
  auto back = scan(ScanMode::MarkDirty, working);
  EXPECT_TRUE(back.report.empty());
  EXPECT_EQ(back.raw.counters[counter::AcceptedByTime], 2u);
  EXPECT_EQ(back.raw.counters[counter::ComparedByContent], 0u);
  EXPECT_EQ(*flags_at(working, "d/a.txt") & nf::Dirty, 0);
  EXPECT_EQ(*flags_at(working, "d/b.txt") & nf::Dirty, 0);
}

TEST_F(ScanFixture, TheFilterHoldsBackRemovedAndNewPaths) {
  auto rules = std::make_shared<filter::RepositoryFilter>();
  auto parsed = filter::parse_path_filter("*.tmp\n", "ignore");
  ASSERT_TRUE(parsed);
  rules->ignore = std::move(*parsed);
  filter = diff::make_state_filter(std::move(rules));
  request_flags = 0x01;
  build_tree({{"gone/"}, {"gone/a.txt", "a"}, {"held/"}, {"held/keep.tmp", "k"}, {"mixed/"}, {"mixed/m.txt", "m"},
              {"mixed/m.tmp", "t"}});
  fs::remove_all(work / "gone");
  fs::remove_all(work / "held");
  fs::remove_all(work / "mixed");
  put(work / "new.tmp", "ignored");
  for (auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty, ScanMode::Stage}) {
    call.events();
    auto scanned = scan(mode);
    // Lazily: a folder whose only content is held back is never reported;
    // the Stage walk keeps a folder with a held-back child.
    const std::vector<std::string> lazy{"D gone", "D gone/a.txt", "D mixed", "D mixed/m.txt"};
    const std::vector<std::string> staged{"D gone", "D gone/a.txt", "D mixed/m.txt"};
    EXPECT_EQ(scanned.report, mode == ScanMode::Stage ? staged : lazy);
    auto events = state::test::path_events(call.events());
    std::sort(events.begin(), events.end());
    const bool announces_removed = mode != ScanMode::Stage;
    std::vector<std::pair<int, std::string>> expected{{0, "new.tmp"}};
    if (announces_removed) expected = {{0, "held/keep.tmp"}, {0, "mixed/m.tmp"}, {0, "new.tmp"}};
    EXPECT_EQ(events, expected);
  }
}

// A new folder that the ignore set excludes while a later rule could admit
// something below it: with nothing admitted below, it is still reported as
// added once its scan ends.
TEST_F(ScanFixture, APartlyAdmittedNewFolderWithNothingAdmittedBelowIsReportedAdded) {
  auto rules = std::make_shared<filter::RepositoryFilter>();
  rules->ignore = filter::parse_path_filter("new/\n!new/keep.txt\n", "ignore").value();
  filter = diff::make_state_filter(std::move(rules));
  request_flags = 0x01;
  build_tree({{"a.txt", "a"}});
  put(work / "new/other.txt", "ignored");
  for (auto mode : {ScanMode::MarkDirty, ScanMode::Stage}) {
    auto scanned = scan(mode);
    EXPECT_EQ(scanned.report, std::vector<std::string>{"A new"}) << static_cast<int>(mode);
    const auto flags = flags_at(scanned.working, "new");
    ASSERT_TRUE(flags) << static_cast<int>(mode);
    EXPECT_EQ(*flags & nf::DirtyAdd, nf::DirtyAdd) << static_cast<int>(mode);
    if (mode == ScanMode::Stage) {
      EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd);
    }
  }
}

using PathEvents = std::vector<std::pair<int, std::string>>;

// A scan started at an ignored path whose entry is gone from disk reports
// the path as held back and records nothing.
TEST_F(ScanFixture, AScanStartedAtAMissingIgnoredPathOnlyAnnouncesIt) {
  ignore_paths("*.tmp\n");
  build_tree({{"a.txt", "a"}, {"gone.tmp", "g"}});
  fs::remove(work / "gone.tmp");
  call.events();
  auto scanned = scan_from("gone.tmp", open_base());
  ASSERT_TRUE(scanned) << scanned.error().display();
  EXPECT_EQ(summary(scanned->changes), std::vector<std::string>{});
  EXPECT_EQ(state::test::path_events(call.events()), (PathEvents{{0, "gone.tmp"}}));
}

// A scan started at an ignored folder that carries `Dirty`: the mark keeps
// the folder itself from being held back, but what is new inside it is
// still decided from the folder's own filter position.
TEST_F(ScanFixture, AScanStartedAtADirtyIgnoredFolderStillHoldsBackItsNewEntries) {
  ignore_paths("build/\n");
  build_tree({{"a.txt", "a"}, {"build/"}});
  put(work / "build/new.o", "object");
  auto working = open_base();
  auto found = run_on_pool(state::find_node_by_path(*working, *access, "build", {}));
  ASSERT_TRUE(found);
  state::MarkRequest dirty;
  dirty.node = found->node;
  dirty.dirty = state::MarkPart{nf::Dirty, false};
  ASSERT_TRUE(run_on_pool(state::mark_node_and_ancestors(*working, *access, dirty)));

  call.events();
  auto scanned = scan_from("build", working);
  ASSERT_TRUE(scanned) << scanned.error().display();
  EXPECT_EQ(summary(scanned->changes), std::vector<std::string>{});
  EXPECT_EQ(state::test::path_events(call.events()), (PathEvents{{0, "build/new.o"}}));
}

// A changed file outside the view is decided again with the ignored
// decision set aside; a walk that also sets the outside decision aside
// (0x10) lets it through the view set and compares it.
TEST_F(ScanFixture, AStagedFileOutsideTheViewIsComparedOnlyWhenTheWalkSetsTheViewAside) {
  auto rules = std::make_shared<filter::RepositoryFilter>();
  rules->view = filter::parse_path_filter("out.txt\n", "view").value();
  filter = diff::make_state_filter(std::move(rules));
  build_tree({{"a.txt", "a"}, {"out.txt", "o"}});
  put(work / "out.txt", "changed");
  struct Case {
    std::uint16_t flags;
    std::vector<std::string> report;
    bool announced;
  } cases[] = {{0x02, {}, true}, {0x12, {"M out.txt"}, false}};
  for (const auto& c : cases) {
    request_flags = c.flags;
    auto working = open_base();
    auto found = run_on_pool(state::find_node_by_path(*working, *access, "out.txt", {}));
    ASSERT_TRUE(found);
    state::MarkRequest staged;
    staged.node = found->node;
    staged.staged = state::MarkPart{nf::StagedModify, true};
    ASSERT_TRUE(run_on_pool(state::mark_node_and_ancestors(*working, *access, staged)));
    call.events();
    auto scanned = scan(ScanMode::DiffOnly, working);
    EXPECT_EQ(scanned.report, c.report) << c.flags;
    const auto events = state::test::path_events(call.events());
    const bool announced = std::find(events.begin(), events.end(), std::pair<int, std::string>{1, "out.txt"}) != events.end();
    EXPECT_EQ(announced, c.announced) << c.flags;
  }
}

// In the paired DiffOnly scan a new entry takes the reference child stored
// under its exact name; failing that, the first child of its key, but only
// when no other new entry shares the key. Unpaired entries are passed over.
TEST_F(ScanFixture, PairedNewEntriesShareAKeyByExactName) {
  struct Case {
    std::vector<Spec> reference;
    std::vector<std::string> disk;
    std::vector<std::string> report;
    const char* paired_with;  // the reference name of the reported entry's node; "" for the key's first child
  } cases[] = {
      {{{"foo", "f"}}, {"Foo", "FOO"}, {}, nullptr},
      {{{"foo", "f"}, {"FOO", "F"}}, {"Foo"}, {"A Foo"}, ""},
      {{{"foo", "f"}, {"FOO", "F"}}, {"FOO"}, {"A FOO"}, "FOO"},
      {{{"foo", "f"}}, {"Foo"}, {"A Foo"}, "foo"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work);
    fs::create_directories(work / ".vossel");
    build_tree(c.reference);
    for (const auto& spec : c.reference) fs::remove(work / spec.path);
    for (const auto& name : c.disk) put(work / name, "on disk");
    std::string label = std::to_string(c.reference.size()) + " in the reference; on disk";
    for (const auto& name : c.disk) label += " " + name;
    auto untracked = run_on_pool(state::open_state_header(*access, build({}, work, false))).value();
    auto out = scan_raw(ScanMode::DiffOnlyPaired, untracked);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(summary(out->changes), c.report) << label;
    if (!c.paired_with || out->changes.size() != 1) continue;
    auto reference = open_base();
    NodeId expected = state::INVALID_NODE;
    if (*c.paired_with) {
      expected = run_on_pool(state::find_node_by_path(*reference, *access, c.paired_with, {})).value().node;
    } else {
      auto children = run_on_pool(list_side_children(ScanSide{reference, access, state::ROOT_NODE}, false)).value();
      sort_side_children(children);
      const auto key = state::hash_node_name("foo");
      expected = std::find_if(children.begin(), children.end(),
                              [&](const state::ChildEntry& e) { return e.name_hash == key; })->node;
    }
    EXPECT_EQ(out->changes.front().from.mapping.node, expected) << label;
  }
}

TEST_F(ScanFixture, TheBudgetBoundsTasksAndAScanWithoutPermitsGivesTheSameReport) {
  build_tree(wide_tree(30, 3));
  put(work / "d3/f1.bin", "changed!");
  fs::remove(work / "d7/f0.bin");
  put(work / "d9/new/x.txt", "x");
  auto shared = diff::diff_task_budget();
  const auto before = shared->available();
  auto parallel = scan(ScanMode::DiffOnly);
  EXPECT_EQ(shared->available(), before);  // every permit came back
  EXPECT_GT(parallel.raw.counters[counter::Tasks], 0u);

  auto none = state::SubtreeTaskBudget::create(0);
  auto inline_run = scan(ScanMode::DiffOnly, nullptr, none);
  EXPECT_EQ(inline_run.raw.counters[counter::Tasks], 0u);
  EXPECT_EQ(inline_run.report, parallel.report);
  EXPECT_EQ(inline_run.report,
            (std::vector<std::string>{"A d9/new", "A d9/new/x.txt", "D d7/f0.bin", "M d3/f1.bin"}));
  auto a = parallel.raw.counters;
  auto b = inline_run.raw.counters;
  a[counter::Tasks] = b[counter::Tasks] = 0;
  a[counter::ComparedByContent] = b[counter::ComparedByContent] = 0;  // the second run has warm records
  a[counter::AcceptedByTime] = b[counter::AcceptedByTime] = 0;
  EXPECT_EQ(a, b);
}

TEST_F(ScanFixture, ChangesInsideALinkedRepository) {
  const auto link = link_to({{"x.txt", "linked x"}, {"sub/"}, {"sub/y.txt", "linked y"}}, "Lib");
  build_tree({{"top.txt", "top"}, {"Lib/"}}, {{"Lib", link}});
  put(work / "Lib/x.txt", "linked X!");
  put(work / "Lib/sub/new.txt", "n");
  fs::remove(work / "Lib/sub/y.txt");
  for (auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty}) {
    auto scanned = scan(mode);
    EXPECT_EQ(scanned.report,
              (std::vector<std::string>{"A Lib/sub/new.txt", "D Lib/sub/y.txt", "M Lib/x.txt"}));
  }
}

const std::regex kChurnTruths(
    R"(A (d\d+/(f1[2-5]\.bin|tmp(/deeper(/t\.txt)?)?)|moved\d(/deeper(/t\.txt)?)?)|[DM] d\d+/f([0-9]|1[01])\.bin|)"
    R"(D d\d+/tmp(/deeper(/t\.txt)?)?)");

TEST_F(ScanFixture, AScanOfATreeOthersChangeEndsWithoutCrashOrHang) {
  build_tree(wide_tree(12, 12));
  std::atomic<bool> stop{false};
  auto churn = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      const auto folder = work / ("d" + std::to_string(random() % 12));
      const auto file = folder / ("f" + std::to_string(random() % 16) + ".bin");
      std::error_code ec;
      switch (random() % 5) {
        case 0:
          fs::remove(file, ec);
          break;
        case 1:
          vossel::testing::write_file(file, std::string(random() % 40, 'z'));
          break;
        case 2:
          fs::remove_all(folder / "tmp", ec);
          break;
        case 3:
          fs::create_directories(folder / "tmp/deeper", ec);
          vossel::testing::write_file(folder / "tmp/deeper/t.txt", "t");
          break;
        default:
          fs::rename(folder / "tmp", work / ("moved" + std::to_string(random() % 3)), ec);
      }
    }
  };
  std::thread first(churn, 1), second(churn, 2);
  int finished = 0;
  for (int i = 0; i < 6; ++i) {
    auto working = open_base();
    auto out = scan_raw(i % 2 ? ScanMode::MarkDirty : ScanMode::DiffOnly, working);
    ++finished;  // an error is an end too: the tree moved under the scan
    if (!out) continue;
    // Every record is true of its path at some moment of the churn: only
    // recorded files change or go, only the churn's own paths appear (a
    // folder added by a MarkDirty scan may be gone by the time it is read).
    for (const auto& line : summary(out->changes))
      EXPECT_TRUE(std::regex_match(line, kChurnTruths)) << line;
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(diff::diff_task_budget()->available(), diff::kDiffTaskPermits);
}

// The scan's report against one computed from the tree and the state's paths.
TEST_F(ScanFixture, RandomTreesMatchAReferenceReport) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    // The recorded tree.
    std::map<std::string, std::optional<std::string>> recorded;  // path -> content (none: folder)
    std::vector<Spec> specs;
    std::vector<std::string> folders{""};
    for (int i = 0; i < 60; ++i) {
      const std::string parent = folders[random() % folders.size()];
      const std::string name = (random() % 3 == 0 ? "dir" : "file") + std::to_string(i);
      const std::string path = parent.empty() ? name : parent + "/" + name;
      if (name.starts_with("dir")) {
        specs.push_back({path + "/"});
        folders.push_back(path);
        recorded[path] = std::nullopt;
      } else {
        const std::string content = "c" + std::to_string(random() % 5) + std::string(random() % 3, 'x');
        specs.push_back({path, content});
        recorded[path] = content;
      }
    }
    fs::remove_all(work);
    fs::create_directories(work / ".vossel");
    probe->records.cache = std::make_shared<state::RecordsCache>();
    probe->probe_time = std::make_shared<state_data::ProbeTimeCell>();
    build_tree(specs);

    // Random changes on disk.
    std::vector<std::string> paths;
    for (const auto& [p, c] : recorded) paths.push_back(p);
    for (int i = 0; i < 12; ++i) {
      const std::string p = paths[random() % paths.size()];
      std::error_code ec;
      if (!fs::exists(work / p, ec)) continue;
      switch (random() % 5) {
        case 0:
          fs::remove_all(work / p, ec);
          break;
        case 1:
          if (fs::is_regular_file(work / p)) put(work / p, "changed" + std::to_string(i));
          break;
        case 2:
          if (fs::is_directory(work / p)) put(work / p / ("new" + std::to_string(i)), "n");
          break;
        case 3:
          fs::remove_all(work / p, ec);
          if (random() % 2) put(work / p / "inner", "i");
          else put(work / p, "a file now");
          break;
        default:
          if (fs::is_regular_file(work / p)) put(work / p, *recorded[p], true);
      }
    }

    // The reference report.
    std::map<std::string, std::optional<std::string>> disk;
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = fs::relative(it->path(), work).string();
      if (rel.starts_with(".vossel")) {
        it.disable_recursion_pending();
        continue;
      }
      disk[rel] = it->is_directory() ? std::nullopt : std::optional<std::string>(vossel::testing::read_file(it->path()));
    }
    auto executable = [&](const std::string& p) {
      return (fs::status(work / p).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    std::vector<std::string> expected;
    for (const auto& [p, c] : recorded) {
      auto d = disk.find(p);
      if (d == disk.end() || c.has_value() != d->second.has_value()) {
        expected.push_back("D " + p);
        if (d != disk.end()) expected.push_back("A " + p);
      } else if (c && (*c != *d->second || executable(p))) {
        expected.push_back("M " + p);
      }
    }
    for (const auto& [p, c] : disk)
      if (!recorded.contains(p)) expected.push_back("A " + p);
    // Below a removed folder everything recorded is removed.
    for (const auto& [p, c] : recorded) {
      const auto slash = p.rfind('/');
      if (slash == std::string::npos) continue;
      std::string parent = p.substr(0, slash);
      bool parent_gone = false;
      for (std::string up = parent;; up = up.substr(0, up.rfind('/'))) {
        auto d = disk.find(up);
        if (d == disk.end() || d->second.has_value()) parent_gone = true;
        if (up.find('/') == std::string::npos) break;
      }
      if (parent_gone && disk.contains(p)) {
        // A recorded path under a folder that became a file cannot exist on disk.
      }
      if (parent_gone && std::find(expected.begin(), expected.end(), "D " + p) == expected.end())
        expected.push_back("D " + p);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    auto scanned = scan(ScanMode::DiffOnly);
    EXPECT_EQ(scanned.report, expected) << "seed " << seed;
    // A state scanned against itself (one handle for both sides, one child
    // listing per folder) reports the same.
    EXPECT_EQ(scan(ScanMode::DiffOnly, nullptr, nullptr, true).report, expected) << "seed " << seed;
  }
}

// A new folder below a folder the working state lacks too: a writing scan
// builds the chain of folders down to it and adds what it holds; a
// report-only scan writes no node and reports the new entries.
TEST_F(ScanFixture, AScanStartedAtANewFolderBelowANewParent) {
  build_tree({{"a.txt", "a"}});
  put(work / "new/deep/f.txt", "f");
  for (auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty, ScanMode::Stage}) {
    auto working = open_base();
    auto scanned = scan_from("new/deep", working, mode);
    ASSERT_TRUE(scanned) << scanned.error().display();
    EXPECT_EQ(summary(scanned->changes), (std::vector<std::string>{"A new/deep/f.txt"})) << static_cast<int>(mode);
    for (const char* path : {"new", "new/deep", "new/deep/f.txt"}) {
      const auto flags = flags_at(working, path);
      EXPECT_EQ(flags.has_value(), mode != ScanMode::DiffOnly) << path << " " << static_cast<int>(mode);
      if (flags) {
        EXPECT_NE(*flags & nf::Dirty, 0) << path;
      }
    }
  }
}

// A named file started below the root whose node is a file: the mode bit
// alone is a change, without reading the content.
TEST_F(ScanFixture, AScanStartedAtAFileFindsAModeChangeWithoutReadingIt) {
  build_tree({{"d/"}, {"d/x.sh", "run"}});
  fs::permissions(work / "d/x.sh", fs::perms::owner_exec, fs::perm_options::add);
  auto scanned = scan_from("d/x.sh", open_base());
  ASSERT_TRUE(scanned) << scanned.error().display();
  EXPECT_EQ(summary(scanned->changes), (std::vector<std::string>{"M d/x.sh"}));
  EXPECT_EQ(scanned->counters[counter::ComparedByContent], 0u);
  EXPECT_EQ(scanned->counters[counter::AcceptedByTime], 0u);
}

// A scan started at a file whose node in either state cannot be read (its
// block lies past the tree) fails: it neither adds the file a second time
// nor records it as added.
TEST_F(ScanFixture, AScanStartedAtAFileWithAnUnreadableNodeFailsTable) {
  build_tree({{"d/"}, {"d/f.txt", "one"}});
  const NodeId unreadable = state::make_node_id(40, 3);
  for (const bool working_side : {true, false}) {
    for (const auto mode : {ScanMode::MarkDirty, ScanMode::Stage}) {
      auto working = open_base();
      const NodeId f = run_on_pool(state::find_node_by_path(*working, *access, "d/f.txt", {})).value().node;
      WorkingTreeScan request;
      request.working_tree = work;
      request.working = ScanSide{working, access, working_side ? unreadable : f};
      request.reference = ScanSide{open_base(), access, working_side ? f : unreadable};
      request.path = PathValue::from_display("d/f.txt");
      request.mode = mode;
      if (stages(mode)) request.options = StageOptions{};
      request.probe = probe;
      auto out = call.run(scan_working_tree(std::move(request)));
      const std::string label = std::string(working_side ? "working" : "reference") + " " +
                                std::to_string(static_cast<int>(mode));
      EXPECT_FALSE(out) << label << ": " << (out ? summary(out->changes).size() : 0) << " records";
      auto d = run_on_pool(list_side_children(
          ScanSide{working, access, run_on_pool(state::find_node_by_path(*working, *access, "d", {})).value().node},
          true));
      ASSERT_TRUE(d) << label;
      EXPECT_EQ(d->size(), 1u) << label;
      EXPECT_EQ(*flags_at(working, "d/f.txt") & (nf::Dirty | nf::Staged), 0) << label;
    }
  }
}

// A scan started at an ignored tracked path whose working node cannot be
// read fails, whether the file is still on disk or gone: taken for no node,
// the ignore rule would hold the path back and the scan answer "no changes".
TEST_F(ScanFixture, AScanStartedAtAnIgnoredPathWithAnUnreadableNodeFailsTable) {
  ignore_paths("*.tmp\n");
  const NodeId unreadable = state::make_node_id(40, 3);
  for (const bool on_disk : {true, false}) {
    for (const auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty}) {
      build_tree({{"a.txt", "a"}, {"f.tmp", "one"}});
      if (on_disk)
        put(work / "f.tmp", "two");
      else
        fs::remove(work / "f.tmp");
      const std::string label = std::string(on_disk ? "on disk " : "gone ") + std::to_string(static_cast<int>(mode));
      auto working = open_base();
      const NodeId f = run_on_pool(state::find_node_by_path(*working, *access, "f.tmp", {})).value().node;
      WorkingTreeScan request;
      request.working_tree = work;
      request.working = ScanSide{working, access, unreadable};
      request.reference = ScanSide{open_base(), access, f};
      request.path = PathValue::from_display("f.tmp");
      request.mode = mode;
      request.probe = probe;
      request.filter = filter;
      request.request_flags = request_flags;
      auto out = call.run(scan_working_tree(std::move(request)));
      EXPECT_FALSE(out) << label << ": " << (out ? summary(out->changes).size() : 0) << " records";
    }
  }
}

// A Stage scan started at a tracked file that is a link on disk now stages
// the file's deletion and no folder node in its place.
TEST_F(ScanFixture, AScanStartedAtAFileNowALinkStagesNoFolderForIt) {
  build_tree({{"a.txt", "a"}, {"f.txt", "x"}});
  fs::remove(work / "f.txt");
  fs::create_symlink("a.txt", work / "f.txt");
  auto working = open_base();
  auto scanned = scan_from("f.txt", working, ScanMode::Stage);
  ASSERT_TRUE(scanned) << scanned.error().display();
  auto children = run_on_pool(list_side_children(ScanSide{working, access, state::ROOT_NODE}, true));
  ASSERT_TRUE(children);
  const auto key = state::hash_node_name("f.txt");
  int nodes = 0;
  for (const auto& child : *children) {
    if (child.name_hash != key) continue;
    ++nodes;
    const auto record = run_on_pool(state::read_state_node(*working, *access, child.node)).value();
    EXPECT_NE(record.flags & nf::File, 0) << state::node_flags_debug(record.flags);
    EXPECT_EQ(record.flags & nf::StagedDelete, nf::StagedDelete) << state::node_flags_debug(record.flags);
  }
  EXPECT_EQ(nodes, 1);
}

// A scan started below a folder that is a link reads nothing of what the
// link leads to: below a link nothing of this tree is on disk.
TEST_F(ScanFixture, AScanStartedBelowALinkReadsNothingBeyondIt) {
  const fs::path outside = work.parent_path() / (work.filename().string() + "-outside");
  fs::create_directories(outside / "sub");
  put(outside / "sub/secret.txt", "secret");
  for (auto mode : {ScanMode::DiffOnly, ScanMode::MarkDirty, ScanMode::Stage}) {
    build_tree({{"a.txt", "a"}});
    fs::create_directory_symlink(outside, work / "link");
    auto scanned = scan_from("link/sub", open_base(), mode);
    ASSERT_TRUE(scanned) << scanned.error().display();
    EXPECT_EQ(summary(scanned->changes), std::vector<std::string>{}) << static_cast<int>(mode);
    fs::remove(work / "link");
  }
  fs::remove_all(outside);
}

// A scan started at a tracked folder that is a link on disk now: whatever
// it reports, the folder keeps the Dirty trace of the marks below it, which
// later walks follow to find them.
TEST_F(ScanFixture, AScanStartedAtAFolderNowALinkKeepsItsDirtyTrace) {
  for (auto mode : {ScanMode::MarkDirty, ScanMode::Stage}) {
    build_tree({{"a.txt", "a"}, {"d/"}, {"d/x.txt", "x"}});
    auto working = open_base();
    state::MarkRequest dirty;
    dirty.node = run_on_pool(state::find_node_by_path(*working, *access, "d/x.txt", {})).value().node;
    dirty.dirty = state::MarkPart{nf::DirtyModify, true};
    ASSERT_TRUE(run_on_pool(state::mark_node_and_ancestors(*working, *access, dirty)));
    fs::remove_all(work / "d");
    fs::create_symlink("a.txt", work / "d");
    auto scanned = scan_from("d", working, mode);
    ASSERT_TRUE(scanned) << scanned.error().display();
    EXPECT_NE(*flags_at(working, "d") & nf::Dirty, 0) << static_cast<int>(mode);
    EXPECT_EQ(*flags_at(working, "d/x.txt") & nf::DirtyModify, nf::DirtyModify) << static_cast<int>(mode);
    fs::remove(work / "d");
  }
}

// A folder that holds a repository folder of its own is never entered, not
// even where it took the place of a tracked file; a file of that name does
// not make a repository.
TEST_F(ScanFixture, AFolderHoldingARepositoryIsNotEnteredTable) {
  struct Case {
    ScanMode mode;
    std::vector<std::string> report;
  } cases[] = {
      {ScanMode::DiffOnly,
       {"A file", "A plain", "A plain/b.txt", "A was.txt", "A was.txt/d.txt", "D file", "D was.txt"}},
      {ScanMode::MarkDirty, {"A file", "A plain", "A plain/b.txt", "A was.txt", "D file", "D was.txt"}},
      {ScanMode::Stage,
       {"A file", "A plain", "A plain/b.txt", "A was.txt", "A was.txt/d.txt", "D file", "D was.txt"}},
  };
  for (const Case& c : cases) {
    const int mode = static_cast<int>(c.mode);
    fs::remove_all(work);
    fs::create_directories(work / ".vossel");
    build_tree({{"file", "f"}, {"was.txt", "w"}});
    fs::create_directories(work / "inner/.vossel");
    put(work / "inner/a.txt", "a");
    put(work / "plain/.vossel", "a file, not a repository");
    put(work / "plain/b.txt", "b");
    fs::remove(work / "file");
    fs::create_directories(work / "file/.vossel");
    put(work / "file/c.txt", "c");
    fs::remove(work / "was.txt");
    put(work / "was.txt/d.txt", "d");
    EXPECT_EQ(scan(c.mode).report, c.report) << mode;
    // Started at the replaced file itself.
    auto from_file = scan_from("file", open_base(), c.mode);
    ASSERT_TRUE(from_file) << from_file.error().display();
    EXPECT_EQ(summary(from_file->changes), (std::vector<std::string>{"A file", "D file"})) << mode;
  }
}

// A folder deep in the tree that cannot be listed fails the whole scan,
// whether its task ran on its own or in the task that found it.
TEST_F(ScanFixture, AFailingSubfolderFailsTheScan) {
  build_tree({{"a/"}, {"a/b/"}, {"a/b/c.txt", "c"}, {"z.txt", "z"}});
  vossel::testing::write_file(work / "a/b" / std::string("bad\xff"), "x");
  for (auto budget : {std::shared_ptr<state::SubtreeTaskBudget>{}, state::SubtreeTaskBudget::create(0)}) {
    auto scanned = scan_raw(ScanMode::MarkDirty, open_base(), budget);
    ASSERT_FALSE(scanned) << (budget ? "in place" : "tasks");
    EXPECT_NE(scanned.error().display().find("not UTF-8"), std::string::npos) << scanned.error().display();
  }
}

// The nodes of a removed folder are reported as what the state held, with
// nothing observed on either side; a Stage scan reports the files before
// their folder.
TEST_F(ScanFixture, RemovedFolderNodesAreReportedWithoutObservations) {
  for (const ScanMode mode : {ScanMode::DiffOnly, ScanMode::MarkDirty, ScanMode::Stage}) {
    build_tree({{"keep.txt", "k"}, {"old/"}, {"old/a.txt", "aaa"}, {"old/b.txt", "bbb"}});
    fs::remove_all(work / "old");
    auto scanned = scan(mode);
    std::vector<std::string> order;
    for (const auto& c : scanned.raw.changes) {
      ASSERT_EQ(c.action, state::change_action::Delete);
      const std::string path(path::path_ref_as_str(c.from.mapping.path));
      order.push_back(path);
      EXPECT_FALSE(c.from.observed) << path;
      EXPECT_FALSE(c.to.observed) << path;
      EXPECT_NE(c.from.mapping.node, state::INVALID_NODE) << path;
      EXPECT_EQ(c.to.mapping.node, state::INVALID_NODE) << path;
      EXPECT_EQ(c.to.address, state::NodeAddress{}) << path;
      EXPECT_EQ((c.from.flags & nf::File) != 0, path != "old") << path;
    }
    ASSERT_EQ(order.size(), 3u);
    if (mode == ScanMode::Stage) {
      EXPECT_EQ(order.back(), "old");
    }
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"old", "old/a.txt", "old/b.txt"}));
    fs::remove_all(work);
    fs::create_directories(work / ".vossel");
  }
}

// Started at an ignored path: a staged node is compared as usual without
// an event; a file where an unchanged tracked folder was, ignored as a
// file but not as a folder, is announced and handled as removed.
TEST_F(ScanFixture, AScanStartedAtAnIgnoredPathTable) {
  ignore_paths("*.tmp\nd\n!d/\n");
  build_tree({{"x.tmp", "x"}, {"d/"}, {"d/in.txt", "i"}});
  put(work / "x.tmp", "changed");
  fs::remove_all(work / "d");
  put(work / "d", "now a file");
  auto working = open_base();
  auto found = run_on_pool(state::find_node_by_path(*working, *access, "x.tmp", {}));
  ASSERT_TRUE(found);
  state::MarkRequest staged;
  staged.node = found->node;
  staged.staged = state::MarkPart{nf::StagedModify, true};
  ASSERT_TRUE(run_on_pool(state::mark_node_and_ancestors(*working, *access, staged)));
  struct Case {
    const char* path;
    std::vector<std::string> report;
    PathEvents events;
  } cases[] = {{"x.tmp", {"M x.tmp"}, {}}, {"d", {"D d", "D d/in.txt"}, {{0, "d"}}}};
  for (const auto& c : cases) {
    call.events();
    auto scanned = scan_from(c.path, working);
    ASSERT_TRUE(scanned) << scanned.error().display();
    EXPECT_EQ(summary(scanned->changes), c.report) << c.path;
    EXPECT_EQ(state::test::path_events(call.events()), c.events) << c.path;
  }
}

}  // namespace
}  // namespace vossel::scan::test
