#pragma once
// The lsof child of a holder probe: its start with the output pipe, and the
// owners that close the pipe and kill and reap the child on every exit path.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw2::vossel::holder_probe {

// Most paths one tool run is asked about; further ones are not probed.
inline constexpr std::size_t kHolderProbePathLimit = 256;

// Owns one descriptor; closes it once.
class ProbeFd {
 public:
  explicit ProbeFd(int fd = -1) : fd_(fd) {}
  ProbeFd(ProbeFd&& other) noexcept : fd_(other.release()) {}
  ProbeFd(const ProbeFd&) = delete;
  ProbeFd& operator=(const ProbeFd&) = delete;
  ~ProbeFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// Owns the spawned child: destroying it kills the child's process group when
// it has not been reaped yet, then reaps it, so no exit path leaves a running
// probe or a zombie.
class ProbeChild {
 public:
  explicit ProbeChild(pid_t pid) : pid_(pid) {}
  ProbeChild(const ProbeChild&) = delete;
  ProbeChild& operator=(const ProbeChild&) = delete;
  ~ProbeChild() { kill_and_reap(); }

  // True once the child has ended (and is reaped); never waits.
  bool try_reap();
  void kill_and_reap();

 private:
  // Waits for the child's end: only after the kill, so no wait is unbounded.
  void reap();

  pid_t pid_;
};

struct SpawnedProbe {
  std::unique_ptr<ProbeChild> child;
  ProbeFd output;  // the read end; end of file once the child is done
};

// Starts `program` (found on PATH when it has no "/") with "-w", "-F",
// "pcn", "--" and the first 256 paths; standard input and error go to
// /dev/null. None, after the debug record "lsof could not be run" with the
// system's error, when the pipe or the child cannot be made or the program
// or one of those paths holds a NUL byte.
std::optional<SpawnedProbe> spawn_holder_probe(const std::filesystem::path& program,
                                               const std::vector<std::string>& paths);

// The debug record "lsof could not be run" with `error` (an errno value).
void report_probe_not_run(int error);

}  // namespace tw2::vossel::holder_probe
