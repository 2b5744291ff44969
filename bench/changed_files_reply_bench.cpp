// The JSON reply of 10,000 changed files: the records the views receive,
// written to the reply text (the tree nodes of the changes tree and the
// changed-file entries of a commit).
#include <benchmark/benchmark.h>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace {

// Builds `count` modified files spread evenly over 50 folders; the index keeps each name unique.
// For example, i = 123 gives Content/Level23/Asset_123.uasset with size 1123, and a count of 10000
// puts 200 files in each folder.
std::vector<tw2::git::TreePathRecord> records(int count) {
  std::vector<tw2::git::TreePathRecord> out;
  for (int i = 0; i < count; ++i) {
    tw2::git::TreePathRecord r;
    r.path = "Content/Level" + std::to_string(i % 50) + "/Asset_" + std::to_string(i) + ".uasset";
    r.name = "Asset_" + std::to_string(i) + ".uasset";
    r.status = tw2::git_service::NodeStatus::Modified;
    r.size = 1000 + i;
    out.push_back(std::move(r));
  }
  return out;
}

void BM_ChangesTreeReply(benchmark::State& state) {
  // Built once before the loop, so the timing covers only the conversion to JSON and the dump.
  auto tree = tw2::git_service::arena_tree_build_from_paths(records(static_cast<int>(state.range(0))),
                                                           std::filesystem::path("/project"));
  for (auto _ : state) {
    nlohmann::json reply = tree;
    auto text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
}
// The argument reaches the function as state.range(0), the number of records.
BENCHMARK(BM_ChangesTreeReply)->Arg(10000)->Unit(benchmark::kMillisecond);

// Times the conversion of the finished tree to a JSON value, without the dump; subtracting it from
// BM_ChangesTreeReply approximates the cost of writing the text.
void BM_ChangesTreeBuildOnly(benchmark::State& state) {
  auto tree = tw2::git_service::arena_tree_build_from_paths(records(static_cast<int>(state.range(0))),
                                                           std::filesystem::path("/project"));
  for (auto _ : state) {
    nlohmann::json reply = tree;
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ChangesTreeBuildOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ChangedFileEntriesReply(benchmark::State& state) {
  std::vector<tw2::git::ChangedFileEntry> entries;
  for (int i = 0; i < state.range(0); ++i) {
    tw2::git::ChangedFileEntry e;
    e.path = "Content/Level" + std::to_string(i % 50) + "/Asset_" + std::to_string(i) + ".uasset";
    e.status = "modified";
    e.additions = 3;
    entries.push_back(std::move(e));
  }
  // Each iteration both makes the JSON from the prepared entries and dumps it, so the result is
  // comparable with BM_ChangesTreeReply.
  for (auto _ : state) {
    auto text = tw2::commands::changed_file_entries_json(entries).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ChangedFileEntriesReply)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
