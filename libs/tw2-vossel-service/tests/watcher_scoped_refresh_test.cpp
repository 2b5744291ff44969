/*
 * Checks that re-reading just the paths of a watcher batch leaves the changes slot as a full
 * status would leave it. The fixture commits six files and loads the tree and the changes once; a
 * test then edits the disk and runs either refresh_after_fs_events or load_changes_in_scopes on
 * the shared service. What the slot holds afterwards is compared with a full load done by a second
 * service over the same working copy, or probed for single paths. The later tests cover the limits
 * of the merge: paths outside the scopes, a store under an older ticket, and a slot that was never
 * loaded.
 */
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/engine_load_providers.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;

// What a changes slot shows, independent of the order entries came in.
struct ScopedSlotView {
  // Path, kind, status, staged flag, size and mtime, in that order. Being a set, it drops the
  // arena order of the nodes, which may differ between a merged slot and a freshly built one.
  std::set<std::tuple<std::string, int, int, bool, std::optional<std::uint64_t>, std::optional<std::uint64_t>>> nodes;
  std::map<std::string, std::string> renames;
  std::set<std::string> moved_away;
  std::set<std::string> changed_folders;
  std::optional<std::string> branch;
  bool flagged = false;
  bool operator==(const ScopedSlotView&) const = default;
};

ScopedSlotView scoped_slot_view(const git_service::ChangesState& c) {
  ScopedSlotView v;
  for (const git_service::TreeNode& n : c.tree.nodes)
    v.nodes.emplace(n.path, static_cast<int>(n.kind), static_cast<int>(n.status), n.is_staged, n.size, n.mtime);
  v.renames = c.renames;
  v.moved_away = c.moved_away;
  v.changed_folders = c.changed_folders;
  v.branch = c.branch;
  v.flagged = c.engine_flagged_entries;
  return v;
}

// Text for failure messages. It prints the nodes without size and mtime, and the renames, but not
// moved_away, changed_folders, branch or flagged; when a failure shows two equal texts, the
// difference lies in one of those.
std::string scoped_slot_text(const ScopedSlotView& v) {
  std::string out;
  for (const auto& [path, kind, status, staged, size, mtime] : v.nodes)
    out += path + " k" + std::to_string(kind) + " s" + std::to_string(status) + (staged ? " staged" : "") + "\n";
  for (const auto& [to, from] : v.renames) out += "move " + from + " -> " + to + "\n";
  return out;
}

struct ScopedRefresh : EngineServiceFixture {
  std::shared_ptr<EngineLoadProviders> loads;
  std::shared_ptr<BranchLoadGate> gate = std::make_shared<BranchLoadGate>();

  // The order matters: the base fixture provides the working copy and the service, the files must
  // be committed before the loads so that later edits show as changes against a revision, and the
  // changes must be loaded because a scoped load without a stored picture reads everything, which
  // would hide a wrong merge.
  void SetUp() override {
    EngineServiceFixture::SetUp();
    for (const char* p : {"a/one.txt", "a/two.txt", "a/three.txt", "b/four.txt", "b/five.txt", "c/d/six.txt"})
      write_file(work / p, std::string("content of ") + p);
    commit_all(work, "first");
    loads = std::make_shared<EngineLoadProviders>(work, service->environment());
    ASSERT_TRUE(run_to_end(load_tree(*service, *loads)).has_value());
    ASSERT_TRUE(run_to_end(load_changes(*service, *loads, true)).has_value());
  }

  // Sends one batch for paths relative to the working copy, joined to absolute ones here, and
  // waits until the refresh has ended. The outcome is not returned; callers read the changes slot.
  // The callback for refreshed slices does nothing.
  void refresh(std::vector<fs::path> relative) {
    WatcherBatch batch;
    for (const fs::path& p : relative) batch.paths.push_back(work / p);
    run_to_end(refresh_after_fs_events(service, loads, gate, std::move(batch), [](SliceKind) {}));
  }

  // The slot a full status gives, read by a service of its own.
  ScopedSlotView full_status_slot() {
    // A state of its own keeps this full load away from the slot under test; loading through the
    // shared service would overwrite the merged picture before it is compared.
    VosselService fresh(std::make_shared<VosselState>(work), service->environment());
    EXPECT_TRUE(run_to_end(load_changes(fresh, *loads, true)).has_value());
    auto changes = fresh.state().changes.read();
    EXPECT_TRUE(changes.has_value());
    // A missing slot has already been recorded as a failure above; the empty view avoids
    // dereferencing an empty optional.
    return changes ? scoped_slot_view(*changes) : ScopedSlotView{};
  }
};

