/*
 * Checks loading and saving of configuration files against real temporary folders, with run_await
 * driving each coroutine to its end. Several tests rest on the order inside a save, where the new
 * text goes to a temporary file of the writer's own and is then renamed onto the target: a failure
 * before the rename leaves the old file alone, a failed rename leaves the new text behind. The
 * last tests add the lock, which passes from a locked load to the save that ends the update.
 */
#include "vossel/config/config_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "config_test_support.hpp"
#include "vossel/config/config_record.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run_await;
using testing::TempDir;
using testing::write_file;

// Sorted because directory iteration has no fixed order. Comparing the whole listing also catches
// a temporary file left behind.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A write failure names this writer's own temporary file, "<path>.tmp.<pid>-<n>",
// not the plain "<path>.tmp" another writer may be using.
bool names_own_temporary(const std::string& text, const fs::path& path) {
  const std::string prefix = "failed to write config " + path.string() + ".tmp.";
  if (!text.starts_with(prefix)) return false;
  // The search starts behind the prefix, so a colon in the path does no harm. With "4242-7:
  // reason" behind the prefix, rest is "4242-7". Without a ": " the length stays huge and substr
  // takes all to the end, which the pattern then has to match.
  const std::string rest = text.substr(prefix.size(), text.find(": ", prefix.size()) - prefix.size());
  return std::regex_match(rest, std::regex("[0-9]+-[0-9]+"));
}

RepositoryConfig repository_with_remote(std::string url) {
  RepositoryConfig config;
  config.remote_url = std::move(url);
  return config;
}

TEST(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto loaded = run_await(load_config_file<GlobalConfig>(dir / "config.toml"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, GlobalConfig{});
  // Neither the file nor a helper file may appear from a load alone.
  EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(ConfigFile, SaveThenLoadRoundTripsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  auto saved = run_await(save_config_file(path, repository_with_remote("ssh://host/x")));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  auto loaded = run_await(load_config_file<RepositoryConfig>(path));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->remote_url, "ssh://host/x");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"config.toml"});
}

