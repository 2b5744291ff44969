#pragma once
// A repository instance without a remote driven as a user would: files are
// written into its working copy, staged with the public staging call and
// committed with the real commit steps; syncs and history listings run the
// same code as the engine's calls. Every call runs inside one engine call
// context whose events are drained after each call.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/sync/sync.hpp"

namespace vossel::sync::test {

// Creates a repository at `work` as the engine's create call does, with no
// server, and waits for its background work; the call's failure text, none
// on success.
inline std::optional<std::string> create_local_repository(const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  state::test::CallContext creator;
  creator.context->local_only = true;
  auto made = creator.run(repository::create({}, work));
  (void)creator.run(base::drain_background_tasks());
  if (!made.ok()) return made.message.value_or("");
  return std::nullopt;
}

class LocalInstance {
 public:
  static constexpr BranchId kBranch{0x4C, 0x4F, 0x43};

  // A new instance at `work` on `kBranch` (what creating a repository
  // records before its first commit).
  LocalInstance(std::filesystem::path work, repository::InstanceIds ids) : LocalInstance(std::move(work)) {
    created_ = call_.run(repository::create_repository_instance(work_, ids)) &&
               with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
                 co_return (co_await repository::store_current_anchor_branch(*repo, kBranch)).has_value();
               });
  }

  // The instance already at `work` (another process created it).
  explicit LocalInstance(std::filesystem::path work) : work_(std::move(work)) {
    services_.repository_metadata = [](const repository::Repository&)
        -> asio::awaitable<SyncResult<RepositoryMetadata>> { co_return RepositoryMetadata{kBranch, "main"}; };
  }

  bool created() const { return created_; }
  const std::filesystem::path& work() const { return work_; }
  state::test::CallContext& call() { return call_; }

  // Runs `body` with the repository opened as a call would (write token
  // held), then makes its writes durable.
  template <class T>
  T with_repository(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    T out = call_.run([&]() -> asio::awaitable<T> {
      auto token = co_await repository::acquire_repository_write_token(work_);
      auto opened = co_await repository::open_repository_for_call(token, work_);
      if (!opened) {
        ADD_FAILURE() << opened.error().display();
        co_return T{};
      }
      T result = co_await body(*opened);
      auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
      EXPECT_TRUE(scope);
      co_return result;
    }());
    drain();
    return out;
  }

  // Stages the whole working copy; the error text, empty on success.
  std::string stage_all() { return stage({work_.string()}); }

  // Stages exactly `paths` (absolute); the error text, empty on success.
  std::string stage(std::vector<std::string> paths) {
    auto record = call_.run(file::stage(work_, file::VosselFileStageArgs{std::move(paths), 1, 0}));
    std::string message = record.code == 0 ? "" : "code " + std::to_string(record.code) + ": " +
                                                      std::string(record.message.ptr, record.message.len);
    error_set::free_error_record(record);
    drain();
    return message;
  }

  commit::CommitOutcome<state::Hash32> commit(std::string message) {
    return with_repository<commit::CommitOutcome<state::Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<commit::CommitOutcome<state::Hash32>> {
          commit::CommitRequest request;
          request.message = message;
          co_return co_await commit::run_commit_in_filesystem_operation(
              repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        });
  }

  SyncResult<void> sync(SyncRequest request) {
    return with_repository<SyncResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<SyncResult<void>> {
          co_return co_await sync_to_revision(std::move(request), *repo, services_);
        });
  }

 private:
  void drain() { (void)call_.events(); }

  std::filesystem::path work_;
  state::test::CallContext call_;
  SyncServices services_;
  bool created_ = false;
};

}  // namespace vossel::sync::test
