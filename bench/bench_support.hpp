#pragma once
// What the benchmarks share: their own command-line flags, the inputs they
// generate, a work folder, running a baseline tool, CPU time, and comparing
// two sides over alternating rounds.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Takes "--<name>=V" and "--<name> V" out of argv (so Google Benchmark never
// sees them) and returns the last value given.
inline std::optional<std::string> take_flag(int& argc, char** argv, std::string_view name) {
  const std::string eq = "--" + std::string(name) + "=";
  const std::string bare = "--" + std::string(name);
  std::optional<std::string> value;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(eq)) {
      value = std::string(arg.substr(eq.size()));
    } else if (arg == bare && i + 1 < argc) {
      value = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

// Takes "--<name>" (without a value) out of argv; true when it was there.
inline bool take_switch(int& argc, char** argv, std::string_view name) {
  const std::string bare = "--" + std::string(name);
  bool seen = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == bare) {
      seen = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return seen;
}

// The input size in MiB from --size_mib (at least 1), else `fallback`.
inline std::size_t take_size_mib(int& argc, char** argv, std::size_t fallback) {
  const auto given = take_flag(argc, argv, "size_mib");
  const std::size_t mib = given ? std::strtoull(given->c_str(), nullptr, 10) : fallback;
  return mib == 0 ? 1 : mib;
}

// `size` bytes of source-code-like text: words, punctuation and numbers that
// compress about as well as real code does. The same for every call.
inline std::vector<std::uint8_t> make_text_input(std::size_t size) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size + 64);
  static const char* words[] = {"int ", "return ", "store ", "fragment ", "if (", ") {\n", "}\n", "const ",
                                "auto ", "std::", "vector", "<T> ", "= ", "0;\n", "->", "size()"};
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  char number[24];
  while (bytes.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = words[x % 16];
    bytes.insert(bytes.end(), w, w + std::strlen(w));
    // Numbers and identifiers keep it from compressing to nothing.
    if ((x >> 8) % 3 == 0) {
      const int n = std::snprintf(number, sizeof number, "v%llu ", static_cast<unsigned long long>((x >> 16) % 100000));
      bytes.insert(bytes.end(), number, number + n);
    }
  }
  bytes.resize(size);
  return bytes;
}

// `size` pseudo-random (incompressible) bytes; the same for every call.
inline std::vector<std::uint8_t> make_random_input(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(state >> (8 * (i % 8)));
  return bytes;
}

// File `i` of a tree of 1 MiB files, half random bytes (even `i`), half text
// of words (odd `i`). Marked every 4 KiB with `i`, no chunk of one file is
// also one of another's: the engine would store and push it once, where
// git-lfs stores every file. The text compresses about 3:1 and costs zstd's
// level 6 about 60 MB/s on one core, so compression sets the pace of a commit.
inline std::vector<std::uint8_t> make_marked_input(int i) {
  auto bytes = i % 2 == 0 ? make_random_input(kMiB) : make_text_input(kMiB);
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 4096) {
    bytes[at] = static_cast<std::uint8_t>(i);
    bytes[at + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  return bytes;
}

// A new folder "<TMPDIR or /tmp>/<prefix>_XXXXXX"; empty when it cannot be made.
inline std::filesystem::path make_work_dir(const char* prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/" + prefix + "_XXXXXX";
  return std::filesystem::path(mkdtemp(pattern.data()) ? pattern : std::string());
}

// Writes `data` as the whole file at `path`; false when any of it failed.
// Removes a work folder. Background writers of the last round (store
// retention, a watcher) may still add a file while it goes, and one pass of
// remove_all stops at the first folder that is no longer empty: it retries
// for a few seconds and says so if the folder stays.
inline void remove_work_dir(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 20 && std::filesystem::exists(dir); ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) ::usleep(250'000);
  }
  if (std::filesystem::exists(dir)) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

inline bool write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == data.size();
}

// Reads every file under `path` (a file or a folder) once, so that a timed
// run that reads them finds them in the page cache. A machine that pages out
// cold memory on its own (a kernel with DAMON's pageout scheme does) had
// evicted pieces of a 1 GiB input between rounds, and the side that met the
// gaps first read them back from a disk busy with the other side's writes:
// single 256 KiB reads of 70-80 ms that stalled every worker behind them.
inline void warm_page_cache(const std::filesystem::path& path) {
  std::vector<char> sink(4 * kMiB);
  auto read_file = [&](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::read(fd, sink.data(), sink.size()) > 0) {
    }
    ::close(fd);
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    read_file(path);
    return;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
    if (entry.is_regular_file(ec)) read_file(entry.path());
}

