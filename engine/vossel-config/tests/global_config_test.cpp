/*
 * Checks how the global configuration is located, loaded, updated under a lock and saved, and how
 * a remote URL becomes a store key and a folder name. The fixture tests point VOSSEL_GLOBAL_PATH
 * at a temporary folder, so what they read and write stays there. An update loads the record
 * together with its lock, changes the record, then hands the lock to the save, which must give it
 * up on success and on failure. The later tests set the environment themselves or work on plain
 * strings.
 */
#include "vossel/config/global_config.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/config/remote_names.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run_await;
using testing::TempDir;
using testing::write_file;

// Adds nothing to its base but a suite name. GoogleTest builds a new fixture object for each test,
// so no file or variable carries over between them.
class GlobalConfigTest : public GlobalFolderTest {};

TEST_F(GlobalConfigTest, MissingFileGivesDefaultsAndCreatesOnlyTheFolder) {
  auto path = run_await(resolve_global_path());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, global_config_path());
  auto loaded = run_await(load_global_config());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // An absent file is no error: the result equals a default-constructed record.
  EXPECT_EQ(*loaded, GlobalConfig{});
  EXPECT_TRUE(fs::is_directory(global_folder() / "config"));
  EXPECT_FALSE(fs::exists(global_config_path()));
}

TEST_F(GlobalConfigTest, EntriesOfOneRemoteKeyCollapseToTheFirstStoredKey) {
  fs::create_directories(global_config_path().parent_path());
  write_file(global_config_path(),
             "[default_shared_stores.\"ssh://host/x/\"]\npath_to_store = \"/from-ssh\"\n"
             "[default_shared_stores.\"host/x\"]\npath_to_store = \"/from-bare\"\n"
             "[default_shared_stores.\"https://other/y\"]\npath_to_store = \"/other\"\n");
  auto loaded = run_await(load_global_config());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_EQ(loaded->default_shared_stores.size(), 2u);
  EXPECT_EQ(loaded->default_shared_stores.at("host/x").path_to_store, "/from-bare");
  EXPECT_EQ(loaded->default_shared_stores.at("other/y").path_to_store, "/other");
}

TEST_F(GlobalConfigTest, UpdateKeepsUnknownKeysAndReleasesTheLock) {
  fs::create_directories(global_config_path().parent_path());
  write_file(global_config_path(), "future_setting = 7\n[service]\nsocket_mode = \"x\"\n");
  auto locked = run_await(load_global_config_for_update());
  ASSERT_TRUE(locked.has_value()) << locked.error().display();
  // The probe opens the lock file anew, and flock treats separate opens as rivals even within one
  // process, so a lock held by this test shows up as taken.
  EXPECT_FALSE(config_lock_is_free(global_config_path()));
  ASSERT_TRUE(set_default_shared_store(locked->record, "ssh://host/x/", "/stores/x").has_value());
  // The save takes ownership of the lock, so its release can be observed as soon as the call
  // returns.
  auto saved = run_await(save_global_config(locked->record, std::move(locked->lock)));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_TRUE(config_lock_is_free(global_config_path()));

  auto again = run_await(load_global_config());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->default_shared_stores.at("host/x").path_to_store, "/stores/x");
  // Neither key has a field of its own in the record; they have to pass through extra_keys, at the
  // top level and inside a section, to survive the rewrite.
  EXPECT_TRUE(again->extra_keys.contains("future_setting"));
  EXPECT_TRUE(again->service.extra_keys.contains("socket_mode"));
}

