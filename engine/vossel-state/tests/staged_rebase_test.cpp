/*
 * Checks how dirty marks in one stored state are carried over to another, and how the staged
 * anchor follows. RebaseRepo builds small states in a temporary store and supplies the two steps a
 * rebase calls back into: loading the layers and applying the dirty paths. Its apply step records
 * what it was given, marks the matching target nodes and stores the result, so a test can check
 * both the request and the outcome. The staged tests put RecordingAnchors in front of the anchor
 * store and set the anchor before the rebase, which takes its source from there. Injected failures
 * are plain flags on the fixture, read at the time of the call.
 */
#include "vossel/state/staged_rebase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
namespace nf = node_flags;

constexpr std::uint16_t kRebaseModFile = nf::File | nf::DirtyModify;
// Counting bytes make the instance easy to spot in a key: its hex form is 000102 up to 0f, the
// tail of the text hashed in the StagedAnchor test.
constexpr InstanceId kInstance{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The real anchor store, with a count of writes and injectable failures.
class RecordingAnchors final : public StagedAnchorStore {
 public:
  explicit RecordingAnchors(std::shared_ptr<mutable_store::MutableStorage> store)
      : inner_(std::move(store), kRepository, kInstance) {}
  int stores = 0;
  bool fail_load = false;
  // Both flags are read at the time of the call, so a test can seed the anchor through this object
  // first and make it fail afterwards.
  bool fail_store = false;

  asio::awaitable<StateResult<std::optional<Hash32>>> load() override {
    if (fail_load) co_return std::unexpected(internal_error("anchor unreadable"));
    co_return co_await inner_.load();
  }
  asio::awaitable<StateResult<void>> store(const Hash32& address) override {
    // Counted before the failure check, so a failed write still shows as one attempt. The early
    // return leaves the inner store untouched, which is why the old anchor can still be read
    // afterwards.
    ++stores;
    if (fail_store) co_return std::unexpected(internal_error("disk full"));
    co_return co_await inner_.store(address);
  }

 private:
  MutableStagedAnchorStore inner_;
};

struct Applied {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The number of layers passed. Empty means that no list was passed, which differs from a list of
  // length zero.
  std::optional<std::size_t> layers;
  bool apply = false;
};

struct RebaseRepo {
  // Declared before the store opened beneath it: members are destroyed in reverse order, so the
  // fixture lets go of the store before the folder.
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  std::shared_ptr<mutable_store::MutableStorage> mutable_store = [] {
    auto opened = vossel::testing::run_await(mutable_store::open_local_mutable_store(mutable_store::MutableStoreOptions{}));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return the store.
    EXPECT_TRUE(opened.has_value());
    return opened->store;
  }();
  // Must come after mutable_store, from which it is initialized.
  RecordingAnchors anchors{mutable_store};
  test::CallContext call;

  std::vector<Applied> applied;
  // Holds a result rather than a bare config, so that a test can swap in an error and make the
  // loading step fail.
  StateResult<config::LayerConfig> layer_config = config::LayerConfig{};
  bool fail_apply = false;

  // A stored state holding `files` ("dir/name": one folder level at most),
  // each with `flags`; the folders carry `Dirty` when their files do.
  Hash32 build(const std::vector<std::pair<std::string, std::uint16_t>>& files) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    std::map<std::string, NodeId> folders;
    for (const auto& [path, flags] : files) {
      NodeId parent = ROOT_NODE;
      std::string name = path;
      // Splits at the first slash: "sub/b" becomes folder "sub" and name "b", while a path without
      // a slash goes directly under the root.
      if (auto slash = path.find('/'); slash != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        name = path.substr(slash + 1);
        // A folder is created once, with the Dirty bits of the first file listed under it. Later
        // files in the same folder do not change them, so the order of `files` matters when their
        // flags differ.
        if (!folders.contains(folder))
          folders[folder] = test::run_on_pool(test::add_node(*state, *access, folder, ROOT_NODE, false,
                                                             static_cast<std::uint16_t>(flags & nf::Dirty)))
                                .value();
        parent = folders[folder];
      }
      // The true argument already says that this is a file, so the File bit is masked out of the
      // flags.
      test::run_on_pool(test::add_node(*state, *access, name, parent, true,
                                       static_cast<std::uint16_t>(flags & ~nf::File)))
          .value();
    }
    return test::run_on_pool(store_state(*state, *access)).value();
  }

  // Marks each target path that names a node, as the working-tree code
  // would after finding it modified, and stores the state when it changed.
  StagedRebaseContext context() {
    // The steps capture this fixture by pointer, so the context must not outlive it. They read
    // layer_config and fail_apply when they run, not when the context is made.
    StagedRebaseContext c;
    c.access = access;
    c.steps.load_layer_config = [this]() -> asio::awaitable<StateResult<config::LayerConfig>> { co_return layer_config; };
    c.steps.apply_dirty_paths = [this](SharedState target, std::vector<DirtyPathPair> pairs,
                                       std::optional<std::vector<config::Layer>> layers,
                                       bool apply) -> asio::awaitable<StateResult<Hash32>> {
      // Recorded before the failure check below, so an apply that is told to fail still appears in
      // `applied`.
      Applied record;
      for (const auto& p : pairs)
        record.pairs.emplace_back(path::path_ref_as_str(p.source), path::path_ref_as_str(p.target));
      if (layers) record.layers = layers->size();
      record.apply = apply;
      applied.push_back(std::move(record));
      if (fail_apply) co_return std::unexpected(internal_error("working copy unreadable"));
      for (const auto& p : pairs) {
        auto found = co_await find_node_by_path(*target, *access, path::path_ref_as_str(p.target), {});
        // Any lookup error counts as a path the target does not have, and the remaining pairs are
        // still marked.
        if (!found) continue;
        const MarkRequest request{found->node, std::nullopt, MarkPart{nf::DirtyModify, false}, std::nullopt};
        if (auto marked = co_await mark_node_and_ancestors(*target, *access, request); !marked)
          co_return std::unexpected(std::move(marked).error());
      }
      // Marks that were already there leave the target unchanged, and it then answers with its own
      // address. The tests expect the rebase to report no new state in that case. The table lock
      // is held while the address is read.
      if (!target->dirty()) {
        std::shared_lock guard(target->table_lock);
        co_return target->table.address;
      }
      co_return co_await store_state(*target, *access);
    };
    return c;
  }

  StateResult<std::optional<Hash32>> rebase(const Hash32& source, const Hash32& target,
                                            std::optional<RebaseScope> scope = std::nullopt,
                                            StagedRebaseFlags flags = {}) {
    return call.run(rebase_dirty_paths(context(), source, target, scope, flags));
  }
  // Takes no source argument: the source is whatever `anchors` holds, so call set_anchor first
  // unless the test is about a missing anchor.
  StateResult<std::optional<Hash32>> rebase_staged(const Hash32& target, StagedRebaseFlags flags = {}) {
    return call.run(rebase_staged_dirty_paths(context(), anchors, target, flags));
  }
  std::optional<Hash32> anchor() {
    // Fails the test if fail_load is still set. The empty value returned then looks the same as
    // having no anchor.
    auto loaded = call.run(anchors.load());
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded.value_or(std::nullopt);
  }
  // Resets the counter so that a test counts just the writes made by the rebase, not this one.
  void set_anchor(const Hash32& address) { ASSERT_TRUE(call.run(anchors.store(address))); anchors.stores = 0; }
};