// What a failing load ends with, depending on what lies beside the file.
TEST(ConfigFile, RecoveryHintNamesOnlyARegularLeftoverFile) {
  struct Case {
    const char* name;
    const char* leftover;  // created beside config.toml; null: nothing
    bool as_folder;
    bool hinted;
  };
  const Case cases[] = {
      {"nothing", nullptr, false, false},
      {"plain temporary file", "config.toml.tmp", false, true},
      {"folder of that name", "config.toml.tmp", true, false},
      {"writer's own temporary file", "config.toml.tmp.4242-7", false, true},
      {"unrelated file", "config.toml.bak", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "config.toml";
    write_file(path, "remote_url = [unclosed");
    if (c.leftover) {
      if (c.as_folder)
        fs::create_directories(dir / c.leftover);
      else
        write_file(dir / c.leftover, "remote_url = \"x\"\n");
    }
    auto loaded = run_await(load_config_file<RepositoryConfig>(path));
    ASSERT_FALSE(loaded.has_value());
    const std::string text = raised_text(loaded.error());
    EXPECT_TRUE(text.starts_with("failed to parse config " + path.string() + ": ")) << text;
    const std::string hint = c.leftover ? ", an interrupted save left " + (dir / c.leftover).string() +
                                              " which may hold a recoverable copy"
                                        : "";
    if (c.hinted) {
      EXPECT_TRUE(text.ends_with(hint)) << text;
    } else {
      // The phrase may not occur anywhere, not just at the end: a folder cannot hold a recoverable
      // copy, and config.toml.bak does not have a temporary file's name.
      EXPECT_EQ(text.find("interrupted save"), std::string::npos) << text;
    }
  }
}

TEST(ConfigFile, LoadFailuresHaveTheirOwnMessages) {
  TempDir dir;
  const fs::path bad_utf8 = dir / "bad.toml";
  write_file(bad_utf8, "remote_url = \"\xff\xfe\"\n");
  auto loaded = run_await(load_config_file<RepositoryConfig>(bad_utf8));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(raised_text(loaded.error()), "config " + bad_utf8.string() + " is not valid UTF-8");

  const fs::path folder = dir / "folder.toml";
  fs::create_directories(folder);
  loaded = run_await(load_config_file<RepositoryConfig>(folder));
  ASSERT_FALSE(loaded.has_value());
  // Reading a folder as a file fails with a text from the system, so only the start of the message
  // is compared.
  EXPECT_TRUE(raised_text(loaded.error()).starts_with("failed to read config " + folder.string() + ": "))
      << raised_text(loaded.error());

  const fs::path duplicate = dir / "dup.toml";
  // use_global_store is an alias of use_shared_store, so the two lines set one field twice; the
  // message gives the primary name.
  write_file(duplicate, "[shared_store_to_use]\nuse_shared_store = true\nuse_global_store = false\n");
  loaded = run_await(load_config_file<RepositoryConfig>(duplicate));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(raised_text(loaded.error()).find("use_shared_store"), std::string::npos) << raised_text(loaded.error());
}

TEST(ConfigFile, FailedWriteLeavesTheFileAndNoTemporary) {
  TempDir dir;
  // The parent folder is missing, and a plain save does not make it, unlike the locked load in
  // LockedUpdatesSerialise.
  const fs::path path = dir / "missing-folder" / "config.toml";
  auto saved = run_await(save_config_file(path, RepositoryConfig{}));
  ASSERT_FALSE(saved.has_value());
  const std::string text = raised_text(saved.error());
  EXPECT_TRUE(names_own_temporary(text, path)) << text;
  EXPECT_TRUE(text.ends_with(", " + path.string() + " is unchanged")) << text;

  // Over the whole-file limit: refused before anything is written.
  const fs::path existing = dir / "global.toml";
  write_file(existing, "use_shared_store_automatically = true\n");
  GlobalConfig huge;
  // 9 * 1024 * 1024 is 9437184 characters, carried by an unknown key that the record writes back.
  huge.extra_keys["blob"] = TomlValue{std::string(9 * 1024 * 1024, 'a')};
  saved = run_await(save_config_file(existing, huge));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(names_own_temporary(raised_text(saved.error()), existing)) << raised_text(saved.error());
  EXPECT_EQ(read_file(existing), "use_shared_store_automatically = true\n");
  // Shows both that no temporary file stayed and that the missing folder of the first save was not
  // created.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"global.toml"});
}

TEST(ConfigFile, FailedRenameKeepsTheNewTextInTheTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  fs::create_directories(path / "occupied");  // a non-empty folder cannot be replaced by a file
  auto saved = run_await(save_config_file(path, repository_with_remote("ssh://new")));
  ASSERT_FALSE(saved.has_value());
  const std::string text = raised_text(saved.error());
  // The exact temporary name is not known yet, so only its start is compared here; the full name
  // is checked once the listing has given it.
  EXPECT_TRUE(text.starts_with("failed to rename " + path.string() + ".tmp")) << text;
  EXPECT_TRUE(text.ends_with(", the new configuration is in the temporary file")) << text;
  EXPECT_TRUE(fs::is_directory(path / "occupied"));

  // The only entry beside the target is the temporary file, whose process id and number the test
  // cannot foretell.
  std::optional<fs::path> temp;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != path) temp = entry.path();
  ASSERT_TRUE(temp.has_value());
  EXPECT_NE(text.find(temp->string() + " onto "), std::string::npos) << text;
  auto kept = RepositoryConfig::from_toml(read_file(*temp));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->remote_url, "ssh://new");

  // The next failing load points at the kept copy.
  auto loaded = run_await(load_config_file<RepositoryConfig>(path));
  // The target is a folder, so this load fails on reading; the hint is added there just as after a
  // parse failure.
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(raised_text(loaded.error()).ends_with(", an interrupted save left " + temp->string() +
                                                    " which may hold a recoverable copy"))
      << raised_text(loaded.error());
}

