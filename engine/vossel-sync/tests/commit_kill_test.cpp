// Killing a process while it stages and commits must leave a repository that
// reopens with every revision of its branch readable as the tree it was
// committed from, and with the branch latest and the current anchor naming
// the revision before the commit or the one it made (never the new anchor
// with the old latest). Where the kill fell after the branch latest moved but
// before the anchors did, a sync that resets the working copy (which already
// holds the new tree) moves the instance onto the new revision; where it fell
// before, a rerun of the commit completes it. The kill lands a random time
// into the child's staging or its commit, within the time the last whole run
// took for it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>

#include "local_commit.hpp"
#include "sync_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::sync::test {
namespace {

using namespace std::chrono;
using realize::test::DiskImage;

const repository::InstanceIds kKillIds{repository::RepositoryId{0x4b, 0x49, 0x4c}, repository::InstanceId{0x4b}};

std::string hex(const Hash32& h) { return error_set::to_lower_hex(h.data(), h.size()); }

// The working copy as an image, without the engine's folder.
DiskImage working_image(const fs::path& work) {
  return realize::test::disk_image(work, false, ".vossel");
}

// A tree of a few small files in three folders that changes a little each
// round: two files rewritten, one removed, one added.
class ChangingTree {
 public:
  explicit ChangingTree(unsigned seed) : rng_(seed) {
    for (int i = 0; i < 10; ++i) add();
  }
  const Tree& tree() const { return tree_; }

  void change(const fs::path& work) {
    for (int i = 0; i < 2; ++i) {
      auto it = std::next(files_.begin(), static_cast<long>(rng_() % files_.size()));
      it->second = content();
    }
    auto gone = std::next(files_.begin(), static_cast<long>(rng_() % files_.size()));
    fs::remove(work / gone->first);
    // A folder left empty stays out of the tree, as it does on disk.
    if (fs::is_empty(work / gone->first.substr(0, 2))) fs::remove(work / gone->first.substr(0, 2));
    files_.erase(gone);
    add();
    tree_ = files(files_);
    realize::test::write_tree(tree_, work);
  }

  void write(const fs::path& work) {
    tree_ = files(files_);
    realize::test::write_tree(tree_, work);
  }

 private:
  void add() { files_["d" + std::to_string(rng_() % 3) + "/f" + std::to_string(next_++) + ".bin"] = content(); }

  // Random bytes or repetitive text, up to 48 KiB.
  std::string content() {
    const std::size_t size = 1 + rng_() % (48 * 1024);
    std::string out;
    if (rng_() % 2 == 0) {
      const auto bytes = vossel::testing::noise(size, rng_());
      out.assign(bytes.begin(), bytes.end());
    } else {
      const std::string line = "text line " + std::to_string(rng_()) + "\n";
      while (out.size() < size) out += line;
      out.resize(size);
    }
    return out;
  }

  std::mt19937_64 rng_;
  std::map<std::string, std::string> files_;
  Tree tree_;
  int next_ = 0;
};

struct Records {
  Hash32 latest{};   // "branch-head"
  Hash32 current{};  // "anchor-current"
  Hash32 staged{};   // "anchor-staged", zero when absent
  BranchId current_branch{};
};

class CommitKill : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  fs::path scratch = dir / "read-back";
  LocalInstance creator{work, kKillIds};
  // The tree each revision was committed from, and its parent.
  std::map<Hash32, Tree> committed;
  std::map<Hash32, Hash32> parents;
  // How long the last whole run took to stage (from "go" to "commit") and
  // to commit (from "commit" to "done"): the windows the kills fall in.
  milliseconds staging{1};
  milliseconds committing{1};

  // When a run is killed: during staging or during the commit, this long
  // after the phase began.
  struct Kill {
    bool in_commit = false;
    milliseconds after{};
  };
  Kill random_kill(std::mt19937& rng) const {
    // Most kills go to the commit, whose last records are the moments that
    // matter; a fifth past its usual end covers slower runs.
    if (rng() % 3 == 0) return {false, milliseconds(rng() % std::max<std::int64_t>(staging.count(), 1))};
    return {true, milliseconds(rng() % std::max<std::int64_t>(committing.count() * 6 / 5, 1))};
  }

