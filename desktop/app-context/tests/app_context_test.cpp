/*
 * Checks context generation from the frontend asset table, and the scope that decides which local
 * files may be reached. The first three tests build a context with or without updater settings,
 * directly or through the thread body, and compare it with fixed values, so a change to the
 * built-in configuration, manifests or access table has to be matched here. The last one creates
 * real folders and files, because the answers depend on what exists on disk and where links lead.
 */
#include "tw2/app_context/app_context.hpp"

#include <gtest/gtest.h>

#include <vossel/testing/test_support.hpp>

#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::app_context {
namespace {

TEST(AppContext, BuiltInValues) {
  UpdaterSettings updater{"https://updates.invalid/desktop/stable/{{target}}-{{arch}}/latest.json", "a2V5"};
  auto ctx = generate_app_context(tw2::frontend_assets::asset_table(), updater, {});
  const auto& c = ctx.configuration;
  EXPECT_EQ(c.product_name, "Tarnwick for Vossel");
  EXPECT_EQ(c.version, "1.4.1");
  EXPECT_EQ(c.identifier, "com.tarnwick.tw2");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.page, "index.html");
  // The configured page has no leading slash but the asset lookup is given one, so "index.html" is
  // looked up as "/index.html".
  EXPECT_TRUE(ctx.assets->lookup_asset("/" + w.page));
  EXPECT_EQ(w.width, 1024);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_EQ(w.background.red, 0x24);
  EXPECT_EQ(c.plugins.size(), 1u);
  // Comparing the whole dump also catches an extra or renamed key, and shows that the {{target}}
  // and {{arch}} placeholders pass through unexpanded.
  EXPECT_EQ(c.plugins.dump(),
            R"({"updater":{"endpoints":["https://updates.invalid/desktop/stable/{{target}}-{{arch}}/latest.json"],)"
            R"("pubkey":"a2V5","windows":{"installMode":"passive"}}})");
  EXPECT_EQ(std::tie(ctx.package.major, ctx.package.minor, ctx.package.patch), std::make_tuple(1, 4, 1));
  EXPECT_EQ(ctx.package.program_name, "tw2-desktop");
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.manifests.size(), 19u);
  EXPECT_EQ(ctx.access.allowed.size(), 123u);
}

TEST(AppContext, NoUpdateChannelMeansNoUpdaterSettings) {
  auto ctx = generate_app_context(tw2::frontend_assets::asset_table(), {}, {});
  EXPECT_TRUE(ctx.configuration.plugins.empty());
}

TEST(AppContext, TheThreadBodyStoresTheFinishedContextInTheSlot) {
  std::optional<GeneratedAppContext> slot;
  create_context_thread(tw2::frontend_assets::asset_table(), {}, {}, slot);
  ASSERT_TRUE(slot);
  ASSERT_EQ(slot->configuration.windows.size(), 1u);
  EXPECT_EQ(slot->configuration.windows.front().label, "main");
  // Compares addresses: the context points at the table it was given instead of holding a copy, so
  // that table must outlive it.
  EXPECT_EQ(slot->assets, &tw2::frontend_assets::asset_table());
  EXPECT_EQ(slot->package.version_text, "1.4.1");
  EXPECT_EQ(slot->manifests.size(), 19u);
  EXPECT_EQ(slot->access.allowed.size(), 123u);
}

TEST(LocalFileScope, OnlyFilesInsideAllowedFolders) {
  vossel::testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "data/sub");
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "data-other");
  // The folders have to exist by now, since an ofstream creates none and would fail without a
  // word.
  for (auto f : {"data/a.png", "data/sub/b.png", "project/c.txt", "data-other/d.png", "secret.txt"})
    std::ofstream(dir / f) << "x";
  fs::create_symlink(dir / "secret.txt", dir / "data/link.txt");
  LocalFileScope scope;
  scope.allow_folder(dir / "data");
  scope.allow_folder(dir / "project");
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {dir / "data/a.png", true},
      {dir / "data/sub/b.png", true},
      {dir / "project/c.txt", true},
      {dir / "data-other/d.png", false},  // a sibling sharing the prefix
      {dir / "secret.txt", false},
      {dir / "data/../secret.txt", false},
      {dir / "data/link.txt", false},     // points outside
      {dir / "data/missing.png", false},
      {dir / "data", false},              // a folder, not a file
      {"data/a.png", false},              // relative
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
  // The table above has just shown project/c.txt allowed, so the refusal below can come only from
  // forgetting its folder.
  scope.forget_folder(dir / "project");
  EXPECT_FALSE(scope.allows(dir / "project/c.txt"));
}

}  // namespace
}  // namespace tw2::app_context
