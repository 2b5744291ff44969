/*
 * Follows a shared store on disk: loading its configuration, creating it, registering it and
 * finding its root again. create_shared_store works under the global configuration lock: the
 * backend makes the stores, the registry gets an entry, and shared_store.toml is written last.
 * Since a root without a configuration file is not found, an interrupted creation is not mistaken
 * for a finished one. FakeBackend records the steps and can fail at a chosen one, and the last two
 * tests use threads to check the locking.
 */
#include "vossel/config/shared_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config_test_support.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run_await;
using testing::write_file;

class SharedStoreTest : public GlobalFolderTest {
 protected:
  fs::path registry_path() const { return data_folder() / "stores" / "registry.toml"; }
  // Parses the file again on each call, so it shows what is on disk now. If that fails, the
  // failure is recorded and an empty registry returned, which lets the caller's comparison still
  // run.
  SharedStoreRegistry registry() const {
    auto loaded = SharedStoreRegistry::from_toml(read_file(registry_path()));
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(SharedStoreRegistry{});
  }
};

constexpr const char* kStoreText = "remote_url = \"ssh://host/x\"\n\n[store_config]\nmax_size = 5\n";

TEST_F(SharedStoreTest, LegacyFileIsMovedOnFirstLoadButNotOnADryRun) {
  struct Case {
    const char* name;
    bool settings_dry_run;
    bool context_dry_run;
  };
  // Either flag alone must prevent the move; only the row with both off may change files.
  for (const Case& c : {Case{"dry run", true, false}, Case{"dry run of the call context", false, true},
                        Case{"real run", false, false}}) {
    SCOPED_TRACE(c.name);
    const bool dry_run = c.settings_dry_run || c.context_dry_run;
    // A folder per row keeps the files moved in one case away from the others.
    const fs::path root = work_.path() / c.name;
    fs::create_directories(root);
    write_file(root / "global.toml", kStoreText);
    auto context = std::make_shared<storage::ExecutionContext>();
    context->dry_run = c.context_dry_run;
    // Ends with each pass of the loop, so the context of one row does not reach the next.
    storage::ExecutionContextScope scope(context);
    auto loaded = run_await(load_shared_store_config(root, CallSettings{c.settings_dry_run, std::nullopt}));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->remote_url, "ssh://host/x");
    EXPECT_EQ(loaded->store_config->max_size, 5u);
    // A dry run still returns the values of the legacy file, checked above; only the move is left
    // out.
    if (dry_run) {
      EXPECT_EQ(read_file(root / "global.toml"), kStoreText);
      EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
    } else {
      EXPECT_FALSE(fs::exists(root / "global.toml"));
      // Compared as parsed values, so the moved file need not keep the exact text of the legacy
      // one.
      auto moved = SharedStoreConfig::from_toml(read_file(root / "shared_store.toml"));
      ASSERT_TRUE(moved.has_value());
      EXPECT_EQ(*moved, *loaded);
    }
  }
}

