/*
 * Runs LocalImmutableOnlyStoreBackend on real folders, first directly and then as the backend of
 * create_shared_store, which gets as far as the mutable store and fails there. GlobalFolderTest
 * supplies work_, under which each test places its store root.
 */
#include "vossel/config/local_store_backend.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run;

class LocalStoreBackendTest : public GlobalFolderTest {};

TEST_F(LocalStoreBackendTest, ImmutableStoreIsOpenedUnderTheRootWithItsInfoFile) {
  LocalImmutableOnlyStoreBackend backend;
  const fs::path root = work_.path() / "store_root";
  auto created = run(backend.create_immutable_store(root, new_shared_store_settings()));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  ASSERT_NE(created->store, nullptr);
  // This cast is unchecked: it relies on the backend having put an ImmutableStorage behind the
  // handle, and must change together with that type.
  auto* storage = static_cast<store::ImmutableStorage*>(created->store.get());
  EXPECT_TRUE(storage->reports_true());
  EXPECT_NE(storage->store_lock(), nullptr);
  EXPECT_EQ(fs::file_size(root / "immutable" / "info"), 12u);
  backend.start_maintenance(*created);  // a placeholder: must accept the handle
}

TEST_F(LocalStoreBackendTest, ImmutableStoreFailureKeepsTheStoreContext) {
  LocalImmutableOnlyStoreBackend backend;
  const fs::path root = work_.path() / "bad_root";
  // The folder and its info file exist beforehand with unusable content, so the failure comes from
  // opening the store and not from a missing path.
  fs::create_directories(root / "immutable");
  testing::write_file(root / "immutable" / "info", "not an info file");
  auto created = run(backend.create_immutable_store(root, new_shared_store_settings()));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(has_context(created.error(), "Failed to create data store for repository."));
}

// The mutable store does not exist yet: creation makes the immutable store,
// then stops, and the root is not taken for a ready shared store.
TEST_F(LocalStoreBackendTest, SharedStoreCreationMakesTheImmutableStoreAndStopsAtTheMutableOne) {
  LocalImmutableOnlyStoreBackend backend;
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  auto created = run(create_shared_store(folder, root, "ssh://host/x", backend));
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().get_if<error_set::NotSupported>(), nullptr);
  EXPECT_TRUE(has_context(created.error(), "creating mutable store"));
  // The immutable store made before the failure stays on disk. Without shared_store.toml the root
  // does not count as ready, so the lookup below finds nothing.
  EXPECT_EQ(fs::file_size(root / "immutable" / "info"), 12u);
  EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
  EXPECT_FALSE(run(find_shared_store_root(folder)).has_value());
}

}  // namespace
}  // namespace vossel::config::test