// Runs a program without a shell, its stdout to `out_fd` (-1: inherited);
// its exit status, or -1 when it could not run or did not exit.
inline int run_tool(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `git -C dir args...` with its output thrown away; true when it exited 0.
inline bool git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int rc = run_tool(args, null);
  ::close(null);
  return rc == 0;
}

// A git configuration of its own under `work` (user, "main" as the first
// branch, git-lfs's filters), with HOME there too, for every git this
// process starts.
inline void use_git_lfs_config(const std::filesystem::path& work) {
  const std::filesystem::path config = work / "gitconfig";
  const std::string text =
      "[user]\n\tname = Bench\n\temail = bench@example.com\n[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n"
      "\tsmudge = git-lfs smudge -- %f\n\tprocess = git-lfs filter-process\n\trequired = true\n"
      "[init]\n\tdefaultBranch = main\n";
  write_whole_file(config, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", work.c_str(), 1);
}

// User and system CPU seconds used so far by this process (RUSAGE_SELF) or
// its finished children (RUSAGE_CHILDREN): on a machine busy with other
// work, they say more than the clock.
struct CpuSeconds {
  double user = 0, system = 0;
  double total() const { return user + system; }
};
inline CpuSeconds cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// User and system CPU seconds used so far by the running process `pid` (a
// server a benchmark started), from /proc; zeros when it cannot be read.
inline CpuSeconds process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces: fields are counted after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtod(field.c_str(), nullptr);
    if (n == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {utime / tick, stime / tick};
}

// ------------------------------------------------------------ comparisons

// One measured run of one side: wall and CPU seconds, peak resident memory
// (whole processes only: in one process the peak is shared by both sides).
struct Run {
  double wall = 0, user = 0, system = 0, peak_mib = 0;
  bool ok = false;
  double cpu() const { return user + system; }
};

struct Pair {
  Run engine, baseline;
};

// Times `fn` (returning true on success) in this process: the clock and the
// CPU of all of this process's threads.
template <class F>
Run time_in_process(F&& fn) {
  Run r;
  const CpuSeconds cpu_start = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  r.ok = fn();
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuSeconds cpu_end = cpu_seconds(RUSAGE_SELF);
  r.user = cpu_end.user - cpu_start.user;
  r.system = cpu_end.system - cpu_start.system;
  return r;
}

// Times a side that runs child processes: their CPU, not this process's.
template <class F>
Run time_children(F&& fn) {
  const auto before = cpu_seconds(RUSAGE_CHILDREN);
  Run r = time_in_process(fn);
  const auto after = cpu_seconds(RUSAGE_CHILDREN);
  r.user = after.user - before.user;
  r.system = after.system - before.system;
  return r;
}

// With VOSSEL_PERF_CTL naming the control fifo of a `perf record
// --control=fifo:PATH -D -1`, samples are taken only while this
// window is open: a benchmark opens it around its engine side, so set-up and
// the baseline stay out of the profile.
inline void perf_window(bool open) {
  static const int fd = [] {
    const char* path = std::getenv("VOSSEL_PERF_CTL");
    return path && *path ? ::open(path, O_WRONLY | O_CLOEXEC) : -1;
  }();
  if (fd < 0) return;
  const char* text = open ? "enable\n" : "disable\n";
  (void)!::write(fd, text, std::strlen(text));
}

// `rounds` pairs of runs; which side goes first alternates, so neither always
// meets the other's warm caches or leftover write-back.
template <class Engine, class Baseline>
std::vector<Pair> alternate(int rounds, Engine engine, Baseline baseline) {
  std::vector<Pair> pairs;
  for (int r = 0; r < rounds; ++r) {
    Pair p;
    if (r % 2 == 0) {
      p.engine = engine();
      p.baseline = baseline();
    } else {
      p.baseline = baseline();
      p.engine = engine();
    }
    pairs.push_back(p);
    if (!p.engine.ok || !p.baseline.ok) break;
  }
  return pairs;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Lines of a text file (a last line without a newline counts).
inline long count_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One line per comparison: median wall of each side, the median of the
// per-round ratios with its range, CPU (system part in brackets), the median
// CPU ratio and, for whole processes, peak memory. Ratios above 1 mean the
// engine is slower.
inline void report_pairs(const std::string& input, const std::string& name, const std::vector<Pair>& pairs,
                         bool show_peak) {
  std::vector<double> ratio, cpu_ratio, ew, bw, ec, bc, es, bs, ep, bp;
  for (const auto& p : pairs) {
    if (!p.engine.ok || !p.baseline.ok) {
      std::printf("%-7s %-10s failed (%s side)\n", input.c_str(), name.c_str(), p.engine.ok ? "baseline" : "engine");
      std::fflush(stdout);
      return;
    }
    ratio.push_back(p.engine.wall / p.baseline.wall);
    cpu_ratio.push_back(p.baseline.cpu() > 0 ? p.engine.cpu() / p.baseline.cpu() : 0);
    ew.push_back(p.engine.wall);
    bw.push_back(p.baseline.wall);
    ec.push_back(p.engine.cpu());
    bc.push_back(p.baseline.cpu());
    es.push_back(p.engine.system);
    bs.push_back(p.baseline.system);
    ep.push_back(p.engine.peak_mib);
    bp.push_back(p.baseline.peak_mib);
  }
  if (ratio.empty()) return;
  std::printf("%-7s %-10s wall %6.2f s vs %6.2f s  ratio %.2f [%.2f..%.2f]  cpu %6.2f s (sys %5.2f) vs %6.2f s (sys %5.2f)"
              "  cpu ratio %.2f",
              input.c_str(), name.c_str(), median(ew), median(bw), median(ratio), *std::ranges::min_element(ratio),
              *std::ranges::max_element(ratio), median(ec), median(es), median(bc), median(bs), median(cpu_ratio));
  if (show_peak) std::printf("  peak %5.0f MiB vs %5.0f MiB", median(ep), median(bp));
  std::printf("  (%zu rounds)\n", ratio.size());
  std::fflush(stdout);
}

// --rounds=N, never fewer than five: fewer pairs give no usable median.
inline int take_rounds(int& argc, char** argv) {
  const auto given = take_flag(argc, argv, "rounds");
  return std::max(given ? std::atoi(given->c_str()) : 5, 5);
}

// The CPU a one-core run is pinned to: --cpu=N, else the last one this
// process may use (CPU 0 takes most interrupts).
inline int take_pin_cpu(int& argc, char** argv) {
  if (const auto given = take_flag(argc, argv, "cpu")) return std::atoi(given->c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  int last = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) last = c;
  }
  return last;
}

// The load average over the last minute and the processors, for the reader
// to judge how busy the machine was.
inline void print_machine_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0)
    std::printf("machine %s: load %.2f over 1 min, %.2f over 5 min, %ld processors\n", when, load[0], load[1],
                ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

// ------------------------------------------------------------ inputs

// The first `size` bytes of a tar stream of real files on this machine
// (repeated when the stream is shorter): a mix of headers, documentation and
// binaries as a user stores them. tar is stopped once enough was read.
inline bool make_mix_input(const std::filesystem::path& path, std::size_t size) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args{"tar", "-cf", "-", "--ignore-failed-read", "--warning=none",
                                "/usr/include", "/usr/share/doc", "/usr/lib"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::vector<std::uint8_t> bytes(size);
  std::size_t at = 0;
  while (rc == 0 && at < size) {
    const ssize_t got = ::read(pipe_fds[0], bytes.data() + at, size - at);
    if (got <= 0) break;
    at += static_cast<std::size_t>(got);
  }
  ::close(pipe_fds[0]);
  if (rc == 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (at == 0) return false;
  for (std::size_t from = 0; at < size; ++from, ++at) bytes[at] = bytes[from];
  return write_whole_file(path, bytes);
}

// Writes an input of `kind` ("random", "text" or "mix") and `size` bytes.
inline bool make_input_file(const std::string& kind, std::size_t size, const std::filesystem::path& path) {
  if (kind == "random") return write_whole_file(path, make_random_input(size));
  if (kind == "text") return write_whole_file(path, make_text_input(size));
  if (kind == "mix") return make_mix_input(path, size);
  return false;
}

inline bool wanted(const std::string& list, const std::string& name) {
  return list.empty() || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace bench
