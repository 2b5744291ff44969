#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::file::test {
namespace {

namespace nf = state::node_flags;

// What the tree on disk says a stage of everything should record.
enum class Expect { Unchanged, Added, Modified, Deleted, KindChanged };

struct Entry {
  bool folder = false;
  std::string content;
  bool executable = false;
};
using Tree = std::map<std::string, Entry>;

Tree tree_of(const std::vector<Spec>& specs) {
  Tree out;
  for (const auto& s : specs) {
    const bool folder = s.path.ends_with('/');
    out[folder ? s.path.substr(0, s.path.size() - 1) : s.path] = Entry{folder, s.content, s.executable};
  }
  return out;
}

Tree tree_on_disk(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out[rel] = Entry{true, "", false};
    } else {
      const auto perms = fs::status(it->path()).permissions();
      out[rel] = Entry{false, vossel::testing::read_file(it->path()), (perms & fs::perms::owner_exec) != fs::perms::none};
    }
  }
  return out;
}

// The reference: every path of either tree and the change it shows.
std::map<std::string, Expect> predict(const Tree& committed, const Tree& disk) {
  std::map<std::string, Expect> out;
  for (const auto& [path, entry] : disk) {
    auto it = committed.find(path);
    if (it == committed.end()) {
      out[path] = Expect::Added;
    } else if (it->second.folder != entry.folder) {
      out[path] = Expect::KindChanged;
    } else if (!entry.folder && (it->second.content != entry.content || it->second.executable != entry.executable)) {
      out[path] = Expect::Modified;
    } else {
      out[path] = Expect::Unchanged;
    }
  }
  for (const auto& [path, entry] : committed)
    if (!disk.contains(path)) out[path] = Expect::Deleted;
  return out;
}

struct StageCase {
  std::string name;
  std::vector<Spec> committed;
  std::function<void(const fs::path&)> change;
  std::vector<std::string> paths;  // relative; "" is the working-tree root
  std::uint64_t files_changed = 0;  // the file counters of event 105
};

void write(const fs::path& file, const std::string& content) { scan::test::put(file, content); }

std::vector<StageCase> stage_cases() {
  return {
      {"NewFile", {{"keep.txt", "k"}}, [](const fs::path& w) { write(w / "a.txt", "new"); }, {"a.txt"}, 1},
      {"NewTree", {}, [](const fs::path& w) { write(w / "n/a", "1"); write(w / "n/m/b", "2"); }, {"n"}, 2},
      {"ContentOnly", {{"a.txt", "one"}}, [](const fs::path& w) { write(w / "a.txt", "two"); }, {"a.txt"}, 1},
      {"ContentAndSize", {{"a.txt", "one"}}, [](const fs::path& w) { write(w / "a.txt", "longer"); }, {"a.txt"}, 1},
      {"ExecutableBitOnly",
       {{"run.sh", "#!/bin/sh\n"}},
       [](const fs::path& w) { fs::permissions(w / "run.sh", fs::perms::owner_exec, fs::perm_options::add); },
       {"run.sh"},
       1},
      {"Delete", {{"a.txt", "1"}, {"b.txt", "2"}}, [](const fs::path& w) { fs::remove(w / "a.txt"); }, {"a.txt"}, 1},
      {"VanishedSubtree",
       {{"d/"}, {"d/x", "1"}, {"d/e/"}, {"d/e/y", "2"}, {"z", "3"}},
       [](const fs::path& w) { fs::remove_all(w / "d"); },
       {"d"},
       2},
      {"FileBecomesFolder",
       {{"k", "file"}},
       [](const fs::path& w) { fs::remove(w / "k"); write(w / "k/z", "inside"); },
       {"k"},
       0},
      {"FolderBecomesFile",
       {{"k/"}, {"k/z", "inside"}},
       [](const fs::path& w) { fs::remove_all(w / "k"); write(w / "k", "file"); },
       {"k"},
       0},
      {"WholeTree",
       {{"a", "1"}, {"d/"}, {"d/b", "2"}, {"d/c", "3"}},
       [](const fs::path& w) {
         write(w / "a", "changed");
         fs::remove(w / "d/b");
         write(w / "d/new", "4");
       },
       {""},
       3},
      {"PathsSharingFolders",
       {{"p/"}, {"p/q/"}, {"p/q/old", "o"}},
       [](const fs::path& w) { write(w / "p/q/one", "1"); write(w / "p/q/two", "2"); },
       {"p/q/one", "p/q/two"},
       2},
  };
}

