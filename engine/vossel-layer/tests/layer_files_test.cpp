/*
 * Runs sync_layer_files against real folders below a temporary root and checks the disk, the
 * returned change list, the events and the log. A test describes its from- and to-states as small
 * trees, which the fixture stores and reopens as state headers. It then lays out the disk by hand,
 * because the sync takes the disk as it finds it and nothing else puts the from-state's files
 * there. The source folder "art" of a state lands in "game/art" of the working copy, so expected
 * paths are relative to that target folder.
 */
#include "vossel/layer/layer_files.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "realize_test_trees.hpp"
#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::layer {
namespace {

namespace rt = realize::test;
namespace fs = std::filesystem;
using state::test::run_on_pool;

// A path ending in "/" makes a folder, and its key loses the slash. The name is what follows the
// last slash of the key: "art/d/" gives key "art/d" and name "d", and "a.png" has no slash, so the
// whole key is the name. Parent folders are not added, so a caller has to list "art/" as well as
// "art/a.png".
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

// Members are initialized in the order they are declared, and each builds on earlier ones: the
// store lives in the temporary folder and the builder writes to the store. Moving one above what
// it uses would read an object that is not constructed yet.
class LayerFiles : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  rt::StateBuilder builder{store, rt::kTreeRepository};
  // This is only a path. The folder comes into being when a test calls put() or creates it, so a
  // test that does neither syncs into a missing root.
  fs::path root = dir / "wc";

  // The built tree is saved and then opened again by its id, so the sync gets a header that comes
  // from the store and not the builder's in-memory object. A failure in any of the three steps
  // surfaces at value(), before the sync under test runs.
  state::SharedState stored(const rt::Tree& t) {
    auto built = run_on_pool(builder.build(t)).value();
    const auto id = run_on_pool(state::store_state(*built, *builder.access())).value();
    return run_on_pool(state::open_state_header(*builder.access(), id)).value();
  }
  // Missing parent folders are created and an existing file is truncated, so a second call for the
  // same path replaces its content. Binary mode keeps the byte counts equal to the string lengths,
  // which the byte counters checked below depend on.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  // Keys are relative to the given folder with forward slashes, and a folder has the value "/".
  // With a.png and d/e.png on disk the keys are "a.png", "d" and "d/e.png". A missing folder and
  // an empty one both give an empty map, so a comparison with {} cannot tell them apart.
  std::map<std::string, std::string> disk_below(const std::string& rel) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root / rel)) return out;
    for (auto& e : fs::recursive_directory_iterator(root / rel))
      out[fs::relative(e.path(), root / rel).generic_string()] = e.is_directory() ? "/" : rt::read_whole(e.path());
    return out;
  }
  // Only the realization part of the working copy is filled in, which is why verification is
  // switched off here. The target folder is fixed, while the source folder can be replaced. Copies
  // of a request can be altered freely by a test before it runs the sync.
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

// All three kinds of change occur at once: a.png is modified, b.png is deleted and c.png is added.
// The removal of "code/" lies outside the source folder and must not show up below the target.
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

  // The first sync left "one" on disk, so the dry run starts from a disk that matches its
  // from-state.
  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "changed"}}));
  LayerFilesSync dry = request(same, to);
  dry.no_write = true;
  auto announced = run_on_pool(sync_layer_files(dry));
  ASSERT_TRUE(announced) << announced.error().display();
  // The change is still listed although the file keeps its old content, so a caller can show what
  // a sync would do.
  EXPECT_FALSE((*announced)->empty());
  EXPECT_EQ(rt::read_whole(root / "game/art/a.png"), "one");
}

