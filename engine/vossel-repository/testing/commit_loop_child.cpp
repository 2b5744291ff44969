// The process the repository kill test kills: stages and commits a changed
// file of an existing repository again and again through the call frame,
// writing 'c' after each commit, until it is killed.
//
//   commit_loop_child <working copy>
//
// A commit refused because a killed predecessor moved the branch's head
// without its anchor moves the anchor to the head first, as a sync would.
// Exit status (it never ends by itself): 2 bad arguments, 3 staging, 4
// commit, 5 moving to the head.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "call_context.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/testing/test_support.hpp"

namespace fs = std::filesystem;
using namespace vossel;

constexpr std::int32_t kBranchAdvanced = 41;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <working copy>\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  state::test::CallContext call;
  // Every process writes contents of its own, so each round has a change
  // to commit even where an earlier, killed process stopped.
  const std::string tag = std::to_string(::getpid());
  for (std::uint64_t round = 0;; ++round) {
    const std::string mark = tag + "." + std::to_string(round);
    vossel::testing::write_file(work / "counter.txt", mark + std::string(round % 7 * 100, 'x'));
    vossel::testing::write_file(work / ("file-" + std::to_string(round % 5)), mark);
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
    if (staged.code != 0) {
      std::fprintf(stderr, "stage: %.*s\n", static_cast<int>(staged.message.len), staged.message.ptr);
      return 3;
    }
    error_set::free_error_record(staged);
    auto outcome = call.run(repository::run_repository_call(
        "vossel::revision::commit", work, repository::CallForm::Writing, "{}",
        [round](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
          commit::CommitRequest request;
          request.message = "round " + std::to_string(round);
          auto committed = co_await commit::run_commit_in_filesystem_operation(
              repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
          co_return repository::outcome_of(committed);
        }));
    if (outcome.code == kBranchAdvanced) {
      // A killed process stored the branch's head but not its anchor: stand
      // on the head, as a sync would, and commit the next round from there.
      auto moved = call.run(repository::run_repository_call(
          "vossel::revision::sync", work, repository::CallForm::Writing, "{}",
          [](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
            auto anchor = co_await repository::poll_load_current_anchor(*repo);
            if (!anchor) co_return repository::outcome_of_error(anchor.error());
            branch::RepositoryHandle handle{repo->id(), repo->access, repo->record->stores.mutable_store, {}};
            auto head = co_await branch::load_branch_record(handle, branch::kBranchHeadRecord, anchor->branch);
            if (!head) co_return repository::outcome_of_error(head.error());
            auto stored = co_await repository::store_current_anchor(*repo, *head);
            if (!stored) co_return repository::outcome_of_error(stored.error());
            co_return repository::outcome_of(co_await repository::store_staged_anchor_call(*repo));
          }));
      if (!moved.ok()) {
        std::fprintf(stderr, "sync: %s\n", moved.message.value_or("").c_str());
        return 5;
      }
      continue;
    }
    if (!outcome.ok()) {
      std::fprintf(stderr, "commit: %s\n", outcome.message.value_or("").c_str());
      return 4;
    }
    (void)call.run(base::drain_background_tasks());
    (void)call.events();
    [[maybe_unused]] auto n = ::write(1, "c", 1);
  }
}
