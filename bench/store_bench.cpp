// Storing a file into the immutable store and reading it back, against zstd
// at the same level on the same file, both sides in this process (libzstd
// for zstd), alternating over --rounds=N rounds (at least 5); each line gives
// the median ratio of the rounds with its range, and the CPU (user + system)
// of each side beside the wall time. store_process_bench makes the same
// comparisons with whole processes.
//   store       chunk, hash, compress, pack, flush  vs  stream-compress the
//               file into a .zst file (all cores: zstd workers = processors)
//   read_file   the stored content into a new file  vs  stream-decompress the
//               .zst file into a new file
//   read_mem    the stored content into memory      vs  decompress the .zst
//               file into memory
// --one_core pins this process to one CPU (--cpu=N, default the last one)
// and sets the engine's thread plan to one before any runtime starts; zstd
// then runs without workers. Inputs (--input=random|text|mix, default all
// three) of --size_mib MiB (default 64; the real measure is 1024) are made at
// run time: random bytes, text-like bytes, or the start of a tar stream of
// real files on this machine. --cases=store,read_file,read_mem picks cases.
// Then, unless --no_extras: puts with a flush every 100 (--puts=N, 4 KiB
// each; with the default write-back delay and with commits that start at
// once), and the dedup numbers (bytes on disk added by storing the same text
// twice, and the chunks a 1-byte change in the middle adds).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "engine_run.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/content/chunker.hpp"
#include "vossel/content/content_source.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/store/open_store.hpp"

// As in the engine's programs: the engine allocator is the global one.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;

using bench::kMiB;
using bench::Run;
constexpr storage::Partition kPartition{0xbe, 0x4c};

fs::path work_dir() {
  static const fs::path dir = bench::make_work_dir("store_bench");
  return dir;
}

std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

template <class T>
T run(asio::awaitable<T> task) {
  return bench::run_engine_task(base::main_runtime_handle(), std::move(task));
}

