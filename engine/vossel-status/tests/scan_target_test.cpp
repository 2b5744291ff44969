/*
 * Resolves one requested path at a time against a small staged tree and checks its class: to be
 * walked, missing, or an engine folder. The fixture builds the tree with its link, the folder on
 * disk and the inputs; the tests then vary the path, the filter, the file system operation or a
 * damaged node. They read back the class, the entry found, a walk error that was kept, and the
 * events sent. The last test passes a resolved entry on to the delta comparison, which shows how
 * the two steps fit together.
 */
#include "vossel/status/scan_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "linked_tree_fixture.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/status/path_deltas.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::status {
namespace {

namespace nf = state::node_flags;

// A staged tree with a folder, a file and a link, and a working copy on disk:
//   a/            folder       (disk: a/)
//   a/vendor      link         (linked state: inside, folder)
//   top           file
struct ScanTargetTree : test::LinkedStagedTree {
  std::filesystem::path work = dir / "work";
  state::NodeId folder_a = 0;
  state::NodeId top = 0;

  void SetUp() override {
    // The base set-up comes first, since the nodes below are added to the tree it provides. Folder
    // a must be added before vendor, which hangs below it.
    LinkedStagedTree::SetUp();
    folder_a = add("a", state::ROOT_NODE);
    top = add("top", state::ROOT_NODE, nf::File);
    add("vendor", folder_a, nf::Link, linked_address());
    // Only a is created on disk. Tests that need more make it themselves, so an absent path is
    // absent unless the test says otherwise.
    std::filesystem::create_directories(work / "a");
  }
  ScanTargetInputs scan_target_inputs(std::string_view path, bool report_missing) {
    ScanTargetInputs in;
    in.state = tree;
    in.access = access;
    in.path = path::vossel_path_value_from_str(path);
    // The questions to the disk are answered relative to this folder, so the real file system
    // decides whether a target is present.
    in.operation = working_copy::FilesystemOperation::native(work.string());
    in.open_link = opener();
    in.report_missing = report_missing;
    return in;
  }
  // The paths of the events 132 sent, each checked to end with a NUL.
  std::vector<std::string> missing_target_events() {
    // Reading the events also takes them out, so a second call reports only what was sent since.
    // Events of other kinds are dropped along the way.
    std::vector<std::string> out;
    for (const auto& e : call.events()) {
      if (e.kind != static_cast<std::uint32_t>(storage::EngineEventKind::InvalidPathIgnored)) continue;
      const auto* p = e.payload_as<storage::InvalidPathIgnoredEvent>();
      if (!p) continue;
      // The expectation records a null pointer as a failure but does not stop the test, so the
      // condition after it keeps the pointer from being followed.
      EXPECT_NE(p->path.data(), nullptr);
      if (p->path.data()) {
        // The length does not include the NUL, so it is looked for one position past the path's
        // own characters.
        EXPECT_EQ(p->path.data()[p->path.length()], '\0');
      }
      out.emplace_back(p->path.view());
    }
    return out;
  }
};

TEST_F(ScanTargetTree, ThePartsCasesAsATable) {
  // These three folders make the "present" cases true. There is no a/.vossel and no
  // a/vendor/nothing, which the "missing" cases rely on.
  std::filesystem::create_directories(work / ".vossel");
  std::filesystem::create_directories(work / "a" / ".kvt");
  std::filesystem::create_directories(work / "a" / "vendor" / "fresh");
  struct Case {
    const char* name;
    const char* path;
    bool report_missing;
    std::uint8_t target_class;
    bool untracked;
    bool in_link;       // the entry lies in the linked state
    bool event_132;     // the path was sent as missing
    bool walk_error;
  };
  const Case cases[] = {
      // Ordinary walks: class 0 at once, whatever the disk holds.
      {"ordinary, held", "top", true, kScanTargetWalk, false, false, false, false},
      {"ordinary, not held and not on disk", "gone/file", true, kScanTargetWalk, true, false, false, false},
      // Through a link.
      {"link resolves", "a/vendor/inside", true, kScanTargetWalk, false, true, false, false},
      {"link does not resolve, on disk", "a/vendor/fresh", true, kScanTargetWalk, true, false, false, false},
      {"link does not resolve, missing, reported", "a/vendor/nothing", true, kScanTargetMissing, true, false, true,
       false},
      {"link does not resolve, missing, silent", "a/vendor/nothing", false, kScanTargetMissing, true, false, false,
       false},
      // The engine folder, below the root or a tracked folder.
      {"engine folder present", ".vossel", true, kScanTargetEngineFolder, true, false, false, false},
      {"engine folder present, below a folder", "a/.kvt", true, kScanTargetEngineFolder, true, false, false, false},
      {"engine folder absent, reported", "a/.vossel", true, kScanTargetMissing, true, false, true, false},
      {"engine folder absent, silent", "a/.vossel", false, kScanTargetMissing, true, false, false, false},
  };
  for (const Case& c : cases) {
    (void)call.events();
    // The counter runs on through the cases, so it is compared with its value just before the call
    // and not with zero.
    const int opens_before = link_opens;
    auto out = call.run(resolve_scan_target(scan_target_inputs(c.path, c.report_missing)));
    EXPECT_EQ(out.target_class, c.target_class) << c.name;
    EXPECT_EQ(out.untracked, c.untracked) << c.name;
    EXPECT_EQ(out.walk_error.has_value(), c.walk_error) << c.name;
    // An entry comes with state and access even when no node was found. The next line follows the
    // access pointer, so the test stops here if it is null.
    ASSERT_TRUE(out.entry.state && out.entry.access) << c.name;
    EXPECT_EQ(out.entry.access->repository_id == linked, c.in_link) << c.name;
    // An untracked target and an invalid node id go together in these cases.
    EXPECT_EQ(out.entry.node == state::INVALID_NODE, c.untracked) << c.name;
    EXPECT_EQ(missing_target_events(), c.event_132 ? std::vector<std::string>{c.path} : std::vector<std::string>{})
        << c.name;
    // The check is chosen by the start of the case's name, so renaming such a case would silently
    // turn it off.
    if (std::string_view(c.name).starts_with("ordinary")) {
      EXPECT_EQ(link_opens, opens_before) << c.name;
    }
  }
  auto held = call.run(resolve_scan_target(scan_target_inputs("top", true)));
  EXPECT_EQ(held.entry.node, top);
  auto inside = call.run(resolve_scan_target(scan_target_inputs("a/vendor/inside", true)));
  EXPECT_FALSE(state::is_no_node(inside.entry.node));
  // The node id belongs to the linked state, so it is read through the state and access of the
  // entry and not through the fixture's tree.
  auto read = call.run(state::read_state_node(*inside.entry.state, *inside.entry.access, inside.entry.node));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->is_file());
}

