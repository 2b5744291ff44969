// Killing a process while it applies a merge of 1,024 changed files must
// leave a repository from which the merge completes or aborts cleanly, and
// never lose a file the user had changed. The kill lands at a chosen one of
// the steps an uninterrupted merge takes to make its writes durable (the
// last, or a random one): the child parks there and says so, so the point
// does not depend on the machine's speed. What the kill left decides the way back: a stored staged
// merge is committed or aborted (in turn), anything earlier is merged again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include "sync_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::merge_start {
namespace {

using namespace std::chrono;
using sync::test::files;
using sync::test::kFeature;
using sync::test::kMain;

constexpr int kChangedFiles = 1024;

class MergeKill : public sync::test::SyncFixture {
 protected:
  std::map<std::string, std::string> main_files, feature_files;
  Hash32 main_revision{}, feature_revision{};
  long merge_steps = 0;  // of an uninterrupted merge

  void prepare() {
    std::map<std::string, std::string> base_files;
    for (int i = 0; i < kChangedFiles; ++i) {
      const std::string path = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
      base_files[path] = "base " + std::to_string(i) + "\n";
    }
    base_files["user.txt"] = "user\n";
    base_files["main.txt"] = "main\n";
    main_files = base_files;
    main_files["main.txt"] = "main changed\n";
    feature_files = base_files;
    for (int i = 0; i < kChangedFiles; ++i) {
      const std::string path = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
      feature_files[path] = std::string(64 + i % 512, static_cast<char>('a' + i % 26)) + "\n";
    }
    const Hash32 base = commit(files(base_files));
    main_revision = commit(files(main_files), base, kMain);
    feature_revision = commit(files(feature_files), base, kFeature);
    set_local_latest(feature_revision, kFeature);
    for (const auto& [id, stack] :
         std::vector<std::pair<BranchId, std::vector<branch::BranchPoint>>>{{kMain, {}}, {kFeature, {{base, kMain}}}}) {
      branch::MetadataBlock block;
      ASSERT_TRUE(branch::set_metadata_text(block, branch::kMetaName, id == kMain ? "main" : "feature"));
      if (!stack.empty()) {
        ASSERT_TRUE(branch::set_metadata_entry(block, branch::kMetaStack, branch::encode_branch_stack(stack),
                                               branch::kMetadataRaw));
      }
      auto h = handle();
      auto address = call.run(branch::write_branch_metadata_blob(h, block));
      ASSERT_TRUE(address.has_value());
      set_record(branch::kBranchMetadataRecord, id, *address);
    }
    reset_to_main();
  }