asio::awaitable<std::expected<std::shared_ptr<store::ImmutableStorage>, storage::StoreError>> open_store(
    fs::path root, store::TuningRecord tuning = store::kDefaultTuning) {
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  store::StoreOptions store_options{root, tuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->claim.reset();
  co_return opened->store;
}

// ------------------------------------------------------------ engine side

// Opens the store under `root`, stores the file at `input` as the engine
// stores a file (read in windows, never whole), flushes.
asio::awaitable<std::expected<content::FragmentWriteResult, storage::StoreError>> store_file(fs::path root,
                                                                                            fs::path input) {
  auto storage = co_await open_store(root);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  auto opened = co_await content::open_content_file(content::ContentLocation::path(input));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  content::FragmentStoreOptions options;
  options.target = std::make_shared<content::ImmutableStoreTarget>(*storage, kPartition);
  auto written =
      co_await content::store_file_content(content::file_chunk_source(std::move(*opened)), 0, std::move(options));
  if (!written) co_return written;
  auto flushed = co_await (*storage)->flush_store(0, 0);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return written;
}

read::ReadContext read_context(std::shared_ptr<store::ImmutableStorage> storage) {
  read::ReadContext context;
  context.store = std::move(storage);
  context.partition = kPartition;
  context.settings.use_peer = false;
  return context;
}

asio::awaitable<bool> read_to_file(std::shared_ptr<store::ImmutableStorage> storage, storage::Address address,
                                   fs::path out) {
  const auto context = read_context(std::move(storage));
  auto loading = read::load_fragment(context, address);
  auto root = co_await std::move(loading);
  if (!root) co_return false;
  defrag::FileReadRequest request;
  request.address = address;
  request.header = root->header;
  request.payload = std::make_shared<const io::Bytes>(std::move(root->payload));
  request.context = context;
  request.destination = out;
  auto done = co_await defrag::read_content_to_file(std::move(request));
  co_return done.has_value();
}

asio::awaitable<std::size_t> read_to_memory(std::shared_ptr<store::ImmutableStorage> storage,
                                            storage::Address address) {
  auto back = co_await defrag::read_whole_content(read_context(std::move(storage)), address);
  co_return back ? back->size() : 0;
}

// ------------------------------------------------------------ zstd side

int g_zstd_workers = 0;

// Buffers of the sizes zstd's own command line uses, reused over a call.
bool zstd_compress_file(const fs::path& in, const fs::path& out) {
  const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, storage::read_compression_level_env());
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, g_zstd_workers);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::vector<std::uint8_t> src(ZSTD_CStreamInSize() * 8), dst(ZSTD_CStreamOutSize() * 8);
  bool ok = in_fd >= 0 && out_fd >= 0;
  bool last = false;
  while (ok && !last) {
    const ssize_t got = ::read(in_fd, src.data(), src.size());
    if (got < 0) ok = false;
    last = got == 0;
    ZSTD_inBuffer input{src.data(), got > 0 ? static_cast<std::size_t>(got) : 0, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    bool finished = false;
    while (ok && !finished) {
      ZSTD_outBuffer output{dst.data(), dst.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
      ok = !ZSTD_isError(left) && ::write(out_fd, dst.data(), output.pos) == static_cast<ssize_t>(output.pos);
      finished = last ? left == 0 : input.pos == input.size;
    }
  }
  ZSTD_freeCCtx(cctx);
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  return ok;
}

// Decompresses the .zst file `in` into the file `out` or, without `out`, into
// one buffer of `size` bytes.
bool zstd_decompress_file(const fs::path& in, const fs::path* out, std::size_t size) {
  const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = out ? ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> src(ZSTD_DStreamInSize() * 8);
  std::vector<std::uint8_t> dst(out ? ZSTD_DStreamOutSize() * 8 : size);
  std::size_t placed = 0;
  bool ok = in_fd >= 0 && (!out || out_fd >= 0);
  for (ssize_t got = 0; ok && (got = ::read(in_fd, src.data(), src.size())) > 0;) {
    ZSTD_inBuffer input{src.data(), static_cast<std::size_t>(got), 0};
    while (ok && input.pos < input.size) {
      ZSTD_outBuffer output{dst.data() + (out ? 0 : placed), dst.size() - (out ? 0 : placed), 0};
      const std::size_t before = input.pos;
      ok = !ZSTD_isError(ZSTD_decompressStream(dctx, &output, &input)) && (output.pos > 0 || input.pos > before);
      if (out) ok = ok && ::write(out_fd, dst.data(), output.pos) == static_cast<ssize_t>(output.pos);
      placed += output.pos;
    }
  }
  ZSTD_freeDCtx(dctx);
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  return ok && placed == size;
}

// True when the files at `a` and `b` hold the same bytes.
bool same_files(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  std::vector<char> ba(kMiB), bb(kMiB);
  bool same = fa && fb;
  while (same) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa), nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// ------------------------------------------------------------ extras

// Puts that a caller makes durable in small batches: the flush's own cost
// shows in the put rate and in the median flush time.
std::size_t g_puts = 20000;
constexpr std::size_t kPutsPerFlush = 100;
constexpr std::size_t kPutSize = 4096;

asio::awaitable<std::expected<std::vector<double>, storage::StoreError>> put_and_flush(fs::path root,
                                                                                      store::TuningRecord tuning,
                                                                                      io::SharedBytes bytes_in) {
  auto opened = co_await open_store(root, tuning);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto storage = *opened;
  std::vector<double> flushes;
  const auto& bytes = *bytes_in;
  for (std::size_t i = 0; i < g_puts; ++i) {
    const std::size_t at = (i * 7919 * kPutSize) % (bytes.size() - kPutSize);
    std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + kPutSize));
    storage::Address address{};
    address.hash = storage::content_hash(std::span<const std::uint8_t>(payload));
    address.hash[31] ^= static_cast<std::uint8_t>(i);  // distinct even where the input repeats
    address.hash[30] ^= static_cast<std::uint8_t>(i >> 8);
    address.hash[29] ^= static_cast<std::uint8_t>(i >> 16);
    const storage::Fragment header{0, static_cast<std::uint32_t>(kPutSize), kPutSize};
    auto put = co_await storage->put_fragment(kPartition, address, header, std::move(payload), false);
    if (!put) co_return std::unexpected(std::move(put.error()));
    if ((i + 1) % kPutsPerFlush != 0) continue;
    const auto start = std::chrono::steady_clock::now();
    auto flushed = co_await storage->flush_store(0, 0);
    flushes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  co_return flushes;
}

