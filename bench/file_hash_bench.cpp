// Naming a large file with the public call `vossel::file::hash` against
// `b3sum` on the same file: once with one thread on each side (the engine's
// call on a one-thread pool, `b3sum --num-threads 1`) and once with each
// side's default threads (a pool of one thread per processor, plain
// `b3sum`). The engine does more than b3sum: it chunks the file by content
// and hashes the fragment tree the store would keep. The file is read once
// before the rounds so both sides meet it in the page cache. Rounds
// alternate which side goes first; the closing lines give the median ratio
// ours / b3sum of wall and CPU time.
//   --size_mib=N  file size (default 1024)
//   --rounds=N    rounds (default 5)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/file_calls/hash_call.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

using namespace vossel;
namespace fs = std::filesystem;

template <class T>
T run_in_call(asio::thread_pool& pool, std::shared_ptr<storage::ExecutionContext> context, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, storage::carry_detail::run_with_context<T>(std::move(context), std::move(aw)),
                        asio::use_future)
      .get();
}

bench::Run run_b3sum(std::vector<std::string> args, int null_fd) {
  bench::Run r;
  const bench::CpuSeconds before = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  r.ok = bench::run_tool(std::move(args), null_fd) == 0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bench::CpuSeconds after = bench::cpu_seconds(RUSAGE_CHILDREN);
  r.user = after.user - before.user;
  r.system = after.system - before.system;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t mib = bench::take_size_mib(argc, argv, 1024);
  const int rounds = bench::take_rounds(argc, argv);
  const fs::path work = bench::make_work_dir("file_hash_bench");
  if (work.empty()) return 1;
  const fs::path tree = work / "tree";
  const fs::path file = work / "input.bin";
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fs::create_directories(tree);
  auto context = std::make_shared<storage::ExecutionContext>();
  auto channel = storage::make_event_channel();
  context->event_sender = channel.handle();
  {
    asio::thread_pool setup(1);
    if (!bench::make_input_file("random", mib * bench::kMiB, file) ||
        !run_in_call(setup, context, repository::create_repository_instance(tree, {{0x42}, {0x43}})) ||
        bench::run_tool({"b3sum", file.string()}, null_fd) != 0) {
      std::fprintf(stderr, "set-up failed (is b3sum installed?)\n");
      return 1;
    }
    setup.join();
  }
  bench::print_machine_load("before");

  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  bool all_ok = true;
  for (const std::size_t threads : {std::size_t{1}, processors}) {
    asio::thread_pool pool(threads);
    auto ours = [&] {
      return bench::time_in_process([&] {
        auto record = run_in_call(pool, context, file::hash(tree, file::VosselFileHashArgs{{file.string()}}));
        const bool ok = record.code == 0;
        if (!ok) std::fprintf(stderr, "hash failed: %.*s\n", static_cast<int>(record.message.len), record.message.ptr);
        error_set::free_error_record(record);
        while (channel.receiver.try_receive()) {
        }
        return ok;
      });
    };
    std::vector<std::string> b3sum_args{"b3sum"};
    if (threads == 1) {
      b3sum_args.push_back("--num-threads");
      b3sum_args.push_back("1");
    }
    b3sum_args.push_back(file.string());
    auto baseline = [&] { return run_b3sum(b3sum_args, null_fd); };
    const auto pairs = bench::alternate(rounds, ours, baseline);
    for (std::size_t i = 0; i < pairs.size(); ++i)
      std::printf("threads %zu round %zu: ours %.3f s CPU (%.3f s wall), b3sum %.3f s CPU (%.3f s wall)\n", threads,
                  i + 1, pairs[i].engine.cpu(), pairs[i].engine.wall, pairs[i].baseline.cpu(), pairs[i].baseline.wall);
    const std::string input = std::to_string(mib) + " MiB random, " + (threads == 1 ? "one thread" : "default threads");
    bench::report_pairs(input, "hash", pairs, false);
    for (const auto& p : pairs) all_ok = all_ok && p.engine.ok && p.baseline.ok;
    pool.join();
  }
  bench::print_machine_load("after");
  std::error_code ec;
  fs::remove_all(work, ec);
  return all_ok ? 0 : 2;
}