// Unlocked saves from many threads at once: every save succeeds and the file
// always holds one writer's complete text, never a mix or a truncated one.
TEST(ConfigFile, ConcurrentUnlockedSavesNeverShareATemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  // 8 writers with 25 saves each make 200 renames onto one path while the reader loads it.
  constexpr int kWriters = 8;
  constexpr int kSaves = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> stop_reader{false};
  std::atomic<int> torn_reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Long values make a torn write visible.
      const RepositoryConfig config = repository_with_remote("ssh://writer-" + std::to_string(w) + "/" +
                                                             std::string(4096, static_cast<char>('a' + w)));
      for (int i = 0; i < kSaves; ++i)
        if (!run_await(save_config_file(path, config)).has_value()) failures.fetch_add(1);
    });
  }
  std::thread reader([&] {
    while (!stop_reader.load()) {
      // Once the file exists, renames only ever replace it whole.
      const bool existed = fs::exists(path);
      auto loaded = run_await(load_config_file<RepositoryConfig>(path));
      // Before the first rename a load gives the defaults without a remote, which is fine;
      // existence is sampled before the load, so a file that appears in between is not counted as
      // torn.
      if (!loaded.has_value() || (existed && !loaded->remote_url)) torn_reads.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  // Stopped only after the writers are done, so the reader runs alongside them to the last save.
  stop_reader = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  auto final_config = run_await(load_config_file<RepositoryConfig>(path));
  ASSERT_TRUE(final_config.has_value());
  ASSERT_TRUE(final_config->remote_url.has_value());
  EXPECT_TRUE(final_config->remote_url->starts_with("ssh://writer-"));
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(ConfigFile, LockedUpdatesSerialise) {
  TempDir dir;
  const fs::path path = dir / "registry" / "registry.toml";  // folder made by the first locked update
  auto first = run_await(load_config_file_locked<SharedStoreRegistry>(path));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->record.entries.empty());
  EXPECT_TRUE(fs::is_directory(path.parent_path()));

  std::atomic<bool> second_done{false};
  std::optional<SharedStoreRegistry> second_saw;
  std::thread second([&] {
    auto locked = run_await(load_config_file_locked<SharedStoreRegistry>(path));
    if (locked.has_value()) {
      second_saw = locked->record;
      (void)run_await(save_config_file_locked(path, locked->record, std::move(locked->lock)));
    }
    // Set whether or not the load worked, so a false value means the thread is still waiting or
    // has not come that far.
    second_done = true;
  });
  // However slow the machine, the second update cannot get past the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_done.load());

  first->record.entries.push_back({"ssh://host/x", "/stores/x", {}});
  // The save takes the lock and frees it, after which the second load goes on and has to find the
  // new entry. Without the lock it could have read the empty registry and overwritten this one.
  auto saved = run_await(save_config_file_locked(path, first->record, std::move(first->lock)));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  // second_saw is a plain optional, so it is read only after the join.
  second.join();
  ASSERT_TRUE(second_saw.has_value());
  ASSERT_EQ(second_saw->entries.size(), 1u);
  EXPECT_EQ(second_saw->entries[0].path, "/stores/x");
}

TEST(ConfigFile, FailedLockedLoadOrSaveReleasesTheLock) {
  TempDir dir;
  const fs::path path = dir / "registry.toml";
  write_file(path, "not = [toml\n");
  auto loaded = run_await(load_config_file_locked<SharedStoreRegistry>(path));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(has_context(loaded.error(), "Loading global config"));
  EXPECT_TRUE(raised_text(loaded.error()).starts_with("failed to parse config ")) << raised_text(loaded.error());
  // A failed load hands no lock to the caller, so it has to free the lock itself.
  EXPECT_TRUE(config_lock_is_free(path));

  fs::remove(path);
  auto locked = run_await(load_config_file_locked<SharedStoreRegistry>(path));
  ASSERT_TRUE(locked.has_value());
  // The lock sits inside the loaded result; this also shows that the probe can tell a held lock
  // from a free one.
  EXPECT_FALSE(config_lock_is_free(path));
  // Lets the save get as far as the rename and fail there, with the lock already moved into it.
  fs::create_directories(path / "occupied");
  auto saved = run_await(save_config_file_locked(path, locked->record, std::move(locked->lock)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(has_context(saved.error(), "saving global config"));
  EXPECT_TRUE(config_lock_is_free(path));
}

}  // namespace
}  // namespace vossel::config::test
