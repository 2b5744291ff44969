/*
 * Checks what the file browser lists: sort keys and filters, one folder at a time, everything
 * below a folder, and nested repositories merged into one page. The listing fixture stores a
 * working-copy overlay in the service first; the tree is loaded from canned entries by the first
 * browse, and each page is built from the two together. Later tests cover a tree that cannot load
 * and a position peek that must not wait for a writer.
 */
#include "tw2/vossel_service/browser_queries.hpp"
#include "tw2/vossel_service/browser_drill_down.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "tw2/logging/event.hpp"

#include "loads_fixture.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service::test {
namespace {

TreeNode node(std::string path, std::optional<std::uint64_t> size = std::nullopt,
              std::optional<std::uint64_t> mtime = std::nullopt) {
  TreeNode n;
  n.path = path;
  // The name is what follows the last slash, or the whole path when there is none.
  n.name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  n.size = size;
  n.mtime = mtime;
  return n;
}

// The key is lower case. A display name replaces the stem but keeps the extension, and the class
// adds its part after the last dot: "/Script/Engine.StaticMesh" gives "(staticmesh)".
TEST(BrowserHelpers, DisplayKeyFilterAndHidden) {
  TreeNode hero = node("maps/Hero.uasset");
  EXPECT_EQ(browser_display_key(hero), "hero.uasset");
  hero.display_name = "Big Hero";
  EXPECT_EQ(browser_display_key(hero), "big hero.uasset");
  hero.object_class = "/Script/Engine.StaticMesh";
  EXPECT_EQ(browser_display_key(hero), "big hero.uasset (staticmesh)");
  TreeNode plain = node("README");
  plain.display_name = "Read";
  plain.object_class = "/Game/Thing.Blueprint";
  EXPECT_EQ(browser_display_key(plain), "read (blueprint)");

  EXPECT_TRUE(matches_filter_text(hero, ""));
  EXPECT_TRUE(matches_filter_text(hero, "BIG"));
  // Matches only within the class part, so the filter looks at more than the file name.
  EXPECT_TRUE(matches_filter_text(hero, "staticm"));
  EXPECT_FALSE(matches_filter_text(node("a.txt"), "zzz"));

  // Only the parts below the folder count, so ".a/b.txt" seen from ".a" is not hidden. A path that
  // is not under the folder is judged as a whole, as in the last case.
  struct Case {
    const char* path;
    const char* folder;
    bool hidden;
  };
  const Case cases[] = {{".git/x", "", true},      {"a/.cache/x", "", true}, {"a/b.txt", "a", false},
                        {".a/b.txt", ".a", false}, {"a/.b", "a", true},      {"x/.y/z", "a", true}};
  for (const Case& c : cases) EXPECT_EQ(is_hidden_below(c.path, c.folder), c.hidden) << c.path << " in " << c.folder;
}

TEST(BrowserHelpers, OrdersAndDirections) {
  const TreeNode none = node("b", std::nullopt, std::nullopt), old = node("a", 5, 10), young = node("c", 1, 20);
  // A missing time sorts as the oldest: first ascending, last descending.
  EXPECT_TRUE(browser_file_order(none, old, "modified", "asc"));
  EXPECT_TRUE(browser_file_order(old, none, "modified", "desc"));
  EXPECT_TRUE(browser_file_order(old, young, "modified", "DESC")) << "only \"desc\" reverses";
  EXPECT_TRUE(browser_file_order(none, young, "size", "asc")) << "absent size counts as 0";
  EXPECT_TRUE(browser_folder_order(node("Alpha"), node("beta"), "name", "asc"));
  // Any direction other than exactly "desc" sorts ascending. By name a.txt comes before z.txt even
  // though their folders are the other way round; by location the path decides.
  EXPECT_TRUE(browser_file_order(node("z/a.txt"), node("a/z.txt"), "name", "descending"));
  EXPECT_TRUE(browser_file_order(node("a/z.txt"), node("b/a.txt"), "location", "asc"));
}

// A listing of canned entries; the overlay comes from the changes load's
// own store step.
class CannedListing : public TreeListingProvider {
 public:
  std::vector<vossel::DumpEntry> entries;
  std::optional<vcs::VcsError> error;
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string>) override {
    // The entries are returned as a copy, so the same listing can be asked for again.
    if (error) co_return std::unexpected(*error);
    co_return entries;
  }
};

