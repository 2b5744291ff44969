#include "tw2/vossel_service/tree_load.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::vossel_service::test {
namespace {

using git_service::arena_tree_lookup_path;

ListingEntry listed(std::string path, std::optional<std::string> address, std::uint16_t flags = 0,
                    std::uint64_t size = 0) {
  ListingEntry e;
  e.path = std::move(path);
  if (address) e.content = *address;
  else e.content = std::uint64_t{0};
  e.flags = flags;
  e.size = size;
  return e;
}

const std::string kAddress(64, 'a');
const std::string kZero(64, '0');

TEST(TreeLoadRules, ListingEntriesBecomeTreeInputs) {
  const auto records = tree_records_from_listing(
      "/w", {listed("art", std::nullopt), listed("art\\hero.PSD", kAddress, 0, 42), listed("art/none.txt", kZero)});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, git::TreeNodeKind::Directory);
  EXPECT_FALSE(records[0].blob_id || records[0].thumbnail_key);
  EXPECT_EQ(records[1].kind, git::TreeNodeKind::File);
  EXPECT_EQ(records[1].blob_id, kAddress);
  EXPECT_EQ(records[1].thumbnail_key, "ver:" + kAddress + "|art/hero.PSD");
  EXPECT_EQ(records[1].size, 42u);
  EXPECT_FALSE(records[1].mtime.has_value());
  EXPECT_TRUE(records[1].is_binary);
  EXPECT_EQ(records[2].kind, git::TreeNodeKind::File);
  EXPECT_FALSE(records[2].blob_id || records[2].thumbnail_key);
  EXPECT_EQ(records[2].absolute_path, "/w/art/none.txt");
}

TEST(TreeLoadRules, TreeIndexHoldsRecordedPathsWithoutContent) {
  struct Case {
    const char* name;
    ListingEntry entry;
    bool indexed;
  };
  const Case cases[] = {
      {"zero address, bits 3 and 6", listed("a\\b.bin", kZero, 72), true},
      {"bit 4 set too", listed("c.bin", kZero, 72 | 16), false},
      {"other bits are ignored", listed("d.bin", kZero, 72 | 1 | 256), true},
      {"only bit 3", listed("e.bin", kZero, 8), false},
      {"real address", listed("f.bin", kAddress, 72), false},
      {"folder", listed("g", std::nullopt, 72), false},
      {"empty address", listed("h.bin", std::string(), 72), false},
  };
  for (const Case& c : cases) {
    const auto index = tree_index_from_listing({c.entry});
    const std::string slashed = c.entry.path == "a\\b.bin" ? "a/b.bin" : c.entry.path;
    EXPECT_EQ(index.contains(slashed), c.indexed) << c.name;
  }
}

struct TreeLoadFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;

  void write_view(const std::string& text) {
    std::filesystem::create_directories(dir.path() / ".vossel");
    std::ofstream(dir.path() / ".vossel" / "view", std::ios::binary) << text;
  }
};

TEST_F(TreeLoadFake, ViewFilterMarksSparseAndPartialFolders) {
  provider.listing = {listed("art", std::nullopt),        listed("art/a.png", kAddress),
                      listed("art/b.png", kAddress),      listed("mixed", std::nullopt),
                      listed("mixed/x.txt", kAddress),    listed("mixed/y.txt", kAddress),
                      listed("kept", std::nullopt),       listed("kept/z.txt", kAddress)};
  write_view("/art\n/mixed/x.txt\n");
  ASSERT_TRUE(run_to_end(load_tree(service, provider)).has_value());
  EXPECT_EQ(service.state().view_text(), "/art\n/mixed/x.txt\n");
  const auto tree = service.state().tree.read();
  ASSERT_TRUE(tree.has_value());
  struct Expect {
    const char* path;
    bool sparse, partial;
  };
  const Expect expected[] = {{"art", true, false},     {"art/a.png", true, false}, {"mixed", false, true},
                             {"mixed/x.txt", true, false}, {"mixed/y.txt", false, false}, {"kept", false, false}};
  for (const Expect& e : expected) {
    const auto* node = arena_tree_lookup_path(*tree, e.path);
    ASSERT_NE(node, nullptr) << e.path;
    EXPECT_EQ(node->is_sparse, e.sparse) << e.path;
    EXPECT_EQ(node->is_partial, e.partial) << e.path;
  }
}

TEST_F(TreeLoadFake, NoViewDocumentMarksNothingAndPinnedRevisionIsListed) {
  provider.listing = {listed("art", std::nullopt), listed("art/a.png", kAddress)};
  service.state().checkout_position.update_if_changed(CheckoutPosition{"feature", "rev1"});
  service.state().loading_from_cache.store(true);
  ASSERT_TRUE(run_to_end(load_tree(service, provider)).has_value());
  EXPECT_EQ(provider.listed_revision, "rev1");
  EXPECT_EQ(service.state().view_text(), "");
  EXPECT_FALSE(service.state().loading_from_cache.load());
  for (const auto& node : service.state().tree.read()->nodes) EXPECT_FALSE(node.is_sparse || node.is_partial);
  const auto version = service.state().tree.version();
  ASSERT_TRUE(run_to_end(load_tree(service, provider)).has_value());
  EXPECT_EQ(service.state().tree.version(), version) << "an unchanged listing signals once";
}

struct TreeLoadEngine : EngineServiceFixture {};

TEST_F(TreeLoadEngine, PinnedRevisionListsThatRevisionsFiles) {
  write_file(work / "art" / "one.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "art" / "two.txt", "two");
  commit_all(work, "second");

  ASSERT_TRUE(run_to_end(load_tree(*service, *provider)).has_value());
  auto tree = service->state().tree.read();
  ASSERT_TRUE(tree.has_value());
  const auto* two = arena_tree_lookup_path(*tree, "art/two.txt");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->kind, git::TreeNodeKind::File);
  ASSERT_TRUE(two->blob_id.has_value());
  EXPECT_EQ(two->thumbnail_key, "ver:" + *two->blob_id + "|art/two.txt");
  EXPECT_EQ(arena_tree_lookup_path(*tree, "art")->kind, git::TreeNodeKind::Directory);

  service->state().checkout_position.update_if_changed(CheckoutPosition{"main", first});
  ASSERT_TRUE(run_to_end(load_tree(*service, *provider)).has_value());
  tree = service->state().tree.read();
  EXPECT_NE(arena_tree_lookup_path(*tree, "art/one.txt"), nullptr);
  EXPECT_EQ(arena_tree_lookup_path(*tree, "art/two.txt"), nullptr);
}

TEST_F(TreeLoadEngine, FailedListingChangesNothing) {
  service->state().loading_from_cache.store(true);
  service->state().checkout_position.update_if_changed(CheckoutPosition{"main", std::string(64, 'f')});
  EXPECT_FALSE(run_to_end(load_tree(*service, *provider)).has_value());
  EXPECT_FALSE(service->state().tree.is_loaded());
  EXPECT_TRUE(service->state().loading_from_cache.load());
}

}  // namespace
}  // namespace tw2::vossel_service::test