class StageTable : public StageTreeFixture, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageTable, StagedStateIsWhatTheTreePredicts) {
  const StageCase& c = GetParam();
  commit(c.committed);
  c.change(work);
  const auto expected = predict(tree_of(c.committed), tree_on_disk(work));

  const CallResult result = stage_paths(c.paths);
  ASSERT_EQ(result.code, 0) << result.message;

  auto covered = [&](const std::string& path) {
    for (const auto& p : c.paths)
      if (p.empty() || path == p || path.starts_with(p + "/")) return true;
    return false;
  };
  for (const auto& [path, expect] : expected) {
    if (!covered(path)) continue;
    const auto flags = staged_flags(path);
    const std::string where = c.name + " " + path;
    switch (expect) {
      case Expect::Unchanged:
        if (flags) {
          EXPECT_EQ(*flags & nf::ActionBits, 0) << where;
        }
        break;
      case Expect::Added:
        ASSERT_TRUE(flags) << where;
        EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd) << where;
        break;
      case Expect::Modified:
        ASSERT_TRUE(flags) << where;
        EXPECT_EQ(*flags & nf::StagedModify, nf::StagedModify) << where;
        break;
      case Expect::Deleted:
        // A staged delete keeps the node, marked; nothing else may stand there.
        if (flags) {
          EXPECT_EQ(*flags & nf::StagedDelete, nf::StagedDelete) << where;
        }
        break;
      case Expect::KindChanged:
        ASSERT_TRUE(flags) << where;
        EXPECT_NE(*flags & nf::Staged, 0) << where;
        break;
    }
  }

  const auto events = call.events();
  std::optional<std::uint64_t> requested;
  std::optional<state::Hash32> stored;
  for (const auto& e : events) {
    if (auto p = e.payload_as<stage::StageRequestCountEvent>()) requested = p->paths;
    if (auto p = e.payload_as<stage::StagedStateStoredEvent>()) {
      EXPECT_EQ(p->repository, kIds.repository);
      stored = p->staged_state;
    }
  }
  EXPECT_EQ(requested, c.paths.size());
  const auto tally = last_tally(events);
  ASSERT_TRUE(tally);
  if (c.files_changed > 0) {
    EXPECT_EQ((*tally)[4] + (*tally)[5] + (*tally)[6] + (*tally)[7], c.files_changed);
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(staged_anchor(), stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageTable, ::testing::ValuesIn(stage_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StageTreeFixture, UnchangedPathsWriteNothing) {
  commit({{"a", "1"}, {"d/"}, {"d/b", "2"}});
  ASSERT_EQ(stage_paths({"a", "d"}).code, 0);
  for (const auto& e : call.events()) EXPECT_EQ(e.payload_as<stage::StagedStateStoredEvent>(), nullptr);
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

TEST_F(StageTreeFixture, InvalidPathsAreReportedAndTheOthersStaged) {
  commit({{"a", "1"}});
  write(work / "b", "2");
  VosselFileStageArgs args{{"/outside/x", (work / ".vossel/instance").string(), (work / "b").string()}, 1, 0};
  ASSERT_EQ(take_record(call.run(stage(work, std::move(args)))).code, 0);
  std::vector<std::string> ignored;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<storage::InvalidPathIgnoredEvent>()) ignored.emplace_back(p->path.view());
  EXPECT_EQ(ignored, (std::vector<std::string>{"/outside/x", (work / ".vossel/instance").string()}));
  const auto flags = staged_flags("b");
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd);
}

// A dry run works everything out and stores states, but no anchor moves and
// no record of the mutable store changes.
TEST_F(StageTreeFixture, DryRunLeavesAnchorsUntouched) {
  commit({{"a", "1"}});
  write(work / "a", "changed");
  write(work / "n", "new");
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work / ".vossel/mutable"))
      if (e.is_regular_file()) files[e.path().string()] = vossel::testing::read_file(e.path());
    return files;
  };
  const auto before = snapshot();
  call.context->dry_run = true;
  ASSERT_EQ(stage_paths({""}).code, 0);
  call.context->dry_run = false;
  bool stored = false;
  for (const auto& e : call.events()) stored = stored || e.payload_as<stage::StagedStateStoredEvent>() != nullptr;
  EXPECT_TRUE(stored);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// A layer: its folder's contents are staged into the layer's own state,
