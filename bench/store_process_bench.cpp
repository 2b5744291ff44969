// Storing a file and reading it back as a user meets it: whole processes,
// the engine's side against zstd on the same file, alternating within each
// round, the median ratio over the rounds with its spread, and wall time,
// user and system CPU and peak memory of each side.
//   store       engine store (chunk, hash, compress, pack, flush) vs zstd -T0 -6
//   store_one   both pinned to one CPU (--cpu=N, default the last one), the
//               engine with a thread plan of one, vs zstd -T1 -6
//   durable     engine store vs a durable copy of the input (dd bs=1M
//               conv=fsync): the device's own time for the same bytes, which
//               zstd's output, left in the page cache, never waits for. Runs
//               only when named
//   read_file   the stored content into a new file vs zstd -d -o file
//   read_mem    the stored content into memory vs zstd -d -c >/dev/null: read
//               as a caller streaming it would, range after range into one
//               reused buffer of --window_mib MiB (default 16, two ranges in
//               flight), as zstd reuses its buffers. Every fragment's
//               content is checked against its address on the way
//   read_whole  the whole content into one new buffer of its size (the reader
//               that returns the content as one value) vs zstd -d -c as above
// Each timed run starts after a sync(), with what it reads in the page cache;
// store rounds write into new paths and the old ones are removed after the
// case. For the 1 GiB figures run one input per invocation: on a virtual disk
// the removal of one input's stores (GiBs of discarded blocks) slowed the
// syncs of the next input's rounds by a fifth.
// Inputs (--input=random|text|mix, default all three), each --size_mib MiB
// (default 64, small enough for a quick look; the real measure is
// --size_mib=1024): random bytes, text-like bytes, or a mix of real files (a
// tar stream of /usr/include, /usr/share/doc and /usr/lib) made at run time.
// --rounds=N (at least and by default 5), --cases=store,read_file,... to run
// a subset (read_whole and durable run only when named). The children
// are this program started again with --child=... (--child=hash FILE times
// the chunker alone, hash-only).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine_run.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/content/chunker.hpp"
#include "vossel/content/content_source.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/store/open_store.hpp"

VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;
using bench::kMiB;

constexpr storage::Partition kPartition{0xbe, 0x4e};

// ---------------------------------------------------------------- children

asio::awaitable<std::expected<std::shared_ptr<store::ImmutableStorage>, storage::StoreError>> open_store(fs::path root) {
  store::StoreOptions options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  co_return opened->store;
}

// Stores the file at `input` under `root` as the engine stores a file (read
// in windows, never whole), flushes, and writes the content's address to
// `address_file`. With STORE_BENCH_PHASES set it prints the time of the put
// and of the flush.
asio::awaitable<int> child_store(fs::path input, fs::path root, fs::path address_file) {
  const auto open_start = std::chrono::steady_clock::now();
  auto storage = co_await open_store(root);
  if (!storage) co_return 2;
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await content::open_content_file(content::ContentLocation::path(input));
  if (!opened) co_return 2;
  content::FragmentStoreOptions options;
  options.target = std::make_shared<content::ImmutableStoreTarget>(*storage, kPartition);
  auto written = co_await content::store_file_content(content::file_chunk_source(std::move(*opened)), 0,
                                                      std::move(options));
  const auto put_end = std::chrono::steady_clock::now();
  if (!written) {
    std::fprintf(stderr, "store failed: %s\n", written.error().display().c_str());
    co_return 3;
  }
  auto flushed = co_await (*storage)->flush_store(0, 0);
  if (!flushed) co_return 4;
  if (std::getenv("STORE_BENCH_PHASES") != nullptr)
    std::fprintf(stderr, "open %.3f s, put %.3f s, flush %.3f s\n",
                 std::chrono::duration<double>(start - open_start).count(),
                 std::chrono::duration<double>(put_end - start).count(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - put_end).count());
  std::ofstream(address_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(&written->address), sizeof written->address);
  co_return 0;
}

