// The realizer's link services as the link synchronisation does them: a
// re-pinned link's folder follows its mount into the new pin, a new link's
// folder is filled from its mount, and nothing is staged.

#include "vossel/link/link_folder_sync.hpp"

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

// Members are initialised in declaration order and each one uses those above it: the store lives
// below `dir`, the builder takes the store, and the shape takes both the root and the builder.
// Reordering them would read a member before it is constructed.
class LinkFolderSyncTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  rt::StateBuilder builder{store, rt::kTreeRepository};
  fs::path root = dir / "wc";
  realize::ChangesRealization shape = rt::realization_into(root, builder);

  // A path ending in "/" makes a folder: "src/old/" is keyed as "src/old" and named "old", while
  // "src/a.txt" keeps its key and is named "a.txt". Parent folders are not added here, so each
  // test lists them itself.
  static rt::Tree folder_tree(std::initializer_list<std::pair<std::string, std::string>> entries) {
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
  // Builds and stores the tree, then opens it again by its id. Callers get both halves because a
  // link needs the id for its pin and the opened state for looking up its mount.
  std::pair<state::Hash32, state::SharedState> stored(const rt::Tree& t) {
    auto built = run_on_pool(builder.build(t)).value();
    const auto id = run_on_pool(state::store_state(*built, *builder.access())).value();
    return {id, run_on_pool(state::open_state_header(*builder.access(), id)).value()};
  }
  // A link node pinning `pin` of the tree repository and mounting `mount`.
  state::Node link_to(const std::pair<state::Hash32, state::SharedState>& pinned, const std::string& mount) {
    state::Node node;
    // The address is filled in two parts: the pinned state's hash in the first 32 bytes, the
    // repository id from byte 32 on.
    node.flags = state::node_flags::Link;
    std::copy(pinned.first.begin(), pinned.first.end(), node.address.begin());
    std::copy(rt::kTreeRepository.begin(), rt::kTreeRepository.end(), node.address.begin() + 32);
    // An empty mount skips the lookup and leaves `child` at its default. Otherwise `child` is a
    // node id inside the pinned state, so it has meaning only together with that pin.
    if (!mount.empty())
      node.child = run_on_pool(state::find_node_by_path(*pinned.second, *builder.access(), mount, state::LinkOpener{}))
                       .value()
                       .node;
    return node;
  }
  void put(const std::string& rel, const std::string& content) {
    // An output stream does not create missing directories, so the parents have to exist before
    // the file is opened.
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  // Maps each path below `rel` to its content, with "/" standing for a directory, so a leftover
  // empty directory shows up in a comparison too. A folder that does not exist gives the same
  // empty map as an empty one.
  std::map<std::string, std::string> disk_below(const std::string& rel) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root / rel)) return out;
    for (auto& e : fs::recursive_directory_iterator(root / rel)) {
      const std::string name = fs::relative(e.path(), root / rel).generic_string();
      out[name] = e.is_directory() ? "/" : rt::read_whole(e.path());
    }
    return out;
  }
};

TEST_F(LinkFolderSyncTest, ARepinnedLinksFolderFollowsItsMountIntoTheNewPin) {
  const auto before = stored(folder_tree({{"src/", ""}, {"src/a.txt", "one"}, {"src/old/", ""}, {"src/old/o.txt", "o"},
                                          {"docs/", ""}, {"docs/d.txt", "dee"}}));
  const auto after = stored(folder_tree({{"src/", ""}, {"src/a.txt", "two"}, {"src/c.txt", "see"}, {"docs/", ""}}));
  put("vendor/b/a.txt", "one");
  put("vendor/b/old/o.txt", "o");
  // Neither pinned state holds this file, so the update has no claim on it and must leave it in
  // place.
  put("vendor/b/mine.txt", "kept");
  LinkFolderSync services(shape);
  realize::LinkUpdate update;
  update.operation = shape.operation;
  update.path = state::PathValue::from_display("vendor/b");
  update.old_link = link_to(before, "src");
  update.new_link = link_to(after, "src");
  update.access = builder.access();
  auto r = run_on_pool(services.realize_link_update(update));
  ASSERT_TRUE(r) << r.error().display();
  // `a.txt` has the new content, `c.txt` is added, and `old` is gone along with its file; a
  // directory left behind would appear as {"old", "/"}. Nothing from `docs` appears, since it lies
  // outside the mount.
  EXPECT_EQ(disk_below("vendor/b"),
            (std::map<std::string, std::string>{{"a.txt", "two"}, {"c.txt", "see"}, {"mine.txt", "kept"}}));
}

TEST_F(LinkFolderSyncTest, ANewLinksFolderIsFilledFromItsMount) {
  const auto pinned = stored(folder_tree({{"src/", ""}, {"src/a.txt", "one"}, {"docs/", ""}, {"docs/d.txt", "dee"},
                                          {"docs/f/", ""}, {"docs/f/g.txt", "gee"}}));
  fs::create_directories(root / "vendor/b");
  LinkFolderSync services(shape);
  realize::LinkSync sync;
  sync.operation = shape.operation;
  sync.path = state::PathValue::from_display("vendor/b");
  sync.access = builder.access();
  sync.state = pinned.second;
  // Mounting `docs` makes its paths relative to that folder: `docs/f/g.txt` has to land at
  // `vendor/b/f/g.txt`, and nothing from `src` may show up.
  sync.link = link_to(pinned, "docs");
  auto r = run_on_pool(services.materialize_linked_state(sync));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"),
            (std::map<std::string, std::string>{{"d.txt", "dee"}, {"f", "/"}, {"f/g.txt", "gee"}}));
}

TEST_F(LinkFolderSyncTest, APinNamingNoStoredStateFailsBeforeWriting) {
  const auto before = stored(folder_tree({{"a.txt", "one"}}));
  put("vendor/b/a.txt", "one");
  state::Hash32 missing{};
  missing.fill(0x5A);
  state::Node gone = link_to(before, "");
  // Overwrites just the 32 hash bytes, so the link still names the same repository and differs
  // from the old link in its pin alone.
  std::copy(missing.begin(), missing.end(), gone.address.begin());
  LinkFolderSync services(shape);
  realize::LinkUpdate update;
  update.operation = shape.operation;
  update.path = state::PathValue::from_display("vendor/b");
  update.old_link = link_to(before, "");
  update.new_link = gone;
  update.access = builder.access();
  auto r = run_on_pool(services.realize_link_update(update));
  ASSERT_FALSE(r);
  // The old file is still there with its old content, so the failure came before the folder was
  // touched.
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{{"a.txt", "one"}}));
}

}  // namespace
}  // namespace vossel::link
