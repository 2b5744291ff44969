/*
 * Checks the path helpers that prepare a status scan, then two operations on a staged tree: the
 * size count and the settling of links. The helpers are tested as plain functions on tables of
 * paths. The tree tests build nodes in the fixture's `tree`, run the operation through `call`, and
 * read the result, the events `call` gathered or the list of touched pairs. A linked repository is
 * reached through the opener given to the operation, so a test can replace it to make a link fail.
 */
#include "vossel/status/status_deltas.hpp"

#include <gtest/gtest.h>

#include "linked_tree_fixture.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/status/size_count.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::status {
namespace {

namespace nf = state::node_flags;

state::PathValue pv(std::string_view text) { return path::vossel_path_value_from_str(text); }

// The expected pair is the path in the working copy and the matching path in the layer's source. A
// request at or above the mount takes the whole mount. A request below it carries its remainder
// over: "art/shared/tex/a.png" leaves "tex/a.png", which gives "library/tex/a.png".
// "art/sharedness" begins with the same text but is another folder, so it has no scope.
TEST(LayerScopes, RequestedPathsAgainstAMountAsATable) {
  LayerStatusEntry layer;
  layer.config.target_path = "art/shared";
  layer.config.source_path = "library";
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::pair<std::string, std::string>> scope;
  };
  const Case cases[] = {
      {std::nullopt, std::pair<std::string, std::string>{"art/shared", "library"}},
      {"", std::pair<std::string, std::string>{"art/shared", "library"}},
      {"art", std::pair<std::string, std::string>{"art/shared", "library"}},
      {"art/shared", std::pair<std::string, std::string>{"art/shared", "library"}},
      {"art/shared/tex/a.png", std::pair<std::string, std::string>{"art/shared/tex/a.png", "library/tex/a.png"}},
      {"art/sharedness", std::nullopt},
      {"code", std::nullopt},
  };
  for (const Case& c : cases) {
    // No request and an empty request are different inputs with the same expected scope, so the
    // optional stays unset for the first and holds an empty path for the second.
    std::optional<state::PathValue> requested;
    if (c.requested) requested = pv(*c.requested);
    EXPECT_EQ(resolve_layer_scope(layer, requested), c.scope) << c.requested.value_or("<none>");
  }
}