// recorded in the layer list, and not into the repository's tree.
TEST_F(StageTreeFixture, PathsInALayerStageIntoTheLayer) {
  commit({{"keep", "1"}});
  add_layer();
  scan::test::put(work / "lay/new.txt", "in the layer");
  scan::test::put(work / "top.txt", "in the repository");

  ASSERT_EQ(stage_paths({"lay/new.txt"}).code, 0);
  std::optional<state::Hash32> layer_staged;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<stage::StagedStateStoredEvent>()) {
      EXPECT_EQ(p->repository, layer_id);
      layer_staged = p->staged_state;
    }
  ASSERT_TRUE(layer_staged);
  EXPECT_EQ(staged_anchor(), std::nullopt);  // the repository itself staged nothing

  auto recorded = call.run(config::load_layer_config(layer_file));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->layers.size(), 1u);
  EXPECT_EQ(recorded->layers[0].staged, *layer_staged);
  const auto flags = layer_node_flags(*layer_staged, "new.txt");
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd);

  // Staging the whole tree stages the repository's own file, and the
  // layer's folder is left to the layer.
  ASSERT_EQ(stage_paths({""}).code, 0);
  const auto top = staged_flags("top.txt");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top & nf::StagedAdd, nf::StagedAdd);
  EXPECT_FALSE(staged_flags("lay"));
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// The layer list is a file of the working copy: a layer whose folder or
// source is no repository path fails the run, instead of staging what its
// folder names outside the working tree or inside the engine's own folder.
TEST_F(StageTreeFixture, ALayerPathThatIsNoRepositoryPathFailsTheRun) {
  struct Case {
    std::string target, source, context;
  };
  const std::vector<Case> cases{
      {"../outside", "", "Failed to construct layer target path"},
      {".vossel/instance", "", "Failed to construct layer target path"},
      {"lay", "../up", "Failed to construct layer source path"},
  };
  commit({{"keep", "1"}});
  add_layer();
  scan::test::put(dir / "outside/secret", "outside the working tree");
  for (const Case& c : cases) {
    auto layers = call.run(config::load_layer_config(layer_file));
    ASSERT_TRUE(layers);
    layers->layers[0].target_path = c.target;
    layers->layers[0].source_path = c.source;
    const config::CallSettings settings;
    ASSERT_TRUE(call.run(config::save_layer_config(layer_file, std::move(*layers), settings)));
    // The failure's text, and whether its trace holds the context.
    const std::string context = c.context;
    const auto failure = with_repository<std::pair<std::string, bool>>(
        [this, context](repository::SharedRepository repo) -> asio::awaitable<std::pair<std::string, bool>> {
          std::vector<std::string> paths{work.string()};
          auto staged = co_await stage_layer_changes(repo, repo->write_token, std::move(paths), StageOptions{});
          if (staged) co_return std::pair<std::string, bool>{"staged", false};
          co_return std::pair<std::string, bool>{staged.error().display(),
                                                 vossel::testing::has_context(staged.error(), context)};
        });
    EXPECT_TRUE(failure.second) << c.target << ": " << failure.first;
  }
}

// A linked repository: a path below the link is staged into the linked
// state, which is stored, and the link node of the staged tree is pinned to it.
TEST_F(StageTreeFixture, PathsInALinkedRepositoryStageIntoItsState) {
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};
  state::Hash32 linked_committed{};
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto pin = co_await store_linked_revision(*repo, linked_id, "x content");
    if (!pin) co_return false;
    linked_committed = *pin;
    co_return (co_await commit_link_tree(*repo, linked_id, *pin)).has_value();
  });
  ASSERT_TRUE(ok);
  scan::test::put(work / "lib/x", "x content");
  scan::test::age(work / "lib/x");
  scan::test::put(work / "lib/y", "new in the link");

  const CallResult result = stage_paths({"lib/y"});
  ASSERT_EQ(result.code, 0) << result.message;
  ASSERT_TRUE(staged_anchor());
  const auto link = staged_node("lib");
  ASSERT_TRUE(link);
  const state::Hash32 pinned = state::linked_state_of(*link).address;
  EXPECT_NE(pinned, linked_committed) << "the link is pinned to the linked state the staging stored";
  const auto found = node_flags_in(linked_id, pinned, "y");
  ASSERT_TRUE(found) << "the staged tree's link does not lead to a linked state holding the new file";
  EXPECT_EQ(*found & nf::StagedAdd, nf::StagedAdd);
}

