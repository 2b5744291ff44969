// The progress texts of real engine calls: every progress event the engine
// sends during a stage, a commit and a sync is read through its own payload.

#include <gtest/gtest.h>

#include <set>

#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/progress_events.hpp"
#include "tw2/vossel/progress_text.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::vossel {
namespace {

namespace vc = ::vossel::client;
namespace fs = std::filesystem;

// Member order matters: work is built from dir, so dir has to be declared before it. Destruction
// runs in reverse, so env goes before the directory that its variable points into.
struct EngineProgress : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  fs::path work = dir / "work";

  // Runs before the test body, so the variable already points into the temporary directory when
  // the first engine call is made.
  EngineProgress() { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  vc::VosselGlobals globals() const { return build_interface_string_args(work, "tester", true); }

  // Returns a value, so it can only use EXPECT: a fatal gtest assertion needs a void function. A
  // failed call is reported and gives an empty list, and the test goes on from there.
  std::vector<VosselEvent> call(std::string_view name, const EngineCallStarter& start) {
    auto events = run_backend_engine_call(name, LogScope{}, EngineCallEffect::Writes, start);
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().display());
    return events ? *events : std::vector<VosselEvent>{};
  }
};

TEST_F(EngineProgress, EveryProgressEventOfStageCommitAndSyncIsRead) {
  fs::create_directories(work);
  call("create", [&](vc::VosselEventCallback cb) {
    return vc::repository::create(globals(), vc::repository::VosselRepositoryCreateArgs{}, cb);
  });
  for (int i = 0; i < 5; ++i) ::vossel::testing::write_file(work / ("f" + std::to_string(i) + ".txt"), "one");
  std::vector<VosselEvent> all;
  // Appends the events of both calls to the shared list and returns the new revision, which the
  // commit reports only through its events. ADD_FAILURE stands at the end because FAIL cannot be
  // used in a lambda that returns a value.
  auto stage_and_commit = [&](const std::string& message) {
    auto staged = call("stage", [&](vc::VosselEventCallback cb) {
      return vc::file::stage(globals(), vc::file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    all.insert(all.end(), staged.begin(), staged.end());
    vc::revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = message;
    auto committed = call("commit", [&](vc::VosselEventCallback cb) {
      return vc::revision::commit_with_metadata(globals(), args, cb);
    });
    all.insert(all.end(), committed.begin(), committed.end());
    for (const auto& e : committed)
      if (const auto* stored = e.payload_as<vc::RevisionCommittedEvent>()) return stored->revision;
    ADD_FAILURE() << "no committed revision";
    return std::array<std::uint8_t, 32>{};
  };
  const auto first = stage_and_commit("first");
  // The same five names get new text, so the second commit changes each file and the sync back has
  // content to restore.
  for (int i = 0; i < 5; ++i) ::vossel::testing::write_file(work / ("f" + std::to_string(i) + ".txt"), "two");
  stage_and_commit("second");
  // The sync takes the revision as text, high half of each byte first: 0xa7 becomes "a7", and 32
  // bytes become 64 characters.
  std::string first_hex;
  for (auto b : first) {
    first_hex += "0123456789abcdef"[b >> 4];
    first_hex += "0123456789abcdef"[b & 15];
  }
  vc::revision::VosselRevisionSyncArgs back;
  back.revision = first_hex;
  auto synced = call("sync", [&](vc::VosselEventCallback cb) { return vc::revision::sync(globals(), back, cb); });
  all.insert(all.end(), synced.begin(), synced.end());

  // Events of other kinds are skipped below, so a kind left out of this set would go unchecked
  // without any failure.
  const std::set<std::uint32_t> progress_kinds = {kFragmentTransferProgressKind, kFragmentUploadProgressKind,
                                                  kRevertProgressKind,          kStageProgressKind,
                                                  kUnstageProgressKind,         kDownloadProgressKind,
                                                  kRestoreProgressKind,         kRealizeProgressKind};
  std::set<std::uint32_t> seen;
  for (const auto& e : all) {
    if (!progress_kinds.contains(e.kind)) continue;
    seen.insert(e.kind);
    EXPECT_TRUE(read_progress_event(e).text.has_value()) << "kind " << e.kind << " was not read";
  }
  // The loop alone would also pass if no progress event had arrived; this demands at least one
  // from the realize kind.
  EXPECT_TRUE(seen.contains(kRealizeProgressKind)) << "the sync sent no realization progress";
  EXPECT_EQ(::vossel::testing::read_file(work / "f0.txt"), "one");
}

}  // namespace
}  // namespace tw2::vossel
