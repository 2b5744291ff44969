/*
 * Checks how a repository's changes state is obtained and how state snapshots reach disk. The
 * first tests drive get_loaded_repo_state through a fake service whose fields script the answers
 * and whose counters show which calls were made. The later ones put the same fake inside fake
 * projects, pass a map of them to save_project_state_snapshots and then inspect the directory it
 * wrote. The last group calls the file writers directly to pin down replacement, failure and
 * leftover temporary files. Each test builds its own fakes and, where it writes, its own temporary
 * directory, so no state passes between them.
 */
#include "tw2/vcs/loaded_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;
using test_support::TempDir;

// Puts the marker into the JSON so that comparing two states tells which source a result came
// from: the load, the slice or the refresh.
ChangesState changes(std::string marker) { return ChangesState{nlohmann::json{{"files", {marker}}}}; }

// Scripted service: a test sets the result fields before the call and reads the counters after it.
// The coroutines return without awaiting anything, so the order of calls depends only on the code
// under test.
class FakeStateService : public RepoStateService {
 public:
  bool loaded = false;
  std::expected<ChangesState, VcsError> load_result = changes("loaded");
  // Empty by default, so setting loaded alone gives a service that claims to be loaded but has no
  // slice to read, which is what leads to a refresh.
  std::optional<ChangesState> slice;
  // A default-constructed expected<void> holds success, so refreshes succeed unless a test assigns
  // an error.
  std::expected<void, VcsError> refresh_result;
  std::optional<ChangesState> slice_after_refresh;
  std::expected<std::string, VcsError> snapshot = std::string("state ok");
  int loads = 0, reads = 0, refreshes = 0;

  bool is_loaded() const override { return loaded; }
  asio::awaitable<std::expected<ChangesState, VcsError>> get_or_load_changes_state() override {
    ++loads;
    co_return load_result;
  }
  asio::awaitable<std::optional<ChangesState>> read_changes_state() override {
    ++reads;
    co_return slice;
  }
  asio::awaitable<std::expected<void, VcsError>> refresh_repo_state() override {
    ++refreshes;
    // Only a successful refresh replaces the slice. If slice_after_refresh was left unset, the
    // refresh succeeds and the slice is still empty, a case tested separately below.
    if (refresh_result) slice = slice_after_refresh;
    co_return refresh_result;
  }
  asio::awaitable<std::expected<std::string, VcsError>> snapshot_state() override { co_return snapshot; }
};

TEST(GetLoadedRepoStateTest, LoadsWhenNotLoaded) {
  FakeStateService service;
  const auto got = run_task(get_loaded_repo_state(service));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, changes("loaded"));
  EXPECT_EQ(service.loads, 1);
  // The load's own result is returned; the slice is not read back afterwards.
  EXPECT_EQ(service.reads, 0);
}

TEST(GetLoadedRepoStateTest, FailedLoadGivesTheErrorsDisplayText) {
  FakeStateService service;
  service.load_result = std::unexpected(VcsError(vcs_errors::StateNotReady{}));
  const auto got = run_task(get_loaded_repo_state(service));
  ASSERT_FALSE(got.has_value());
  // The error side is plain text here, not a VcsError, so the wording itself is what callers
  // receive.
  EXPECT_EQ(got.error(), "state not ready: still loading from cache");
}

TEST(GetLoadedRepoStateTest, LoadedSliceIsCopiedWithoutRefresh) {
  FakeStateService service;
  service.loaded = true;
  service.slice = changes("present");
  const auto got = run_task(get_loaded_repo_state(service));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, changes("present"));
  EXPECT_EQ(service.refreshes, 0);
  EXPECT_EQ(service.loads, 0);
  EXPECT_EQ(service.slice, changes("present")) << "the service keeps its own slice";
}

TEST(GetLoadedRepoStateTest, EmptySliceIsRefreshedThenRead) {
  FakeStateService service;
  service.loaded = true;
  service.slice_after_refresh = changes("refreshed");
  const auto got = run_task(get_loaded_repo_state(service));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, changes("refreshed"));
  EXPECT_EQ(service.refreshes, 1);
  // One read finds the slice empty, and a second one after the refresh picks up the new state.
  EXPECT_EQ(service.reads, 2);
}