const Hash32 kNowhere{0xEE, 0xEE, 0xEE};  // names no stored state: opening it fails

TEST(DirtyPathPairs, ScopeKeepsOnlyPathsAtOrBelowTheSourcePrefix) {
  std::vector<PathValue> paths;
  // "sub" itself maps to the empty source path. "Sub/b" is dropped because case counts, and
  // "subx/d" because a prefix has to end at a path separator.
  for (const char* p : {"sub", "sub/a", "Sub/b", "sub/b/c", "subx/d", "other"})
    paths.push_back(path::vossel_path_value_from_str(p));
  const auto pairs = dirty_paths_into_scope(paths, path::vossel_path_value_from_str("sub"),
                                            path::vossel_path_value_from_str("mnt/x"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : pairs) got.emplace_back(path::path_ref_as_str(p.source), path::path_ref_as_str(p.target));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"", "mnt/x"}, {"a", "mnt/x/a"}, {"b/c", "mnt/x/b/c"}}));
  EXPECT_EQ(path::path_entry_as_str(pairs[2].target), "mnt/x/b/c");

  const auto same = dirty_paths_to_pairs(paths);
  ASSERT_EQ(same.size(), paths.size());
  EXPECT_EQ(same[2].source.pair, paths[2].pair);  // shared, not copied
  EXPECT_EQ(same[2].target.pair, paths[2].pair);
}

