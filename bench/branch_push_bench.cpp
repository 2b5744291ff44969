// The engine's push call alone: a committed tree of N new 1 MiB files (half
// random, half text, as vossel_commands_bench's submit writes them) pushed
// to the loopback host in the clear, through the client interface as the
// program calls it. Each round makes a fresh host and working copy, stages
// and commits outside the timing (without the server, as the submit's commit
// runs, so the push carries every new fragment), then times the push to its completion and
// prints when its upload started and ended (from its own events), so the
// walk and query before the upload and the branch move after it show apart.
//
//   branch_push_bench [--files=N (64; the road's full size is 1024)] [--rounds=R]
//
// Only the engine runs here: the line gives its median wall and CPU (this
// process's threads) and their ranges; each round also shows the host's CPU
// during the push and how many fragments and bytes the upload sent, which
// is what to compare with grpc_push_bench's storage-client-only figures
// (its fragments are fixed 256 KiB slices, these are the commit's own).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/host/host_process.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace fs = std::filesystem;
using namespace vossel;

namespace {

constexpr std::uint32_t kUploadStartKind = 68;
constexpr std::uint32_t kUploadEndKind = 70;

using Clock = std::chrono::steady_clock;

// When the call's first upload-start and last upload-end events arrived, and
// what its uploads sent.
struct EventTimes {
  std::mutex mutex;
  std::optional<Clock::time_point> upload_start, upload_end;
  std::uint64_t fragments = 0, bytes = 0;
};

bool run_call(const char* what, const std::function<client::VosselCall(client::VosselEventCallback)>& start,
              EventTimes* times = nullptr) {
  client::EventLog log;
  client::VosselEventCallback inner = log.callback();
  client::VosselEventCallback callback = [inner, times](const client::VosselEvent& event) {
    if (times != nullptr && (event.kind == kUploadStartKind || event.kind == kUploadEndKind)) {
      std::lock_guard lock(times->mutex);
      if (event.kind == kUploadStartKind && !times->upload_start) times->upload_start = Clock::now();
      if (event.kind == kUploadEndKind) {
        times->upload_end = Clock::now();
        if (const auto* end = event.payload_as<client::FragmentUploadEndEvent>(); end != nullptr) {
          times->fragments += end->fragments_done;
          times->bytes += end->bytes_done;
        }
      }
    }
    inner(event);
  };
  const std::int32_t status = start(callback).wait();
  if (status == 0) return true;
  std::string message;
  for (const auto& event : log.take())
    if (const auto* done = client::completion_of(event); done != nullptr) message = done->message.value_or("");
  std::fprintf(stderr, "%s: status %d %s\n", what, status, message.c_str());
  return false;
}

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    auto bytes = i % 2 == 0 ? bench::make_random_input(bench::kMiB) : bench::make_text_input(bench::kMiB);
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 4096) {
      bytes[at] = static_cast<std::uint8_t>(i);
      bytes[at + 1] = static_cast<std::uint8_t>(i >> 8);
    }
    const fs::path file = root / "assets" / ("f" + std::to_string(i) + (i % 2 == 0 ? ".bin" : ".txt"));
    fs::create_directories(file.parent_path());
    if (!bench::write_whole_file(file, bytes)) std::exit(1);
  }
}

double seconds(Clock::time_point from, std::optional<Clock::time_point> to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("64"));
  const int rounds = bench::take_rounds(argc, argv);
  const fs::path work = bench::make_work_dir("branch-push-bench");
  ::setenv("VOSSEL_GLOBAL_PATH", (work / "global").c_str(), 1);
  bench::print_machine_load("before");
  std::vector<double> walls, cpus;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = work / ("round" + std::to_string(round));
    fs::create_directories(dir / "host");
    host::HostProcess host(VOSSEL_HOST_PROGRAM, dir / "host");
    const fs::path copy = dir / "copy";
    fs::create_directories(copy);
    const client::VosselGlobals online = client::globals_for(copy.string(), "tester");
    client::VosselGlobals local = online;
    local.local = 1;
    client::repository::VosselRepositoryCreateArgs create;
    create.repository_url = host.grpc_url() + "/project";
    if (!run_call("create", [&](auto cb) { return client::repository::create(online, create, cb); })) return 1;
    write_tree(copy, files);
    bench::warm_page_cache(copy);
    if (!run_call("stage", [&](auto cb) {
          return client::file::stage(local, client::file::VosselFileStageArgs{{copy.string()}, 1, 0}, cb);
        }))
      return 1;
    client::revision::VosselRevisionCommitWithMetadataArgs commit;
    commit.message = "assets";
    if (!run_call("commit", [&](auto cb) { return client::revision::commit_with_metadata(local, commit, cb); }))
      return 1;
    ::sync();
    const bench::CpuSeconds host_before = bench::process_cpu_seconds(host.pid());
    EventTimes times;
    const Clock::time_point started = Clock::now();
    bench::perf_window(true);
    const bench::Run run = bench::time_in_process([&] {
      return run_call("push", [&](auto cb) {
        return client::branch::push(online, client::branch::VosselBranchPushArgs{"", 0}, cb);
      }, &times);
    });
    bench::perf_window(false);
    const bench::CpuSeconds host_after = bench::process_cpu_seconds(host.pid());
    if (!run.ok) return 1;
    const double host_cpu = host_after.user + host_after.system - host_before.user - host_before.system;
    std::fprintf(stderr,
                 "  round %d: wall %.3f s, cpu %.3f s (sys %.3f), host cpu %.3f s; %llu fragments (%.1f MiB) "
                 "uploaded from %.3f s to %.3f s\n",
                 round, run.wall, run.cpu(), run.system, host_cpu, static_cast<unsigned long long>(times.fragments),
                 static_cast<double>(times.bytes) / bench::kMiB, seconds(started, times.upload_start),
                 seconds(started, times.upload_end));
    walls.push_back(run.wall);
    cpus.push_back(run.cpu());
    host.stop();
  }
  const auto [wall_low, wall_high] = std::minmax_element(walls.begin(), walls.end());
  const auto [cpu_low, cpu_high] = std::minmax_element(cpus.begin(), cpus.end());
  std::printf("%d x 1 MiB push  wall %6.3f s [%.3f..%.3f]  cpu %6.3f s [%.3f..%.3f]  (%d rounds)\n", files,
              bench::median(walls), *wall_low, *wall_high, bench::median(cpus), *cpu_low, *cpu_high, rounds);
  bench::print_machine_load("after");
  bench::remove_work_dir(work);
  return 0;
}
