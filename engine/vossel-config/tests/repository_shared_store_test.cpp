/*
 * Drives prepare_repository_shared_store, which works out from a repository's configuration
 * whether a shared store is wanted, where its folder lies, and whether to create it, move an older
 * one into place or leave it alone. FakeBackend stands in for the real stores, and its recorded
 * calls tell whether creation ran. An explicit relative folder is resolved against the working
 * directory in CallSettings; without one the folder lies under data_folder() and is remembered in
 * the global configuration. Path resolution without a remote and saving of the repository
 * configuration are tested directly.
 */
#include "vossel/config/repository_shared_store.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run_await;
using testing::write_file;

constexpr const char* kRemote = "ssh://host/org/repo";
constexpr const char* kFolderName = "host_org_repo";

// The shared store section is set even when both of its values are empty. A configuration without
// the section has to be built by hand, as `absent` is in the first test.
RepositoryConfig repository(std::optional<std::string> remote, std::optional<bool> use,
                            std::optional<std::string> explicit_folder) {
  RepositoryConfig config;
  config.remote_url = std::move(remote);
  SharedStoreToUseConfig choice;
  choice.use_shared_store = use;
  choice.shared_store_path = std::move(explicit_folder);
  config.shared_store_to_use = choice;
  return config;
}

class RepositorySharedStoreTest : public GlobalFolderTest {
 protected:
  // A ready store root holding the configuration of `remote`.
  void make_store(const fs::path& root, const std::string& remote) {
    // These two items are enough for a root to count as ready; no backend is involved.
    fs::create_directories(root / "immutable");
    write_file(root / "shared_store.toml", "remote_url = \"" + remote + "\"\n");
  }
  // Reads the global configuration from disk on each call and flattens it to `key=folder` strings.
  // A failed load is recorded as a test failure and gives an empty list.
  std::vector<std::string> global_entries() {
    auto global = run_await(load_global_config());
    EXPECT_TRUE(global.has_value());
    std::vector<std::string> out;
    if (global)
      for (const auto& [key, value] : global->default_shared_stores) out.push_back(key + "=" + value.path_to_store);
    return out;
  }
  // GoogleTest builds a new fixture for each test, so one test does not see the calls recorded by
  // another.
  FakeBackend backend_;
};

TEST_F(RepositorySharedStoreTest, NoSharedStoreWantedTouchesNothing) {
  RepositoryConfig absent;
  absent.remote_url = kRemote;
  // Three ways of not wanting a store: no section, an explicit false, and an unset choice. The
  // last one names a folder, which does not count as a yes.
  for (const RepositoryConfig& config :
       {absent, repository(kRemote, false, std::nullopt), repository(kRemote, std::nullopt, "stores")}) {
    auto prepared = run_await(prepare_repository_shared_store(config, backend_, CallSettings{false, work_.path()}));
    ASSERT_TRUE(prepared.has_value());
  }
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_TRUE(fs::is_empty(global_folder()));
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

TEST_F(RepositorySharedStoreTest, ExplicitRelativeFolderUsesTheCallsWorkingDirectory) {
  auto prepared = run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                      CallSettings{false, work_.path()}));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  // The store does not go straight into the named folder: `stores` becomes
  // `stores/host_org_repo/shared_store` below the working directory, so several remotes can share
  // one base folder.
  const fs::path root = work_.path() / "stores" / kFolderName / "shared_store";
  EXPECT_TRUE(fs::is_regular_file(root / "shared_store.toml"));
  // Must stop the test when it fails, because front() on an empty vector is undefined.
  ASSERT_FALSE(backend_.calls().empty());
  EXPECT_EQ(backend_.calls().front(), "immutable " + root.string());
  // An explicit folder is not remembered as the remote's default.
  EXPECT_TRUE(global_entries().empty());
}

