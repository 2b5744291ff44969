/*
 * Checks how a path in a state of repository 1 is matched to a link into repository 2, at three
 * levels of strictness. Finding reports a path without a link as an empty result, resolving turns
 * it into an error, and the message-path calls replace that error with wording of their own. The
 * tests share one small tree, with a link at `vendor/b` beside a plain folder and a file.
 */
#include "vossel/link/link_lookup.hpp"

#include "link_fixture.hpp"

namespace vossel::link {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class LinkLookup : public test::LinkFixture {
 protected:
  void SetUp() override {
    // The linked state is stored first because the link in `top` is created with that state's hash
    // as its pin.
    auto b = fresh();
    auto b_access = access_of(2);
    test::add_test_node(*b, *b_access, "inside.txt", 0, File);
    pinned = store_of(*b, *b_access);
    top = fresh();
    const NodeId vendor = test::add_test_node(*top, *access, "vendor", 0, NoFlags);
    link = add_link(*top, *access, "b", vendor, 2, pinned);
    test::add_test_node(*top, *access, "readme.txt", 0, File);
  }
  std::shared_ptr<const state::StoreAccess> access = access_of(1);
  state::SharedState top;
  state::Hash32 pinned{};
  NodeId link = state::INVALID_NODE;
};

TEST_F(LinkLookup, FindTellsWhetherALinkIsThere) {
  auto found = test::run_on_pool(find_link_at_path(opener, *top, *access, "vendor/b"));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, link);
  // Covers the root, a folder, a file, a path that does not exist and a path beyond the link. The
  // last one shows that the path has to end at the link itself: `vendor/b/inside.txt` exists in
  // the pinned state but is not a link.
  for (const char* none : {"", "vendor", "readme.txt", "missing/x", "vendor/b/inside.txt"}) {
    SCOPED_TRACE(none);
    auto nothing = test::run_on_pool(find_link_at_path(opener, *top, *access, none));
    ASSERT_TRUE(nothing) << nothing.error().display();
    EXPECT_FALSE(nothing->has_value());
  }
}

TEST_F(LinkLookup, ResolveRequiresALink) {
  auto resolved = test::run_on_pool(resolve_link_at_path(opener, top, access, "vendor/b"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->entry.signature, pinned);
  EXPECT_EQ(resolved->linked_access->repository_id, test::repo_id(2));
  EXPECT_EQ(resolved->access->repository_id, test::repo_id(1));

  // The empty path, which finding answers with an empty result, is an invalid path here.
  auto root = test::run_on_pool(resolve_link_at_path(opener, top, access, ""));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "invalid path: ");
  auto folder = test::run_on_pool(resolve_link_at_path(opener, top, access, "vendor"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Path is not a link: vendor");
}

TEST_F(LinkLookup, ResolveNeedsNoLocalCopyOfThePin) {
  // No state is stored under this hash, so resolving would fail if it had to open the pinned
  // state. The hash comes back unchanged along with an access for repository 3.
  state::Hash32 absent{};
  absent.fill(0x5A);
  add_link(*top, *access, "remote", 0, 3, absent);
  auto resolved = test::run_on_pool(resolve_link_at_path(opener, top, access, "remote"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->entry.signature, absent);
  EXPECT_EQ(resolved->linked_access->repository_id, test::repo_id(3));
  auto message = test::run_on_pool(resolve_link_message_path(opener, top, access, "remote"));
  ASSERT_TRUE(message) << message.error().display();
}

TEST_F(LinkLookup, MessagePathsMustNameLinks) {
  auto ok = test::run_on_pool(resolve_link_message_paths(opener, top, access, {"vendor/b"}));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->size(), 1u);
  // Two of the three paths are bad, and the error names `vendor`, the earlier one. An existing
  // folder and a missing path give the same message, as the single-path call below confirms.
  auto bad = test::run_on_pool(resolve_link_message_paths(opener, top, access, {"vendor/b", "vendor", "missing"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Link message path 'vendor' does not match any linked repository");
  auto missing = test::run_on_pool(resolve_link_message_path(opener, top, access, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Link message path 'missing' does not match any linked repository");
}

}  // namespace
}  // namespace vossel::link