TEST_F(ScanTargetTree, AnOrdinaryWalkNeverAsksTheDisk) {
  // A provider that fails every question would make a path it is asked
  // about count as present: the ordinary walk must not ask it.
  auto in = scan_target_inputs("gone", true);
  in.operation = std::make_shared<working_copy::FilesystemOperation>(working_copy::VirtualRoot{"/m", "/m", nullptr}, false);
  auto out = call.run(resolve_scan_target(std::move(in)));
  EXPECT_EQ(out.target_class, kScanTargetWalk);
  EXPECT_TRUE(out.untracked);
  EXPECT_TRUE(missing_target_events().empty());
}

TEST_F(ScanTargetTree, AFailingMetadataCallCountsAsAPresentFolder) {
  auto in = scan_target_inputs(".vossel", true);
  // The same failing operation as in the test above, but for this name the disk is asked. The
  // failed answer counts as "present", so the class is the engine folder and no missing event is
  // sent, although reporting is on.
  in.operation = std::make_shared<working_copy::FilesystemOperation>(working_copy::VirtualRoot{"/m", "/m", nullptr}, false);
  auto out = call.run(resolve_scan_target(std::move(in)));
  EXPECT_EQ(out.target_class, kScanTargetEngineFolder);
  EXPECT_TRUE(missing_target_events().empty());
}

TEST_F(ScanTargetTree, TheFilterAndTheStandingNodeDecideTheEngineFolderClass) {
  // "top" is a file in the state but a folder holding ".vossel" on disk.
  std::filesystem::create_directories(work / "top" / ".vossel");
  std::filesystem::create_directories(work / "a" / ".vossel");
  auto ignored = std::make_shared<filter::RepositoryFilter>();
  auto rules = filter::parse_path_filter(".vossel\n", "ignore");
  ASSERT_TRUE(rules);
  ignored->ignore = std::move(*rules);
  struct Case {
    const char* path;
    bool filtered;
    std::uint8_t target_class;
    std::size_t events_102;
  };
  // Without a filter a/.vossel is an engine folder. With the rule it becomes an ordinary walk and
  // one path event is sent. For top/.vossel the state holds a file at top, so there is no tracked
  // folder for it to lie in and it is walked as well.
  const Case cases[] = {
      {"a/.vossel", false, kScanTargetEngineFolder, 0},
      {"a/.vossel", true, kScanTargetWalk, 1},
      {"top/.vossel", false, kScanTargetWalk, 0},
  };
  for (const Case& c : cases) {
    auto in = scan_target_inputs(c.path, true);
    if (c.filtered) in.filter = ignored;
    auto out = call.run(resolve_scan_target(std::move(in)));
    EXPECT_EQ(out.target_class, c.target_class) << c.path << " filtered " << c.filtered;
    EXPECT_EQ(state::test::path_events(call.events()).size(), c.events_102) << c.path << " filtered " << c.filtered;
  }
}