// Staging the whole working copy enters the link under the linked
// repository's own ignore file; the top repository's rules stay outside it.
TEST_F(StageTreeFixture, ALinkedRepositoryIsStagedUnderItsOwnIgnoreFile) {
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};
  const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto pin = co_await store_linked_revision(*repo, linked_id, "x content");
    if (!pin) co_return false;
    co_return (co_await commit_link_tree(*repo, linked_id, *pin)).has_value();
  });
  ASSERT_TRUE(ok);
  scan::test::put(work / ".vosselignore", "*.log\n");
  scan::test::put(work / "lib/.vosselignore", "*.tmp\n");
  scan::test::put(work / "lib/x", "x content");
  scan::test::age(work / "lib/x");
  scan::test::put(work / "lib/y.log", "kept by the link's rules");
  scan::test::put(work / "lib/y.tmp", "left out by the link's rules");
  scan::test::put(work / "top.log", "left out by the top rules");

  const CallResult result = stage_paths({""});
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_FALSE(staged_node("top.log"));
  const auto link = staged_node("lib");
  ASSERT_TRUE(link);
  const state::Hash32 pinned = state::linked_state_of(*link).address;
  EXPECT_TRUE(node_flags_in(linked_id, pinned, "y.log"));
  EXPECT_FALSE(node_flags_in(linked_id, pinned, "y.tmp"));
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// A file renamed on disk in letter case only, staged under each policy.
struct CaseChangeCase {
  std::string name;
  std::uint32_t policy;
  bool succeeds;
  std::string on_disk_after;       // the spelling the working tree ends with
  std::uint16_t staged_bits = 0;   // bits the node must carry
};

class CaseChangeTable : public StageTreeFixture, public ::testing::WithParamInterface<CaseChangeCase> {};

