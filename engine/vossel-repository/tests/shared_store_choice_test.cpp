#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vossel/repository/global_folders.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRemote = "ssh://host/org/repo";

// Which store folder a repository with an explicit shared-store folder is
// given: the one that is there, "shared_store" before "global_store", whether
// or not it is usable; an unusable one fails when its configuration is read.
TEST(SharedStoreChoice, TheStoreFolderThatIsThereIsTakenAndAMissingOneNamesTheRoot) {
  struct Case {
    const char* name;
    bool current;         // "shared_store" exists
    bool current_config;  // ... with its configuration
    bool legacy;          // "global_store" exists with its configuration
    const char* chosen;   // null: SharedStoreNotFound
    const char* named;    // what SharedStoreNotFound names, relative to the root ("" = the root)
  };
  const Case cases[] = {
      {"neither", false, false, false, nullptr, ""},
      {"both usable", true, true, true, "shared_store", nullptr},
      {"only the older one", false, false, true, "global_store", nullptr},
      {"the current one without its configuration", true, false, true, nullptr, "shared_store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::TempDir dir;
    const fs::path root = dir.path() / "stores" / "host_org_repo";
    fs::create_directories(root);
    const std::string store_text = std::string("remote_url = \"") + kRemote + "\"\n";
    if (c.current) fs::create_directories(root / "shared_store");
    if (c.current_config) vossel::testing::write_file(root / "shared_store" / "shared_store.toml", store_text);
    if (c.legacy) {
      fs::create_directories(root / "global_store");
      vossel::testing::write_file(root / "global_store" / "shared_store.toml", store_text);
    }
    config::RepositoryConfig repository;
    repository.remote_url = kRemote;
    config::SharedStoreToUseConfig choice;
    choice.use_shared_store = true;
    choice.shared_store_path = (dir.path() / "stores").string();
    repository.shared_store_to_use = choice;

    auto found = vossel::testing::run_await(shared_store_for_repository(repository, config::CallSettings{}));
    if (c.chosen) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(*found, std::optional<fs::path>(root / c.chosen));
      continue;
    }
    ASSERT_FALSE(found.has_value());
    const auto* missing = found.error().get_if<error_set::SharedStoreNotFound>();
    ASSERT_NE(missing, nullptr) << found.error().display();
    const fs::path named = *c.named ? root / c.named : root;
    EXPECT_EQ(missing->inner.path, named.string());
  }
}

}  // namespace
}  // namespace vossel::repository
