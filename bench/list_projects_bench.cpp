// `list_projects` through the dispatcher with 1,000 projects in a real
// database, half of them in folders that hold a repository: the command's
// whole road from invoke to JSON reply text.
#include <benchmark/benchmark.h>

#include <future>

#include "tw2/commands/projects/project_commands.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void BM_ListProjects(benchmark::State& state) {
  vossel::testing::TempDir dir(fs::temp_directory_path());
  tw2::commands::CommandContext ctx;
  ctx.data_dir = dir.path();
  ctx.db = tw2::projects::ProjectDatabase::open(dir.path() / "projects.db").value();
  const int count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    auto folder = dir.path() / ("p" + std::to_string(i));
    if (i % 2 == 0) fs::create_directories(folder / ".vossel");
    (void)ctx.db->insert_project("Project " + std::to_string(i), folder.string(), std::nullopt, true);
  }
  // Inline tasks: the benchmark measures the body, not a thread hand-off.
  tw2::dispatch::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  dispatcher.manage(tw2::dispatch::StateKind::AppState);
  tw2::commands::install_project_commands(dispatcher, ctx);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    tw2::dispatch::Invoke invoke;
    invoke.command = "list_projects";
    invoke.reply = tw2::dispatch::IpcReply([&](bool, nlohmann::json value) { reply = value.dump(); });
    dispatcher.dispatch_ipc_command(invoke);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListProjects)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