// Content given as a string marks a file, and as an integer a folder. The size is always 1, so any
// other size in a page must come from the working copy.
vossel::DumpEntry listed(std::string path, bool file = true) {
  vossel::DumpEntry e;
  e.path = std::move(path);
  if (file)
    e.content = std::string(64, 'a');
  else
    e.content = std::uint64_t{0};
  e.size = 1;
  return e;
}

VosselStatusEntry changed_entry(std::string path, VosselFileStatus status) {
  return {std::move(path), std::nullopt, false, {}, VosselNodeKind::File, status};
}

struct BrowserListing : ::testing::Test {
  tw2::testing::TempDir dir;
  std::shared_ptr<VosselService> service =
      std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  CannedListing listing;
  // Only "art" exists on disk; the other paths are known from the listing alone. The overlay is
  // stored while no tree is loaded yet, and a failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    listing.entries = {listed("art", false), listed("art/one.txt"),     listed("art/two.txt"),
                       listed("b.txt"),      listed(".hidden", false),  listed(".hidden/h.txt"),
                       listed("sub", false), listed("sub/deep", false), listed("sub/deep/d.txt")};
    std::filesystem::create_directories(dir.path() / "art");
    std::ofstream(dir.path() / "art" / "one.txt") << "changed one";
    std::ofstream(dir.path() / "art" / "new.txt") << "untracked";
    VosselStatus status;
    status.entries = {changed_entry("art/one.txt", VosselFileStatus::Modified),
                      changed_entry("art/new.txt", VosselFileStatus::Untracked)};
    ASSERT_TRUE(run_to_end(populate_changes(*service, status, {})).has_value());
  }
  // A failed browse is reported and yields an empty page, so the test goes on to its remaining
  // checks.
  BrowserPage browse(BrowserRequest request) {
    auto page = run_to_end(service_browse_tree(*service, listing, std::move(request)));
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error());
    return page ? std::move(*page) : BrowserPage{};
  }
  static std::vector<std::string> paths(const std::vector<TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.path);
    return out;
  }
};

TEST_F(BrowserListing, DirectListingPagesFilesOnlyAndOverlaysTheWorkingCopy) {
  BrowserRequest root;
  // The limit counts files only: both folders appear beside the single file. The hidden folder is
  // left out of the list but counted.
  root.limit = 1;
  root.hide_hidden = true;
  const BrowserPage page = browse(root);
  EXPECT_TRUE(service->state().tree_loaded()) << "a missing tree is loaded first";
  EXPECT_EQ(paths(page.folders), (std::vector<std::string>{"art", "sub"}));
  EXPECT_EQ(page.hidden_folder_count, 1u);
  EXPECT_EQ(paths(page.files), (std::vector<std::string>{"b.txt"}));
  EXPECT_FALSE(page.folders[0].child_status_counts.empty()) << "a folder holding changes records them";
  EXPECT_TRUE(page.folders[1].has_subfolders);

  BrowserRequest in_art;
  // Slashes around the folder are accepted; the drill-down test passes the same folder without
  // them.
  in_art.folder = "/art/";
  in_art.limit = 10;
  const BrowserPage listed_art = browse(in_art);
  // new.txt comes from the overlay alone, two.txt from the tree alone and one.txt from both. Its
  // size 11 is the length of "changed one" on disk, replacing the listed 1.
  EXPECT_EQ(paths(listed_art.files), (std::vector<std::string>{"art/new.txt", "art/one.txt", "art/two.txt"}));
  EXPECT_EQ(listed_art.files[1].status, git::WorkingCopyFileStatus::Kind::Modified);
  EXPECT_EQ(listed_art.files[1].size, 11u);
  EXPECT_EQ(listed_art.files[0].status, git::WorkingCopyFileStatus::Kind::Untracked);

  in_art.offset = 10;
  const BrowserPage beyond = browse(in_art);
  EXPECT_TRUE(beyond.files.empty());
  // An offset past the end gives an empty page but keeps the total.
  EXPECT_EQ(beyond.total_file_count, 3u);

  // With a checkout position set the overlay is left out, so the untracked new.txt disappears.
  service->state().checkout_position.update_if_changed(CheckoutPosition{"main", "rev"});
  in_art.offset = 0;
  EXPECT_EQ(paths(browse(in_art).files), (std::vector<std::string>{"art/one.txt", "art/two.txt"})) << "no overlay";
}

