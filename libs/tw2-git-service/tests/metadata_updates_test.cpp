/*
 * Candidates for metadata are collected from a committed tree and a tree of local changes, and the
 * resolved values are then written back into those trees. Small trees built from path records go
 * into the collector, and the tests compare the keys that come out, in order. The key's prefix
 * later decides the way back: a "wc:" key leads to the changes tree and a "blob:" key to the
 * committed one. The last test follows that way through a repository state with a listener, which
 * must hear one announcement per effective batch.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/metadata_updates.hpp"
#include "tw2/git_service/snapshot_codec.hpp"

namespace tw2::git_service {
namespace {

git::TreePathRecord asset_record(std::string path, std::optional<std::string> blob, std::optional<std::uint64_t> size = {},
                                 std::optional<std::uint64_t> mtime = {}) {
  git::TreePathRecord r;
  // The name has to be cut out before the next line moves `path` away. Without a slash the cut
  // starts at 0, so "top.kmap" stays whole, while "maps/deep/rock.kasset" gives "rock.kasset".
  r.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  r.path = std::move(path);
  r.blob_id = std::move(blob);
  r.size = size;
  r.mtime = mtime;
  return r;
}

// Next to the real assets stand near misses: a wrong extension, an extension followed by ".bak", a
// file named just "kmap", and an asset with neither blob nor size, for which no key can be formed.
ArenaTree committed_assets() {
  return arena_tree_build_from_paths({asset_record("maps/level.kmap", "b1", 10, 2000), asset_record("maps/Hero.KASSET", "b2"),
                                      asset_record("maps/readme.txt", "b3"), asset_record("maps/level.kmap.bak", "b4"),
                                      asset_record("maps/kmap", "b5"), asset_record("maps/deep/rock.kasset", "b6"),
                                      asset_record("maps/noblob.kasset", std::nullopt), asset_record("top.kmap", "b7")});
}

// Keeps the order of the candidates, so the comparisons below check the sequence as well as the
// content.
std::vector<std::string> keys_of(const std::vector<MetadataCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.key);
  return out;
}

TEST(MetadataCandidates, OnlyKestrineAssetsWithTheirKeys) {
  EXPECT_TRUE(is_kestrine_asset_path("a/b.KMAP"));
  EXPECT_TRUE(is_kestrine_asset_path("b.kasset"));
  EXPECT_FALSE(is_kestrine_asset_path("b.kmap.bak"));
  EXPECT_FALSE(is_kestrine_asset_path("kmap"));
  EXPECT_FALSE(is_kestrine_asset_path("dir.kmap/file"));
  EXPECT_FALSE(is_kestrine_asset_path("maps/caf\xE9.kmap")) << "a name that is not UTF-8";
  EXPECT_TRUE(is_kestrine_asset_path("caf\xE9/ok.kmap")) << "only the file's own name counts";

  const ArenaTree tree = committed_assets();
  using Keys = std::vector<std::string>;
  // The order is that of the records, not of the alphabet: level (b1) stands before Hero (b2). The
  // asset in maps/deep is left out until the search is recursive.
  EXPECT_EQ(keys_of(collect_metadata_candidates(&tree, nullptr, "maps", false)), (Keys{"blob:b1", "blob:b2"}));
  EXPECT_EQ(keys_of(collect_metadata_candidates(&tree, nullptr, "maps", true)), (Keys{"blob:b1", "blob:b2", "blob:b6"}));
  EXPECT_EQ(keys_of(collect_metadata_candidates(&tree, nullptr, "", true)),
            (Keys{"blob:b1", "blob:b2", "blob:b6", "blob:b7"}));
  EXPECT_EQ(keys_of(collect_metadata_candidates(&tree, nullptr, "", false)), Keys{"blob:b7"});
  EXPECT_TRUE(collect_metadata_candidates(&tree, nullptr, "nowhere", true).empty());
  EXPECT_TRUE(collect_metadata_candidates(nullptr, nullptr, "", true).empty());
  const ArenaTree latin1 = arena_tree_build_from_paths({asset_record("maps/h\xE9ros.kasset", "b8", 3, 4)});
  // The same tree serves as both arguments, so the name is refused on either way, although blob,
  // size and mtime are all present to form a key.
  EXPECT_TRUE(collect_metadata_candidates(&latin1, &latin1, "maps", false).empty());
}

TEST(MetadataCandidates, AChangedFileIsResolvedOnceWithItsWorkingCopyKey) {
  const ArenaTree tree = committed_assets();
  const ArenaTree changes = arena_tree_build_from_paths(
      {asset_record("maps/level.kmap", std::nullopt, 10, 2000), asset_record("maps/new.kmap", std::nullopt, 5, 7),
       asset_record("maps/unstat.kasset", std::nullopt)});
  using Keys = std::vector<std::string>;
  // A working copy key is built from size, mtime and path: 10 and 2000 give
  // "wc:10_2000:maps/level.kmap". It takes the place of "blob:b1" instead of joining it. The file
  // without size and mtime yields no candidate.
  EXPECT_EQ(keys_of(collect_metadata_candidates(&tree, &changes, "maps", false)),
            (Keys{"wc:10_2000:maps/level.kmap", "blob:b2", "wc:5_7:maps/new.kmap"}));
  // Changes only: the committed tree is not asked.
  EXPECT_EQ(keys_of(collect_metadata_candidates(nullptr, &changes, "maps", false)),
            (Keys{"wc:10_2000:maps/level.kmap", "wc:5_7:maps/new.kmap"}));
}

// As a project opened from its snapshot holds it: no parent links.
ArenaTree read_back(const ArenaTree& tree) {
  snapshot_codec::SnapshotWriter w;
  snapshot_codec::put_tree(w, tree);
  const std::vector<std::uint8_t> bytes = w.out.take();
  snapshot_codec::SnapshotReader r(bytes);
  ArenaTree back = snapshot_codec::get_tree(r);
  // Both conditions matter: the reader met no error, and it consumed the bytes to the end, so
  // writer and reader agree on the layout.
  EXPECT_TRUE(r.ok() && r.at_end());
  return back;
}

TEST(MetadataCandidates, ATreeReadBackFromASnapshotGivesTheSameCandidates) {
  const ArenaTree tree = committed_assets();
  const ArenaTree changes = arena_tree_build_from_paths(
      {asset_record("maps/level.kmap", std::nullopt, 10, 2000), asset_record("new.kmap", std::nullopt, 5, 7)});
  const ArenaTree tree_back = read_back(tree);
  const ArenaTree changes_back = read_back(changes);
  struct Case {
    std::string folder;
    bool recursive;
  };
  for (const Case& c : {Case{"", true}, Case{"", false}, Case{"maps", true}, Case{"maps", false}}) {
    SCOPED_TRACE(c.folder + (c.recursive ? " recursive" : ""));
    const auto fresh = collect_metadata_candidates(&tree, &changes, c.folder, c.recursive);
    // Without this check two empty results would compare equal and the case would prove nothing.
    EXPECT_FALSE(fresh.empty());
    EXPECT_EQ(collect_metadata_candidates(&tree_back, &changes_back, c.folder, c.recursive), fresh);
    EXPECT_EQ(collect_metadata_candidates(nullptr, &changes_back, c.folder, c.recursive),
              collect_metadata_candidates(nullptr, &changes, c.folder, c.recursive));
  }
}

TEST(MetadataUpdates, ResultsLandInTheirTreeAndAnnounceItOnce) {
  GitRepoState state("/nowhere");
  std::vector<std::vector<SliceKind>> heard;
  state.set_listener([&](std::span<const SliceKind> kinds) { heard.emplace_back(kinds.begin(), kinds.end()); });
  // Filling the slices directly does not reach the listener; the count of one further down relies
  // on that.
  state.tree.update_if_changed(committed_assets());
  ChangesState changes;
  changes.tree = arena_tree_build_from_paths({asset_record("maps/level.kmap", std::nullopt, 10, 2000)});
  state.changes.update_if_changed(changes);

  // An answer with neither a label nor a class gives no update at all.
  EXPECT_FALSE(metadata_update_from(nlohmann::json{{"other", 1}}, "blob:b1", "maps/level.kmap", 0));
  auto from_wc = metadata_update_from(nlohmann::json{{"actor_label", "Level One"}}, "wc:10_2000:maps/level.kmap",
                                      "maps/level.kmap", 0);
  ASSERT_TRUE(from_wc);
  EXPECT_TRUE(from_wc->changes);
  auto from_blob =
      metadata_update_from(nlohmann::json{{"object_class", "Hero"}}, "blob:b2", "maps/Hero.KASSET", 0);
  ASSERT_TRUE(from_blob);
  EXPECT_FALSE(from_blob->changes);

  // The third update names a path that is in neither tree. It is skipped without spoiling the
  // batch, which still reports a change because of the other two.
  const MetadataUpdate batch[] = {*from_wc, *from_blob, MetadataUpdate{"maps/gone.kmap", "x", "y", 0, false}};
  EXPECT_TRUE(apply_metadata_updates(state, batch));
  ASSERT_EQ(heard.size(), 1U);
  // Both slices were altered, yet there is a single call and it names the Tree kind alone.
  EXPECT_EQ(heard[0], std::vector<SliceKind>{SliceKind::Tree});
  state.changes.with_value([](const ChangesState& c) {
    EXPECT_EQ(arena_tree_lookup_path(c.tree, "maps/level.kmap")->display_name, "Level One");
  });
  state.tree.with_value([](const ArenaTree& t) {
    EXPECT_EQ(arena_tree_lookup_path(t, "maps/level.kmap")->display_name, std::nullopt) << "the committed node keeps its fields";
    EXPECT_EQ(arena_tree_lookup_path(t, "maps/Hero.KASSET")->object_class, "Hero");
  });
  // The same values again change nothing and announce nothing.
  EXPECT_FALSE(apply_metadata_updates(state, batch));
  EXPECT_EQ(heard.size(), 1U);

  // An empty slot drops its updates; a batch goes to its targets.
  GitRepoState empty("/nowhere");
  GitRepoState* states[] = {&empty, &state, nullptr};
  // The fourth member picks the slot in `states`: 0 is a repository without a loaded tree, 1 the
  // filled one, 2 a null pointer and 7 lies beyond the array. Only slot 1 is returned as changed.
  const MetadataUpdate spread[] = {MetadataUpdate{"maps/level.kmap", "A", std::nullopt, 0, false},
                                   MetadataUpdate{"maps/level.kmap", "B", std::nullopt, 1, false},
                                   MetadataUpdate{"maps/level.kmap", "C", std::nullopt, 2, false},
                                   MetadataUpdate{"maps/level.kmap", "D", std::nullopt, 7, false}};
  EXPECT_EQ(apply_metadata_update_batch(states, spread), std::vector<std::size_t>{1});
  // Dropping the update must not create a tree in a state that had none.
  EXPECT_FALSE(empty.tree.is_loaded());
}

}  // namespace
}  // namespace tw2::git_service