// Events 179 name the working-copy paths the sync handled; 180 carries the
// counters of that realization.
TEST_F(LayerFiles, TheRealizedPathsAreReportedUnlessNothingIsWritten) {
  auto from = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}, {"art/b.png", "bee"}}));
  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "two"}, {"art/c.png", "see!"}}));
  // The root is cleared and laid out again in each round, so the writing round does not depend on
  // what the first one left behind.
  for (const bool no_write : {false, true}) {
    SCOPED_TRACE(no_write ? "no write" : "written");
    fs::remove_all(root);
    put("game/art/a.png", "one");
    put("game/art/b.png", "bee");
    state::test::CallContext call;
    LayerFilesSync r = request(from, to);
    r.no_write = no_write;
    auto synced = call.run(sync_layer_files(r));
    ASSERT_TRUE(synced) << synced.error().display();
    // A set makes the check independent of the order in which files are realized. For the progress
    // events only the last one is kept, since it holds the final counters.
    std::set<std::string> paths;
    std::optional<storage::RealizeProgressEvent> last;
    for (const auto& e : call.events()) {
      if (auto p = e.payload_as<storage::PathRealizedEvent>()) paths.emplace(p->path.view());
      if (auto p = e.payload_as<storage::RealizeProgressEvent>()) last = *p;
    }
    if (no_write) {
      // Neither kind of event may appear when nothing is written, even though the sync itself
      // succeeds.
      EXPECT_TRUE(paths.empty());
      EXPECT_FALSE(last);
      EXPECT_EQ(rt::read_whole(root / "game/art/a.png"), "one");
      continue;
    }
    // The deleted b.png is reported alongside the two written files, but it counts as a deletion
    // and not as a realized file.
    EXPECT_EQ(paths, (std::set<std::string>{"game/art/a.png", "game/art/b.png", "game/art/c.png"}));
    ASSERT_TRUE(last);
    // Two files are written, "two" with 3 bytes and "see!" with 4, which makes 7 bytes. The
    // differing lengths let the sum show that both were counted.
    EXPECT_EQ(last->files_realized, 2u);
    EXPECT_EQ(last->bytes_realized, 7u);
    EXPECT_EQ(last->deletions_realized, 1u);
  }
}

// A caller that hands in the same realization twice still gets each
// sync's own counters in its summary.
TEST_F(LayerFiles, EachSyncCountsOnlyItsOwnRealization) {
  auto from = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}}));
  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "two"}}));
  put("game/art/a.png", "one");
  // One request serves both rounds, so both syncs share whatever its realization refers to.
  LayerFilesSync r = request(from, to);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The first round leaves "two" on disk. Putting "one" back gives the second round the same
    // work to do.
    put("game/art/a.png", "one");
    state::test::CallContext call;
    auto synced = call.run(sync_layer_files(r));
    ASSERT_TRUE(synced) << synced.error().display();
    std::optional<storage::RealizeProgressEvent> last;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::RealizeProgressEvent>()) last = *p;
    ASSERT_TRUE(last);
    // Counters carried over from the first round would show 2 files and 6 bytes in the second.
    EXPECT_EQ(last->files_realized, 1u);
    EXPECT_EQ(last->bytes_realized, 3u);
  }
}