void put_flush_report(const io::SharedBytes& text) {
  for (const bool eager : {false, true}) {
    const store::TuningRecord tuning = eager ? store::TuningRecord{0, 70, 70, 8, 1, 1000} : store::kDefaultTuning;
    const fs::path root = work_dir() / "puts";
    std::vector<double> flushes;
    const Run r = bench::time_in_process([&] {
      auto done = run(put_and_flush(root, tuning, text));
      if (done) flushes = std::move(*done);
      return done.has_value();
    });
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!r.ok) {
      std::printf("puts with a flush every %zu: failed\n", kPutsPerFlush);
      continue;
    }
    std::printf("puts with a flush every %zu%s: %.0f puts/s, median flush %.3f ms, CPU %.2f s (sys %.2f, %zu puts)\n",
                kPutsPerFlush, eager ? ", commits at once" : "", static_cast<double>(g_puts) / r.wall,
                bench::median(flushes), r.cpu(), r.system, g_puts);
  }
}

asio::awaitable<std::expected<content::FragmentWriteResult, storage::StoreError>> store_bytes(fs::path root,
                                                                                             io::SharedBytes bytes) {
  auto storage = co_await open_store(root);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  content::FragmentStoreRequest r;
  r.options.target = std::make_shared<content::ImmutableStoreTarget>(*storage, kPartition);
  r.options.tail[0] = 0x42;
  r.length = bytes->size();
  r.content = std::move(bytes);
  auto written = co_await content::put_content_fragments(std::move(r));
  if (!written) co_return written;
  auto flushed = co_await (*storage)->flush_store(0, 0);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return written;
}

std::set<storage::Hash32> chunk_hashes(const io::Bytes& bytes) {
  std::set<storage::Hash32> out;
  for (const auto& c : content::chunk_ranges(bytes, 0)) {
    out.insert(storage::content_hash(std::span<const std::uint8_t>(bytes.data() + c.offset, c.length)));
  }
  return out;
}

// Stores the text twice and a copy with one byte changed in the middle,
// printing what each adds on disk and in the index.
void dedup_report(const io::SharedBytes& text) {
  const fs::path root = work_dir() / "dedup-store";
  auto first = run(store_bytes(root, text));
  const std::uint64_t after_first = bytes_under(root);
  auto second = run(store_bytes(root, text));
  const std::uint64_t after_second = bytes_under(root);
  auto changed = std::make_shared<io::Bytes>(*text);
  (*changed)[changed->size() / 2] ^= 0x5a;
  const auto original_chunks = chunk_hashes(*text);
  const auto changed_chunks = chunk_hashes(*changed);
  std::size_t new_chunks = 0;
  for (const auto& h : changed_chunks) new_chunks += original_chunks.contains(h) ? 0 : 1;
  auto opened = run(open_store(root));
  // Entries are counted over the whole index, so every bucket is loaded first.
  std::optional<std::uint64_t> entries_before;
  if (opened && run((*opened)->load_index())) entries_before = run((*opened)->count_entries());
  auto third = run(store_bytes(root, io::SharedBytes(changed)));
  std::optional<std::uint64_t> entries_after;
  if (opened && run((*opened)->load_index())) entries_after = run((*opened)->count_entries());
  const std::uint64_t after_third = bytes_under(root);
  if (!first || !second || !third) {
    std::printf("dedup: a store failed: %s\n", (!first ? first : !second ? second : third).error().display().c_str());
    return;
  }
  const double added = after_first ? 100.0 * static_cast<double>(after_second - after_first) / after_first : 0;
  std::printf("dedup: first store %llu bytes on disk, the same file again adds %llu bytes (%.3f%%, target < 1%%)\n",
              static_cast<unsigned long long>(after_first),
              static_cast<unsigned long long>(after_second - after_first), added);
  std::printf("dedup: 1-byte change in the middle: %zu new chunks of %zu (target <= 3), %llu bytes added on disk",
              new_chunks, changed_chunks.size(), static_cast<unsigned long long>(after_third - after_second));
  if (entries_before && entries_after) {
    std::printf(", %llu new index entries (chunks and list fragments)",
                static_cast<unsigned long long>(*entries_after - *entries_before));
  }
  std::printf("\n");
}