// Runs the chunker alone over the file at `input`: hash-only, so nothing is
// compressed or stored, and prints its wall time. Not a case of the driver: a
// look at the serial chain (read, carry, cut, start tasks) of one large file.
asio::awaitable<int> child_hash(fs::path input) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await content::open_content_file(content::ContentLocation::path(input));
  if (!opened) co_return 2;
  content::FragmentStoreOptions options;
  options.hash_only = true;
  auto written = co_await content::store_file_content(content::file_chunk_source(std::move(*opened)), 0,
                                                      std::move(options));
  if (!written) co_return 3;
  std::fprintf(stderr, "hash %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  co_return 0;
}

std::optional<storage::Address> read_address(const fs::path& address_file) {
  storage::Address address;
  std::ifstream in(address_file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(&address), sizeof address)) return std::nullopt;
  return address;
}

// Reads the content under `address` window after window into one buffer of
// `buffer_size` bytes, as a caller consuming a large content piece by piece:
// the root is fetched once, each window is a range read of it into one half of
// the buffer while the window before it, in the other half, is finished and
// handed over (a caller would consume it there; here it is dropped, or, with
// STORE_BENCH_VERIFY naming the stored file, compared with the file's bytes).
// Returns false on the first failure or difference.
asio::awaitable<bool> read_in_windows(const read::ReadContext& context, const storage::Address& address,
                                      std::size_t buffer_size) {
  auto loading = read::load_fragment(context, address);
  auto root_fragment = co_await std::move(loading);
  if (!root_fragment) co_return false;
  const storage::Fragment header = root_fragment->header;
  auto payload = std::make_shared<const io::Bytes>(std::move(root_fragment->payload));
  const std::uint64_t size = header.size_content;
  const std::uint64_t window = std::max<std::uint64_t>(buffer_size / 2, 1);
  io::UnfilledBytes buffer = io::bytes_to_fill(static_cast<std::size_t>(std::min(size, 2 * window)));
  const auto executor = co_await asio::this_coro::executor;
  auto read_window = [&](std::uint64_t at, std::span<std::uint8_t> into) -> asio::awaitable<defrag::TaskResult> {
    auto region = read::CallerBuffer::over(into);
    auto copying = defrag::copy_window_into_buffer(context, address.tail, header, payload,
                                                   defrag::ContentRange{at, at + into.size()}, region, 0);
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::unexpected(std::move(copied).error());
    if (*copied != into.size()) co_return std::unexpected(defrag::StorageError::internal("short window"));
    co_return defrag::TaskResult{};
  };
  const char* verify_path = std::getenv("STORE_BENCH_VERIFY");
  std::ifstream original;
  if (verify_path != nullptr) original.open(verify_path, std::ios::binary);
  struct Half {
    defrag::TaskSet reads;
    std::span<std::uint8_t> bytes;
    std::uint64_t at = 0;
  } halves[2];
  bool ok = true;
  auto finish = [&](Half& half) -> asio::awaitable<void> {
    auto joining = half.reads.next();
    auto done = co_await std::move(joining);
    if (!done) co_return;
    if (done->panicked() || !*done->result) ok = false;
    if (!ok || verify_path == nullptr) co_return;
    std::vector<char> expected(half.bytes.size());
    original.seekg(static_cast<std::streamoff>(half.at));
    ok = original.read(expected.data(), static_cast<std::streamsize>(expected.size())) &&
         std::memcmp(expected.data(), half.bytes.data(), expected.size()) == 0;
  };
  std::uint64_t k = 0;
  for (std::uint64_t at = 0; at < size && ok; at += window, ++k) {
    Half& half = halves[k % 2];
    co_await finish(half);
    half.at = at;
    half.bytes = std::span(buffer).subspan(static_cast<std::size_t>((k % 2) * window),
                                           static_cast<std::size_t>(std::min(window, size - at)));
    half.reads.spawn(executor, read_window(at, half.bytes));
  }
  co_await finish(halves[k % 2]);
  co_await finish(halves[(k + 1) % 2]);
  co_return ok;
}