// With no source folder the root of the state maps onto the target folder, so "sub/b.png" becomes
// "game/art/sub/b.png" with no folder name stripped. The unchanged a.png stays in place.
TEST_F(LayerFiles, AnEmptySourceFolderIsTheWholeState) {
  auto from = stored(layer_tree({{"a.png", "one"}}));
  auto to = stored(layer_tree({{"a.png", "one"}, {"sub/", ""}, {"sub/b.png", "bee"}}));
  put("game/art/a.png", "one");
  auto r = run_on_pool(sync_layer_files(request(from, to, "")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("game/art"),
            (std::map<std::string, std::string>{{"a.png", "one"}, {"sub", "/"}, {"sub/b.png", "bee"}}));
}

// From the file system: whatever the layer folder holds is brought to the
// to-state; the from-state only has to resolve. Verification is left on in
// the request: it would fail, as the working copy gives it nothing to check
// with, so every success here shows it skipped.
struct FromFileSystemCase {
  const char* name;
  std::string source;
  std::vector<std::pair<std::string, std::string>> disk;  // below game/art
  bool no_write = false;
  // False means that the sync returns an empty list and also leaves every modification time as it
  // was.
  bool changes = true;
};

TEST_F(LayerFiles, FromTheFileSystemTheLayerFolderReachesTheToState) {
  auto from = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}, {"art/b.png", "bee"}, {"art/d/", ""},
                                 {"art/d/e.png", "eee"}}));
  auto to = stored(layer_tree({{"art/", ""}, {"art/a.png", "two"}, {"art/c.png", "see"}, {"art/d/", ""},
                               {"art/d/e.png", "eee"}, {"code/", ""}, {"code/x", "x"}}));
  // The folder "code" is part of the to-state but lies outside "art", so it is absent here.
  const std::map<std::string, std::string> art_of_to{
      {"a.png", "two"}, {"c.png", "see"}, {"d", "/"}, {"d/e.png", "eee"}};
  // In the last case the source is empty, so "art" becomes a subfolder of the target. The a.png at
  // the top of the target then belongs to nothing in the to-state and has to go, while art/a.png
  // is brought from "old" to "two".
  const FromFileSystemCase cases[] = {
      {"already the to-state", "art", {{"a.png", "two"}, {"c.png", "see"}, {"d/e.png", "eee"}}, false, false},
      // a.png holds the from-state's content, of the same size as the new one.
      {"holds the from-state", "art", {{"a.png", "one"}, {"b.png", "bee"}, {"d/e.png", "eee"}}},
      {"edited, extra and missing files", "art",
       {{"a.png", "owt"}, {"c.png", "sea!"}, {"extra.txt", "x"}, {"junk/deep/f", "f"}}},
      {"nothing on disk", "art", {}},
      {"a file for a folder and a folder for a file", "art", {{"a.png", "two"}, {"c.png/inner", "i"}, {"d", "not a folder"}}},
      {"no write", "art", {{"a.png", "one"}, {"extra.txt", "x"}}, true},
      {"the whole state", "", {{"a.png", "two"}, {"art/a.png", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    // The case with nothing on disk still needs this folder, since the directory iterator below
    // throws on a path that does not exist.
    fs::create_directories(root / "game/art");
    for (const auto& [rel, content] : c.disk) put("game/art/" + rel, content);
    const auto before = disk_below("game/art");
    std::map<std::string, fs::file_time_type> times;
    // The times are taken after the files are laid out and before the sync, so any rewrite by the
    // sync can show up as a difference.
    for (auto& e : fs::recursive_directory_iterator(root / "game/art")) times[e.path().string()] = e.last_write_time();

    LayerFilesSync r = request(from, to, c.source);
    r.from_file_system = true;
    r.skip_verification = false;
    r.no_write = c.no_write;
    // The capture lives for one round, so the counts below are per case.
    vossel::testing::LogCapture log(base::kLogInfo, kLayerLogTarget);
    auto synced = run_on_pool(sync_layer_files(r));
    ASSERT_TRUE(synced) << synced.error().display();
    EXPECT_TRUE(log.contains(base::kLogInfo,
                             "Calculating deltas from filesystem -> " + std::to_string(to->header().revision_number)));
    // Together with the check above, this rules out a second delta calculation, such as one from
    // the from-state.
    EXPECT_EQ(log.count("Calculating deltas"), 1u);
    EXPECT_EQ(log.count("Verifying"), 0u);
    EXPECT_EQ((*synced)->empty(), !c.changes);
    if (c.no_write) {
      EXPECT_EQ(disk_below("game/art"), before);
    } else if (c.source.empty()) {
      EXPECT_EQ(disk_below("game/art"),
                (std::map<std::string, std::string>{{"art", "/"}, {"art/a.png", "two"}, {"art/c.png", "see"},
                                                    {"art/d", "/"}, {"art/d/e.png", "eee"}, {"code", "/"},
                                                    {"code/x", "x"}}));
    } else {
      EXPECT_EQ(disk_below("game/art"), art_of_to);
    }
    // Comparing content alone would miss a file rewritten with the same bytes; the modification
    // time can reveal it.
    if (!c.changes) {
      for (auto& e : fs::recursive_directory_iterator(root / "game/art"))
        EXPECT_EQ(e.last_write_time(), times[e.path().string()]) << e.path();
    }
  }
}

// Without a realization operation the disk cannot be compared, and the error has to name that step
// instead of passing as an empty diff.
TEST_F(LayerFiles, AFailingFileSystemDiffNamesTheStep) {
  auto with_art = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}}));
  auto without_art = stored(layer_tree({{"code/", ""}, {"code/x", "x"}}));
  put("game/art/a.png", "one");
  struct Case {
    const char* name;
    LayerFilesSync sync;
  };
  LayerFilesSync no_working_copy = request(with_art, with_art);
  no_working_copy.working_copy.realization.operation = nullptr;
  // A to-state without the source folder is a valid input on its own, as the next test shows. Here
  // it must not hide the missing working copy.
  LayerFilesSync none_missing_source = request(with_art, without_art);
  none_missing_source.working_copy.realization.operation = nullptr;
  for (auto& c : std::vector<Case>{{"no working copy", no_working_copy},
                                   {"no working copy, source folder not in the to-state", none_missing_source}}) {
    SCOPED_TRACE(c.name);
    c.sync.from_file_system = true;
    auto r = run_on_pool(sync_layer_files(c.sync));
    ASSERT_FALSE(r);
    EXPECT_TRUE(vossel::testing::has_context(r.error(), "Failed to calculate file system diff when synchronizing"))
        << r.error().display();
  }
  EXPECT_EQ(rt::read_whole(root / "game/art/a.png"), "one");
}