  // A run of the child, killed as `kill` says unless it is done by then. The
  // revision it made when it finished.
  struct Run {
    std::optional<Hash32> revision;
    bool killed = false;
    std::string failure;
  };
  Run run_child(const std::string& message, std::optional<Kill> kill) {
    vossel::testing::ChildOptions options;
    options.exe = vossel::testing::test_program(VOSSEL_SYNC_COMMIT_KILL_CHILD);
    options.args = {work.string(), message};
    vossel::testing::ChildProcess child(options);
    Run run;
    std::string text;
    if (!child.read_until(text, "go\n", minutes(2))) {
      run.failure = "no go: " + text;
      return run;
    }
    const auto go = steady_clock::now();
    auto commit = go;
    if (!kill || kill->in_commit) {
      if (!child.read_until(text, "commit\n", minutes(2))) {
        run.failure = "no commit: " + text;
        return run;
      }
      commit = steady_clock::now();
    }
    const bool done = child.read_until(text, " done\n", kill ? kill->after : minutes(2));
    const auto end = steady_clock::now();
    if (!done && kill) {
      const int status = child.kill_and_wait();
      run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      text += child.read_rest();
    }
    const int status = child.wait();
    const auto at = text.find(" done\n");
    if (at == std::string::npos || at < 64) {
      if (!run.killed) run.failure = "status " + std::to_string(status) + ": " + text;
      return run;
    }
    Hash32 revision{};
    if (!branch::decode_hex_digits(std::string_view(text).substr(at - 64, 64), revision)) {
      run.failure = "bad revision in " + text;
      return run;
    }
    run.revision = revision;
    if (!kill) {
      staging = duration_cast<milliseconds>(commit - go);
      committing = duration_cast<milliseconds>(end - commit);
    }
    return run;
  }

  Records records(LocalInstance& instance) {
    return instance.with_repository<Records>([](repository::SharedRepository repo) -> asio::awaitable<Records> {
      Records out;
      auto head = co_await find::load_branch_head(branch_handle_of(*repo, {}), LocalInstance::kBranch);
      if (head) out.latest = *head;
      auto anchor = co_await repository::load_current_anchor_record(*repo);
      EXPECT_TRUE(anchor) << anchor.error().display();
      if (anchor) {
        out.current = anchor->revision;
        out.current_branch = anchor->branch;
      }
      auto staged = co_await repository::load_staged_anchor(*repo);
      EXPECT_TRUE(staged) << staged.error().display();
      if (staged && *staged) out.staged = **staged;
      co_return out;
    });
  }

  // `revision` read back from the store into a fresh folder: its image, or
  // the failure as text. Also checks its parent and number.
  std::string read_back(LocalInstance& instance, const Hash32& revision, const Hash32& parent, DiskImage& image) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const std::string failure = instance.with_repository<std::string>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
          realize::test::StateBuilder states(repo->record->stores.immutable, repo->ids.repository,
                                             repo->ids.repository);
          auto target = co_await state::open_state_header(*states.access(), revision);
          if (!target) co_return "open: " + target.error().display();
          const state::StateHeader header = (*target)->header();
          if (header.base_state != parent) co_return "parent " + hex(header.base_state);
          std::uint64_t number = 1;
          if (parent != Hash32{}) {
            auto before = co_await state::open_state_header(*states.access(), parent);
            if (!before) co_return "open parent: " + before.error().display();
            number = (*before)->header().revision_number + 1;
          }
          if (header.revision_number != number) co_return "number " + std::to_string(header.revision_number);
          auto empty = co_await states.build({});
          if (!empty) co_return "empty: " + empty.error().display();
          auto changes = co_await states.diff(*empty, *target);
          if (!changes) co_return "diff: " + changes.error().display();
          auto list = std::make_shared<const state::ChangeList>(std::move(*changes));
          auto realized = co_await realize::realize_changes_to_disk(realize::test::realization_into(scratch, states), list);
          if (!realized) co_return "realize: " + realized.error().display();
          co_return std::string();
        });
    if (failure.empty()) image = realize::test::disk_image(scratch);
    return failure;
  }

  // Every revision from `latest` back to the first reads back as the tree it
  // was committed from.
  void expect_line_readable(LocalInstance& instance, Hash32 latest) {
    while (latest != Hash32{}) {
      ASSERT_TRUE(committed.contains(latest)) << hex(latest) << " is no revision a commit made";
      const Hash32 parent = parents.at(latest);
      DiskImage image;
      ASSERT_EQ(read_back(instance, latest, parent, image), "") << hex(latest);
      EXPECT_EQ(image, realize::test::expected_image(committed.at(latest))) << hex(latest);
      latest = parent;
    }
  }
};

