/*
 * Gives the read tests real repositories to work on and a way to see what the back end logged.
 * EngineRepoFixture owns a temporary folder, and its helpers are used in order: create_repository,
 * then write_file and commit_all as often as needed, then context_for to read the result. Engine
 * calls made by the fixture go through run, which waits for the end and returns the status with
 * the events. LogRecords is separate: it collects while an InstalledLogRecords object is alive,
 * and tests read copies of what it gathered.
 */
#pragma once
// Real engine repositories in a temporary folder for the read-side tests:
// create, write, stage and commit through the engine's public interface,
// and a back-end read context for a folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/read_context.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::vossel::test {

namespace fs = std::filesystem;
namespace client = ::vossel::client;

// High half of the byte first, in lower case: 0x2f becomes "2f", and 32 bytes give 64 digits.
// Tests compare these strings with the identifiers the back end returns.
inline std::string hex32(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Stands for the empty state in diffs and for an absent parent in revision info.
inline const std::string kZeroRevision(64, '0');

namespace lg = tw2::logging;

// What the back end logged while installed: the "app" target's messages
// with their level, and the log names of the calls the frame started.
class LogRecords final : public lg::Collector {
 public:
  // An event takes one of two paths. For "app", the message field is kept when it holds a
  // DebugText; for the engine log target, the fields are gathered first, because "ev" and "cmd"
  // may come in either order, and the name is stored when "ev" is "start". Events of other targets
  // are dropped.
  void collect(const lg::Event& event) override {
    if (event.target == "app") {
      for (const auto& field : event.fields) {
        if (field.name != "message") continue;
        std::lock_guard lock(mutex_);
        if (const auto* text = std::get_if<lg::DebugText>(&field.value)) app_.emplace_back(event.level, text->text);
      }
      return;
    }
    if (event.target != kVosselLogTarget) return;
    bool start = false;
    std::string cmd;
    for (const auto& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (f.name == "ev" && text && *text == "start") start = true;
      if (f.name == "cmd" && text) cmd = *text;
    }
    if (!start) return;
    std::lock_guard lock(mutex_);
    started_.push_back(cmd);
  }
  // Returns a copy made under the lock, so a test can go through it while another thread still
  // logs.
  std::vector<std::pair<lg::Level, std::string>> app() {
    std::lock_guard lock(mutex_);
    return app_;
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t started_count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(started_.begin(), started_.end(), name));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<lg::Level, std::string>> app_;
  std::vector<std::string> started_;
};

// Ties collecting to a scope: what is logged before construction or after destruction is not
// recorded. Tests open a block with a fresh object to start from empty lists.
struct InstalledLogRecords {
  std::shared_ptr<LogRecords> records = std::make_shared<LogRecords>();
  InstalledLogRecords() { EXPECT_TRUE(lg::install_collector(records)); }
  ~InstalledLogRecords() { lg::uninstall_collector(records.get()); }
};

// The folder is declared before the environment guard because the constructor uses it to set the
// variable; members are destroyed in reverse, so the guard goes first and the folder last.
struct EngineRepoFixture : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;

  EngineRepoFixture() { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  // The globals for the fixture's own calls, with local set to 1 so that creating, staging and
  // committing ask for local work.
  static client::VosselGlobals local_globals(const fs::path& work) {
    client::VosselGlobals globals = client::globals_for(work.string(), "tester");
    globals.local = 1;
    return globals;
  }

  // Takes a function that starts a call with the given callback. The event log is declared before
  // the call and so outlives it, and the events are taken after wait() has given the status.
  template <class Start>
  std::pair<std::int32_t, std::vector<client::VosselEvent>> run(Start start) {
    client::EventLog log;
    client::VosselCall call = start(log.callback());
    EXPECT_TRUE(call.wait_for(std::chrono::minutes(2)));
    const std::int32_t status = call.wait();
    return {status, log.take()};
  }

  void create_repository(const fs::path& work) {
    fs::create_directories(work);
    auto [status, events] = run([&](client::VosselEventCallback cb) {
      return client::repository::create(local_globals(work), client::repository::VosselRepositoryCreateArgs{}, cb);
    });
    // ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    ASSERT_EQ(status, 0);
  }

  // Creates the parent folders first, so a test can write "moved/b.txt" without making "moved"
  // itself.
  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ::vossel::testing::write_file(path, text);
  }

  // Stages the whole working copy and commits it; the new revision as hex.
  std::string commit_all(const fs::path& work, const std::string& message) {
    auto [staged, stage_events] = run([&](client::VosselEventCallback cb) {
      return client::file::stage(local_globals(work), client::file::VosselFileStageArgs{{work.string()}, 1, 1}, cb);
    });

    // This method returns a string, and ASSERT needs a void function, so failures are recorded
    // with EXPECT and the run goes on.
    EXPECT_EQ(staged, 0);
    client::revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = message;
    auto [status, events] = run([&](client::VosselEventCallback cb) {
      return client::revision::commit_with_metadata(local_globals(work), args, cb);
    });
    EXPECT_EQ(status, 0);
    // The identifier comes from the commit's own events, not from a later read, so the tests'
    // expected values don't depend on the code under test. Without such an event the test fails
    // and the result is empty.
    for (const auto& e : events)
      if (auto stored = e.payload_as<::vossel::storage::RevisionCommittedEvent>()) return hex32(stored->revision);
    ADD_FAILURE() << "no committed revision";
    return {};
  }

  // Each call makes a new cancellation token, so cancelling one context leaves the others usable.
  static BackendReadContext context_for(const fs::path& work) {
    return BackendReadContext{work, "tester", LogScope{vcs::CancellationToken(), std::nullopt}};
  }
};

}  // namespace tw2::vossel::test