TEST_F(SharedStoreTest, CurrentFileWinsAndLegacyFileStays) {
  const fs::path root = work_.path();
  write_file(root / "shared_store.toml", "remote_url = \"ssh://current\"\n");
  write_file(root / "global.toml", kStoreText);
  // This is no dry run, so the legacy file would be moved if it were used. It stays because it is
  // only a fallback for a root without shared_store.toml.
  auto loaded = run_await(load_shared_store_config(root, CallSettings{}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->remote_url, "ssh://current");
  EXPECT_EQ(read_file(root / "global.toml"), kStoreText);
}

TEST_F(SharedStoreTest, RootWithoutConfigurationIsNotFound) {
  auto loaded = run_await(load_shared_store_config(work_.path(), CallSettings{}));
  ASSERT_FALSE(loaded.has_value());
  const auto* kind = loaded.error().get_if<error_set::SharedStoreNotFound>();
  ASSERT_NE(kind, nullptr);
  // The error names the root that was searched, not one of the file names tried in it.
  EXPECT_EQ(kind->inner.path, work_.path().string());

  // A file that is present but cannot be decoded is a different failure: it carries the load
  // context instead of passing for a missing store.
  write_file(work_.path() / "shared_store.toml", "remote_url = 3\n");
  loaded = run_await(load_shared_store_config(work_.path(), CallSettings{}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(has_context(loaded.error(), "Loading shared store config"));
}

TEST_F(SharedStoreTest, CreationMakesStoresThenRegistersThenWritesItsFileLast) {
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  FakeBackend backend;
  auto created = run_await(create_shared_store(folder, root, "ssh://host/x", backend));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // The order matters: maintenance needs the handle of the immutable store, and the mutable and
  // event stores follow.
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"immutable " + root.string(), "maintenance",
                                                       "mutable " + root.string(), "event " + root.string()}));
  ASSERT_TRUE(backend.last_settings.has_value());
  EXPECT_EQ(*backend.last_settings, new_shared_store_settings());

  auto written = SharedStoreConfig::from_toml(read_file(root / "shared_store.toml"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->remote_url, "ssh://host/x");
  ASSERT_TRUE(written->store_config.has_value());
  EXPECT_EQ(written->store_config->max_capacity, 2000000u);
  EXPECT_EQ(written->store_config->eviction_delay, 30u);
  // 10737418240 is 10 * 1024 * 1024 * 1024.
  EXPECT_EQ(written->store_config->max_size, 10737418240u);
  EXPECT_EQ(written->store_config->compaction_delay, 50u);
  EXPECT_FALSE(written->store_config->verify_write.has_value());
  EXPECT_FALSE(written->store_config->cache_payloads.has_value());
  // The registry records the outer folder, `host_x`, and not the root `host_x/shared_store`.
  // find_shared_store_root takes the same outer folder and returns the root.
  EXPECT_EQ(registry().entries, (std::vector<SharedStoreRegistryEntry>{{"ssh://host/x", folder.string(), {}}}));
  auto found = run_await(find_shared_store_root(folder));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, root);
}

TEST_F(SharedStoreTest, RegistryKeepsOneEntryPerPath) {
  fs::create_directories(registry_path().parent_path());
  write_file(registry_path(), "[[entries]]\nremote_url = \"ssh://first\"\npath = \"/stores/a\"\n");
  ASSERT_TRUE(run_await(register_shared_store("/stores/a", "ssh://second")).has_value());
  EXPECT_EQ(registry().entries, (std::vector<SharedStoreRegistryEntry>{{"ssh://first", "/stores/a", {}}}));
  // A store without a remote is registered with an empty string.
  ASSERT_TRUE(run_await(register_shared_store("/stores/b", std::nullopt)).has_value());
  EXPECT_EQ(registry().entries, (std::vector<SharedStoreRegistryEntry>{{"ssh://first", "/stores/a", {}},
                                                                       {"", "/stores/b", {}}}));

  write_file(registry_path(), "entries = 3\n");
  auto broken = run_await(register_shared_store("/stores/c", std::nullopt));
  ASSERT_FALSE(broken.has_value());
  // Innermost context first. The inner text speaks of the global config although the registry is
  // being loaded, so the outer one is needed to tell which file is broken.
  EXPECT_EQ(contexts(broken.error()), (std::vector<std::string>{"Loading global config", "Loading registry to write"}));
  // The lock has to be released on the failure path too, or later registrations would be blocked.
  EXPECT_TRUE(config_lock_is_free(registry_path()));
}

TEST_F(SharedStoreTest, FailedRegistrationOfANewStoreSaysSoAndLeavesItNotReady) {
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  fs::create_directories(registry_path().parent_path());
  // Broken beforehand, so that creation gets through the backend steps and fails at registration,
  // just before it would write shared_store.toml.
  write_file(registry_path(), "entries = 3\n");
  FakeBackend backend;
  auto created = run_await(create_shared_store(folder, root, "ssh://host/x", backend));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(contexts(created.error()), (std::vector<std::string>{"Loading global config", "Loading registry to write",
                                                                  "Adding shared store to registry"}));
  EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
  EXPECT_TRUE(config_lock_is_free(registry_path()));
}

