// A file renamed on disk outside the program and saved again with the same
// size at the time it had, committed through the command layer on a real
// engine store.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "bridge_command_fixture.hpp"

namespace tw2::vossel_bridge::bridge_disk_moves_test {
namespace {

using namespace bridge_fixture;

std::int64_t file_time_ms(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void set_file_time(const fs::path& file, std::int64_t millis) {
  const timespec at{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
  const timespec both[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
}

class BridgeDiskMoves : public BridgeCommandFixture {};

// The changes list pairs the renamed file with its recorded path by a hash
// it keeps for the file's size and time. A save of the same size that keeps
// the time (one in the clock tick of that hash, or a tool that puts the time
// back) leaves the kept hash standing, so the list may still show the file
// as the move of the recorded one, and the commit stages it as that move.
// The revision must hold the saved bytes all the same, not the recorded
// file's, and leave nothing of the save uncommitted.
TEST_F(BridgeDiskMoves, ASaveOfTheSameSizeAndTimeAfterTheMoveWasSeenIsWhatTheRevisionHolds) {
  struct Case {
    std::string name;
    bool time_in_the_tick_of_the_hash;  // else the time the rename kept
  };
  for (const Case& c : {Case{"kept", false}, Case{"tick", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = work / c.name;
    const std::string id = create_local(folder);
    put_file(folder / "a.txt", "take one\n");
    const std::string first = commit(id, "first", {"a.txt"});
    fs::rename(folder / "a.txt", folder / "b.txt");
    if (c.time_in_the_tick_of_the_hash) {
      // A little ahead of the file system's clock, so that it stands for
      // the tick of the hash however fast the load runs.
      put_file(work / "clock", "t");
      set_file_time(folder / "b.txt", file_time_ms(work / "clock") + 250);
    }
    const std::int64_t time = file_time_ms(folder / "b.txt");
    auto seen = bridge.operations->loaded_changes(handle_of(id));
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(seen->renames, (std::map<std::string, std::string>{{"b.txt", "a.txt"}}));

    put_file(folder / "b.txt", "take two\n");
    set_file_time(folder / "b.txt", time);
    const std::string second = commit(id, "renamed and saved", {"b.txt"});
    ASSERT_FALSE(second.empty());
    // Written over on disk afterwards, so that only the store can answer.
    put_file(folder / "b.txt", "take six\n");
    EXPECT_EQ(h.ok("get_file_at_rev", {{"projectId", id}, {"rev", second}, {"path", "b.txt"}}).value("content", ""),
              "take two\n");
    EXPECT_EQ(h.ok("get_file_at_rev", {{"projectId", id}, {"rev", first}, {"path", "a.txt"}}).value("content", ""),
              "take one\n");
    put_file(folder / "b.txt", "take two\n");
    set_file_time(folder / "b.txt", time);
    auto left = bridge.operations->working_changes(handle_of(id));
    ASSERT_TRUE(left) << left.error().display();
    for (const auto& change : *left)
      EXPECT_TRUE(change.status == 0 || change.status == 7) << change.path << " is still a change";
  }
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_disk_moves_test