TEST_F(BrowserListing, DrillDownListsEveryFileBelowWithHiddenCounts) {
  BrowserRequest all;
  all.drill_down = true;
  all.hide_hidden = true;
  all.limit = 100;
  const BrowserPage page = browse(all);
  EXPECT_TRUE(page.folders.empty());
  EXPECT_EQ(page.hidden_file_count, 1u);
  EXPECT_EQ(page.total_file_count, 5u);
  // Sorted by file name, not by path: b, d, new, one, two. The hidden h.txt is in its own count
  // and not in the total of 5.
  EXPECT_EQ(paths(page.files),
            (std::vector<std::string>{"b.txt", "sub/deep/d.txt", "art/new.txt", "art/one.txt", "art/two.txt"}));
  all.folder = "art";
  all.filter = "NEW";
  const BrowserPage filtered = browse(all);
  EXPECT_EQ(paths(filtered.files), (std::vector<std::string>{"art/new.txt"}));
  // The total is taken after filtering, so it is 1 here and not 5.
  EXPECT_NE(browser_page_json(filtered).find("\"total_file_count\":1"), std::string::npos);
}

// The engine reports the rename itself; no move was seen on disk.
TEST_F(BrowserListing, ARenamedFileIsListedUnderItsNewPathOnly) {
  std::ofstream(dir.path() / "art" / "2.txt") << "was two";
  VosselStatus status;
  VosselStatusEntry renamed = changed_entry("art/2.txt", VosselFileStatus::Renamed);
  renamed.old_path = "art/two.txt";
  status.entries = {renamed};
  // This status replaces the one from SetUp, which is why new.txt is no longer listed. The old
  // path two.txt is dropped although the tree still holds it.
  ASSERT_TRUE(run_to_end(populate_changes(*service, status, {})).has_value());
  for (const bool drill_down : {false, true}) {
    BrowserRequest in_art;
    in_art.folder = "art";
    in_art.drill_down = drill_down;
    in_art.limit = 10;
    const BrowserPage page = browse(in_art);
    EXPECT_EQ(paths(page.files), (std::vector<std::string>{"art/2.txt", "art/one.txt"})) << drill_down;
    EXPECT_EQ(page.total_file_count, 2u) << drill_down;
  }
}

class DrillDownWarnings : public logging::Collector {
 public:
  std::mutex mutex;
  std::string text;
  // Keeps only message fields that hold debug text and ends each with a line feed, so the tests
  // can search one string.
  void collect(const logging::Event& event) override {
    std::lock_guard lock(mutex);
    for (const logging::Field& f : event.fields)
      if (f.name == "message")
        if (const auto* t = std::get_if<logging::DebugText>(&f.value)) text += t->text + "\n";
  }
};

// A nested repository's canned files, listed as the browser lists them.
NestedRepositoryListing nested_listing(std::string path, std::vector<std::string> files) {
  NestedRepositoryListing repo;
  repo.path = std::move(path);
  // The file names are captured by value because the callable outlives this function.
  repo.list = [files](const BrowserRequest& request) -> std::expected<FileListing, std::string> {
    FileListing out;
    for (const auto& f : files) {
      if (request.hide_hidden && is_hidden_below(f, "")) {
        ++out.hidden;
        continue;
      }
      out.page.push_back(node(f));
    }
    // The total is taken before the page is cut to the limit, so it counts every shown file. The
    // offset is not applied here: the page always starts at the first file.
    out.total = out.page.size();
    if (out.page.size() > request.limit) out.page.resize(request.limit);
    return out;
  };
  return repo;
}