TEST(GetLoadedRepoStateTest, RefreshWithoutSliceOrFailing) {
  FakeStateService empty;
  empty.loaded = true;
  // The refresh succeeds but leaves no slice, so the second read is empty too. That ends in a
  // fixed message instead of another refresh.
  const auto unavailable = run_task(get_loaded_repo_state(empty));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), "changes unavailable after load");

  FakeStateService failing;
  failing.loaded = true;
  failing.refresh_result = std::unexpected(VcsError(vcs_errors::Timeout{}));
  const auto failed = run_task(get_loaded_repo_state(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "operation timed out");
  // A failed refresh returns its error at once; a second read would raise this count to 2.
  EXPECT_EQ(failing.reads, 1);
}

// Owns its fake service by value, so the reference from state_service() is valid only as long as
// the project lives. The tests hold projects by shared_ptr and script the public service member
// directly.
class FakeProject : public OpenProjectView {
 public:
  FakeProject(VcsKind kind, std::string root) : kind_(kind), root_(std::move(root)) {}
  VcsKind kind() const override { return kind_; }
  std::string root() const override { return root_; }
  RepoStateService& state_service() override { return service; }
  FakeStateService service;

 private:
  VcsKind kind_;
  std::string root_;
};

// Ids from this helper differ only in their last byte, so id_of(1) prints with a final group of
// 426614174001 and id_of(2) with 426614174002.
ProjectId id_of(std::uint8_t last) {
  ProjectId id;
  id.bytes = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, last};
  return id;
}