TEST(StagedRebase, NothingToCarryGivesNothing) {
  RebaseRepo r;
  const Hash32 clean = r.build({{"a", nf::File}, {"d/b", nf::File}});
  const Hash32 only_staged = r.build({{"a", kRebaseModFile | nf::Staged}});
  const Hash32 target = r.build({{"a", nf::File}});
  struct Case {
    const char* name;
    Hash32 source;
    Hash32 target;
    StagedRebaseFlags flags;
    std::optional<RebaseScope> scope;
    // How often the apply step must run. Zero shows that the rebase stopped before reaching it,
    // one that it ran and changed nothing.
    std::size_t applies;
  };
  const Case cases[] = {
      {"no dirty child: the target is not even opened", clean, kNowhere, {}, std::nullopt, 0},
      {"only staged dirty nodes, skipped", only_staged, kNowhere, {.skip_staged = true}, std::nullopt, 0},
      {"the target already carries the marks", only_staged, only_staged, {}, std::nullopt, 1},
      {"no dirty path under the scope", only_staged, target, {},
       RebaseScope{path::vossel_path_value_from_str("sub"), path::vossel_path_value_from_str("mnt")}, 1},
  };
  for (const Case& c : cases) {
    r.applied.clear();
    auto got = r.rebase(c.source, c.target, c.scope, c.flags);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_FALSE(*got) << c.name;
    EXPECT_EQ(r.applied.size(), c.applies) << c.name;
  }
  // Looks at the last row, since `applied` is cleared on each turn. Keep a row that reaches the
  // apply step at the end, or back() is called on an empty vector.
  EXPECT_TRUE(r.applied.back().pairs.empty());
}

