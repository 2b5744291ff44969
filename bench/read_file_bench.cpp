// Reading a stored file back into a new file, against cp of the same data in
// the same run. The input is --size_mib=N MiB (default 1024) of text-like
// bytes, stored once (content-defined chunks, compressed leaves) into a store
// in a temporary folder.
//   BM_ReadToFile   the whole content into a new file: tree walk, parallel
//                   leaf loads and decompression, positional writes, rename
//   BM_Cp           cp --reflink=never input output
// Each iteration writes a new file and removes it afterwards (untimed). The
// ratio of the two throughputs is printed last (target: at least 0.5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/store/open_store.hpp"

extern char** environ;

// As in the engine's programs: the engine allocator is the global one.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr storage::Partition kPartition{0xbe, 0x4d};
std::size_t g_size_mib = 1024;

struct Rates {
  double read_to_file = 0, cp = 0;
} g_rates;

io::SharedBytes make_input() {
  auto bytes = std::make_shared<io::Bytes>();
  bytes->reserve(g_size_mib * kMiB + 64);
  static const char* words[] = {"int ", "return ", "store ", "fragment ", "if (", ") {\n", "}\n", "const ",
                                "auto ", "std::", "vector", "<T> ", "= ", "0;\n", "->", "size()"};
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  char number[24];
  while (bytes->size() < g_size_mib * kMiB) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = words[x % 16];
    bytes->insert(bytes->end(), w, w + std::strlen(w));
    if ((x >> 8) % 3 == 0) {
      const int n = std::snprintf(number, sizeof number, "v%llu ", static_cast<unsigned long long>((x >> 16) % 100000));
      bytes->insert(bytes->end(), number, number + n);
    }
  }
  bytes->resize(g_size_mib * kMiB);
  return io::SharedBytes(std::move(bytes));
}

fs::path work_dir() {
  static const fs::path dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/read_file_bench_XXXXXX";
    return fs::path(mkdtemp(pattern.data()) ? pattern : std::string());
  }();
  return dir;
}

bool write_input_file(const fs::path& path, const io::Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (fd >= 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return done == data.size();
}

int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stored input: its store, root address and root fragment.
struct Stored {
  std::shared_ptr<store::ImmutableStorage> storage;
  storage::Address address;
  store::StoredFragment root;
};

asio::awaitable<std::expected<Stored, storage::StoreError>> store_input(fs::path root, io::SharedBytes bytes) {
  store::StoreOptions store_options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  content::FragmentStoreRequest request;
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(opened->store, kPartition);
  request.options.tail[0] = 0x43;
  request.length = bytes->size();
  request.content = std::move(bytes);
  auto written = co_await content::put_content_fragments(std::move(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto flushed = co_await opened->store->flush_store(0, 0);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  read::ReadContext context;
  context.store = opened->store;
  context.partition = kPartition;
  context.settings.use_peer = false;
  auto loading = read::load_fragment(context, written->address);
  auto root_fragment = co_await std::move(loading);
  if (!root_fragment) co_return std::unexpected(error_set::DataStoreError(std::move(root_fragment.error())));
  co_return Stored{opened->store, written->address, std::move(*root_fragment)};
}

const Stored* g_stored = nullptr;

// User and system CPU seconds of `who` so far: they say more than the clock
// when other work shares the machine.
struct CpuSeconds {
  double user = 0, system = 0;
};
CpuSeconds cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6};
}
void count_cpu(benchmark::State& state, CpuSeconds spent) {
  const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["user_s"] = spent.user / n;
  state.counters["sys_s"] = spent.system / n;
}

double bytes_per_second(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(g_size_mib * kMiB);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double seconds = std::chrono::duration<double>(spent).count();
  return seconds > 0 ? bytes / seconds : 0;
}

void BM_ReadToFile(benchmark::State& state) {
  std::chrono::steady_clock::duration spent{};
  CpuSeconds cpu;
  int n = 0;
  for (auto _ : state) {
    const fs::path out = work_dir() / ("read-" + std::to_string(n++));
    defrag::FileReadRequest request;
    request.address = g_stored->address;
    request.header = g_stored->root.header;
    request.payload = std::make_shared<const io::Bytes>(g_stored->root.payload);
    request.context.store = g_stored->storage;
    request.context.partition = kPartition;
    request.context.settings.use_peer = false;
    request.destination = out;
    const auto start = std::chrono::steady_clock::now();
    const CpuSeconds cpu_start = cpu_seconds(RUSAGE_SELF);
    auto done = base::main_runtime_handle().block_on(defrag::read_content_to_file(std::move(request)));
    spent += std::chrono::steady_clock::now() - start;
    const CpuSeconds cpu_end = cpu_seconds(RUSAGE_SELF);
    cpu.user += cpu_end.user - cpu_start.user;
    cpu.system += cpu_end.system - cpu_start.system;
    state.PauseTiming();
    std::error_code ec;
    const bool whole = done && fs::file_size(out, ec) == g_size_mib * kMiB;
    fs::remove(out, ec);
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError(done ? "the file has the wrong size" : done.error().display().c_str());
      return;
    }
  }
  g_rates.read_to_file = bytes_per_second(state, spent);
  count_cpu(state, cpu);
}