TEST_P(CaseChangeTable, CaseOnlyRenameFollowsThePolicy) {
  const CaseChangeCase& c = GetParam();
  commit({{"Readme.txt", "text"}});
  fs::rename(work / "Readme.txt", work / "README.txt");
  const CallResult result = stage_paths({"README.txt"}, c.policy);
  if (!c.succeeds) {
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(staged_anchor(), std::nullopt);
    return;
  }
  ASSERT_EQ(result.code, 0) << result.message;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().filename() != ".vossel") names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{c.on_disk_after});
  if (c.staged_bits != 0) {
    const auto flags = staged_flags(c.on_disk_after);
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags & c.staged_bits, c.staged_bits);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, CaseChangeTable,
                         ::testing::Values(CaseChangeCase{"Error", 0, false, "README.txt"},
                                           CaseChangeCase{"OtherNumbersMeanError", 7, false, "README.txt"},
                                           CaseChangeCase{"Keep", 1, true, "Readme.txt"},
                                           CaseChangeCase{"Rename", 2, true, "README.txt", nf::StagedMove}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// A layer's staged state counts as staged only once the layer list records
// it: when that record cannot be written the run fails, and no event tells
// of a staged state for the layer.
TEST_F(StageTreeFixture, ALayerWhoseRecordCannotBeWrittenIsNotReportedStored) {
  commit({{"keep", "1"}});
  add_layer();
  scan::test::put(work / "lay/new.txt", "in the layer");
  // The layer list's lock file cannot be opened: reading the list needs no
  // lock, writing it does.
  const fs::path lock = work / ".vossel/layer.toml.lock";
  fs::remove(lock);
  fs::create_symlink(dir / "missing/lock", lock);

  const CallResult result = stage_paths({"lay/new.txt"});
  EXPECT_EQ(result.code, -1);
  EXPECT_TRUE(result.message.starts_with("Failed to serialize new layer state")) << result.message;
  for (const auto& e : call.events()) {
    if (auto p = e.payload_as<stage::StagedStateStoredEvent>()) {
      EXPECT_NE(p->repository, layer_id);
    }
  }
  auto recorded = call.run(config::load_layer_config(layer_file));
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(state::is_zero_hash(recorded->layers[0].staged));
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// Staging the removal of everything that was staged in a repository with no
// committed files leaves the staged tree empty: nothing is staged any more,
// so the staged anchor goes, except in a dry run, which moves no anchor.
TEST_F(StageTreeFixture, UndoingEveryStagedChangeRemovesTheStagedAnchor) {
  struct Case {
    std::string name, staged_again;
    bool dry_run;
  };
  const std::vector<Case> cases{{"whole tree", "", false}, {"named folder", "d", false}, {"dry run", "d", true}};
  commit({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(work / "d/n", "new");
    ASSERT_EQ(stage_paths({"d/n"}).code, 0);
    const auto anchored = staged_anchor();
    ASSERT_TRUE(anchored);
    fs::remove_all(work / "d");
    call.context->dry_run = c.dry_run;
    const CallResult result = stage_paths({c.staged_again});
    call.context->dry_run = false;
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(staged_anchor(), c.dry_run ? anchored : std::nullopt);
    if (c.dry_run) {
      ASSERT_EQ(stage_paths({c.staged_again}).code, 0);
      ASSERT_EQ(staged_anchor(), std::nullopt);
    }
  }
}

// The layer list is a file of the working copy; one that cannot be read
// stages the repository as if it had no layers and is left as it is.
TEST_F(StageTreeFixture, AnUnreadableLayerListStagesWithoutLayers) {
  commit({{"keep", "1"}});
  const std::string damaged = "[[layer\ntarget_path = ";
  write(layer_file, damaged);
  write(work / "lay/new.txt", "new");
  const CallResult result = stage_paths({""});
  ASSERT_EQ(result.code, 0) << result.message;
  const auto flags = staged_flags("lay/new.txt");
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd);
  EXPECT_EQ(vossel::testing::read_file(layer_file), damaged);
}

// Each layer's outcome is told in one information line: left untouched, or
// the staged state stored for it. A dry run tells the same but leaves the
// layer list as it was.
TEST_F(StageTreeFixture, EachLayerTellsWhetherItsStagedStateWasStored) {
  commit({{"keep", "1"}});
  add_layer();
  write(work / "top.txt", "in the repository");
  write(work / "lay/new.txt", "in the layer");
  const std::string listed = vossel::testing::read_file(layer_file);
  const auto layer_lines = [](const vossel::testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      const bool about_layer = line.message.starts_with("Layer at lay ") ||
                               line.message.find(" for layer at lay ") != std::string::npos;
      if (line.target == kFileStageLogTarget && about_layer) out.push_back(line.message);
    }
    return out;
  };
  const auto layer_stored = [&] {
    std::optional<state::Hash32> out;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<stage::StagedStateStoredEvent>(); p && p->repository == layer_id) out = p->staged_state;
    return out;
  };

  {
    vossel::testing::LogCapture capture(base::kLogInfo);
    ASSERT_EQ(stage_paths({"top.txt"}).code, 0);
    EXPECT_EQ(layer_lines(capture),
              std::vector<std::string>{"Layer at lay has no staged modifications, leaving staged state " +
                                       std::string(64, '0') + " untouched"});
    EXPECT_EQ(layer_stored(), std::nullopt);
  }
  auto recorded = call.run(config::load_layer_config(layer_file));
  ASSERT_TRUE(recorded);
  const state::Hash32 current = recorded->layers[0].current;

  call.context->dry_run = true;
  {
    vossel::testing::LogCapture capture(base::kLogInfo);
    ASSERT_EQ(stage_paths({"lay/new.txt"}).code, 0);
    const auto stored = layer_stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(layer_lines(capture), std::vector<std::string>{"Stored staged state " + state::hex_lower(*stored) +
                                                             " for layer at lay currently at " +
                                                             state::hex_lower(current)});
  }
  call.context->dry_run = false;
  EXPECT_EQ(vossel::testing::read_file(layer_file), listed);
}

}  // namespace
}  // namespace vossel::file::test