TEST_F(BrowserListing, DrillDownMergesTheNestedRepositoriesAndLeavesOutTheBrokenOnes) {
  std::vector<NestedRepositoryListing> registered;
  registered.push_back(nested_listing("sub/deep", {"c.txt", ".dot/e.txt"}));
  NestedRepositoryListing unresolved;
  unresolved.path = "lib";
  unresolved.resolve_error = "no such repository";
  registered.push_back(unresolved);
  registered.push_back(nested_listing("lib/inner", {"i.txt"}));  // below the one left out
  NestedRepositoryListing failing;
  failing.path = "vendor";
  failing.list = [](const BrowserRequest&) -> std::expected<FileListing, std::string> {
    return std::unexpected(std::string("listing broke"));
  };
  registered.push_back(failing);
  registered.push_back(nested_listing(".tools", {"t1.txt", "t2.txt"}));
  registered.push_back(nested_listing("art2", {"a0.txt"}));

  BrowserRequest all;
  all.hide_hidden = true;
  all.offset = 1;
  all.limit = 4;
  auto recorder = std::make_shared<DrillDownWarnings>();
  // The recorder must be in place before the drill-down runs, and it is taken out again before its
  // text is read.
  ASSERT_TRUE(logging::install_collector(recorder));
  auto page = run_to_end(service_drill_down(*service, listing, all, registered));
  logging::uninstall_collector(recorder.get());
  const std::string warnings = recorder->text;
  ASSERT_TRUE(page.has_value()) << page.error();
  // Root: 5 shown, 1 hidden; sub/deep: 1 shown, 1 hidden; .tools: 2 hidden; art2: 1.
  EXPECT_EQ(page->total_file_count, 7u);
  // t1.txt and t2.txt are not hidden inside their own repository; they count as hidden because the
  // folder holding it begins with a dot.
  EXPECT_EQ(page->hidden_file_count, 4u);
  // By name: a0, b, c, d, new, one, two; the page starts at the second.
  EXPECT_EQ(paths(page->files), (std::vector<std::string>{"b.txt", "sub/deep/c.txt", "sub/deep/d.txt", "art/new.txt"}));
  EXPECT_NE(warnings.find("drill-down: lib and the submodules below it left out: no such repository"), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("drill-down: vendor left out: listing broke"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("lib/inner"), std::string::npos) << "left out silently: " << warnings;

  // Below a folder only the repositories inside it take part; none: the root's own listing.
  BrowserRequest in_art;
  in_art.folder = "art";
  in_art.limit = 10;
  auto only_root = run_to_end(service_drill_down(*service, listing, in_art, registered));
  ASSERT_TRUE(only_root.has_value());
  // The repository at "art2" shares the prefix "art" but is not inside that folder, so a0.txt must
  // not appear.
  EXPECT_EQ(paths(only_root->files), (std::vector<std::string>{"art/new.txt", "art/one.txt", "art/two.txt"}));
}

// The provider's error text has to reach the caller unchanged, with no page built.
TEST(BrowserFailures, TreeThatCannotLoadFailsWithItsText) {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  CannedListing provider;
  provider.error = vcs::VcsError::internal("listing broke");
  auto page = run_to_end(service_browse_tree(service, provider, BrowserRequest{}));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "listing broke");
}

// A checkout writing the position must not hold up the readers that only
// peek: while it holds the slot, the peek answers "no position" at once.
TEST(CheckoutPositionPeek, AnswersAtOnceWhileACheckoutWritesTheSlot) {
  VosselState state(std::filesystem::temp_directory_path());
  EXPECT_FALSE(try_peek_checkout_position(state));
  // The slot has to be loaded before the thread starts: modify_if_loaded would otherwise skip the
  // callback and the acquire below would wait forever.
  state.checkout_position.update_if_changed(CheckoutPosition{"main", "r1"});
  EXPECT_TRUE(try_peek_checkout_position(state));
  // One semaphore reports that the writer is inside the slot, the other lets it leave, so the peek
  // surely falls in between.
  std::binary_semaphore writing(0), finish(0);
  std::thread checkout([&] {
    state.checkout_position.modify_if_loaded([&](CheckoutPosition&) {
      writing.release();
      // Bounded only so that a peek that waits fails instead of hanging.
      (void)finish.try_acquire_for(std::chrono::seconds(20));
    });
  });
  writing.acquire();
  // Kept in a variable so that the writer is released and joined before the result is judged.
  const bool peeked = try_peek_checkout_position(state);
  finish.release();
  checkout.join();
  EXPECT_FALSE(peeked);
  // Shows that the earlier "no position" came from the busy slot and not from a lost value.
  EXPECT_TRUE(try_peek_checkout_position(state));
}

}  // namespace
}  // namespace tw2::vossel_service::test
