// A main repository whose folder "art" shows a layer taken from another
// repository, matched by the revision metadata value "build": syncing the
// main repository to each of three revisions shows in "art" the layer
// revision chosen for it, written to the working copy.

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "realize_test_trees.hpp"
#include "vossel/layer/layer_files.hpp"
#include "vossel/layer/layer_revisions.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::layer {
namespace {

namespace rt = realize::test;
namespace fs = std::filesystem;

// Two repositories, one state builder for each, and a temporary working copy. The builders take
// their stores from the repositories declared above them, and `root` is derived from `dir`, so the
// members must keep this order. Both builders use the same repository id, so the two sides are
// told apart by their handles and stores, not by id.
class LayerSyncEndToEnd : public ::testing::Test {
 protected:
  find::test::Repo main;
  find::test::Repo layer_repo;
  rt::StateBuilder main_states{main.handle.access->store, find::test::kRepository};
  rt::StateBuilder layer_states{layer_repo.handle.access->store, find::test::kRepository};
  vossel::testing::TempDir dir;
  fs::path root = dir / "wc";

  // Stores a line of revisions, one per tree, each with "build" = its index + 1.
  std::vector<state::Hash32> store_line(rt::StateBuilder& builder, const std::vector<rt::Tree>& trees) {
    std::vector<state::Hash32> ids;
    // All zero for the first tree, so the first revision has no base; after that it holds the id
    // just stored, which chains the line.
    state::Hash32 parent{};
    for (std::size_t i = 0; i < trees.size(); ++i) {
      auto built = find::test::run(builder.build(trees[i])).value();
      std::vector<std::uint8_t> metadata;
      const std::string build = std::to_string(i + 1);
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "build",
                                                       std::vector<std::uint8_t>(build.begin(), build.end()),
                                                       store_handles::MetadataValueType::Text));
      // The metadata blob is stored first because the header needs its id, and the header is
      // filled in before the state itself is stored.
      const auto metadata_id = find::test::run(state::store_state_record(*builder.access(), metadata)).value();
      built->update_header([&](state::StateHeader& h) {
        h.revision_number = i + 1;
        h.base_state = parent;
        h.revision_metadata = metadata_id;
      });
      parent = find::test::run(state::store_state(*built, *builder.access())).value();
      ids.push_back(parent);
    }
    return ids;
  }
  // A trailing slash marks a folder and is cut from the key: "art/" gives key and name "art",
  // while "art/hero.png" gives the name "hero.png". Parents are not added, so callers list them; a
  // repeated path keeps the last entry.
  static rt::Tree tree_of(std::initializer_list<std::pair<std::string, std::string>> entries) {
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
  // Keys are relative to "art" with forward slashes on every platform. Directories are skipped, so
  // a leftover empty folder goes unnoticed; a missing "art" makes the iterator throw.
  std::map<std::string, std::string> art_on_disk() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root / "art"))
      if (!e.is_directory()) out[fs::relative(e.path(), root / "art").generic_string()] = rt::read_whole(e.path());
    return out;
  }
};

TEST_F(LayerSyncEndToEnd, EachMainRevisionShowsItsMatchingLayerRevision) {
  const auto layer_line = store_line(layer_states, {tree_of({{"art/", ""}, {"art/hero.png", "hero 1"}}),
                                                    tree_of({{"art/", ""}, {"art/hero.png", "hero 2"}, {"art/sky.png", "sky"}}),
                                                    tree_of({{"art/", ""}, {"art/hero.png", "hero 3"}})});
  const auto main_line = store_line(main_states, {tree_of({{"main.txt", "m1"}}), tree_of({{"main.txt", "m2"}}),
                                                  tree_of({{"main.txt", "m3"}})});
  // The head is the third layer revision, so a choice that just took the head would fail the
  // rounds for the first and second.
  layer_repo.set_head(find::test::kMain, layer_line.back());

  Layer layer;
  layer.target_path = "art";
  layer.source_path = "art";
  layer.repository = find::test::kRepository;
  layer.metadata = "build";
  layer.current = layer_line[0];
  // The deleter does nothing because the fixture owns the handle; the pointer must not outlive
  // `layer_repo`.
  const auto layer_handle =
      std::shared_ptr<const branch::RepositoryHandle>(&layer_repo.handle, [](const branch::RepositoryHandle*) {});

  fs::create_directories(root / "art");
  // Written by hand to match `layer_line[0]`, which `layer.current` names as the starting point.
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // first sync.
  std::ofstream(root / "art/hero.png", std::ios::binary) << "hero 1";
  const std::map<std::string, std::string> expected[] = {
      {{"hero.png", "hero 1"}}, {{"hero.png", "hero 2"}, {"sky.png", "sky"}}, {{"hero.png", "hero 3"}}};
  // Starting at index 1 makes each round a real change: 0 to 1 adds sky.png, 1 to 2 removes it,
  // and 2 to 0 goes back to an older revision. For k = 1 both lines carry "build" = "2".
  for (std::size_t k : {1u, 2u, 0u}) {
    auto chosen = find::test::run(sync_layer_revisions(main.handle, {{layer, layer_handle}}, find::test::kMain,
                                                       main_line[k], true, {}));
    ASSERT_TRUE(chosen) << chosen.error().display();
    ASSERT_EQ(chosen->layers.size(), 1u);
    EXPECT_EQ(chosen->layers[0].revision, layer_line[k]) << k;
    EXPECT_FALSE(chosen->diverged_main_revision);

    LayerFilesSync files;
    files.layer = layer;
    files.access = layer_repo.handle.access;
    // `from` must be the revision whose files lie on disk now, `to` the one just chosen.
    files.from = find::test::run(state::open_state_header(*files.access, layer.current)).value();
    files.to = find::test::run(state::open_state_header(*files.access, chosen->layers[0].revision)).value();
    files.working_copy.realization = rt::realization_into(root, layer_states);
    files.skip_verification = true;
    auto synced = find::test::run(sync_layer_files(files));
    ASSERT_TRUE(synced) << synced.error().display();
    // Without this step the round to index 2 would start from index 0, where sky.png does not
    // exist, and the file would stay on disk.
    layer.current = chosen->layers[0].revision;
    // Comparing the whole map also catches files that should have been removed.
    EXPECT_EQ(art_on_disk(), expected[k]) << k;
  }
}

}  // namespace
}  // namespace vossel::layer