// With STORE_BENCH_PHASES set it prints the time of opening the store and
// of the read.
asio::awaitable<int> child_read(fs::path root, fs::path address_file, std::optional<fs::path> out,
                                std::size_t window) {
  const auto start = std::chrono::steady_clock::now();
  auto storage = co_await open_store(root);
  auto address = read_address(address_file);
  if (!storage || !address) co_return 2;
  // An opened repository holds its store's lock for as long as it is open,
  // so each fragment read joins that claim instead of taking and releasing
  // the lock file itself; the reader here does the same.
  auto held = co_await (*storage)->hold_lock();
  if (!held) co_return 2;
  const auto opened = std::chrono::steady_clock::now();
  struct Phases {
    std::chrono::steady_clock::time_point start, opened;
    ~Phases() {
      if (std::getenv("STORE_BENCH_PHASES") == nullptr) return;
      std::fprintf(stderr, "open %.3f s, read %.3f s\n", std::chrono::duration<double>(opened - start).count(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count());
    }
  } phases{start, opened};
  read::ReadContext context;
  context.store = *storage;
  context.partition = kPartition;
  context.settings.use_peer = false;
  if (!out && window > 0) {
    auto reading = read_in_windows(context, *address, window);
    co_return co_await std::move(reading) ? 0 : 3;
  }
  if (!out) {
    auto back = co_await defrag::read_whole_content(context, *address);
    co_return back ? 0 : 3;
  }
  auto loading = read::load_fragment(context, *address);
  auto root_fragment = co_await std::move(loading);
  if (!root_fragment) co_return 3;
  defrag::FileReadRequest request;
  request.address = *address;
  request.header = root_fragment->header;
  request.payload = std::make_shared<const io::Bytes>(root_fragment->payload);
  request.context = context;
  request.destination = *out;
  auto done = co_await defrag::read_content_to_file(std::move(request));
  co_return done ? 0 : 4;
}

int run_child(const std::string& mode, int argc, char** argv) {
  auto run = [](asio::awaitable<int> task) { return bench::run_engine_task(base::main_runtime_handle(), std::move(task)); };
  if (mode == "make_input" && argc >= 3)
    return bench::make_input_file(argv[0], static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)), argv[2]) ? 0 : 1;
  if (mode == "store" && argc >= 3) return run(child_store(argv[0], argv[1], argv[2]));
  if (mode == "hash" && argc >= 1) return run(child_hash(argv[0]));
  if (mode == "read_mem" && argc >= 3)
    return run(child_read(argv[0], argv[1], std::nullopt, std::strtoull(argv[2], nullptr, 10) * kMiB));
  if (mode == "read_whole" && argc >= 2) return run(child_read(argv[0], argv[1], std::nullopt, 0));
  if (mode == "read_file" && argc >= 3) return run(child_read(argv[0], argv[1], fs::path(argv[2]), 0));
  std::fprintf(stderr, "bad child arguments\n");
  return 64;
}

// ---------------------------------------------------------------- driver

using bench::Pair;
using bench::Run;

// The CPU one-core runs are pinned to.
int g_pin_cpu = 0;

