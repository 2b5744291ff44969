/*
 * Runs LocalStoreBackend on real folders, first by itself and then through create_shared_store,
 * which calls it to make both stores. The checks look at the files left under the root, at the
 * context kept in errors and at the event sent to the calling context. The backends are built with
 * maintenance loops off, so no timers stay behind on the short-lived runtimes of run_await.
 */
#include "vossel/store_open/local_store_backend.hpp"

#include <gtest/gtest.h>

#include "vossel/config/shared_store.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_open {
namespace {

namespace fs = std::filesystem;
using config::create_shared_store;
using config::find_shared_store_root;
using config::new_shared_store_settings;
using testing::has_context;
using testing::run_await;

// The engine's global folder is a fresh one, so shared-store lookups see
// only what the test made.
class LocalStoreBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VOSSEL_GLOBAL_PATH", global_.path().string()); }

  testing::TempDir global_;
  testing::TempDir work_;
  // Declared last and so destroyed first, before the folder that the variable names is removed.
  testing::EnvGuard env_;
};

TEST_F(LocalStoreBackendTest, ImmutableStoreIsOpenedUnderTheRootWithItsInfoFile) {
  LocalStoreBackend backend(false);
  const fs::path root = work_.path() / "store_root";
  auto created = run_await(backend.create_immutable_store(root, new_shared_store_settings()));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  ASSERT_NE(created->store, nullptr);
  // The handle carries an untyped pointer, so the cast must name exactly the type the backend
  // stored.
  auto* storage = static_cast<store::ImmutableStorage*>(created->store.get());
  EXPECT_NE(storage->store_lock(), nullptr);
  EXPECT_EQ(fs::file_size(root / "immutable" / "info"), 12u);
}

TEST_F(LocalStoreBackendTest, ImmutableStoreFailureKeepsTheStoreContext) {
  LocalStoreBackend backend(false);
  const fs::path root = work_.path() / "bad_root";
  fs::create_directories(root / "immutable");
  // These 16 bytes are more than the 12 of an info file, so the refusal is due to the content and
  // not to a short read.
  testing::write_file(root / "immutable" / "info", "not an info file");
  auto created = run_await(backend.create_immutable_store(root, new_shared_store_settings()));
  ASSERT_FALSE(created.has_value());
  // The context was added below the backend and must survive the wrapping into a ConfigError.
  EXPECT_TRUE(has_context(created.error(), "Failed to create data store for repository."));
}

// Creation makes both stores, the mutable one under the immutable one's lock,
// and only then the root is taken for a ready shared store.
TEST_F(LocalStoreBackendTest, SharedStoreCreationMakesBothStoresAndTheRootReady) {
  LocalStoreBackend backend(false);
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  auto created = run_await(create_shared_store(folder, root, "ssh://host/x", backend));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(fs::file_size(root / "immutable" / "info"), 12u);
  EXPECT_EQ(fs::file_size(root / "mutable" / "version"), 4u);
  EXPECT_TRUE(fs::exists(root / "shared_store.toml"));
  auto found = run_await(find_shared_store_root(folder));
  ASSERT_TRUE(found.has_value());
  // Both sides are resolved, since the lookup may spell the path differently from the test, for
  // example through a link.
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(root));
}

// The engine call that creates a shared store hears of it once, with the
// store root as the event's text.
TEST_F(LocalStoreBackendTest, SharedStoreCreationReportsTheRootToTheCall) {
  storage::EventChannel channel = storage::make_event_channel();
  auto context = std::make_shared<storage::ExecutionContext>();
  // The backend emits to the current context, so the sender must be in place before the creation
  // runs under it.
  context->event_sender = channel.handle();
  LocalStoreBackend backend(false);
  const fs::path folder = work_.path() / "host_e";
  const fs::path root = folder / "shared_store";
  auto created = run_await(storage::carry_detail::run_with_context(
      context, create_shared_store(folder, root, "ssh://host/e", backend)));
  ASSERT_TRUE(created.has_value()) << created.error().display();

  std::vector<std::string> roots;
  // Creation has finished by now, so draining until nothing is left sees everything it sent.
  while (auto message = channel.receiver.try_receive()) {
    // Other kinds of event may share the channel and do not count here.
    if (message->event.kind != config::kSharedStoreCreatedEvent) continue;
    const auto* payload = message->event.payload_as<SharedStoreCreatedEvent>();
    ASSERT_NE(payload, nullptr);
    ASSERT_NE(payload->root.data(), nullptr);
    // A terminator follows the text and is not part of its length, so the data can also be read as
    // a C string.
    EXPECT_EQ(payload->root.data()[payload->root.length()], '\0');
    roots.emplace_back(payload->root.view());
  }
  // Comparing the whole list catches a repeated or missing event as well as a wrong path.
  EXPECT_EQ(roots, std::vector<std::string>{root.string()});
}

// A damaged mutable store stops creation before the root is made ready.
TEST_F(LocalStoreBackendTest, MutableStoreFailureLeavesTheRootNotReady) {
  LocalStoreBackend backend(false);
  const fs::path folder = work_.path() / "host_y";
  const fs::path root = folder / "shared_store";
  fs::create_directories(root);
  // A plain file at this path blocks only the mutable store; the immutable one can still be made,
  // so creation fails at its second store.
  testing::write_file(root / "mutable", "a file where the folder belongs");
  auto created = run_await(create_shared_store(folder, root, "ssh://host/y", backend));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(has_context(created.error(), "creating mutable store"));
  // Without this file the lookup below does not take the half-made root for a shared store.
  EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
  EXPECT_FALSE(run_await(find_shared_store_root(folder)).has_value());
}

}  // namespace
}  // namespace vossel::store_open
