#include <gtest/gtest.h>

#include <fstream>

#include "vossel/store_handles/handles.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_handles {
namespace {

using testing::run_await;
using testing::TempDir;

// Either store's failed open says which step failed, the mutable one as the
// immutable one does.
TEST(OpenStores, AMutableStoreThatFailsToOpenNamesTheDataStore) {
  TempDir dir;
  const auto root = dir.path() / "store";
  std::filesystem::create_directories(root);
  std::ofstream(root / "mutable") << "not a folder";
  auto opened = run_await(open_repository_stores(root));
  ASSERT_FALSE(opened.has_value());
  const auto& frames = opened.error().trace().locations;
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back().context);
  EXPECT_EQ(*frames.back().context, "Failed to create data store for repository");
}

}  // namespace
}  // namespace vossel::store_handles
