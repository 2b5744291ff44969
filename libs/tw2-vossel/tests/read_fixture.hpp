#pragma once
// Real engine repositories in a temporary folder for the read-side tests:
// create, write, stage and commit through the engine's public interface,
// and a back-end read context for a folder.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

inline std::string hex32(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline const std::string kZeroRevision(64, '0');

struct EngineRepoFixture : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;

  EngineRepoFixture() { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  static client::VosselGlobals local_globals(const fs::path& work) {
    client::VosselGlobals globals = client::globals_for(work.string(), "tester");
    globals.local = 1;
    return globals;
  }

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
    ASSERT_EQ(status, 0);
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ::vossel::testing::write_file(path, text);
  }

  // Stages the whole working copy and commits it; the new revision as hex.
  std::string commit_all(const fs::path& work, const std::string& message) {
    auto [staged, stage_events] = run([&](client::VosselEventCallback cb) {
      return client::file::stage(local_globals(work), client::file::VosselFileStageArgs{{work.string()}, 1, 1}, cb);
    });

    EXPECT_EQ(staged, 0);
    client::revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = message;
    auto [status, events] = run([&](client::VosselEventCallback cb) {
      return client::revision::commit_with_metadata(local_globals(work), args, cb);
    });
    EXPECT_EQ(status, 0);
    for (const auto& e : events)
      if (auto stored = e.payload_as<::vossel::storage::RevisionCommittedEvent>()) return hex32(stored->revision);
    ADD_FAILURE() << "no committed revision";
    return {};
  }

  static BackendReadContext context_for(const fs::path& work) {
    return BackendReadContext{work, "tester", LogScope{vcs::CancellationToken(), std::nullopt}};
  }
};

}  // namespace tw2::vossel::test
