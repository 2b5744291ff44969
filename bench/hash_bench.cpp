// BLAKE3 hashing on one thread, in memory, against `b3sum --num-threads 1`
// hashing the same bytes from a temporary file (a child process per
// iteration, so its start-up and page-cache read count against it). The input
// is pseudo-random bytes; its size is --size_mib=N (default 64; 1024 for the
// 1 GiB run). After both benchmarks the ratio of throughputs is printed.
//   BM_Blake3InMemory   blake3_hasher_update over the whole buffer
//   BM_B3sumOneThread   b3sum --num-threads 1 <file>, output discarded

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace {

using bench::kMiB;
std::size_t g_size_mib = 64;
double g_engine_bytes_per_second = 0;
double g_b3sum_bytes_per_second = 0;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = bench::make_random_input(g_size_mib * kMiB);
  return data;
}

std::string hex_digest(const std::uint8_t* data, std::size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  std::string text;
  char byte[3];
  for (auto b : out) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// The input written once to a private temporary file, removed at exit.
struct TempInput {
  std::string path;
  TempInput() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/hash_bench_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
      path.clear();
      return;
    }
    const auto& data = input();
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != data.size()) {
      unlink(path.c_str());
      path.clear();
    }
  }
  ~TempInput() {
    if (!path.empty()) unlink(path.c_str());
  }
};

TempInput& temp_input() {
  static TempInput file;
  return file;
}

int run_b3sum(const std::string& path, int out_fd) {
  return bench::run_tool({"b3sum", "--num-threads", "1", path}, out_fd);
}

// b3sum's digest of the file, to check both sides hash the same bytes.
std::string b3sum_digest(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const int rc = run_b3sum(path, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc != 0) return {};
  return out.substr(0, out.find(' '));
}

void BM_Blake3InMemory(benchmark::State& state) {
  const auto& data = input();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    benchmark::DoNotOptimize(out);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_engine_bytes_per_second = static_cast<double>(state.iterations() * data.size()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_B3sumOneThread(benchmark::State& state) {
  const auto& data = input();
  const TempInput& file = temp_input();
  if (file.path.empty()) {
    state.SkipWithError("could not write the temporary input file");
    return;
  }
  const std::string expected = hex_digest(data.data(), data.size());
  const std::string got = b3sum_digest(file.path);
  if (got != expected) {
    state.SkipWithError(got.empty() ? "b3sum could not be run" : "b3sum disagrees with the engine's digest");
    return;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (run_b3sum(file.path, devnull) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(devnull);
  g_b3sum_bytes_per_second = static_cast<double>(state.iterations() * data.size()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Blake3InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flag goes before Google Benchmark sees the arguments.
  g_size_mib = bench::take_size_mib(argc, argv, g_size_mib);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_engine_bytes_per_second > 0 && g_b3sum_bytes_per_second > 0) {
    std::printf("BLAKE3 in memory / b3sum --num-threads 1: %.3f (%.0f MB/s vs %.0f MB/s, %zu MiB)\n",
                g_engine_bytes_per_second / g_b3sum_bytes_per_second, g_engine_bytes_per_second / 1e6,
                g_b3sum_bytes_per_second / 1e6, g_size_mib);
  }
  return 0;
}