// Pins this process (every thread started from now on) to `cpu`.
bool pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = bench::take_size_mib(argc, argv, 64);
  const int rounds = bench::take_rounds(argc, argv);
  const int cpu = bench::take_pin_cpu(argc, argv);
  const bool one_core = bench::take_switch(argc, argv, "one_core");
  const bool extras = !bench::take_switch(argc, argv, "no_extras");
  const std::string inputs = bench::take_flag(argc, argv, "input").value_or("");
  const std::string cases = bench::take_flag(argc, argv, "cases").value_or("");
  if (const auto puts = bench::take_flag(argc, argv, "puts"); puts && std::atoi(puts->c_str()) > 0)
    g_puts = static_cast<std::size_t>(std::atoi(puts->c_str()));
  if (argc > 1) {
    std::fprintf(stderr, "unknown argument: %s\n", argv[1]);
    return 64;
  }
  // Before any runtime or pool starts, so that every thread inherits both.
  if (one_core && (!pin_to(cpu) || ::setenv("VOSSEL_MAX_THREADS", "1", 1) != 0)) {
    std::fprintf(stderr, "cannot pin to CPU %d\n", cpu);
    return 1;
  }
  g_zstd_workers = one_core ? 0 : static_cast<int>(processors());
  const fs::path dir = work_dir();
  if (dir.empty()) return 1;
  std::printf("%zu MiB inputs, %d rounds, %s, in one process; ratios are engine / zstd (libzstd, %d workers)\n",
              size_mib, rounds, one_core ? ("one core (CPU " + std::to_string(cpu) + ")").c_str() : "all cores",
              g_zstd_workers);
  bench::print_machine_load("before");

  const fs::path root = dir / "store", packed = dir / "packed.zst", out = dir / "out";
  auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(packed, ec);
    fs::remove(out, ec);
  };
  for (const std::string input : {"random", "text", "mix"}) {
    if (!bench::wanted(inputs, input)) continue;
    const fs::path file = dir / ("input-" + input);
    const std::size_t size = size_mib * kMiB;
    if (!bench::make_input_file(input, size, file)) {
      std::fprintf(stderr, "cannot make the %s input\n", input.c_str());
      return 1;
    }
    storage::Address address{};
    auto engine_store = [&] {
      fresh();
      return bench::time_in_process([&] {
        auto written = run(store_file(root, file));
        if (written) address = written->address;
        return written.has_value();
      });
    };
    auto zstd_store = [&] {
      fresh();
      return bench::time_in_process([&] { return zstd_compress_file(file, packed); });
    };
    if (bench::wanted(cases, "store"))
      bench::report_pairs(input, "store", bench::alternate(rounds, engine_store, zstd_store), false);
    if (bench::wanted(cases, "read_file") || bench::wanted(cases, "read_mem")) {
      if (!engine_store().ok || !zstd_compress_file(file, packed)) {
        std::fprintf(stderr, "cannot store the %s input\n", input.c_str());
        return 1;
      }
      auto storage = run(open_store(root));
      if (!storage || !run(read_to_file(*storage, address, out)) || !same_files(file, out)) {
        std::fprintf(stderr, "the %s input read back differs\n", input.c_str());
        return 1;
      }
      if (bench::wanted(cases, "read_file")) {
        auto engine = [&] {
          std::error_code ec;
          fs::remove(out, ec);
          return bench::time_in_process([&] { return run(read_to_file(*storage, address, out)); });
        };
        auto zstd = [&] {
          std::error_code ec;
          fs::remove(out, ec);
          return bench::time_in_process([&] { return zstd_decompress_file(packed, &out, size); });
        };
        bench::report_pairs(input, "read_file", bench::alternate(rounds, engine, zstd), false);
      }
      if (bench::wanted(cases, "read_mem")) {
        auto engine = [&] { return bench::time_in_process([&] { return run(read_to_memory(*storage, address)) == size; }); };
        auto zstd = [&] { return bench::time_in_process([&] { return zstd_decompress_file(packed, nullptr, size); }); };
        bench::report_pairs(input, "read_mem", bench::alternate(rounds, engine, zstd), false);
      }
    }
    fresh();
    std::error_code ec;
    fs::remove(file, ec);
  }
  if (extras) {
    const auto text = std::make_shared<const io::Bytes>(bench::make_text_input(std::min<std::size_t>(size_mib, 64) * kMiB));
    put_flush_report(text);
    dedup_report(text);
  }
  bench::print_machine_load("after");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