// Opens in binary mode so that bytes come back unchanged. A file that cannot be opened yields an
// empty string, which then fails a comparison with non-empty content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProjectIdTest, HyphenatedLowerCase) {
  EXPECT_EQ(id_of(0x00).to_string(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(ProjectId{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(SnapshotFilePathTest, NamesIdAndKind) {
  EXPECT_EQ(snapshot_file_path("/data", id_of(1), VcsKind::Git),
            fs::path("/data/vcs-cache/123e4567-e89b-12d3-a456-426614174001-git.snap"));
  EXPECT_EQ(snapshot_file_path("/data", id_of(1), VcsKind::Vossel),
            fs::path("/data/vcs-cache/123e4567-e89b-12d3-a456-426614174001-vossel.snap"));
}

TEST(SaveProjectStateSnapshotsTest, WritesLoadedProjectsOnly) {
  TempDir data;
  auto git = std::make_shared<FakeProject>(VcsKind::Git, "/p/git");
  auto vossel = std::make_shared<FakeProject>(VcsKind::Vossel, "/p/vossel");
  auto unloaded = std::make_shared<FakeProject>(VcsKind::Git, "/p/unloaded");
  git->service.loaded = true;
  // The explicit length is needed because the payload contains a NUL, where a plain literal
  // conversion would stop: 3 letters, 2 control bytes and 7 letters make 12.
  git->service.snapshot = std::string("git\x17\0payload", 12);
  vossel->service.loaded = true;
  vossel->service.snapshot = std::string("\x14\0\0\0vossel", 10);
  const OpenProjectMap projects = {{id_of(1), git}, {id_of(2), vossel}, {id_of(3), unloaded}};

  ::testing::internal::CaptureStderr();
  run_task(save_project_state_snapshots(projects, data.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const auto git_file = snapshot_file_path(data.path(), id_of(1), VcsKind::Git);
  const auto vossel_file = snapshot_file_path(data.path(), id_of(2), VcsKind::Vossel);
  EXPECT_EQ(read_file(git_file), git->service.snapshot.value());  // binary payloads, byte for byte
  EXPECT_EQ(read_file(vossel_file), vossel->service.snapshot.value());
  std::vector<std::string> names;
  // Lists the whole folder instead of probing for known names, so a stray temporary file would
  // also raise the count.
  for (const auto& e : fs::directory_iterator(data.path() / "vcs-cache")) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u) << "no snapshot for the unloaded project, no temporary files left";
}

// Gives three loaded projects three outcomes: no snapshot to write, a write that fails at its last
// step, and a good save. Both failures must be reported on stderr, and the third file must still
// appear.
TEST(SaveProjectStateSnapshotsTest, OneFailureDoesNotStopTheOthers) {
  TempDir data;
  auto broken = std::make_shared<FakeProject>(VcsKind::Git, "/p/broken");
  auto blocked = std::make_shared<FakeProject>(VcsKind::Vossel, "/p/blocked");
  auto fine = std::make_shared<FakeProject>(VcsKind::Git, "/p/fine");
  for (auto* p : {broken.get(), blocked.get(), fine.get()}) p->service.loaded = true;
  broken->service.snapshot = std::unexpected(VcsError::internal("state is poisoned"));
  // A folder where the snapshot file should go makes the final rename fail.
  fs::create_directories(snapshot_file_path(data.path(), id_of(2), VcsKind::Vossel) / "occupied");
  const OpenProjectMap projects = {{id_of(1), broken}, {id_of(2), blocked}, {id_of(3), fine}};

  ::testing::internal::CaptureStderr();
  run_task(save_project_state_snapshots(projects, data.path()));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("failed to save snapshot for /p/broken: state is poisoned\n"), std::string::npos) << err;
  // Matching up to "rename " shows that the save got as far as its last step before failing.
  EXPECT_NE(err.find("failed to save snapshot for /p/blocked: rename "), std::string::npos) << err;
  EXPECT_TRUE(fs::is_regular_file(snapshot_file_path(data.path(), id_of(3), VcsKind::Git)));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data.path() / "vcs-cache")) ++entries;
  EXPECT_EQ(entries, 2u) << "the blocking folder and the good snapshot; no temporary files";
}

TEST(WriteSnapshotFileTest, ReplacesTheOldFileWhole) {
  TempDir data;
  const fs::path path = data.path() / "vcs-cache" / "x-git.snap";
  // The first content is over 10,000 bytes and the second is 7, so overwriting in place without
  // truncating would leave a visible tail. The test does not create vcs-cache itself, so the first
  // write has to.
  ASSERT_TRUE(write_snapshot_file(path, nlohmann::json{{"n", std::string(10'000, 'a')}}).has_value());
  ASSERT_TRUE(write_snapshot_file(path, nlohmann::json{{"n", 1}}).has_value());
  EXPECT_EQ(read_file(path), R"({"n":1})");
}

TEST(WriteSnapshotFileTest, UnserialisableStateLeavesTheOldFile) {
  TempDir data;
  const fs::path path = data.path() / "x-git.snap";
  ASSERT_TRUE(write_snapshot_file(path, nlohmann::json{{"n", 1}}).has_value());
  // These bytes are not valid UTF-8, which nlohmann's default strict dump rejects by throwing. The
  // writer must turn that into an error value and leave the file from the first write untouched.
  const auto result = write_snapshot_file(path, nlohmann::json{{"bad", std::string("\xFF\xFE")}});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("serialise snapshot: ")) << result.error().display();
  EXPECT_EQ(read_file(path), R"({"n":1})");
}

// A process that stopped mid-write leaves its temporary file; a later process
// given the same id must still save.
TEST(WriteSnapshotFileTest, LeftoverTemporaryFilesOfTheSameProcessIdDoNotBlockTheSave) {
  TempDir data;
  const fs::path path = data.path() / "x-vossel.snap";
  constexpr int kLeftovers = 256;  // more than the saves this test process makes before
  for (int i = 0; i < kLeftovers; ++i) {
    fs::path stale = path;
    // Repeats the writer's temporary naming, the target name plus process id plus counter, so the
    // counters 0 to 255 are already taken for this process.
    stale += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(i);
    std::ofstream(stale) << "torn";
  }
  // One byte, three NULs and five letters make 9; the length keeps the NULs from ending the
  // string.
  const std::string bytes("\x14\0\0\0state", 9);
  const auto written = write_snapshot_bytes(path, bytes);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(read_file(path), bytes);
}

}  // namespace
}  // namespace tw2::vcs