TEST_F(ScanTargetTree, TheFilterDecidesTheTargetFromItsParentsPosition) {
  // A file named like the engine folder, under a rule that only ignores
  // folders of that name: the rule must not apply to it.
  vossel::testing::write_file(work / "a" / ".vossel", "x");
  auto folders_only = std::make_shared<filter::RepositoryFilter>();
  auto rules = filter::parse_path_filter(".vossel/\n", "ignore");
  ASSERT_TRUE(rules);
  folders_only->ignore = std::move(*rules);
  auto in = scan_target_inputs("a/.vossel", true);
  in.filter = folders_only;
  auto out = call.run(resolve_scan_target(std::move(in)));
  // Had the rule applied, the class would be an ordinary walk with one path event, as in the
  // filtered case of the test above.
  EXPECT_EQ(out.target_class, kScanTargetEngineFolder);
  EXPECT_TRUE(state::test::path_events(call.events()).empty());
}

TEST_F(ScanTargetTree, AWalkErrorIsKeptAsideAndTheDiskDecides) {
  // "a" claims a first child in a block the state does not have.
  state::test::poke_test_node(*tree, *access, folder_a, [](state::Node& n) { n.child = 0x00ABCDEF; });
  struct Case {
    const char* path;
    bool report_missing;
    std::uint8_t target_class;
    bool event_132;
  };
  std::filesystem::create_directories(work / "a" / "there");
  // The walk fails for each of these paths, and the disk then settles the class. The absent one is
  // missing, with an event only if reporting is on; the one that is there is walked.
  const Case cases[] = {
      {"a/nothing", true, kScanTargetMissing, true},
      {"a/nothing", false, kScanTargetMissing, false},
      {"a/there", true, kScanTargetWalk, false},
  };
  for (const Case& c : cases) {
    auto out = call.run(resolve_scan_target(scan_target_inputs(c.path, c.report_missing)));
    // The error is handed back beside the class, so the caller gets both.
    ASSERT_TRUE(out.walk_error) << c.path;
    EXPECT_EQ(out.target_class, c.target_class) << c.path;
    EXPECT_EQ(missing_target_events(), c.event_132 ? std::vector<std::string>{c.path} : std::vector<std::string>{})
        << c.path;
  }
}

TEST_F(ScanTargetTree, ATargetThroughALinkIsWalkedInTheLinkedState) {
  // The linked "inside" is a file of 6 bytes in its state; on disk it has 3.
  std::filesystem::create_directories(work / "a" / "vendor");
  vossel::testing::write_file(work / "a" / "vendor" / "inside", "abc");
  auto resolved = call.run(resolve_scan_target(scan_target_inputs("a/vendor/inside", false)));
  ASSERT_EQ(resolved.target_class, kScanTargetWalk);
  PathDeltaRequest request;
  // Carries the linked state, its access and the node found there, so the comparison starts inside
  // the link and not at the root of the staged tree.
  request.state = resolved.entry;
  request.node_resolved = true;
  request.working_tree = work;
  request.open_link = opener();
  request.probe = std::make_shared<state_data::FileProbe>();
  request.operation = working_copy::FilesystemOperation::native(work.string());
  // The full path in the working copy, through the link. The event names the file by this path and
  // not by its place in the linked state.
  request.path = path::vossel_path_value_from_str("a/vendor/inside");
  auto statistics = new_status_statistics();
  request.reporting = PathDeltaReporting{statistics, true};
  auto totals = call.run(compute_path_deltas_against_filesystem(std::move(request)));
  ASSERT_TRUE(totals) << totals.error().display();
  std::vector<std::pair<std::string, std::uint64_t>> reported;
  for (const auto& e : call.events())
    if (e.kind == kStatusPathEvent)
      if (const auto* p = e.payload_as<VosselRepositoryStatusPathEventData>()) reported.emplace_back(p->path.view(), p->size);
  // The size is the 3 bytes on disk and not the 6 of the linked state; this difference is what
  // makes the file count as modified.
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::uint64_t>>{{"a/vendor/inside", 3}}));
  EXPECT_EQ(read_status_statistics(*statistics).modified, 1u);
}

}  // namespace
}  // namespace vossel::status