  // The instance back on main's revision with the user's edit on disk.
  void reset_to_main() {
    ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, Hash32{})));
    set_local_latest(main_revision, kMain);
    check_out(files(main_files), main_revision, kMain);
    std::ofstream(work / "user.txt", std::ios::binary | std::ios::trunc) << "user edit\n";
  }

  void release() {
    states.reset();
    if (repo) {
      (void)call.run(repository::enter_repository_call_scope(std::move(repo)));
      repo.reset();
    }
  }
  void reopen() {
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      if (!opened) co_return nullptr;
      co_return *opened;
    }());
    ASSERT_TRUE(repo);
  }

  realize::test::DiskImage image() {
    auto out = realize::test::disk_image(work, /*skip_temp=*/true);
    std::erase_if(out, [](const auto& e) { return e.first.starts_with(".vossel"); });
    return out;
  }
  std::string read(const std::string& path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A run of the child, killed when it reaches `stop_step` unless it finished
  // first; whether it was killed there.
  bool run_child(std::optional<long> stop_step, std::string& failure) {
    vossel::testing::ChildOptions options;
    options.exe = vossel::testing::test_program(VOSSEL_MERGE_KILL_CHILD);
    options.args = {work.string(), error_set::to_lower_hex(kFeature.data(), kFeature.size())};
    if (stop_step) options.args.push_back(std::to_string(*stop_step));
    vossel::testing::ChildProcess child(options);
    std::string text;
    if (!child.read_until(text, "go\n", minutes(2))) {
      failure = "no go: " + text + child.read_rest();
      return false;
    }
    // The child writes "stop" or the step count and "done"; either ends the wait.
    const auto ended = [&text] {
      return text.find("stop\n") != std::string::npos || text.find(" done\n") != std::string::npos;
    };
    for (char c; !ended() && (c = child.read_char(minutes(5))) != '\0';) text += c;
    if (stop_step && text.find("stop\n") != std::string::npos) {
      const int status = child.kill_and_wait();
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) failure = "not killed: " + text;
      return failure.empty();
    }
    const int status = child.wait();
    if (text.find(" done\n") == std::string::npos || status != 0)
      failure = "status " + std::to_string(status) + ": " + text + child.read_rest();
    const auto steps_at = text.find("steps ");
    if (!stop_step && failure.empty()) {
      if (steps_at == std::string::npos) failure = "no step count: " + text;
      else merge_steps = std::strtol(text.c_str() + steps_at + 6, nullptr, 10);
    }
    return false;
  }

  // The merged working copy: feature's files, main's own change, the user's edit.
  void expect_merged() {
    EXPECT_EQ(read("main.txt"), "main changed\n");
    EXPECT_EQ(read("d3/f3.txt"), feature_files["d3/f3.txt"]);
    EXPECT_EQ(read("d7/f1023.txt"), feature_files["d7/f1023.txt"]);
    EXPECT_EQ(read("user.txt"), "user edit\n");
  }

  void commit_staged() {
    commit::CommitRequest request;
    request.message = "merge feature";
    auto committed = call.run(commit::run_commit_in_filesystem_operation(
        repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
    ASSERT_TRUE(committed) << committed.error().display();
    auto header = call.run(state::open_state_header(*repo->access, *committed)).value()->header();
    EXPECT_EQ(header.base_state, main_revision);
    EXPECT_EQ(header.second_state, feature_revision);
  }
};

TEST_F(MergeKill, AKilledMergeCompletesOrAbortsWithoutLosingLocalWork) {
  prepare();
  const auto before = image();
  release();
  std::string failure;
  // Counts the whole merge's steps from where every round starts (the first
  // merge also sets up what later ones reuse).
  for (int count = 0; count < 2; ++count) {
    run_child(std::nullopt, failure);
    ASSERT_EQ(failure, "");
    reopen();
    reset_to_main();
    release();
  }
  ASSERT_GT(merge_steps, 1);

  std::mt19937 rng(44);
  const int wanted = vossel::testing::kill_rounds(10);
  int kills = 0, aborted = 0, committed = 0, merged_again = 0;
  for (int round = 0; kills < wanted && round < 4 * wanted; ++round) {
    // The first two stop at the last step, after the staged merge is stored:
    // one commits it, one aborts it.
    const long stop_step =
        round < 2 ? merge_steps : 1 + static_cast<long>(rng() % static_cast<unsigned long>(merge_steps));
    kills += run_child(stop_step, failure) ? 1 : 0;
    ASSERT_EQ(failure, "");
    reopen();
    auto staged = call.run(repository::load_staged_anchor(*repo)).value();
    bool in_progress = false;
    if (staged && *staged != Hash32{})
      in_progress = merge::is_merge_in_progress(*call.run(state::open_state_header(*repo->access, *staged)).value());
    if (in_progress && round % 2 == 1) {
      auto undone = call.run(merge_abort(*repo));
      ASSERT_TRUE(undone) << undone.error().display();
      EXPECT_EQ(image(), before) << "round " << round;
      ++aborted;
    } else {
      if (!in_progress) {
        MergeRequest request;
        request.source_branch = kFeature;
        request.no_commit = true;
        auto again = call.run(run_merge_start(repo, request));
        ASSERT_TRUE(again) << "round " << round << ": " << again.error().display();
        ++merged_again;
      }
      commit_staged();
      expect_merged();
      ++committed;
    }
    EXPECT_EQ(read("user.txt"), "user edit\n");
    reset_to_main();
    release();
  }
  EXPECT_EQ(kills, wanted);
  EXPECT_GE(aborted, 1);
  EXPECT_GE(committed - merged_again, 1);  // a stored staged merge committed
  RecordProperty("kills", kills);
  std::printf("kills %d over %ld steps, aborted %d, committed %d (merged again %d)\n", kills, merge_steps, aborted,
              committed, merged_again);
}

}  // namespace
}  // namespace vossel::merge_start
