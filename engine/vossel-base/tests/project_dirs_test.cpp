/*
 * Checks which per-user folders are derived from HOME and the XDG variables, and which from a
 * given home path under the macOS layout. Environment variables are set through a guard before
 * each lookup, and paths are compared as paths. Without a usable home folder there is no result at
 * all.
 */
#include "vossel/base/project_dirs.hpp"

#include <gtest/gtest.h>

#include "vossel/testing/env_guard.hpp"

namespace vossel::base {
namespace {

TEST(ProjectDirs, TheQualifiedNameJoinsThePartsWithDashesForSpaces) {
  EXPECT_EQ(project_qualified_name("com", "brannock", "vossel"), "com.brannock.vossel");
  // An empty part disappears together with its dot, and the space inside a part becomes a dash.
  EXPECT_EQ(project_qualified_name("", "my org", "app"), "my-org.app");
}

TEST(ProjectDirs, XdgFoldersWithHomeFallbacks) {
  vossel::testing::EnvGuard env;
  env.set("HOME", "/home/example");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  // A relative path does not count as set, so the data folder below falls back to the one under
  // HOME.
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.set("XDG_CACHE_HOME", "/var/cache/u");
  env.set("XDG_STATE_HOME", std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const auto dirs = vossel_project_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->qualified_name, "com.brannock.vossel");
  EXPECT_EQ(dirs->config, "/home/example/.config/vossel");
  EXPECT_EQ(dirs->config_local, dirs->config);
  EXPECT_EQ(dirs->preferences, dirs->config);
  EXPECT_EQ(dirs->data, "/home/example/.local/share/vossel");
  EXPECT_EQ(dirs->data_local, dirs->data);
  EXPECT_EQ(dirs->cache, "/var/cache/u/vossel");
  EXPECT_EQ(dirs->state, std::optional<std::filesystem::path>("/home/example/.local/state/vossel"));
  // Unlike the state folder, the runtime folder has no fallback under HOME and stays empty.
  EXPECT_FALSE(dirs->runtime);
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  // Looks the folders up again, because dirs keeps the values from the first call.
  EXPECT_EQ(vossel_project_dirs()->runtime, std::optional<std::filesystem::path>("/run/user/7/vossel"));
}

TEST(ProjectDirs, MacosFoldersLieInTheLibraryFolders) {
  // Takes the home path as an argument and needs no environment, so the macOS layout can be
  // checked on other systems too.
  const auto dirs = macos_project_dirs("/Users/example");
  EXPECT_EQ(dirs.qualified_name, "com.brannock.vossel");
  EXPECT_EQ(dirs.folder_name, "com.brannock.vossel");
  const std::filesystem::path support = "/Users/example/Library/Application Support/com.brannock.vossel";
  EXPECT_EQ(dirs.config, support);
  EXPECT_EQ(dirs.config_local, support);
  EXPECT_EQ(dirs.data, support);
  EXPECT_EQ(dirs.data_local, support);
  EXPECT_EQ(dirs.cache, "/Users/example/Library/Caches/com.brannock.vossel");
  // Preferences get a folder of their own here, whereas the XDG layout places them with the
  // configuration.
  EXPECT_EQ(dirs.preferences, "/Users/example/Library/Preferences/com.brannock.vossel");
  EXPECT_FALSE(dirs.runtime);
  EXPECT_FALSE(dirs.state);
}

TEST(ProjectDirs, FolderNamesThatAreNotUtf8StillNameTheFolders) {
  // The byte 0xf6 followed by "rg" is not valid UTF-8. The folder must keep it unchanged, as a
  // replaced byte would name a different folder.
  const std::string home = "/home/j\xf6rg";
  const std::string cache = "/var/cache/\xff\xfe";
  vossel::testing::EnvGuard env;
  env.set("HOME", home);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_CACHE_HOME", cache);
  const auto dirs = vossel_project_dirs();
  ASSERT_TRUE(dirs);
#ifdef __APPLE__
  // The cache variable is left out here, as this layout is built from the home folder.
  EXPECT_EQ(dirs->config, std::filesystem::path(home) / "Library/Application Support/com.brannock.vossel");
#else
  EXPECT_EQ(dirs->config, std::filesystem::path(home) / ".config/vossel");
  EXPECT_EQ(dirs->cache, std::filesystem::path(cache) / "vossel");
#endif
}

TEST(ProjectDirs, WithoutAHomeFolderThereAreNone) {
  vossel::testing::EnvGuard env;
  env.set("HOME", std::nullopt);
  // With HOME unset the result is empty rather than a guess, and a relative HOME is treated the
  // same way.
  EXPECT_FALSE(vossel_project_dirs());
  env.set("HOME", "not/absolute");
  EXPECT_FALSE(vossel_project_dirs());
}

}  // namespace
}  // namespace vossel::base
