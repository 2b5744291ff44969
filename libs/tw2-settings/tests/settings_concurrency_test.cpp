/*
 * Runs several threads of load, change and save on settings files in a temporary folder, then
 * checks that no final value was lost and that no reader met a partial file. Writers either go
 * through the update functions or hold the settings lock themselves around a load and a save.
 * Worker threads only count faults in atomics, while the gtest checks stay on the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/settings/ini_file.hpp"
#include "tw2/settings/project_settings.hpp"
#include "tw2/settings/settings_file_lock.hpp"

namespace tw2::settings {
namespace {

using test_support::entries;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// Rounds run from 0 to 59, so the final values are known: 59 is odd, which makes `i % 2 == 0` end
// as false and `i % 2 == 1` end as true.
constexpr int kRounds = 60;

// Threads that each own one field of the same file: after all updates every
// thread's last value is in the file, and the user's own lines are intact.
TEST(SettingsConcurrency, UpdatesOfDifferentApplicationKeysAllLand) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  write_file(path, "# mine\r\n[custom]\r\nx = 1\r\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!update_application_settings(path, [&](ApplicationSettings& s) { s.install_id = "id-" + std::to_string(i); }))
        ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!update_application_settings(path, [&](ApplicationSettings& s) { s.telemetry = i % 2 == 0; }))
        ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!update_application_settings(path, [&](ApplicationSettings& s) { s.video_auto_convert_max_mb = i; }))
        ++failures;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const ApplicationSettings s = load_application_settings(path);
  // A save built from a stale load would put back another thread's older value, for example
  // "id-57" in place of "id-59".
  EXPECT_EQ(s.install_id, "id-" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.telemetry, (kRounds - 1) % 2 == 0);
  EXPECT_EQ(s.video_auto_convert_max_mb, static_cast<std::uint64_t>(kRounds - 1));
  // The comparison is byte for byte, so it also fails if the CRLF endings are rewritten or new
  // keys are placed above the user's section.
  EXPECT_TRUE(read_file(path).starts_with("# mine\r\n[custom]\r\nx = 1\r\n"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"application.ini"});
}

// The command-layer pattern: hold the lock, load, change, save with the
// (re-entrant) saver. Two such writers of user.ini keep each other's change.
TEST(SettingsConcurrency, CallerHeldLockAroundLoadAndSave) {
  TempFolder dir;
  const auto path = dir / std::string(kUserIniName);
  std::atomic<int> failures{0};
  auto writer = [&](bool branch) {
    for (int i = 0; i < kRounds; ++i) {
      // The lock must be taken before the load and lives to the end of the round. If only the save
      // were locked, both threads could load the same state and the second save would drop the
      // first one's change.
      const SettingsFileLock lock = lock_settings_files();
      ProjectSettings s = load_project_settings(path);
      if (branch)
        s.default_branch = "b" + std::to_string(i);
      else
        s.declined_ignore_rules = std::vector<std::string>{"r" + std::to_string(i)};
      if (!save_project_settings(s, path)) ++failures;
    }
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const ProjectSettings s = load_project_settings(path);
  EXPECT_EQ(s.default_branch, "b" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.declined_ignore_rules, std::vector<std::string>{"r" + std::to_string(kRounds - 1)});
}

// Threads 0 and 2 write the shared file, 1 and 3 the per-clone file; threads 0 and 1 set
// `fsmonitor`, 2 and 3 the branch. So each field of each file has exactly one writer, and its last
// value is predictable.
TEST(SettingsConcurrency, ProjectUpdatesAcrossTwoFilesAllLand) {
  TempFolder dir;
  const auto shared = shared_project_ini_path(dir / "game");
  const auto per_clone = project_ini_path(dir / "game" / ".git");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      const auto& path = t % 2 == 0 ? shared : per_clone;
      for (int i = 0; i < kRounds; ++i) {
        auto r = update_project_settings(path, [&](ProjectSettings& s) {
          if (t < 2)
            s.fsmonitor = i % 2 == 1;
          else
            s.vossel_default_branch = "v" + std::to_string(i);
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& path : {shared, per_clone}) {
    const ProjectSettings s = load_project_settings(path);
    EXPECT_EQ(s.fsmonitor, (kRounds - 1) % 2 == 1);
    EXPECT_EQ(s.vossel_default_branch, "v" + std::to_string(kRounds - 1));
  }
}

// Readers never see a half-written file while saves run.
TEST(SettingsConcurrency, ReadersSeeOnlyCompleteFiles) {
  TempFolder dir;
  const auto path = dir / "application.ini";
  ApplicationSettings base;
  // The long value makes a cut-off read visible: losing any part of it changes `install_id`.
  base.install_id = std::string(20000, 'i');
  // The first save comes before the reader starts, so a missing file cannot be the reason for a
  // mismatch.
  ASSERT_TRUE(save_application_settings(base, path).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (load_application_settings(path).install_id != base.install_id) ++torn;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(update_application_settings(path, [&](ApplicationSettings& s) { s.telemetry = i % 2 == 0; }));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tw2::settings