// The cases share one working copy and one slot, so an error in an early merge can also surface in
// a later case.
TEST_F(ScopedRefresh, EveryBatchMergesToTheSlotOfAFullStatus) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<fs::path> batch;
  };
  // The order is part of the test, as cases build on earlier ones: a/six.txt exists only after the
  // move across folders, and e/f only after the new folder case. Moving the file back names just
  // a/six.txt in its batch, yet the slot must also be right for c/d/six.txt. Restoring a/two.txt
  // writes the very text SetUp committed, so its deletion has to vanish from the slot again.
  const std::vector<Case> cases = {
      {"modify", [&] { write_file(work / "a/one.txt", "edited"); }, {"a/one.txt"}},
      {"create", [&] { write_file(work / "b/new.txt", "new"); }, {"b/new.txt"}},
      {"delete", [&] { fs::remove(work / "a/two.txt"); }, {"a/two.txt"}},
      {"move within a folder",
       [&] { fs::rename(work / "b/four.txt", work / "b/four-renamed.txt"); },
       {"b/four.txt", "b/four-renamed.txt"}},
      {"move across folders",
       [&] { fs::rename(work / "c/d/six.txt", work / "a/six.txt"); },
       {"c/d/six.txt", "a/six.txt"}},
      {"modify the moved file's folder again", [&] { write_file(work / "a/three.txt", "edited too"); },
       {"a/three.txt"}},
      {"move a moved file back", [&] { fs::rename(work / "a/six.txt", work / "c/d/six.txt"); }, {"a/six.txt"}},
      {"restore a deleted file", [&] { write_file(work / "a/two.txt", "content of a/two.txt"); }, {"a/two.txt"}},
      {"new folder with a file",
       [&] { write_file(work / "e/f/seven.txt", "seven"); },
       {"e/f/seven.txt"}},
      {"a file inside that new folder", [&] { write_file(work / "e/f/eight.txt", "eight"); }, {"e/f/eight.txt"}},
      {"an unchanged write of an edited file", [&] { write_file(work / "a/one.txt", "edited"); }, {"a/one.txt"}},
  };
  for (const Case& c : cases) {
    c.change();
    refresh(c.batch);
    auto merged = service->state().changes.read();
    ASSERT_TRUE(merged.has_value()) << c.name;
    // Read after the merge with no disk change in between, so sizes and mtimes have to agree as
    // well.
    const ScopedSlotView full = full_status_slot();
    EXPECT_EQ(scoped_slot_view(*merged), full)
        << c.name << "\nmerged:\n" << scoped_slot_text(scoped_slot_view(*merged)) << "full:\n"
        << scoped_slot_text(full);
  }
}

// An edit through one name of a file with several changes every name, but
// the watcher reports only the name it went through.
TEST_F(ScopedRefresh, AnEditThroughOneNameShowsUnderEveryNameOfTheFile) {
  // b/four.txt a second name of a/one.txt in another folder, a/three.txt of
  // a/two.txt in the same one.
  for (const auto& [first, second] : {std::pair{"a/one.txt", "b/four.txt"}, std::pair{"a/two.txt", "a/three.txt"}}) {
    // create_hard_link fails when the target exists, so the second name is removed first.
    fs::remove(work / second);
    fs::create_hard_link(work / first, work / second);
  }
  commit_all(work, "linked");
  // b/six.txt a new name of c/d/six.txt that no revision holds yet.
  fs::create_hard_link(work / "c/d/six.txt", work / "b/six.txt");
  // The slot still holds the picture from SetUp, from before the links and the second commit. A
  // full load gives the scoped refreshes a current base, with b/six.txt already in it.
  ASSERT_TRUE(run_to_end(load_changes(*service, *loads, true)).has_value());
  struct Case {
    std::string name;
    fs::path written;
  };
  const std::vector<Case> cases = {
      {"through the name in the first folder", "a/one.txt"},
      {"through the name in the other folder", "b/four.txt"},
      {"through one of two names in one folder", "a/three.txt"},
      {"through a name no revision holds", "b/six.txt"},
  };
  for (const Case& c : cases) {
    // The text contains the case name, so every case really changes the content. The write has to
    // go into the existing file; replacing it with a new one would break the link and leave the
    // other name unchanged.
    write_file(work / c.written, "edited " + c.name);
    // The batch holds one name only. After writing a/three.txt, for example, a/two.txt must show
    // the edit too, though no path in the batch mentions it.
    refresh({c.written});
    auto merged = service->state().changes.read();
    ASSERT_TRUE(merged.has_value()) << c.name;
    const ScopedSlotView full = full_status_slot();
    EXPECT_EQ(scoped_slot_view(*merged), full)
        << c.name << "\nmerged:\n" << scoped_slot_text(scoped_slot_view(*merged)) << "full:\n"
        << scoped_slot_text(full);
  }
}

