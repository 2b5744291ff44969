// Killing a process while it synchronises a working copy of many files to
// another revision must never lose the staged state: after reopening, the
// staged anchor still names a state that holds the staged file, and a
// second sync brings the working copy exactly to the target, the staged
// file still there and still staged. The kill lands a random time into the
// sync, within the time the last whole sync took.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include "local_commit.hpp"
#include "sync_fixture.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::sync::test {
namespace {

using namespace std::chrono;

const repository::InstanceIds kSyncKillIds{repository::RepositoryId{0x53, 0x4b, 0x4c}, repository::InstanceId{0x53}};

std::string kill_hex(const Hash32& h) { return error_set::to_lower_hex(h.data(), h.size()); }

realize::test::DiskImage kill_working_image(const fs::path& work) {
  return realize::test::disk_image(work, false, ".vossel");
}

// CI runs a tenth of the full 1,024 files; VOSSEL_SYNC_KILL_FILES sets it.
std::size_t kill_file_count() {
  if (const char* text = std::getenv("VOSSEL_SYNC_KILL_FILES")) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) return static_cast<std::size_t>(value);
  }
  return 102;
}

class SyncKill : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  LocalInstance creator{work, kSyncKillIds};
  milliseconds syncing{1};

  struct Run {
    bool killed = false;
    bool done = false;
    std::string failure;
  };
  Run run_child(const Hash32& target, std::optional<milliseconds> kill_after) {
    vossel::testing::ChildOptions options;
    options.exe = vossel::testing::test_program(VOSSEL_SYNC_KILL_CHILD);
    options.args = {work.string(), kill_hex(target)};
    vossel::testing::ChildProcess child(options);
    Run run;
    std::string text;
    if (!child.read_until(text, "go\n", minutes(2))) {
      run.failure = "no go: " + text;
      return run;
    }
    const auto go = steady_clock::now();
    run.done = child.read_until(text, "done\n", kill_after ? *kill_after : minutes(5));
    if (!run.done && kill_after) {
      const int status = child.kill_and_wait();
      run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      text += child.read_rest();
      // It may have finished just before the signal.
      run.done = text.find("done\n") != std::string::npos;
    }
    const int status = child.wait();
    if (!run.done && !run.killed) run.failure = "status " + std::to_string(status) + ": " + text;
    // The kill window follows the quickest whole sync seen: on a loaded
    // machine the first one can take far longer than the later ones.
    const auto took = std::max(duration_cast<milliseconds>(steady_clock::now() - go), milliseconds(1));
    if (!kill_after && run.done) syncing = took;
    if (kill_after && run.done && !run.killed) syncing = std::min(syncing, took);
    return run;
  }

  // The staged anchor's state marks "staged.txt" as staged.
  bool staged_file_kept(LocalInstance& instance) {
    return instance.with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto staged = co_await repository::load_staged_anchor(*repo);
      if (!staged || !*staged) co_return false;
      auto state = co_await state::open_state_header(*repo->access, **staged);
      if (!state) co_return false;
      auto found = co_await state::find_node_by_path(**state, *repo->access, "staged.txt", {});
      if (!found) co_return false;
      auto node = co_await state::read_state_node(**state, *repo->access, found->node);
      co_return node && (node->flags & state::node_flags::Staged) != 0;
    });
  }

  Hash32 current(LocalInstance& instance) {
    return instance.with_repository<Hash32>([](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto anchor = co_await repository::load_current_anchor_record(*repo);
      co_return anchor ? anchor->revision : Hash32{};
    });
  }
};

