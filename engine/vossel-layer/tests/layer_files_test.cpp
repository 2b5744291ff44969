#include "vossel/layer/layer_files.hpp"

#include <gtest/gtest.h>

#include "realize_test_trees.hpp"
#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::layer {
namespace {

namespace rt = realize::test;
namespace fs = std::filesystem;
using state::test::run_on_pool;

rt::Tree layer_tree(std::initializer_list<std::pair<std::string, std::string>> entries) {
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

class LayerFiles : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  rt::StateBuilder builder{store, rt::kTreeRepository};
  fs::path root = dir / "wc";

  state::SharedState stored(const rt::Tree& t) {
    auto built = run_on_pool(builder.build(t)).value();
    const auto id = run_on_pool(state::store_state(*built, *builder.access())).value();
    return run_on_pool(state::open_state_header(*builder.access(), id)).value();
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  std::map<std::string, std::string> disk_below(const std::string& rel) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root / rel)) return out;
    for (auto& e : fs::recursive_directory_iterator(root / rel))
      out[fs::relative(e.path(), root / rel).generic_string()] = e.is_directory() ? "/" : rt::read_whole(e.path());
    return out;
  }
  LayerFilesSync request(state::SharedState from, state::SharedState to, std::string source = "art") {
    LayerFilesSync r;
    r.layer.source_path = std::move(source);
    r.layer.target_path = "game/art";
    r.access = builder.access();
    r.from = std::move(from);
    r.to = std::move(to);
    r.working_copy.realization = rt::realization_into(root, builder);
    r.skip_verification = true;
    return r;
  }
};

TEST_F(LayerFiles, TheSourceFolderChangesAreRealizedBelowTheTargetFolder) {
  auto from = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}, {"art/b.png", "bee"}, {"code/", ""}, {"code/x", "x"}}));
  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "two"}, {"art/c.png", "see"}}));
  put("game/art/a.png", "one");
  put("game/art/b.png", "bee");
  auto r = run_on_pool(sync_layer_files(request(from, to)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE((*r)->empty());
  EXPECT_EQ(disk_below("game/art"), (std::map<std::string, std::string>{{"a.png", "two"}, {"c.png", "see"}}));
}

TEST_F(LayerFiles, EqualStatesChangeNothingAndNoWriteLeavesTheDisk) {
  auto same = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}}));
  put("game/art/a.png", "one");
  auto r = run_on_pool(sync_layer_files(request(same, same)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE((*r)->empty());

  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "changed"}}));
  LayerFilesSync dry = request(same, to);
  dry.no_write = true;
  auto announced = run_on_pool(sync_layer_files(dry));
  ASSERT_TRUE(announced) << announced.error().display();
  EXPECT_FALSE((*announced)->empty());
  EXPECT_EQ(rt::read_whole(root / "game/art/a.png"), "one");
}

TEST_F(LayerFiles, AnEmptySourceFolderIsTheWholeState) {
  auto from = stored(layer_tree({{"a.png", "one"}}));
  auto to = stored(layer_tree({{"a.png", "one"}, {"sub/", ""}, {"sub/b.png", "bee"}}));
  put("game/art/a.png", "one");
  auto r = run_on_pool(sync_layer_files(request(from, to, "")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("game/art"),
            (std::map<std::string, std::string>{{"a.png", "one"}, {"sub", "/"}, {"sub/b.png", "bee"}}));
}

}  // namespace
}  // namespace vossel::layer
