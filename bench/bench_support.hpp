#pragma once
// What the benchmarks share: their own command-line flags, the inputs they
// generate, a work folder, running a baseline tool, and CPU time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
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

// A new folder "<TMPDIR or /tmp>/<prefix>_XXXXXX"; empty when it cannot be made.
inline std::filesystem::path make_work_dir(const char* prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/" + prefix + "_XXXXXX";
  return std::filesystem::path(mkdtemp(pattern.data()) ? pattern : std::string());
}

// Writes `data` as the whole file at `path`; false when any of it failed.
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

}  // namespace bench