TEST(StagedRebase, CarriesTheDirtyPathsWithTheLayersOrInAScope) {
  RebaseRepo r;
  const Hash32 source = r.build({{"a", kRebaseModFile}, {"sub/b", kRebaseModFile}, {"c", nf::File}});
  // "mnt/b" is there for the scoped rebase below, which maps "sub/b" to it; without that node
  // nothing would be marked.
  const Hash32 target = r.build({{"a", nf::File}, {"mnt/b", nf::File}, {"sub/b", nf::File}});

  config::LayerConfig layers;
  layers.layers.resize(2);
  r.layer_config = layers;
  auto carried = r.rebase(source, target, std::nullopt, {.apply = true});
  ASSERT_TRUE(carried) << carried.error().display();
  ASSERT_TRUE(*carried);
  EXPECT_NE(**carried, target);
  ASSERT_EQ(r.applied.size(), 1u);
  auto pairs = r.applied[0].pairs;
  // Sorted because the order in which dirty paths are found is not part of what is tested.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"sub/b", "sub/b"}}));
  EXPECT_EQ(r.applied[0].layers, 2u);
  EXPECT_TRUE(r.applied[0].apply);

  // The carried marks are in the stored target.
  auto opened = r.call.run(open_state_header(*r.access, **carried));
  ASSERT_TRUE(opened);
  auto a = r.call.run(find_node_by_path(**opened, *r.access, "a", {}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(r.call.run(read_state_node(**opened, *r.access, a->node))->flags & nf::Dirty);

  // No layers: none passed. With a scope the layers are not even loaded.
  r.applied.clear();
  r.layer_config = config::LayerConfig{};
  ASSERT_TRUE(r.rebase(source, target));
  EXPECT_FALSE(r.applied.back().layers);
  // A load error makes an unscoped rebase fail, so the success below shows that the scoped one
  // never asks for the layers.
  r.layer_config = std::unexpected(internal_error("layer.toml unreadable"));
  auto scoped = r.rebase(source, target,
                         RebaseScope{path::vossel_path_value_from_str("sub"), path::vossel_path_value_from_str("mnt")});
  ASSERT_TRUE(scoped) << scoped.error().display();
  EXPECT_TRUE(*scoped);
  EXPECT_EQ(r.applied.back().pairs, (std::vector<std::pair<std::string, std::string>>{{"b", "mnt/b"}}));
  EXPECT_FALSE(r.applied.back().layers);
}

TEST(StagedRebase, FailuresCarryTheirContext) {
  RebaseRepo r;
  const Hash32 source = r.build({{"a", kRebaseModFile}});
  const Hash32 target = r.build({{"a", nf::File}});

  r.layer_config = std::unexpected(internal_error("layer.toml unreadable"));
  auto layers = r.rebase(source, target);
  ASSERT_FALSE(layers);
  EXPECT_NE(layers.error().debug().find("Failed to list layers"), std::string::npos);

  // Clears the first failure before setting the next, so that each error comes from one cause.
  r.layer_config = config::LayerConfig{};
  r.fail_apply = true;
  auto apply = r.rebase(source, target);
  ASSERT_FALSE(apply);
  EXPECT_NE(apply.error().debug().find("Failed to apply dirty paths during staged rebase"), std::string::npos);

  r.fail_apply = false;
  auto missing_target = r.rebase(source, kNowhere);
  ASSERT_FALSE(missing_target);
  // The error keeps its kind, so a caller can still tell a missing target from other failures.
  EXPECT_TRUE(missing_target.error().is<error_set::NotFound>());
}

TEST(StagedRebase, TheStagedAnchorMovesOnlyAfterTheCarryOver) {
  struct Case {
    const char* name;
    bool anchor_is_source = true;  // else the anchor names the target
    bool target_carries_marks = false;
    bool fail_apply = false;
    bool fail_store = false;
    bool expect_ok = true;
    bool expect_new = false;
    const char* context = nullptr;
    int stores = 0;
    // Source means the anchor set before the rebase, even in the row where that is the target's
    // address.
    enum { Source, New, Empty } anchor_after = Source;
  };
  const Case cases[] = {
      {"carried over: the anchor names the new target", true, false, false, false, true, true, nullptr, 1, Case::New},
      {"nothing changed: the anchor is emptied", true, true, false, false, true, false, nullptr, 1, Case::Empty},
      {"the anchor names the target: nothing written", false, false, false, false, true, false, nullptr, 0,
       Case::Source},
      {"a failed carry-over keeps the old anchor", true, false, true, false, false, false,
       "Failed to apply dirty paths during staged rebase", 0, Case::Source},
      {"a failed anchor write keeps the old anchor", true, false, false, true, false, false,
       "Failed to serialize staged anchor", 1, Case::Source},
  };
  for (const Case& c : cases) {
    // A fresh repository for each row, so that no anchor, counter or failure flag leaks into the
    // next.
    RebaseRepo r;
    const Hash32 source = r.build({{"a", kRebaseModFile}});
    // The extra "z" keeps this target's tree different from the source's while "a" already carries
    // the mark. The row then tests an unchanged target, not an anchor that names the target.
    const Hash32 target = c.target_carries_marks ? r.build({{"a", kRebaseModFile}, {"z", nf::File}})
                                                 : r.build({{"a", nf::File}});
    const Hash32 anchored = c.anchor_is_source ? source : target;
    r.set_anchor(anchored);
    // The failures are switched on after set_anchor, whose own write has to succeed.
    r.fail_apply = c.fail_apply;
    r.anchors.fail_store = c.fail_store;
    auto got = r.rebase_staged(target);
    EXPECT_EQ(got.has_value(), c.expect_ok) << c.name;
    if (got) {
      EXPECT_EQ(got->has_value(), c.expect_new) << c.name;
    } else if (c.context) {
      EXPECT_NE(got.error().debug().find(c.context), std::string::npos) << c.name << ": " << got.error().debug();
    }
    EXPECT_EQ(r.anchors.stores, c.stores) << c.name;
    r.anchors.fail_store = false;
    const auto after = r.anchor();
    switch (c.anchor_after) {
      case Case::Source: EXPECT_EQ(after, std::optional<Hash32>(anchored)) << c.name; break;
      // The second check is needed because two empty values would also compare equal.
      case Case::New: EXPECT_EQ(after, got.value_or(std::nullopt)) << c.name; EXPECT_TRUE(after) << c.name; break;
      case Case::Empty: EXPECT_FALSE(after) << c.name; break;
    }
  }
}

TEST(StagedRebase, NoAnchorOrAnUnreadableOneWritesNothing) {
  RebaseRepo r;
  const Hash32 target = r.build({{"a", nf::File}});
  auto none = r.rebase_staged(target);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  r.anchors.fail_load = true;
  auto unreadable = r.rebase_staged(target);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().display().find("anchor unreadable"), std::string::npos);
  // Covers both calls above: neither the missing anchor nor the unreadable one led to a write.
  EXPECT_EQ(r.anchors.stores, 0);
  EXPECT_TRUE(r.applied.empty());
}

TEST(StagedAnchor, IsTheInstanceKeyOfTheMutableStore) {
  RebaseRepo r;
  // b3sum of "kvtanchor-staged000102030405060708090a0b0c0d0e0f"
  EXPECT_EQ(hex_lower(instance_record_key(kStagedAnchorRecord, kInstance)),
            "6f6fb91fc8eb8a34600b2dbe38d335ffaffa3aea692a1217b69314e51c6fee83");
  const Hash32 address{9, 8, 7};
  r.set_anchor(address);
  // Reads past the anchor class to show that the record under this key is the address itself.
  auto raw = vossel::testing::run_await(
      r.mutable_store->get(kRepository, instance_record_key(kStagedAnchorRecord, kInstance), 0));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, address);
  EXPECT_EQ(r.anchor(), std::optional<Hash32>(address));
  // Afterwards load() reports no anchor at all, rather than some address that stands for empty.
  ASSERT_TRUE(r.call.run(store_empty_staged_anchor(r.anchors)));
  EXPECT_FALSE(r.anchor());
}

}  // namespace
}  // namespace vossel::state