void BM_Cp(benchmark::State& state) {
  const fs::path in = work_dir() / "input";
  std::chrono::steady_clock::duration spent{};
  CpuSeconds cpu;
  int n = 0;
  for (auto _ : state) {
    const fs::path out = work_dir() / ("cp-" + std::to_string(n++));
    const auto start = std::chrono::steady_clock::now();
    const CpuSeconds cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = run_tool({"cp", "--reflink=never", in.string(), out.string()});
    spent += std::chrono::steady_clock::now() - start;
    const CpuSeconds cpu_end = cpu_seconds(RUSAGE_CHILDREN);
    cpu.user += cpu_end.user - cpu_start.user;
    cpu.system += cpu_end.system - cpu_start.system;
    state.PauseTiming();
    std::error_code ec;
    fs::remove(out, ec);
    state.ResumeTiming();
    if (rc != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  g_rates.cp = bytes_per_second(state, spent);
  count_cpu(state, cpu);
}

// Reads the content once more and compares it with the input, byte for byte.
bool verify_once(const io::Bytes& input) {
  const fs::path out = work_dir() / "verify";
  defrag::FileReadRequest request;
  request.address = g_stored->address;
  request.header = g_stored->root.header;
  request.payload = std::make_shared<const io::Bytes>(g_stored->root.payload);
  request.context.store = g_stored->storage;
  request.context.partition = kPartition;
  request.context.settings.use_peer = false;
  request.destination = out;
  auto done = base::main_runtime_handle().block_on(defrag::read_content_to_file(std::move(request)));
  if (!done) {
    std::fprintf(stderr, "read failed: %s\n", done.error().display().c_str());
    return false;
  }
  std::ifstream file(out, std::ios::binary);
  std::vector<char> buffer(8 * kMiB);
  std::size_t at = 0;
  bool same = true;
  while (same && file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    same = at + got <= input.size() && std::memcmp(buffer.data(), input.data() + at, got) == 0;
    at += got;
  }
  std::error_code ec;
  fs::remove(out, ec);
  return same && at == input.size();
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--size_mib=")) {
      g_size_mib = std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10);
    } else if (arg == "--size_mib" && i + 1 < argc) {
      g_size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_size_mib == 0) g_size_mib = 1;
  const io::SharedBytes input = make_input();
  if (work_dir().empty() || !write_input_file(work_dir() / "input", *input)) {
    std::fprintf(stderr, "cannot write the input file\n");
    return 1;
  }
  auto stored = base::main_runtime_handle().block_on(store_input(work_dir() / "store", input));
  if (!stored) {
    std::fprintf(stderr, "cannot store the input: %s\n", stored.error().display().c_str());
    return 1;
  }
  g_stored = &*stored;
  if (!verify_once(*input)) {
    std::fprintf(stderr, "the file read back differs from the input\n");
    return 1;
  }
  const int iterations = g_size_mib >= 512 ? 3 : 5;
  benchmark::RegisterBenchmark("BM_ReadToFile", BM_ReadToFile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("BM_Cp", BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rates.read_to_file > 0 && g_rates.cp > 0) {
    std::printf("read into a new file / cp: %.3f of its throughput (%.0f MB/s vs %.0f MB/s, %zu MiB)\n",
                g_rates.read_to_file / g_rates.cp, g_rates.read_to_file / 1e6, g_rates.cp / 1e6, g_size_mib);
  }
  g_stored = nullptr;
  stored->storage.reset();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
