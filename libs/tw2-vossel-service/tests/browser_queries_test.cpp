#include "tw2/vossel_service/browser_queries.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service::test {
namespace {

TreeNode node(std::string path, std::optional<std::uint64_t> size = std::nullopt,
              std::optional<std::uint64_t> mtime = std::nullopt) {
  TreeNode n;
  n.path = path;
  n.name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  n.size = size;
  n.mtime = mtime;
  return n;
}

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
  EXPECT_TRUE(matches_filter_text(hero, "staticm"));
  EXPECT_FALSE(matches_filter_text(node("a.txt"), "zzz"));

  struct Case {
    const char* path;
    const char* folder;
    bool hidden;
  };
  const Case cases[] = {{".git/x", "", true},   {"a/.cache/x", "", true}, {"a/b.txt", "a", false},
                        {".a/b.txt", ".a", false}, {"a/.b", "a", true},      {"x/.y/z", "a", true}};
  for (const Case& c : cases) EXPECT_EQ(is_hidden_below(c.path, c.folder), c.hidden) << c.path << " in " << c.folder;
}

TEST(BrowserHelpers, OrdersAndDirections) {
  const TreeNode none = node("b", std::nullopt, std::nullopt), old = node("a", 5, 10), young = node("c", 1, 20);
  EXPECT_TRUE(browser_file_order(none, old, "modified", "asc"));
  EXPECT_TRUE(browser_file_order(old, none, "modified", "desc"));
  EXPECT_TRUE(browser_file_order(old, young, "modified", "DESC")) << "only \"desc\" reverses";
  EXPECT_TRUE(browser_file_order(none, young, "size", "asc")) << "absent size counts as 0";
  EXPECT_TRUE(browser_folder_order(node("Alpha"), node("beta"), "name", "asc"));
  EXPECT_TRUE(browser_file_order(node("z/a.txt"), node("a/z.txt"), "name", "descending")) ;
  EXPECT_TRUE(browser_file_order(node("a/z.txt"), node("b/a.txt"), "location", "asc"));
}

struct BrowserEngine : EngineServiceFixture {
  void SetUp() override {
    EngineServiceFixture::SetUp();
    write_file(work / "art" / "one.txt", "one");
    write_file(work / "art" / "two.txt", "two");
    write_file(work / "b.txt", "b");
    write_file(work / ".hidden" / "h.txt", "h");
    write_file(work / "sub" / "deep" / "d.txt", "d");
    commit_all(work, "first");
    write_file(work / "art" / "one.txt", "changed one");
    write_file(work / "art" / "new.txt", "untracked");
    ASSERT_TRUE(run_to_end(load_changes(*service, *provider, true)).has_value());
  }
  BrowserPage browse(BrowserRequest request) {
    auto page = run_to_end(service_browse_tree(*service, *provider, std::move(request)));
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error());
    return page ? std::move(*page) : BrowserPage{};
  }
  static std::vector<std::string> paths(const std::vector<TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.path);
    return out;
  }
};

TEST_F(BrowserEngine, DirectListingPagesFilesOnlyAndOverlaysTheWorkingCopy) {
  BrowserRequest root;
  root.offset = 0;
  root.limit = 1;
  root.hide_hidden = true;
  const BrowserPage page = browse(root);
  EXPECT_TRUE(service->state().tree_loaded()) << "a missing tree is loaded first";
  EXPECT_EQ(paths(page.folders), (std::vector<std::string>{"art", "sub"}));
  EXPECT_EQ(page.hidden_folder_count, 1u);
  EXPECT_EQ(paths(page.files), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(page.total_file_count, 1u);
  const TreeNode& art = page.folders[0];
  EXPECT_FALSE(art.child_status_counts.empty()) << "a folder holding changes records them";
  EXPECT_TRUE(page.folders[1].has_subfolders);

  BrowserRequest in_art;
  in_art.folder = "/art/";
  in_art.limit = 10;
  const BrowserPage listed = browse(in_art);
  EXPECT_EQ(paths(listed.files), (std::vector<std::string>{"art/new.txt", "art/one.txt", "art/two.txt"}));
  EXPECT_EQ(listed.files[1].status, git::WorkingCopyFileStatus::Kind::Modified);
  EXPECT_EQ(listed.files[1].size, 11u);
  EXPECT_EQ(listed.files[0].status, git::WorkingCopyFileStatus::Kind::Untracked);

  in_art.offset = 10;
  const BrowserPage beyond = browse(in_art);
  EXPECT_TRUE(beyond.files.empty());
  EXPECT_EQ(beyond.total_file_count, 3u);

  service->state().checkout_position.update_if_changed(CheckoutPosition{"main", "rev"});
  in_art.offset = 0;
  const BrowserPage pinned = browse(in_art);
  EXPECT_EQ(paths(pinned.files), (std::vector<std::string>{"art/one.txt", "art/two.txt"})) << "no overlay";
}

TEST_F(BrowserEngine, DrillDownListsEveryFileBelowWithHiddenCounts) {
  BrowserRequest all;
  all.drill_down = true;
  all.hide_hidden = true;
  all.limit = 100;
  const BrowserPage page = browse(all);
  EXPECT_TRUE(page.folders.empty());
  EXPECT_EQ(page.hidden_file_count, 1u);
  EXPECT_EQ(page.total_file_count, 5u);
  EXPECT_EQ(paths(page.files),
            (std::vector<std::string>{"b.txt", "sub/deep/d.txt", "art/new.txt", "art/one.txt", "art/two.txt"}));
  all.folder = "art";
  all.filter = "NEW";
  const BrowserPage filtered = browse(all);
  EXPECT_EQ(paths(filtered.files), (std::vector<std::string>{"art/new.txt"}));
  EXPECT_NE(browser_page_json(filtered).find("\"total_file_count\":1"), std::string::npos);
}

TEST(BrowserFailures, TreeThatCannotLoadFailsWithItsText) {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  provider.listing_error = vcs::VcsError::internal("listing broke");
  auto page = run_to_end(service_browse_tree(service, provider, BrowserRequest{}));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "listing broke");
}

}  // namespace
}  // namespace tw2::vossel_service::test