TEST_F(RepositorySharedStoreTest, DryRunRefusesToCreate) {
  auto prepared = run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                      CallSettings{true, work_.path()}));
  // A dry run that needs a store which does not exist yet fails instead of passing quietly, and
  // does so before the remote's folder is made.
  ASSERT_FALSE(prepared.has_value());
  const fs::path folder = work_.path() / "stores" / kFolderName;
  EXPECT_EQ(raised_text(prepared.error()), "--dry-run would create a shared store at " +
                                               (folder / "shared_store").string() +
                                               ", create it with `vossel shared-store create` first");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(RepositorySharedStoreTest, ADryRunOfTheCallContextAlsoRefusesToCreate) {
  auto context = std::make_shared<storage::ExecutionContext>();
  context->dry_run = true;
  // CallSettings says false below, so the refusal can only come from this scope: either of the two
  // flags is enough.
  storage::ExecutionContextScope scope(context);
  auto prepared = run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                      CallSettings{false, work_.path()}));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(raised_text(prepared.error()).starts_with("--dry-run would create a shared store at "));
  EXPECT_FALSE(fs::exists(work_.path() / "stores"));
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(RepositorySharedStoreTest, AutomaticFolderIsCreatedAndRememberedForTheRemote) {
  // The remote has a trailing slash here and none in the second preparation below. Both must lead
  // to the same folder and the same remembered key, `host/org/repo`, or a second store would be
  // built.
  auto prepared = run_await(prepare_repository_shared_store(repository(kRemote + std::string("/"), true, std::nullopt),
                                                      backend_, CallSettings{}));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  const fs::path folder = data_folder() / "shared_store" / kFolderName;
  EXPECT_TRUE(fs::is_regular_file(folder / "shared_store" / "shared_store.toml"));
  EXPECT_EQ(global_entries(), std::vector<std::string>{"host/org/repo=" + folder.string()});
  // The update of the global configuration must have released its lock by the time the call
  // returns, or the next update would be held up.
  EXPECT_TRUE(config_lock_is_free(global_config_path()));

  // Ready now: a second preparation changes nothing.
  const std::string global_text = read_file(global_config_path());
  // A separate backend keeps the calls of the first creation out of this check.
  FakeBackend second;
  ASSERT_TRUE(run_await(prepare_repository_shared_store(repository(kRemote, true, std::nullopt), second, CallSettings{}))
                  .has_value());
  EXPECT_TRUE(second.calls().empty());
  EXPECT_EQ(read_file(global_config_path()), global_text);
}

TEST_F(RepositorySharedStoreTest, ExistingRootIsLeftAlone) {
  const fs::path folder = work_.path() / "stores" / kFolderName;
  // The store names another remote than the repository does. A root that is ready at the expected
  // place is still accepted, and its file is not rewritten to match.
  make_store(folder / "shared_store", "ssh://anything");
  const std::string before = read_file(folder / "shared_store" / "shared_store.toml");
  ASSERT_TRUE(run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                  CallSettings{false, work_.path()}))
                  .has_value());
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_EQ(read_file(folder / "shared_store" / "shared_store.toml"), before);
  EXPECT_FALSE(fs::exists(global_config_path()));
}

TEST_F(RepositorySharedStoreTest, OlderSingleStoreOfTheSameRemoteIsMovedIntoPlace) {
  const fs::path base = work_.path() / "stores";
  // This store lies directly in the base folder, with no remote's folder in between. Its remote
  // differs from kRemote only by the trailing slash and counts as the same, so
  // `stores/global_store` ends up as `stores/host_org_repo/shared_store` without a backend call.
  make_store(base / "global_store", "ssh://host/org/repo/");
  ASSERT_TRUE(run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                  CallSettings{false, work_.path()}))
                  .has_value());
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_FALSE(fs::exists(base / "global_store"));
  EXPECT_TRUE(fs::is_directory(base / kFolderName / "shared_store" / "immutable"));
  EXPECT_TRUE(fs::is_regular_file(base / kFolderName / "shared_store" / "shared_store.toml"));
}

TEST_F(RepositorySharedStoreTest, OlderSingleStoreOfAnotherRemoteStays) {
  const fs::path base = work_.path() / "stores";
  // The same flat layout, but holding another remote's data. Moving it would hand that data to the
  // wrong repository, so it stays and a new store is made beside it.
  make_store(base / "shared_store", "ssh://elsewhere/repo");
  ASSERT_TRUE(run_await(prepare_repository_shared_store(repository(kRemote, true, "stores"), backend_,
                                                  CallSettings{false, work_.path()}))
                  .has_value());
  EXPECT_TRUE(fs::is_regular_file(base / "shared_store" / "shared_store.toml"));
  EXPECT_TRUE(fs::is_regular_file(base / kFolderName / "shared_store" / "shared_store.toml"));
  // One full creation makes four calls: immutable, maintenance, mutable and event.
  EXPECT_EQ(backend_.calls().size(), 4u);
}

