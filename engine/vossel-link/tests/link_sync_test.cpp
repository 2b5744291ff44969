#include "vossel/link/link_sync.hpp"

#include <gtest/gtest.h>

#include "realize_test_trees.hpp"
#include "tree_builder.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::link {
namespace {

namespace rt = realize::test;
namespace fs = std::filesystem;
using state::test::run_on_pool;

rt::Tree tree(std::initializer_list<std::pair<std::string, std::string>> entries) {
  rt::Tree t;
  for (const auto& [path, content] : entries) {
    rt::TreeEntry e;
    const bool folder = path.ends_with("/");
    const std::string key = folder ? path.substr(0, path.size() - 1) : path;
    e.name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
    e.folder = folder;
    e.content = content;
    t[key] = e;
  }
  return t;
}

class LinkSyncTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  rt::StateBuilder builder{store, rt::kTreeRepository};
  fs::path root = dir / "wc";

  struct Stored {
    state::Hash32 id;
    state::SharedState state;
  };
  Stored stored(const rt::Tree& t) {
    auto built = run_on_pool(builder.build(t)).value();
    const auto id = run_on_pool(state::store_state(*built, *builder.access())).value();
    return {id, run_on_pool(state::open_state_header(*builder.access(), id)).value()};
  }
  NodeId node_at(const Stored& s, const std::string& path) {
    return run_on_pool(state::find_node_by_path(*s.state, *builder.access(), path, LinkOpener{})).value().node;
  }
  LinkWorkingCopy working_copy() {
    LinkWorkingCopy w;
    w.realization = rt::realization_into(root, builder);
    return w;
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  std::map<std::string, std::string> disk_below(const std::string& rel) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root / rel)) return out;
    for (auto& e : fs::recursive_directory_iterator(root / rel)) {
      const std::string name = fs::relative(e.path(), root / rel).generic_string();
      out[name] = e.is_directory() ? "/" : rt::read_whole(e.path());
    }
    return out;
  }
  RealizeResult<void> sync(const LinkStatePair& pair) {
    return run_on_pool(sync_link_working_copy(pair, path::VosselPath::from_display("vendor/b"), working_copy(), true));
  }

  const rt::Tree old_tree = tree({{"src/", ""}, {"src/a.txt", "one"}, {"src/sub/", ""}, {"src/sub/b.txt", "bee"},
                                  {"docs/", ""}, {"docs/d.txt", "dee"}});
};

TEST_F(LinkSyncTest, APinMoveBringsTheFolderToTheNewSubtreeAndHandsBackEmptiedDirectories) {
  const Stored before = stored(old_tree);
  const Stored after = stored(tree({{"src/", ""}, {"src/a.txt", "two"}, {"src/c.txt", "see"}, {"docs/", ""}}));
  put("vendor/b/a.txt", "one");
  put("vendor/b/sub/b.txt", "bee");
  LinkStatePair pair{std::nullopt, builder.access(), before.id, after.id, node_at(before, "src")};
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{{"a.txt", "two"}, {"c.txt", "see"}}));
}

TEST_F(LinkSyncTest, AMountMovedToAnotherSubtreeReplacesTheFolder) {
  const Stored both = stored(old_tree);
  put("vendor/b/a.txt", "one");
  put("vendor/b/sub/b.txt", "bee");
  LinkStatePair pair{node_at(both, "docs"), builder.access(), both.id, both.id, node_at(both, "src")};
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{{"d.txt", "dee"}}));
}

TEST_F(LinkSyncTest, ARootMountFromTheEmptyStateWritesTheWholeState) {
  const Stored after = stored(tree({{"x.txt", "ex"}, {"f/", ""}, {"f/y.txt", "why"}}));
  fs::create_directories(root / "vendor/b");
  LinkStatePair pair{std::nullopt, builder.access(), state::Hash32{}, after.id, 0};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->new_source, state::ROOT_NODE);
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"),
            (std::map<std::string, std::string>{{"x.txt", "ex"}, {"f", "/"}, {"f/y.txt", "why"}}));
}

TEST_F(LinkSyncTest, AMountPathMissingFromTheNewStateFailsWithThePath) {
  const Stored before = stored(old_tree);
  const Stored after = stored(tree({{"docs/", ""}, {"docs/d.txt", "dee"}}));
  LinkStatePair pair{std::nullopt, builder.access(), before.id, after.id, node_at(before, "src/sub")};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().display().find("src/sub"), std::string::npos) << resolved.error().display();
}

TEST_F(LinkSyncTest, AnUnknownPinFailsToOpen) {
  state::Hash32 absent{};
  absent.fill(0x42);
  LinkStatePair pair{std::nullopt, builder.access(), absent, absent, 0};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(*resolved.error().trace().locations.back().context, "Failed deserializing state");
}

TEST_F(LinkSyncTest, AnUnchangedSubtreeGivesAnEmptyChangeList) {
  const Stored both = stored(old_tree);
  LinkStatePair pair{std::nullopt, builder.access(), both.id, both.id, node_at(both, "src")};
  auto resolved = run_on_pool(resolve_link_node_state(pair)).value();
  auto changes = run_on_pool(compute_link_target_changes(resolved, path::VosselPath::from_display("vendor/b")));
  ASSERT_TRUE(changes) << changes.error().display();
  EXPECT_TRUE((*changes)->empty());
}

TEST(LinkStagedDecision, ViewSetForceAndPathDecide) {
  filter::RepositoryFilter none;
  auto with_view = filter::add_builtin_exclusions({}, "/nonexistent-view-file").value();
  const auto lib = path::VosselPath::from_display("vendor/b");
  EXPECT_FALSE(link_is_staged(nullptr, lib, false));
  EXPECT_TRUE(link_is_staged(nullptr, lib, true));
  EXPECT_FALSE(link_is_staged(&none, lib, false));
  EXPECT_FALSE(link_is_staged(&with_view, path::VosselPath::from_display(""), false));
}

}  // namespace
}  // namespace vossel::link
