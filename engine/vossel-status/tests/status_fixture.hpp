/*
 * Gives the status tests a repository with a known commit and a form of the status path events
 * that can be sorted, compared and printed. A test calls `commit_files` first, usually in SetUp;
 * it creates the repository if needed and leaves the working copy committed. The test then changes
 * files or states, runs status through `call` and passes the gathered events to `path_events`.
 */
#pragma once
// A committed working copy for status tests: files written, staged and
// committed through the engine's own calls, then changed on disk by a test.

#include <gtest/gtest.h>

#include <algorithm>

#include "repository_fixture.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/status/status_types.hpp"

namespace vossel::status::test {

namespace fs = std::filesystem;
using repository::SharedRepository;

struct PathEvent {
  std::string path;
  std::uint32_t kind = 0;
  std::uint64_t size = 0;
  bool dirty = false;
  bool staged = false;
  std::string old_path;
  bool operator==(const PathEvent&) const = default;
  // Sorting looks at path and kind only, while equality compares all fields. Two events with the
  // same path and kind but different sizes are unequal, yet their order after sorting is not
  // fixed.
  bool operator<(const PathEvent& o) const { return std::tie(path, kind) < std::tie(o.path, o.kind); }
};
// GoogleTest finds this operator through the namespace of `PathEvent` and uses it to print the
// values of a failed comparison.
inline std::ostream& operator<<(std::ostream& out, const PathEvent& e) {
  return out << "{" << e.path << " kind " << e.kind << " size " << e.size << " dirty " << e.dirty << " staged "
             << e.staged << " old " << e.old_path << "}";
}

// The path events (kind 154) among `events`, sorted by path.
inline std::vector<PathEvent> path_events(const std::vector<storage::EngineEvent>& events) {
  std::vector<PathEvent> out;
  for (const auto& e : events) {
    if (e.kind != kStatusPathEvent) continue;
    const auto* p = e.payload_as<VosselRepositoryStatusPathEventData>();
    if (!p) continue;
    // The strings are copied out of the payload's views, so the result stays valid after the
    // events are gone.
    out.push_back(PathEvent{std::string(p->path.view()), p->change_kind, p->size, p->dirty, p->staged,
                            std::string(p->old_path.view())});
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct CommittedWorkingCopy : ::testing::Test {
  repository::test::RepositoryCall call;
  // Members are initialised in the order of their declaration, so `call` has to stay above `work`,
  // which reads its directory.
  fs::path work = call.dir / "work";

  // Writes `files`, stages and commits them.
  void commit_files(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(work);
    // A second call finds the folder and adds another commit to the same repository.
    if (!fs::exists(work / ".vossel")) {
      ASSERT_TRUE(call.create(work).ok());
    }
    for (const auto& [path, content] : files) {
      fs::create_directories((work / path).parent_path());
      vossel::testing::write_file(work / path, content);
    }
    stage({work.string()});
    const bool committed = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
      commit::CommitRequest request;
      request.message = "m";
      auto done = co_await commit::run_commit_in_filesystem_operation(
          repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
      co_return done.has_value();
    });
    ASSERT_TRUE(committed);
    (void)call.events();
  }
  void stage(std::vector<std::string> paths) {
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{std::move(paths), 1, 1}));
    ASSERT_EQ(staged.code, 0);
    error_set::free_error_record(staged);
  }
  // Runs `body` with the repository and its current and staged states.
  template <class T>
  T with_states(std::function<asio::awaitable<T>(SharedRepository, state::SharedState, state::SharedState)> body,
                repository::AccessMode mode = repository::AccessMode::Write) {
    return call.with_repository<T>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<T> {
          // If loading fails, the failure is recorded and a default value is returned, so `T` must
          // be default-constructible and `body` is not run.
          auto anchors = co_await repository::load_current_anchor_state(*repo);
          if (!anchors) {
            ADD_FAILURE() << anchors.error().display();
            co_return T{};
          }
          // With nothing staged, `body` receives the current state twice: both parameters then
          // refer to one state, and an edit through one shows in the other.
          state::SharedState staged = anchors->staged ? anchors->staged : anchors->current;
          T out = co_await body(repo, anchors->current, staged);
          co_return out;
        },
        mode);
  }
};

}  // namespace vossel::status::test