TEST_F(RepositorySharedStoreTest, RemotesThatNameNoSafeFolderAreRefused) {
  struct Case {
    std::optional<std::string> remote;
    std::optional<std::string> explicit_folder;
  };
  // Without scheme and trailing slash these remotes come down to `..` or `.`. Used as a folder
  // name, `..` would turn `stores/..` into the parent of the base folder, and `.` would mean the
  // base folder itself.
  const Case cases[] = {
      {"ssh://..", "stores"}, {"ssh://.", "stores"}, {"..", std::nullopt}, {"ssh://../", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.remote);
    auto prepared = run_await(prepare_repository_shared_store(repository(c.remote, true, c.explicit_folder), backend_,
                                                        CallSettings{false, work_.path()}));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().is<error_set::InvalidPath>()) << prepared.error().display();
  }
  // The refusal has to come before the first side effect: no backend call and not even the
  // `stores` folder.
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_TRUE(fs::is_empty(work_.path()));

  auto no_remote = run_await(prepare_repository_shared_store(repository(std::nullopt, true, "stores"), backend_,
                                                       CallSettings{false, work_.path()}));
  ASSERT_FALSE(no_remote.has_value());
  EXPECT_EQ(raised_text(no_remote.error()), "no remote url");
}

// Without a remote the folder's own step still runs first, and its failure
// is the one reported.
TEST_F(RepositorySharedStoreTest, AMissingRemoteIsReportedOnlyAfterTheFolderStep) {
  // One row puts at most one obstacle in the way of the folder step. With `context` set, that
  // step's error must win; with null, the step passes and the missing remote is reported.
  struct Case {
    const char* name;
    std::optional<std::string> explicit_folder;
    bool removed_working_directory;
    bool broken_global_config;
    const char* context;  // null: "no remote url" itself
  };
  const Case cases[] = {
      {"relative folder without a working directory", "stores", true, false, "resolving shared store path"},
      {"unreadable global configuration", std::nullopt, false, true, "loading global config"},
      {"both steps pass", std::nullopt, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the broken configuration of the second row must be gone
    // before the third.
    fs::remove_all(global_config_path().parent_path());
    if (c.broken_global_config) fs::create_directories(global_config_path().parent_path());
    // This is well-formed TOML with a value the loader must refuse, so the failure comes from
    // decoding and not from parsing.
    if (c.broken_global_config) write_file(global_config_path(), "use_shared_store_automatically = \"yes\"\n");
    // Optional, so that only the row that asks for it is affected, and only until the reset after
    // the call.
    std::optional<InRemovedFolder> gone;
    if (c.removed_working_directory) gone.emplace(work_.path());
    SharedStoreToUseConfig choice;
    choice.use_shared_store = true;
    choice.shared_store_path = c.explicit_folder;
    // The settings carry no working directory, which leaves the relative `stores` dependent on
    // that of the process. The remote is nullopt in each row, so success is not a possible
    // outcome.
    auto resolved = run_await(resolve_shared_store_path(choice, std::nullopt, CallSettings{false, std::nullopt}));
    gone.reset();
    ASSERT_FALSE(resolved.has_value());
    if (c.context) {
      EXPECT_TRUE(has_context(resolved.error(), c.context)) << resolved.error().display();
      EXPECT_NE(raised_text(resolved.error()), "no remote url");
    } else {
      EXPECT_EQ(raised_text(resolved.error()), "no remote url");
    }
  }
}

// The global configuration's lock is the first step of its update; its
// failure reads like a failed load of that update.
TEST_F(RepositorySharedStoreTest, AGlobalConfigLockThatCannotBeTakenIsReportedAsLoadingIt) {
  fs::create_directories(global_config_path().parent_path());
  auto lock_file = base::compute_lock_file_path(global_config_path(), false);
  ASSERT_TRUE(lock_file.has_value());
  // The link points into a folder that does not exist, so the lock file can be neither opened nor
  // created through it. Unlike removed permissions, this also stops a test run by root.
  fs::create_symlink(work_.path() / "nowhere" / "lock", *lock_file);
  auto prepared =
      run_await(prepare_repository_shared_store(repository(kRemote, true, std::nullopt), backend_, CallSettings{}));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(raised_text(prepared.error()).starts_with("failed to lock config " + global_config_path().string()))
      << prepared.error().display();
  // Innermost context first. The two texts differ only in their first letter and come from
  // different levels, so both must be there.
  EXPECT_EQ(contexts(prepared.error()), (std::vector<std::string>{"Loading global config", "loading global config"}));
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(RepositorySharedStoreTest, RepositoryConfigSaves) {
  const fs::path path = work_.path() / "config.toml";
  ASSERT_TRUE(run_await(save_repository_config(path, repository(kRemote, true, std::nullopt))).has_value());
  auto loaded = RepositoryConfig::from_toml(read_file(path));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, repository(kRemote, true, std::nullopt));

  // Saving does not create missing folders, so this path is a reliable way to make it fail.
  auto failed = run_await(save_repository_config(work_.path() / "missing" / "config.toml", RepositoryConfig{}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(contexts(failed.error()), std::vector<std::string>{"Failed to save config file"});
}

}  // namespace
}  // namespace vossel::config::test