TEST(ScanTargets, NestedPathsAreDroppedAndTheRootCoversAll) {
  auto texts = [](const std::vector<state::PathValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.emplace_back(path::path_ref_as_str(v));
    return out;
  };
  // The expected lists are in path order, not input order: "a/b" is dropped because "a" covers it,
  // although "a" comes last.
  EXPECT_EQ(texts(reduce_scan_targets({pv("a/b"), pv("c"), pv("a")})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(texts(reduce_scan_targets({pv("x"), pv(""), pv("y")})), (std::vector<std::string>{""}));
  EXPECT_TRUE(reduce_scan_targets({}).empty());
  // "ab" starts with the text "a" but does not lie below it, so both stay.
  EXPECT_EQ(texts(reduce_scan_targets({pv("ab"), pv("a")})), (std::vector<std::string>{"a", "ab"}));
}

TEST(ScanTargets, SharedDirectoriesOfUntrackedNeighbours) {
  auto targets = [](std::initializer_list<std::pair<const char*, bool>> list) {
    std::vector<StatusScanTarget> out;
    for (auto [p, untracked] : list) out.push_back(StatusScanTarget{pv(p), untracked, kScanTargetWalk, {}});
    return out;
  };
  // "x/y" holds two untracked targets and is listed together with its parent "x".
  EXPECT_EQ(shared_scan_directories(targets({{"x/y/1", true}, {"x/y/2", true}})),
            (std::vector<std::string>{"x", "x/y"}));
  // "a/c" holds a single target and is left out, while "a" lies above all three targets and "a/b"
  // above two.
  EXPECT_EQ(shared_scan_directories(targets({{"a/b/1", true}, {"a/b/2", true}, {"a/c/3", true}})),
            (std::vector<std::string>{"a", "a/b"}));
  // One of the two neighbours is tracked, which leaves a single untracked path and so nothing to
  // share.
  EXPECT_TRUE(shared_scan_directories(targets({{"a/b/1", true}, {"a/b/2", false}})).empty());
}

// Each component of the path is checked, not just the last. Windows ignores case and trailing dots
// or spaces in a name, takes a stream name after a colon and gives long names short forms such as
// "VOSSEL~1", so one folder can be reached by several spellings. The accepted rows mark the
// limits: "vossel~" has no digits after the tilde, "kvt~1x" has more than digits, and ".vosselx"
// and "my.vossel" are longer names.
TEST(ScanTargets, ASharedDirectoryNamingTheEngineFolderIsRefused) {
  struct Case {
    const char* directory;
    bool refused;
  };
  const Case cases[] = {
      {"x/y", false},           {"x/.VOSSEL", true},       {"x/.vossel./y", true}, {"VOSSEL~1", true},
      {"a/kvt~12/b", true},     {".Kvt ", true},           {".vossel:s", true},    {"x/.vosselx", false},
      {"x/vossel~", false},     {"x/my.vossel", false},    {"kvt~1x", false},
  };
  for (const auto& c : cases) {
    auto checked = check_shared_scan_directory(c.directory);
    EXPECT_EQ(!checked, c.refused) << c.directory;
    if (!checked) {
      EXPECT_TRUE(checked.error().is<error_set::InvalidPath>()) << c.directory;
      EXPECT_EQ(checked.error().display(), std::string("invalid path: ") + c.directory);
      bool framed = false;
      for (const auto& frame : checked.error().trace().locations)
        framed = framed || (frame.context && *frame.context == "creating a directory shared by untracked paths");
      EXPECT_TRUE(framed) << c.directory;
    }
  }
}

// Fixture for the size count. `count` builds the request from the fixture's tree and opener. An
// empty `paths` counts the whole tree, and `filter` stays null, so that nothing is left out, until
// a test sets it.
struct CountTrees : test::LinkedStagedTree {
  StatusResult<VosselRepositoryStatusSizeEventData> count(std::vector<state::PathValue> paths, std::size_t workers = 0) {
    SizeCountRequest request;
    request.paths = std::move(paths);
    request.staged = tree;
    request.access = access;
    request.open_link = opener();
    request.workers = workers;
    request.filter = filter;
    return call.run(run_size_count(std::move(request)));
  }
  std::shared_ptr<const filter::RepositoryFilter> filter;
};

// A requested path counts what a count from the root finds below it: a path
// the filter leaves out, or one inside a folder it leaves out, counts nothing.
TEST_F(CountTrees, RequestedPathsTheFilterLeavesOutCountNothing) {
  // Without the filter, the root would count two directories and five files: a, a/build, three
  // files in a/build, a/keep.txt and a/skip.tmp.
  const auto a = add("a", state::ROOT_NODE);
  const auto b = add("build", a);
  for (int i = 0; i < 3; ++i) add("f" + std::to_string(i), b, nf::File);
  add("keep.txt", a, nf::File);
  add("skip.tmp", a, nf::File);
  // Neither rule matches the name "f1". The case "a/build/f1" counts nothing only because its
  // folder is left out, so the parents of a requested path have to be tested too.
  auto rules = filter::parse_path_filter("build/\n*.tmp\n", "ignore");
  ASSERT_TRUE(rules);
  auto ignoring = std::make_shared<filter::RepositoryFilter>();
  ignoring->ignore = std::move(*rules);
  filter = ignoring;
  struct Case {
    const char* path;
    VosselRepositoryStatusSizeEventData expected;
  };
  // The pairs are directories, then files. A requested directory is not counted itself: "a" gives
  // no directory, while the root gives one for "a".
  const Case cases[] = {
      {"", {1, 1}},             // a and a/keep.txt
      {"a", {0, 1}},
      {"a/build", {0, 0}},
      {"a/build/f1", {0, 0}},
      {"a/skip.tmp", {0, 0}},
      {"a/keep.txt", {0, 1}},
  };
  for (const Case& c : cases) {
    auto out = count({pv(c.path)});
    ASSERT_TRUE(out) << c.path << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << c.path;
  }
}

TEST_F(CountTrees, AnEmptyTreeCountsNothingAndStillReports) {
  auto out = count({});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (VosselRepositoryStatusSizeEventData{0, 0}));
  // A count of zero still has to send its size event, and exactly one.
  std::size_t sizes = 0;
  for (const auto& e : call.events()) sizes += e.kind == kStatusSizeEvent ? 1 : 0;
  EXPECT_EQ(sizes, 1u);
}

TEST_F(CountTrees, LinksCountAsDirectoriesWithTheirContentAndPathsCountDirectly) {
  const auto a = add("a", state::ROOT_NODE);
  const auto b = add("b", a);
  for (int i = 0; i < 40; ++i) add("f" + std::to_string(i), b, nf::File);
  add("top", state::ROOT_NODE, nf::File);
  state::NodeAddress to_linked{};
  to_linked[0] = 0x11;
  // A link node's address carries the linked repository's id from byte 32 on, behind the 32 bytes
  // of a hash.
  std::copy(linked.begin(), linked.end(), to_linked.begin() + 32);
  add("vendor", a, nf::Link, to_linked);
  // The totals must not depend on how the work is divided. Zero is the default of `count`, so it
  // has to be a valid number of workers.
  for (std::size_t workers : {1u, 4u, 0u}) {
    auto whole = count({}, workers);
    ASSERT_TRUE(whole) << whole.error().display();
    // a, a/b, a/vendor (a link), a/vendor/folder; 40 files, top, a/vendor/inside.
    EXPECT_EQ(*whole, (VosselRepositoryStatusSizeEventData{4, 42})) << workers;
  }
  struct Case {
    const char* path;
    VosselRepositoryStatusSizeEventData expected;
  };
  // The link node is not counted when it is the requested path: "a/vendor" gives one directory,
  // its linked folder. A path that does not exist, in the tree or behind the link, counts nothing
  // and is no error.
  const Case cases[] = {
      {"top", {0, 1}},
      {"no/such/path", {0, 0}},
      {"a/vendor", {1, 1}},         // the linked folder and file
      {"a/vendor/inside", {0, 1}},  // a file of the linked state
      {"a/vendor/none", {0, 0}},
  };
  for (const Case& c : cases) {
    auto out = count({pv(c.path)});
    ASSERT_TRUE(out) << c.path << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << c.path;
  }
}

// A worker that fails, by an error or by ending abnormally, fails the count
// only after every other worker ended, and nothing is reported.
TEST_F(CountTrees, AFailingLinkFailsTheCountAfterAllWorkersEnded) {
  // The directories give the other workers something to do while one of them meets the failing
  // link.
  for (int i = 0; i < 8; ++i) add("d" + std::to_string(i), state::ROOT_NODE);
  add("vendor", state::ROOT_NODE, nf::Link, linked_address());
  struct Case {
    const char* name;
    bool throws;
    const char* message;
    const char* context;
  };
  // A returned error keeps its own message and gains a context frame. A thrown exception is
  // reported under a general message, and a null context means that no frame is checked.
  const Case cases[] = {
      {"error", false, "linked store unreadable", "resolving link target for count"},
      {"abnormal end", true, "Count worker task failed", nullptr},
  };
  for (const Case& c : cases) {
    SizeCountRequest request;
    request.paths = {path::empty_vossel_path_value()};
    request.staged = tree;
    request.access = access;
    request.workers = 4;
    // The exception is thrown inside the coroutine, so it appears when the result is awaited, not
    // when the opener is called. The coroutine reads `throws` from the closure, which must
    // therefore outlive it.
    request.open_link = [throws = c.throws](const state::RepositoryId&,
                                            const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      if (throws) throw std::runtime_error("linked store unreadable");
      co_return std::unexpected(state::internal_error("linked store unreadable"));
    };
    auto out = call.run(run_size_count(std::move(request)));
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().display().find(c.message), std::string::npos) << c.name << ": " << out.error().display();
    if (c.context) {
      EXPECT_TRUE(vossel::testing::has_context(out.error(), c.context)) << c.name;
    }
    for (const auto& e : call.events()) EXPECT_NE(e.kind, kStatusSizeEvent) << c.name;
  }
}