TEST_F(GlobalConfigTest, FailedSaveReleasesTheLock) {
  auto locked = run_await(load_global_config_for_update());
  ASSERT_TRUE(locked.has_value());
  // Made after the load, so that the save is the step that fails. A file cannot be renamed over a
  // directory.
  fs::create_directories(global_config_path() / "occupied");  // the rename cannot replace it
  auto saved = run_await(save_global_config(locked->record, std::move(locked->lock)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(has_context(saved.error(), "saving global config"));
  EXPECT_TRUE(config_lock_is_free(global_config_path()));
}

TEST_F(GlobalConfigTest, BadFileNamesTheFileUnderItsContext) {
  fs::create_directories(global_config_path().parent_path());
  write_file(global_config_path(), "use_shared_store_automatically = \"yes\"\n");
  auto loaded = run_await(load_global_config());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(has_context(loaded.error(), "Loading global config"));
  // raised_text leaves out the contexts, so the path has to be in the error's own message. The
  // check covers the beginning, leaving room for the parser's details after it.
  EXPECT_TRUE(raised_text(loaded.error()).starts_with("failed to parse config " + global_config_path().string()));
}

TEST_F(GlobalConfigTest, RegistryLivesInTheDataFolder) {
  auto path = run_await(shared_store_registry_path());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, data_folder() / "stores" / "registry.toml");
  // Asking for the registry path is enough to create the data folder.
  EXPECT_TRUE(fs::is_directory(data_folder()));
}

TEST_F(GlobalConfigTest, DefaultFolderOfARemote) {
  const CallSettings settings{false, work_.path()};
  GlobalConfig config;
  config.default_shared_stores["host/x"].path_to_store = "relative/stores";
  auto configured = run_await(lookup_default_shared_store(config, "ssh://host/x/", settings));
  ASSERT_TRUE(configured.has_value());
  // The URL is reduced to the key "host/x", and the relative entry is resolved against the folder
  // given in the settings.
  EXPECT_EQ(*configured, work_.path() / "relative/stores");

  // Without an entry: the first existing candidate, else the first one.
  auto fresh = run_await(lookup_default_shared_store(config, "https://host/org/repo", settings));
  ASSERT_TRUE(fresh.has_value());
  // No candidate exists yet, so the first is returned. The lookup must not create it, or it would
  // win the lookups below.
  EXPECT_EQ(*fresh, data_folder() / "shared_store" / "host_org_repo");
  fs::create_directories(data_folder() / "https___host_org_repo");
  auto legacy = run_await(lookup_default_shared_store(config, "https://host/org/repo", settings));
  ASSERT_TRUE(legacy.has_value());
  // This name is the whole URL with ":" and both "/" replaced one by one, hence three underscores
  // after "https".
  EXPECT_EQ(*legacy, data_folder() / "https___host_org_repo");
  fs::create_directories(data_folder() / "host_org_repo");
  auto second = run_await(lookup_default_shared_store(config, "https://host/org/repo", settings));
  ASSERT_TRUE(second.has_value());
  // Both older folders exist now, and the one named without the scheme takes precedence.
  EXPECT_EQ(*second, data_folder() / "host_org_repo");
}

TEST_F(GlobalConfigTest, AnyEntryCountsAsTheFolderAndAFailedCreationNamesItTheSameWay) {
  struct Case {
    const char* name;
    const char* folder;  // under the global folder
    bool data;           // the data folder, else the configuration folder
  };
  const Case cases[] = {{"configuration folder", "config", false}, {"data folder", "data", true}};
  const auto resolve = [](bool data) {
    return data ? run_await(resolve_global_data_dir()) : run_await(resolve_global_path());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file where the folder belongs is taken as it stands.
    write_file(global_folder() / c.folder, "not a folder");
    auto taken = resolve(c.data);
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    // resolve_global_path returns the file inside the folder, the data resolver the folder itself.
    EXPECT_EQ(c.data ? *taken : taken->parent_path(), global_folder() / c.folder);
    EXPECT_TRUE(fs::is_regular_file(global_folder() / c.folder));

    // Below a file nothing can be created; both folders say so in one text.
    TempDir other;
    write_file(other.path() / "file", "");
    env_.set("VOSSEL_GLOBAL_PATH", (other.path() / "file").string());
    auto failed = resolve(c.data);
    // Restored before the assertions, because the next case resolves against the fixture's folder
    // again.
    env_.set("VOSSEL_GLOBAL_PATH", global_folder().string());
    ASSERT_FALSE(failed.has_value());
    // The text says "config dir" for the data folder too.
    EXPECT_EQ(contexts(failed.error()),
              std::vector<std::string>{"creating global config dir " + (other.path() / "file" / c.folder).string()});
  }
}

TEST_F(GlobalConfigTest, AnEntryThatCannotBeMadeAbsoluteIsABadPathWithoutItsCause) {
  GlobalConfig config;
  config.default_shared_stores["host/x"].path_to_store = "relative/stores";
  // With no base folder in the settings, the relative entry depends on the working directory,
  // which is gone until this object's destructor restores the previous one.
  InRemovedFolder gone(work_.path());
  auto failed =
      run_await(lookup_default_shared_store(config, "ssh://host/x", CallSettings{false, std::nullopt}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(raised_text(failed.error()), "bad path");
  EXPECT_TRUE(failed.error().is<error_set::Internal>());
  EXPECT_TRUE(contexts(failed.error()).empty()) << failed.error().display();
}

TEST(GlobalPaths, PerUserFoldersFollowTheEnvironmentAtCallTime) {
  TempDir home;
  TempDir xdg;
  // A row says which variables are set and which paths must follow. Both paths are filled or both
  // are empty, so testing config_file below also covers data_folder.
  struct Case {
    const char* name;
    bool global;
    bool xdg_set;
    bool home_set;
    std::optional<fs::path> config_file;  // none: "project directory not found"
    std::optional<fs::path> data_folder;
  };
  const Case cases[] = {
      {"global folder wins", true, true, true, home.path() / "g" / "config" / "config.toml", home.path() / "g" / "data"},
      {"xdg folders", false, true, true, xdg.path() / "c" / "vossel" / "config.toml", xdg.path() / "d" / "vossel"},
      {"home fallback", false, false, true, home.path() / ".config" / "vossel" / "config.toml",
       home.path() / ".local" / "share" / "vossel"},
      {"nothing known", false, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // All four variables are set or cleared for every row, so the environment of whoever runs the
    // tests cannot influence the outcome.
    env.set("VOSSEL_GLOBAL_PATH", c.global ? std::optional<std::string>((home.path() / "g").string()) : std::nullopt);
    env.set("XDG_CONFIG_HOME", c.xdg_set ? std::optional<std::string>((xdg.path() / "c").string()) : std::nullopt);
    env.set("XDG_DATA_HOME", c.xdg_set ? std::optional<std::string>((xdg.path() / "d").string()) : std::nullopt);
    env.set("HOME", c.home_set ? std::optional<std::string>(home.path().string()) : std::nullopt);
    auto config_file = run_await(resolve_global_path());
    auto data = run_await(resolve_global_data_dir());
    if (c.config_file) {
      ASSERT_TRUE(config_file.has_value()) << config_file.error().display();
      EXPECT_EQ(*config_file, *c.config_file);
      EXPECT_TRUE(fs::is_directory(c.config_file->parent_path()));
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(*data, *c.data_folder);
      EXPECT_TRUE(fs::is_directory(*c.data_folder));
    } else {
      ASSERT_FALSE(config_file.has_value());
      EXPECT_EQ(raised_text(config_file.error()), "project directory not found");
      ASSERT_FALSE(data.has_value());
    }
  }
}

TEST(RemoteNames, KeysAndFolderNames) {
  struct Case {
    const char* url;
    const char* key;
    const char* folder;  // null: refused
  };
  const Case cases[] = {
      {"ssh://host/org/repo/", "host/org/repo", "host_org_repo"},
      {"host/org/repo", "host/org/repo", "host_org_repo"},
      {"https://h:8443/a?b|c*d\"e<f>g\\h", "h:8443/a?b|c*d\"e<f>g\\h", "h_8443_a_b_c_d_e_f_g_h"},
      {"ssh://host/\x01tab\x7f", "host/\x01tab\x7f", "host__tab_"},
      {"ssh://a://b", "a://b", "a___b"},
      {"ssh://.", ".", nullptr},
      {"ssh://../", "..", nullptr},
      {"..", "..", nullptr},
      {"ssh://", "ssh:", "ssh_"},  // trailing "/" go first, so no scheme remains
      {"///", "", nullptr},
      {"ssh://host/..", "host/..", "host_.."},
      {"ssh://h\xc3\xb6st/\xe2\x80\x8bx", "h\xc3\xb6st/\xe2\x80\x8bx", "h\xc3\xb6st_\xe2\x80\x8bx"},  // non-ASCII kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shared_store_url_key(c.url), c.key);
    if (c.folder) {
      EXPECT_EQ(sanitize_path_component(c.key), c.folder);
    }
    // Starts from the raw URL, so it covers both steps together along with the refusal.
    auto folder = remote_folder_name(c.url);
    if (c.folder) {
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(*folder, c.folder);
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_TRUE(folder.error().is<error_set::InvalidPath>());
    }
  }
}

TEST(RemoteNames, RemoteComparison) {
  auto same = check_shared_store_remote("ssh://host/x/", "host/x");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  // Different remotes are a valid answer of false; an error is kept for a missing URL.
  auto different = check_shared_store_remote("ssh://host/x", "ssh://host/y");
  ASSERT_TRUE(different.has_value());
  EXPECT_FALSE(*different);
  auto no_repo = check_shared_store_remote("ssh://host/x", std::nullopt);
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(raised_text(no_repo.error()), "No repository remote URL");
  auto no_store = check_shared_store_remote(std::nullopt, "ssh://host/x");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(raised_text(no_store.error()), "No shared store remote URL");
  // With both URLs missing, the store's is the one reported.
  auto neither = check_shared_store_remote(std::nullopt, std::nullopt);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(raised_text(neither.error()), "No shared store remote URL");
}

}  // namespace
}  // namespace vossel::config::test
