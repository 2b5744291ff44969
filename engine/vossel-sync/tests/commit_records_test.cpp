// A commit records the modified times of the files it read, so the next
// scan trusts them without reading their content again; a dry run records
// nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "local_commit.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

// Moves the time from the file clock, whose epoch is up to the library, to the Unix epoch, then
// cuts it to whole milliseconds: 1.9996 s gives 1999. The test compares for equality, so the unit
// and the rounding must match those of the recorded value.
std::uint64_t disk_time(const fs::path& file) {
  const auto unix = std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(unix).count());
}

TEST(CommitRecords, TheCommittedFilesTimesAreRecorded) {
  vossel::testing::TempDir dir;
  // Declared after `dir`, so the instance is destroyed before the temporary folder it works in.
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x52, 0x43, 0x44}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();
  fs::create_directories(work / "d");
  vossel::testing::write_file(work / "a.txt", "alpha");
  vossel::testing::write_file(work / "d/b.txt", "bravo");
  ASSERT_EQ(instance.stage_all(), "");
  auto committed = instance.commit("first");
  ASSERT_TRUE(committed) << committed.error().display();

  for (const char* path : {"a.txt", "d/b.txt"}) {
    SCOPED_TRACE(path);
    // The lookup takes the path relative to the working copy, with forward slashes, not the path
    // on disk.
    const auto recorded = instance.with_repository<std::optional<std::uint64_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint64_t>> {
          co_return co_await state::read_modified_time_record(*repo->record->stores.mutable_store,
                                                              repo->ids.repository,
                                                              path::vossel_path_value_from_str(path));
        });
    ASSERT_TRUE(recorded) << "the commit read the file and recorded its time";
    // Nothing writes the files after the commit, so the time on disk is still the one the commit
    // saw.
    EXPECT_EQ(*recorded, disk_time(work / path));
  }
}

}  // namespace
}  // namespace vossel::sync::test