// Runs `args` as a whole process (stdout to `out_fd` when >= 0), pinned to
// g_pin_cpu when `pinned`, with `extra_env` added to the environment.
Run run_process(std::vector<std::string> args, int out_fd, bool pinned, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  // The child inherits the affinity in force when it is started.
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  if (pinned) {
    CPU_ZERO(&one);
    CPU_SET(g_pin_cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (pinned) sched_setaffinity(0, sizeof all, &all);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.user = seconds(usage.ru_utime);
  r.system = seconds(usage.ru_stime);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) return run_child(argv[1] + 8, argc - 2, argv + 2);
  const std::size_t size_mib = bench::take_size_mib(argc, argv, 64);
  const int rounds = bench::take_rounds(argc, argv);
  g_pin_cpu = bench::take_pin_cpu(argc, argv);
  const std::string inputs = bench::take_flag(argc, argv, "input").value_or("");
  const std::string cases = bench::take_flag(argc, argv, "cases").value_or("");
  const std::string window_mib = bench::take_flag(argc, argv, "window_mib").value_or("16");
  auto named = [&](const std::string& name) {
    return bench::wanted(cases, name) && ((name != "read_whole" && name != "durable") || !cases.empty());
  };
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = bench::make_work_dir("store_process_bench");
  if (dir.empty()) return 1;
  const std::string level = "-" + std::to_string(storage::read_compression_level_env());
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::printf("%zu MiB inputs, %d rounds, one-core runs on CPU %d; ratios are engine / zstd (dd for durable)\n",
              size_mib, rounds, g_pin_cpu);
  bench::print_machine_load("before");

  for (const std::string input : {"random", "text", "mix"}) {
    if (!bench::wanted(inputs, input)) continue;
    const fs::path file = dir / ("input-" + input);
    const bool made =
        run_process({self.string(), "--child=make_input", input, std::to_string(size_mib * kMiB), file.string()}, -1,
                    false, {})
            .ok;
    if (!made) {
      std::fprintf(stderr, "cannot make the %s input\n", input.c_str());
      return 1;
    }
    const fs::path packed = dir / "packed.zst";
    const fs::path root = dir / "store";
    const fs::path address = dir / "address";
    const fs::path out = dir / "out";
    // Every timed run starts after a sync, so neither side pays for the
    // writeback (or the discards) of what the other left behind.
    auto fresh = [&] {
      std::error_code ec;
      fs::remove_all(root, ec);
      fs::remove(out, ec);
      fs::remove(packed, ec);
      ::sync();
    };
    for (const std::string name : {"store", "store_one", "durable"}) {
      if (!named(name)) continue;
      const bool one = name == "store_one";
      const bool durable = name == "durable";
      // Each round writes a new store and a new output, and the old ones go
      // only after the case: a file system that just deleted files avoids
      // reusing their inodes for a while, and creating a store's several
      // hundred files among them cost the engine's side a search per file
      // that a user's first store does not pay.
      int round = 0;
      std::vector<fs::path> written;
      auto engine = [&] {
        const fs::path to = dir / ("store-" + std::to_string(round++));
        written.push_back(to);
        ::sync();
        bench::warm_page_cache(file);
        return run_process({self.string(), "--child=store", file.string(), to.string(), address.string()}, -1, one,
                           one ? std::vector<std::string>{"VOSSEL_MAX_THREADS=1"} : std::vector<std::string>{});
      };
      auto baseline = [&] {
        const fs::path to = dir / ("packed-" + std::to_string(round++) + ".zst");
        written.push_back(to);
        ::sync();
        bench::warm_page_cache(file);
        if (durable)
          return run_process({"dd", "if=" + file.string(), "of=" + to.string(), "bs=1M", "conv=fsync", "status=none"},
                             -1, false, {});
        return run_process({"zstd", "-q", "-f", one ? "-T1" : "-T0", level, file.string(), "-o", to.string()}, -1,
                           one, {});
      };
      bench::report_pairs(input, name, bench::alternate(rounds, engine, baseline), true);
      std::error_code ec;
      for (const auto& path : written) fs::remove_all(path, ec);
    }
    if (named("read_file") || named("read_mem") || named("read_whole")) {
      fresh();
      const auto stored =
          run_process({self.string(), "--child=store", file.string(), root.string(), address.string()}, -1, false, {});
      const auto zipped = run_process({"zstd", "-q", "-f", "-T0", level, file.string(), "-o", packed.string()}, -1, false, {});
      if (!stored.ok || !zipped.ok) {
        std::fprintf(stderr, "cannot store the %s input\n", input.c_str());
        return 1;
      }
      for (const std::string name : {"read_file", "read_mem", "read_whole"}) {
        if (!named(name)) continue;
        const bool to_file = name == "read_file";
        auto engine = [&] {
          std::error_code ec;
          fs::remove(out, ec);
          ::sync();
          bench::warm_page_cache(root);
          if (to_file)
            return run_process({self.string(), "--child=read_file", root.string(), address.string(), out.string()},
                               -1, false, {});
          if (name == "read_mem")
            return run_process({self.string(), "--child=read_mem", root.string(), address.string(), window_mib}, -1,
                               false, {});
          return run_process({self.string(), "--child=read_whole", root.string(), address.string()}, -1, false, {});
        };
        auto zstd = [&] {
          std::error_code ec;
          fs::remove(out, ec);
          ::sync();
          bench::warm_page_cache(packed);
          return to_file ? run_process({"zstd", "-q", "-f", "-d", packed.string(), "-o", out.string()}, -1, false, {})
                         : run_process({"zstd", "-q", "-d", "-c", packed.string()}, devnull, false, {});
        };
        bench::report_pairs(input, name, bench::alternate(rounds, engine, zstd), true);
      }
    }
    fresh();
    std::error_code ec;
    fs::remove(file, ec);
  }
  ::close(devnull);
  bench::print_machine_load("after");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