TEST_F(CountTrees, SettlingSkipsLinksTheFilterRejects) {
  // A changed link node with a touched pair of its linked repository: the
  // filter decides whether it is re-pinned.
  struct Case {
    const char* name;
    LinkSettleFilter admit;
    bool repinned;
  };
  const state::RepositoryId linked_here = linked;
  // An empty filter admits every link. The other two rows compare the same id with opposite
  // results, so only the filter's answer differs.
  const Case cases[] = {
      {"no filter", {}, true},
      {"admits the link", [&](const state::RepositoryId& id) { return id == linked_here; }, true},
      {"rejects the link", [&](const state::RepositoryId& id) { return id != linked_here; }, false},
  };
  for (const auto& c : cases) {
    // Each case needs a new tree, or the "vendor" node and link entry of the case before would
    // still be in it.
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
    state::NodeAddress to_linked{};
    std::copy(linked.begin(), linked.end(), to_linked.begin() + 32);
    // The change mark is needed: a link node without it is left alone, and then the first two
    // cases would fail whatever the filter says.
    const auto vendor = add("vendor", state::ROOT_NODE, nf::Link | nf::Dirty, to_linked);
    state::StateLink link;
    link.link_id = linked;
    link.local_node = vendor;
    ASSERT_TRUE(call.run(state::add_state_link(*tree, *access, link))) << c.name;
    auto opened = call.run(opener()(linked, state::Hash32{}));
    ASSERT_TRUE(opened) << c.name;
    // The list is passed by reference and a matched pair is taken out of it, so its size
    // afterwards shows whether the link was settled.
    std::vector<TouchedPair> touched{{opened->access, opened->state}};
    auto settled = call.run(settle_links(access, tree, touched, 0, opener(), c.admit));
    ASSERT_TRUE(settled) << c.name << ": " << settled.error().display();
    EXPECT_EQ(*settled, c.repinned) << c.name;
    EXPECT_EQ(touched.size(), c.repinned ? 0u : 1u) << c.name;
  }
}

TEST_F(CountTrees, SettlingWithNothingTouchedRepinsNothing) {
  std::vector<TouchedPair> touched;
  auto settled = call.run(settle_links(access, tree, touched, 0, opener()));
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_FALSE(*settled);
  // Starting at the depth limit is no error either: the call succeeds and reports that nothing was
  // re-pinned.
  auto deep = call.run(settle_links(access, tree, touched, kMaxSettleDepth, opener()));
  ASSERT_TRUE(deep);
  EXPECT_FALSE(*deep);
}

}  // namespace
}  // namespace vossel::status
