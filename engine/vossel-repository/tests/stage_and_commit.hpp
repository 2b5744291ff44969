#pragma once
// Commits a whole working copy as a user would: everything under it staged
// through the public staging call, then the real commit steps.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "repository_fixture.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"

namespace vossel::repository::test {

struct CommittedTree {
  state::Hash32 revision{};
  state::RepositoryId id{};
};

// The new revision and the repository's id; none after a failure, which is
// reported to the running test.
inline std::optional<CommittedTree> stage_and_commit_all(RepositoryCall& call, const std::filesystem::path& work,
                                                         const std::string& message = "m") {
  auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
  EXPECT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
  const bool stage_ok = staged.code == 0;
  error_set::free_error_record(staged);
  if (!stage_ok) return std::nullopt;
  (void)call.run(base::drain_background_tasks());
  return call.with_repository<std::optional<CommittedTree>>(
      work, [&message](SharedRepository repo) -> asio::awaitable<std::optional<CommittedTree>> {
        commit::CommitRequest request;
        request.message = message;
        auto committed = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        if (!committed) {
          ADD_FAILURE() << committed.error().display();
          co_return std::nullopt;
        }
        co_return CommittedTree{*committed, repo->id()};
      });
}

}  // namespace vossel::repository::test