TEST_F(ScopedRefresh, TheScopedLoadReadsOnlyItsScopesAndKeepsTheRest) {
  write_file(work / "a/one.txt", "edited");
  // Changed on disk but left out of the scopes: its absence from the slot proves that the scoped
  // load did not read the whole working copy.
  write_file(work / "b/four.txt", "edited, but no event named it");
  ASSERT_TRUE(run_to_end(load_changes_in_scopes(*service, *loads, {"a/one.txt"})).has_value());
  auto changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  // A null lookup means that the slot has no entry for the path, which is how an unchanged or
  // unread file appears here.
  const auto* edited = git_service::arena_tree_lookup_path(changes->tree, "a/one.txt");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->status, git::WorkingCopyFileStatus::Kind::Modified);
  EXPECT_EQ(git_service::arena_tree_lookup_path(changes->tree, "b/four.txt"), nullptr)
      << "outside the scopes the stored picture stands";

  // The watcher refresh reads the batch's scopes only, too.
  write_file(work / "a/one.txt", "edited twice");
  refresh({"a/one.txt"});
  changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(git_service::arena_tree_lookup_path(changes->tree, "b/four.txt"), nullptr);

  // A rescan reads the whole working copy.
  run_to_end(refresh_after_fs_events(service, loads, gate, WatcherBatch{{}, true}, [](SliceKind) {}));
  changes = service->state().changes.read();
  ASSERT_TRUE(changes.has_value());
  EXPECT_NE(git_service::arena_tree_lookup_path(changes->tree, "b/four.txt"), nullptr);
}

TEST_F(ScopedRefresh, AStaleScopedResultNeverReplacesANewerStore) {
  write_file(work / "a/one.txt", "edited");
  // A ticket taken before this load's: the scoped load's later ticket wins
  // over it, and the older ticket's store is then dropped.
  const std::uint64_t older = service->state().changes.begin_load();
  // The scope is a folder this time, and it covers the edited a/one.txt inside it.
  ASSERT_TRUE(run_to_end(load_changes_in_scopes(*service, *loads, {"a"})).has_value());
  const auto stored = service->state().changes.read();
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(git_service::arena_tree_lookup_path(stored->tree, "a/one.txt"), nullptr);
  // Storing this status would remove a/one.txt from the slot, so a store that wrongly went through
  // could not pass unnoticed.
  VosselStatus empty;
  // The dropped store still reports success: losing to a newer ticket is not an error for the
  // caller.
  ASSERT_TRUE(run_to_end(populate_changes(*service, empty, {}, older)).has_value());
  EXPECT_EQ(service->state().changes.read(), stored);
}

TEST_F(ScopedRefresh, WithoutALoadedPictureTheScopedLoadReadsEverything) {
  // SetUp loaded the slot of the shared service; this one has a new state whose changes were never
  // read, so there is nothing to merge a scope into.
  VosselService fresh(std::make_shared<VosselState>(work), service->environment());
  write_file(work / "b/four.txt", "edited");
  ASSERT_TRUE(run_to_end(load_changes_in_scopes(fresh, *loads, {"a/one.txt"})).has_value());
  auto changes = fresh.state().changes.read();
  ASSERT_TRUE(changes.has_value());
  // The edited file lies outside the requested scope, so its entry can only come from a full read.
  EXPECT_NE(git_service::arena_tree_lookup_path(changes->tree, "b/four.txt"), nullptr);
}

}  // namespace
}  // namespace tw2::vossel_service::test