// A revision from before the source folder was added, or after it was
// removed, holds no layer content: the folder's files come or go as a whole.
TEST_F(LayerFiles, AStateWithoutTheSourceFolderHoldsNoLayerContent) {
  auto with_art = stored(layer_tree({{"art/", ""}, {"art/a.png", "one"}, {"art/d/", ""}, {"art/d/e.png", "eee"}}));
  auto without_art = stored(layer_tree({{"code/", ""}, {"code/x", "x"}}));
  auto other_without_art = stored(layer_tree({{"code/", ""}, {"code/y", "y"}}));
  const std::map<std::string, std::string> art{{"a.png", "one"}, {"d", "/"}, {"d/e.png", "eee"}};
  struct Case {
    const char* name;
    state::SharedState from;
    state::SharedState to;
    bool from_file_system;
    std::map<std::string, std::string> disk_before;
    std::map<std::string, std::string> disk_after;
  };
  // disk_before lists files only, since put() creates their folders, while disk_after must also
  // list folders as "/". A case that starts with "d/e.png" and should end unchanged would
  // therefore need different handling from the plain comparison of the two maps below.
  const Case cases[] = {
      {"folder added", without_art, with_art, false, {}, art},
      {"folder removed", with_art, without_art, false, {{"a.png", "one"}, {"d/e.png", "eee"}}, {}},
      {"neither state has it", without_art, other_without_art, false, {}, {}},
      {"from the file system, folder added", without_art, with_art, true, {{"a.png", "old"}}, art},
      {"from the file system, folder removed", with_art, without_art, true, {{"a.png", "one"}, {"d/e.png", "eee"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root / "game/art");
    for (const auto& [rel, content] : c.disk_before) put("game/art/" + rel, content);
    LayerFilesSync r = request(c.from, c.to);
    r.from_file_system = c.from_file_system;
    auto synced = run_on_pool(sync_layer_files(r));
    ASSERT_TRUE(synced) << synced.error().display();
    // Whether changes are expected follows from the two maps. Where neither state has the folder
    // both are empty, so the sync must succeed with an empty list.
    EXPECT_EQ((*synced)->empty(), c.disk_before == c.disk_after);
    EXPECT_EQ(disk_below("game/art"), c.disk_after);
  }
}

}  // namespace
}  // namespace vossel::layer