TEST_F(CommitKill, AKilledCommitLeavesTheOldOrTheNewRevisionAndASyncOrRerunCompletesIt) {
  ASSERT_TRUE(creator.created());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ChangingTree changing(seed);

  changing.write(work);
  const Run first = run_child("round 0", std::nullopt);
  ASSERT_TRUE(first.revision) << first.failure;
  Hash32 latest = *first.revision;
  committed[latest] = changing.tree();
  parents[latest] = Hash32{};

  const int wanted_kills = vossel::testing::kill_rounds(50);
  int kills = 0, rounds = 0, before = 0, between = 0, after = 0, complete = 0;
  while (kills < wanted_kills && rounds < 4 * wanted_kills) {
    ++rounds;
    SCOPED_TRACE("round " + std::to_string(rounds));
    changing.change(work);
    const std::string message = "round " + std::to_string(rounds);
    const Run killed = run_child(message, random_kill(rng));
    ASSERT_EQ(killed.failure, "");
    kills += killed.killed ? 1 : 0;

    // Reopened: the old revision, or the new one with the latest moved first.
    LocalInstance reopened{work};
    const Records seen = records(reopened);
    EXPECT_EQ(seen.current_branch, LocalInstance::kBranch);
    if (seen.latest != latest) {
      DiskImage image;
      ASSERT_EQ(read_back(reopened, seen.latest, latest, image), "") << "the new latest " << hex(seen.latest);
      ASSERT_EQ(image, realize::test::expected_image(changing.tree()));
      committed[seen.latest] = changing.tree();
      parents[seen.latest] = latest;
      if (killed.revision) {
        EXPECT_EQ(*killed.revision, seen.latest);
      }
      ASSERT_TRUE(seen.current == latest || seen.current == seen.latest) << hex(seen.current);
    } else {
      ASSERT_EQ(seen.current, latest) << "the anchor moved before the branch latest";
    }
    if (seen.latest == latest) {
      // Before the latest moved: the commit runs again from what was left.
      ++before;
      const Run rerun = run_child(message, std::nullopt);
      ASSERT_TRUE(rerun.revision) << rerun.failure;
      DiskImage image;
      ASSERT_EQ(read_back(reopened, *rerun.revision, latest, image), "");
      ASSERT_EQ(image, realize::test::expected_image(changing.tree()));
      committed[*rerun.revision] = changing.tree();
      parents[*rerun.revision] = latest;
    } else if (seen.current != seen.latest || seen.staged != Hash32{}) {
      // The latest moved, some anchor did not: a sync that resets the
      // working copy (which already holds the new tree) moves it on.
      ++(seen.current == latest ? between : after);
      SyncRequest request;
      request.reset = true;
      auto synced = reopened.sync(request);
      ASSERT_TRUE(synced) << synced.error().display();
    } else {
      ++complete;
    }
    const Records now = records(reopened);
    latest = now.latest;
    ASSERT_EQ(now.current, latest);
    EXPECT_EQ(now.staged, Hash32{}) << "nothing is left staged";
    EXPECT_EQ(working_image(work), realize::test::expected_image(changing.tree()));
  }
  EXPECT_EQ(kills, wanted_kills);
  LocalInstance reopened{work};
  expect_line_readable(reopened, latest);
  std::cout << kills << " kills in " << rounds << " rounds: " << before << " before the branch latest moved, "
            << between << " before the current anchor, " << after << " before the staged anchor, " << complete
            << " after all; " << staging.count() << " ms to stage, " << committing.count() << " ms to commit\n";
}

// The records a kill between the branch latest and the anchors leaves, made
// on purpose: the revision stored by a dry run (which records nothing), then
// made the branch latest alone. The commit that follows is refused until a
// sync that resets the working copy (which already holds the new tree)
// moves the instance onto the branch latest; then commits go on from there.
TEST_F(CommitKill, ASyncBringsAnInstanceBehindItsBranchLatestInLine) {
  ChangingTree changing(7);
  changing.write(work);
  const Run first = run_child("first", std::nullopt);
  ASSERT_TRUE(first.revision) << first.failure;

  changing.change(work);
  ASSERT_EQ(creator.stage_all(), "");
  creator.call().context->dry_run = true;
  const auto stored = creator.commit("second");
  creator.call().context->dry_run = false;
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_TRUE(creator.with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto moved = co_await branch::store_branch_latest(branch_handle_of(*repo, {}), LocalInstance::kBranch,
                                                      *first.revision, *stored, false);
    co_return moved.has_value();
  }));
  const Records behind = records(creator);
  ASSERT_EQ(behind.latest, *stored);
  ASSERT_EQ(behind.current, *first.revision);
  ASSERT_NE(behind.staged, Hash32{});
  const auto refused = creator.commit("again");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::BranchAdvanced>()) << refused.error().display();

  SyncRequest request;
  request.reset = true;
  auto synced = creator.sync(request);
  ASSERT_TRUE(synced) << synced.error().display();
  const Records in_line = records(creator);
  EXPECT_EQ(in_line.latest, *stored);
  EXPECT_EQ(in_line.current, *stored);
  EXPECT_EQ(in_line.staged, Hash32{});
  EXPECT_EQ(working_image(work), realize::test::expected_image(changing.tree()));

  const Tree second_tree = changing.tree();
  changing.change(work);
  const Run third = run_child("third", std::nullopt);
  ASSERT_TRUE(third.revision) << third.failure;
  DiskImage image;
  ASSERT_EQ(read_back(creator, *third.revision, *stored, image), "");
  EXPECT_EQ(image, realize::test::expected_image(changing.tree()));
  ASSERT_EQ(read_back(creator, *stored, *first.revision, image), "");
  EXPECT_EQ(image, realize::test::expected_image(second_tree));
}

}  // namespace
}  // namespace vossel::sync::test