TEST_F(SyncKill, AKilledSyncNeverLosesTheStagedStateAndASecondSyncReachesTheTarget) {
  ASSERT_TRUE(creator.created());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::size_t count = kill_file_count();

  // Two revisions that differ in most files: changed, removed and added.
  std::map<std::string, std::string> first_files, second_files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
    first_files[name] = "first " + std::to_string(i) + std::string(200 + i % 300, 'a');
    if (i % 5 != 0) second_files[name] = "second " + std::to_string(i) + std::string(100 + i % 200, 'b');
  }
  for (std::size_t i = 0; i < count / 10; ++i) second_files["n/added" + std::to_string(i) + ".txt"] = "added";
  realize::test::write_tree(files(first_files), work);
  ASSERT_EQ(creator.stage_all(), "");
  auto first = creator.commit("first");
  ASSERT_TRUE(first) << first.error().display();
  for (const auto& [name, _] : first_files)
    if (!second_files.contains(name)) fs::remove(work / name);
  realize::test::write_tree(files(second_files), work);
  ASSERT_EQ(creator.stage_all(), "");
  auto second = creator.commit("second");
  ASSERT_TRUE(second) << second.error().display();

  // A staged change that every sync must carry along.
  vossel::testing::write_file(work / "staged.txt", "staged before the syncs\n");
  ASSERT_EQ(creator.stage({(work / "staged.txt").string()}), "");
  ASSERT_TRUE(staged_file_kept(creator));

  // One whole sync back to the first revision sets the kill window.
  const Run whole = run_child(*first, std::nullopt);
  ASSERT_TRUE(whole.done) << whole.failure;
  {
    LocalInstance after_whole{work};
    ASSERT_TRUE(staged_file_kept(after_whole)) << "a whole sync lost the staged state";
  }
  Hash32 at = *first;

  const int wanted = vossel::testing::kill_rounds(5);
  int kills = 0, rounds = 0;
  while (kills < wanted && rounds < 4 * wanted) {
    ++rounds;
    SCOPED_TRACE("round " + std::to_string(rounds));
    const Hash32 target = at == *first ? *second : *first;
    const auto& target_files = at == *first ? second_files : first_files;
    const Run run = run_child(target, milliseconds(rng() % std::max<std::int64_t>(syncing.count() * 6 / 5, 1)));
    ASSERT_EQ(run.failure, "");
    kills += run.killed && !run.done ? 1 : 0;

    LocalInstance reopened{work};
    ASSERT_TRUE(staged_file_kept(reopened)) << "the staged state was lost";
    const Hash32 seen = current(reopened);
    ASSERT_TRUE(seen == at || seen == target) << kill_hex(seen);

    reopened.call().context->filter_bypass = true;
    SyncRequest again;
    again.revision = kill_hex(target);
    again.forward_changes = true;
    auto synced = reopened.sync(again);
    ASSERT_TRUE(synced) << synced.error().display();
    EXPECT_EQ(current(reopened), target);
    ASSERT_TRUE(staged_file_kept(reopened));
    auto expected = files(target_files);
    expected["staged.txt"] = realize::test::TreeEntry{"staged.txt", false, "staged before the syncs\n", false, false};
    const auto seen_image = kill_working_image(work);
    const auto wanted_image = realize::test::expected_image(expected);
    std::string differences;
    for (const auto& [path, entry] : wanted_image) {
      auto found = seen_image.find(path);
      if (found == seen_image.end()) differences += " missing " + path;
      else if (found->second != entry) differences += " differs " + path;
    }
    // A folder a killed sync emptied and the forwarding sync left (it holds
    // no file of either revision) is not counted.
    for (const auto& [path, entry] : seen_image)
      if (!wanted_image.contains(path) && !(fs::is_directory(work / path) && fs::is_empty(work / path)))
        differences += " extra " + path + (fs::is_directory(work / path) ? " (" + std::to_string(std::distance(fs::directory_iterator(work / path), fs::directory_iterator{})) + " entries)" : "");
    ASSERT_EQ(differences, "");
    at = target;
  }
  EXPECT_EQ(kills, wanted);
  std::cout << kills << " kills in " << rounds << " rounds over " << count << " files; a whole sync took "
            << syncing.count() << " ms\n";
}

}  // namespace
}  // namespace vossel::sync::test
