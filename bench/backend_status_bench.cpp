// The back end's status of a Vossel working copy (`tw2::vossel::backend_status`
// with a scan: the `BackendStatus` record ready, entries converted and the
// deleted folders expanded) against the engine's own status call underneath
// it (`vossel::client::repository::status` with the same arguments, its
// events collected). N small files in N/20 folders, 1,000 of them rewritten
// and 1,000 new files beside them. Rounds alternate which side goes first;
// the line reports the median wall ratio back end / engine call.
//   --files=N   files (default 100000)
//   --rounds=N  rounds (default 5)

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_call.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/testing/test_support.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

using Call = bench::EngineCall;

std::string content_of(int i, int version) {
  char text[48];
  std::snprintf(text, sizeof text, "file %07d version %02d\n", i, version);
  return text;
}

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 20));
    if (i % 20 == 0) fs::create_directories(folder);
    vossel::testing::write_file(folder / ("f" + std::to_string(i) + ".txt"), content_of(i, 0));
  }
}

void change_tree(const fs::path& root, int files) {
  for (int k = 0; k < 1000; ++k) {
    const int i = (k * 97) % files;
    vossel::testing::write_file(root / ("d" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".txt"), content_of(i, 1));
    vossel::testing::write_file(root / ("d" + std::to_string(i / 20)) / ("new" + std::to_string(k) + ".txt"), "new\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("100000"));
  const int rounds = bench::take_rounds(argc, argv);
  const fs::path work_dir = bench::make_work_dir("backend-status-bench");
  const fs::path ours = work_dir / "ours";
  fs::create_directories(ours);
  ::setenv("VOSSEL_GLOBAL_PATH", (work_dir / "global").c_str(), 1);
  write_tree(ours, files);

  Call call;
  call.context->local_only = true;
  if (!call.run(repository::create({}, ours)).ok()) return 1;
  auto staged = call.run(file::stage(ours, file::VosselFileStageArgs{{ours.string()}, 1, 0}));
  if (staged.code != 0) return 1;
  auto committed = call.run(repository::run_repository_call(
      "vossel::revision::commit", ours, repository::CallForm::Writing, "{}",
      [](repository::SharedRepository repo) -> asio::awaitable<repository::CallOutcome> {
        commit::CommitRequest request;
        request.message = "bench";
        auto done = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        co_return repository::outcome_of(done);
      }));
  if (!committed.ok()) return 1;
  (void)call.run(base::drain_background_tasks());
  change_tree(ours, files);

  const tw2::vossel::BackendReadContext context{ours, "bench", tw2::vossel::LogScope{}};
  const auto globals = tw2::vossel::read_globals(context);
  client::repository::VosselRepositoryStatusArgs args;
  args.staged = 1;
  args.scan = 1;
  auto engine_status = [&] {
    client::EventLog log;
    const std::int32_t status = client::repository::status(globals, args, log.callback()).wait();
    return status == 0 && !log.take().empty();
  };
  // Warm both (page cache, the modified-time records).
  auto warm = tw2::vossel::backend_status(context, true);
  if (!warm || !engine_status()) return 1;
  std::printf("back end reports %zu entries\n", warm->entries.size());
  auto pairs = bench::alternate(
      rounds,
      [&] { return bench::time_in_process([&] { return tw2::vossel::backend_status(context, true).has_value(); }); },
      [&] { return bench::time_in_process(engine_status); });
  bench::report_pairs(std::to_string(files), "status", pairs, false);
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
