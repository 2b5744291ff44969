// What the push is told of a repository's layers and links: the layers of
// its "layer.toml" that have a revision (each at that revision, with its
// folder's path as components, kept in this repository's stores under its
// own id), and a linked repository opened the same way.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "client_fixture.hpp"
#include "remote_wiring.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::client::test {
namespace {

// Saves a three-layer configuration into a newly created repository, then queries the services
// built from that repository for its layers and for one linked repository. Each coroutine goes
// through push_services_run, which blocks the test thread until a one-thread pool has finished it.
// The expectations compare against the same in-memory configuration that was saved.
template <class T>
T push_services_run(asio::awaitable<T> aw) {
  // A new context for each call, so no state set in one run carries over to the next.
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  asio::thread_pool pool(1);
  auto future = asio::co_spawn(pool, vossel::storage::carry_detail::run_with_context<T>(context, std::move(aw)), asio::use_future);
  // Rethrows an exception that escaped the coroutine; the join below is then skipped and the
  // pool's destructor stops and joins its thread.
  T out = future.get();
  pool.join();
  return out;
}

// Fills every byte of an id with one value, so a mixed-up id shows at once; a current_byte of 0
// gives the all-zero revision that the test counts as none.
config::Layer push_services_layer(std::string target, std::uint8_t id_byte, std::uint8_t current_byte) {
  config::Layer layer;
  layer.target_path = std::move(target);
  layer.repository.fill(id_byte);
  layer.current.fill(current_byte);
  return layer;
}

struct PushServices : ClientFixture {
  fs::path work = dir / "work";
  // A fatal failure here keeps the test body from running without a repository.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }
};

TEST_F(PushServices, LayersWithARevisionAndLinkedRepositoriesBesideTheRepository) {
  auto opened = push_services_run(vossel::repository::open_repository_for_reading(work));
  ASSERT_TRUE(opened) << opened.error().display();
  vossel::repository::SharedRepository repository = *opened;
  config::LayerConfig layers;
  // The layer without a revision sits in the middle, so skipping it shifts the indexes: listed
  // entry 1 must match configured layer 2.
  layers.layers = {push_services_layer("art/sprites", 0xA1, 0x11), push_services_layer("empty", 0xB2, 0),
                   push_services_layer("sound", 0xC3, 0x33)};
  auto saved = push_services_run(
      config::save_layer_config(config::layer_toml_path(repository->engine_folder), layers, {}));
  ASSERT_TRUE(saved) << saved.error().display();

  const branch_push::PushServices services = detail::push_services_of(repository);
  ASSERT_TRUE(services.layers);
  ASSERT_TRUE(services.open_linked);
  const ::vossel::branch::RepositoryHandle main = sync::branch_handle_of(*repository, {});
  auto listed = push_services_run(services.layers(main));
  ASSERT_TRUE(listed) << listed.error().display();
  // Fatal, because the checks below index entries 0 and 1.
  ASSERT_EQ(listed->size(), 2u) << "the layer without a revision has nothing to push";
  EXPECT_EQ((*listed)[0].path, (std::vector<std::string>{"art", "sprites"}));
  EXPECT_EQ((*listed)[0].repository->id, layers.layers[0].repository);
  EXPECT_EQ((*listed)[0].revision, layers.layers[0].current);
  EXPECT_EQ((*listed)[0].repository->access->repository_id, layers.layers[0].repository);
  EXPECT_EQ((*listed)[1].path, (std::vector<std::string>{"sound"}));
  EXPECT_EQ((*listed)[1].revision, layers.layers[2].current);

  // 0xD4 matches none of the layer ids above, so a layer cannot pass for the linked repository.
  vossel::storage::Id16 linked{};
  linked.fill(0xD4);
  auto link = push_services_run(services.open_linked(linked));
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ((*link)->id, linked);
  EXPECT_EQ((*link)->access->repository_id, linked);
  EXPECT_EQ((*link)->access->store, repository->access->store) << "kept in the repository's own stores";
}

}  // namespace
}  // namespace vossel::client::test
