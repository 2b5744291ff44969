// Branch creation in a working copy whose repository carries one layer: the
// layer's repository gets the branch under the same id, and a layer that
// cannot take it fails the call as an internal failure, with the branch made
// in the repository and the working copy left where it was.

#include <gtest/gtest.h>

#include "local_commit.hpp"
#include "realize_test_trees.hpp"
#include "sync_fixture.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/branch_create/linked_branches.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::branch::test {
namespace {

namespace fs = std::filesystem;
using sync::test::create_local_repository;
using sync::test::LocalInstance;

constexpr state::RepositoryId kLayerRepository{0x4C, 0x41, 0x59, 0x45, 0x52};
constexpr BranchId kLayerMain{0x4C, 0x4D, 0x41, 0x49, 0x4E};
constexpr BranchId kLayerDev{0x4C, 0x44, 0x45, 0x56};

// One way the layer can answer. A `code` of 0 also selects the success checks in the test, and
// `message` is not looked at then, since an empty text would be found in any message.
struct LayerCase {
  const char* label;
  const char* layer_category;  // of the branch the layer is on
  bool layer_has_dev;          // the layer's repository has a "dev" of its own
  std::int32_t code;
  const char* message;  // a part of it; empty on success
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LayerCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.label; }

class LayerCreate : public ::testing::TestWithParam<LayerCase> {
 protected:
  // Declared first because `work` is computed from it, and because members are destroyed in
  // reverse: the instance goes before the directory it works in.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::unique_ptr<LocalInstance> instance;

  void SetUp() override {
    // The result is an error text when creation failed and empty when it worked, hence the
    // ASSERT_FALSE.
    const auto failed = create_local_repository(work);
    ASSERT_FALSE(failed) << *failed;
    instance = std::make_unique<LocalInstance>(work);
  }

  template <class T>
  T with_repo(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    // The body runs to its end before this returns, so the lambdas below may capture locals by
    // reference. T has to be spelled out by callers, since it cannot be deduced from a lambda.
    return instance->with_repository<T>(std::move(body));
  }

  static RepositoryHandle layer_handle(const repository::Repository& repo) {
    return linked_repository_handle(branch_create_handle(repo, {}), kLayerRepository);
  }

  // A branch of the layer's repository without parents, made as the engine
  // makes one.
  void make_layer_branch(const BranchId& id, const std::string& name, const std::string& category) {
    // A failed ASSERT leaves just this helper, not the calling test. Inside the coroutine the
    // checks are EXPECTs, because ASSERT expands to a plain return, which a coroutine does not
    // allow.
    ASSERT_TRUE(with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      BranchCreateRequest request;
      request.repository = layer_handle(*repo);
      request.name = name;
      request.category = category;
      request.id = id;
      request.link_branches = false;
      auto created = co_await create_branch_state(request);
      EXPECT_TRUE(created) << created.error().display();
      co_return created.has_value();
    }));
  }

  // The layer's first revision, on its "main", and "layer.toml" showing it.
  Hash32 show_layer_revision() {
    const sync::test::Tree tree = sync::test::files({{"src/y.txt", "layer\n"}});
    return with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      // The layer has no store of its own: its states go into the main repository's immutable
      // store under the layer's id.
      realize::test::StateBuilder builder(repo->record->stores.immutable, kLayerRepository, kLayerRepository);
      auto built = co_await builder.build(tree);
      EXPECT_TRUE(built) << built.error().display();
      if (!built) co_return Hash32{};
      std::vector<std::uint8_t> metadata;
      // Ties the revision to the branch kLayerMain. That branch's category is what the
      // "personal_parent" case varies.
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", kLayerMain,
                                                       store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*builder.access(), metadata);
      (*built)->update_header([&](state::StateHeader& h) {
        h.revision_number = 1;
        h.revision_metadata = digest.value_or(Hash32{});
      });
      // The header has to be complete before this call, as the returned hash identifies the state
      // as it is stored here.
      auto stored = co_await state::store_state(**built, *builder.access());
      EXPECT_TRUE(stored) << stored.error().display();
      if (!stored) co_return Hash32{};
      config::Layer layer;
      layer.target_path = "lib";
      layer.source_path = "src";
      layer.repository = kLayerRepository;
      // The layer is pinned to the revision just stored, and its folder "src" is to appear at
      // "lib".
      layer.current = *stored;
      config::LayerConfig layers;
      layers.layers.push_back(layer);
      auto saved = co_await config::save_layer_config(config::layer_toml_path(repo->engine_folder), layers, {});
      EXPECT_TRUE(saved);
      co_return *stored;
    });
  }

  // Asks the layer's repository or the main one for the id that holds `name`; the zero id means
  // that no claim was found.
  BranchId claim_of(bool in_layer, std::string name) {
    return with_repo<BranchId>([&](repository::SharedRepository repo) -> asio::awaitable<BranchId> {
      const RepositoryHandle h = in_layer ? layer_handle(*repo) : branch_create_handle(*repo, {});
      auto id = co_await lookup_branch_name_locally(h, name);
      co_return id.value_or(BranchId{});
    });
  }

  BranchId current_branch() {
    return with_repo<BranchId>([](repository::SharedRepository repo) -> asio::awaitable<BranchId> {
      auto a = co_await repository::load_current_anchor_record(*repo);
      co_return a ? a->branch : BranchId{};
    });
  }
};

TEST_P(LayerCreate, TheLayerGetsTheBranchOrFailsTheCallAsInternal) {
  const LayerCase& c = GetParam();
  // The main repository needs a committed revision from which "dev" can start.
  vossel::testing::write_file(work / "a.txt", "x\n");
  ASSERT_EQ(instance->stage({(work / "a.txt").string()}), "");
  ASSERT_TRUE(instance->commit("first"));
  // "main" of the layer is made in each case, before the revision that names it.
  make_layer_branch(kLayerMain, "main", c.layer_category);
  // The name is then held under kLayerDev, so the layer cannot give it to the new branch's id.
  if (c.layer_has_dev) make_layer_branch(kLayerDev, "dev", "");
  ASSERT_NE(show_layer_revision(), Hash32{});
  // Read before the call, because a failing layer must leave the working copy on this branch.
  const BranchId before = current_branch();

  auto created = instance->call().run(create(VosselBranchCreateArgs{"dev", "", std::nullopt}, work));
  EXPECT_EQ(created.code, c.code) << created.message.value_or("");
  const BranchId dev = claim_of(false, "dev");
  // Checked ahead of the result code: the repository has its "dev" whether the layer takes the
  // branch or not.
  ASSERT_NE(dev, BranchId{}) << "the repository's own branch is made before the layers";
  if (c.code == 0) {
    // Equal ids are the point here; a branch that merely had the same name in the layer would not
    // do.
    EXPECT_EQ(claim_of(true, "dev"), dev);
    EXPECT_EQ(current_branch(), dev);
    return;
  }
  EXPECT_NE(created.message.value_or("").find(c.message), std::string::npos) << created.message.value_or("");
  EXPECT_EQ(current_branch(), before);
}

// The label becomes part of the test's name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layers, LayerCreate,
    ::testing::Values(LayerCase{"created", "", false, 0, ""},
                      LayerCase{"personal_parent", "personal", false, -1, "is personal"},
                      LayerCase{"name_taken", "", true, -1, "Failed to create branch in layer, branch already exist"}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vossel::branch::test