TEST_F(SharedStoreTest, InterruptedCreationLeavesARootThatIsNotReadyAndCanBeCompleted) {
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  FakeBackend failing;
  // Fails after the immutable store is made and before registration, which is why the folder
  // exists below but the registry file does not.
  failing.fail_at = FakeBackend::Step::Mutable;
  auto created = run_await(create_shared_store(folder, root, "ssh://host/x", failing));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(has_context(created.error(), "creating mutable store"));
  EXPECT_TRUE(fs::is_directory(root / "immutable"));
  EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
  EXPECT_FALSE(run_await(find_shared_store_root(folder)).has_value());
  EXPECT_FALSE(fs::exists(registry_path()));

  // The second attempt runs over the leftovers of the first. It must accept the existing
  // `immutable` folder, and it registers the store once.
  FakeBackend working;
  ASSERT_TRUE(run_await(create_shared_store(folder, root, "ssh://host/x", working)).has_value());
  EXPECT_TRUE(run_await(find_shared_store_root(folder)).has_value());
  EXPECT_EQ(registry().entries.size(), 1u);
}

TEST_F(SharedStoreTest, LegacyRootIsFoundOnlyWhenReady) {
  const fs::path folder = work_.path();
  fs::create_directories(folder / "shared_store");  // half made: no configuration file
  fs::create_directories(folder / "global_store");
  auto found = run_await(find_shared_store_root(folder));
  ASSERT_FALSE(found.has_value());
  ASSERT_NE(found.error().get_if<error_set::SharedStoreNotFound>(), nullptr);
  // With neither root ready, the error names the current location, `shared_store`, and not the
  // legacy one.
  EXPECT_EQ(found.error().get_if<error_set::SharedStoreNotFound>()->inner.path, (folder / "shared_store").string());
  // A configuration file makes the legacy root ready, and it is then chosen over the half made
  // `shared_store` beside it.
  write_file(folder / "global_store" / "global.toml", kStoreText);
  found = run_await(find_shared_store_root(folder));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, folder / "global_store");
}

// Two processes' worth of creators racing for one store: the global
// configuration lock lets exactly one build it; the other finds it ready.
TEST_F(SharedStoreTest, ConcurrentCreationsBuildTheStoreOnce) {
  const fs::path folder = work_.path() / "host_x";
  const fs::path root = folder / "shared_store";
  // The threads share this backend, so its calls add up over all creators: 4 means one creation,
  // while 16 would mean that each of them built the store.
  FakeBackend backend;
  constexpr int kCreators = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i)
    creators.emplace_back([&] {
      if (!run_await(create_shared_store(folder, root, "ssh://host/x", backend)).has_value()) failures.fetch_add(1);
    });
  for (auto& t : creators) t.join();
  // The creators that find the store already built must report success as well.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backend.calls().size(), 4u);  // one creation: immutable, maintenance, mutable, event
  EXPECT_EQ(registry().entries.size(), 1u);
}

TEST_F(SharedStoreTest, CreationWaitsForTheGlobalConfigurationLock) {
  const fs::path folder = work_.path() / "host_x";
  auto global = run_await(resolve_global_path());
  ASSERT_TRUE(global.has_value());
  // Held by the test itself, so the creator thread has to wait at its first step.
  auto held = run_await(lock_config_file(*global));
  ASSERT_TRUE(held.has_value());
  FakeBackend backend;
  std::atomic<bool> done{false};
  std::thread creator([&] {
    (void)run_await(create_shared_store(folder, folder / "shared_store", std::nullopt, backend));
    done = true;
  });
  // Gives a creator that ignored the lock time to reach the backend. A slow machine cannot make
  // the checks below fail, since the creator stays blocked for as long as the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(backend.calls().empty());
  // Must come before the join, or the test would wait forever for a thread that waits for this
  // lock.
  held->release();
  creator.join();
  EXPECT_EQ(backend.calls().size(), 4u);
  EXPECT_EQ(registry().entries, (std::vector<SharedStoreRegistryEntry>{{"", folder.string(), {}}}));
}

}  // namespace
}  // namespace vossel::config::test
