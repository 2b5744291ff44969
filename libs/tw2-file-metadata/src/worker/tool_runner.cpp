/*
 * Runs an external tool once under a time limit, and provides the temporary folder an extraction
 * works in. A run spawns the tool in its own process group, collects its standard error on a
 * second thread, polls for its end, then kills the group and joins the thread before judging the
 * result. The folder is made under a fresh name and removed with its object, so paths inside it
 * are valid only while that object lives.
 */
#include "tw2/file_metadata/worker/tool_runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tw2/file_metadata/worker/child_spawn.hpp"

namespace tw2::file_metadata {

namespace fs = std::filesystem;

std::expected<void, ExtractError> run_tool_once(const fs::path& tools_folder, std::string_view tool,
                                                const std::vector<std::string>& args, const fs::path& expected_output,
                                                std::chrono::seconds timeout) {
  const fs::path program = tools_folder / tool;
  std::error_code ec;
  if (!fs::exists(program, ec)) return std::unexpected(ExtractError::failed("tool not found: " + program.string()));
  const std::string name(tool);
  // The start value is replaced by the first attempt. ETXTBSY means the program file is still open
  // for writing somewhere, which may pass, so it alone is retried: six attempts with five pauses
  // of 10 ms between them.
  std::expected<worker_detail::SpawnedChild, int> child = std::unexpected(ETXTBSY);
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The last argument gives the tool its own process group, numbered by its pid. The kills of
    // -pid below rely on it to reach the tool's own children too.
    child = worker_detail::spawn_child(program, args, worker_detail::Stream::Null, worker_detail::Stream::Null,
                                       worker_detail::Stream::Pipe, nullptr, true);
    if (child || child.error() != ETXTBSY) break;
    if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!child) return std::unexpected(ExtractError::failed("spawn " + name + ": " + std::strerror(child.error())));

  // Standard error is drained while the tool runs, so a chatty tool never
  // blocks on a full pipe.
  std::string err_text;
  // The thread owns the descriptor and closes it. It is also the sole user of err_text until the
  // join, so the text needs no lock.
  std::thread drain([fd = child->err, &err_text] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  std::optional<std::string> wait_error;
  bool timed_out = false;
  for (;;) {
    // With WNOHANG the call returns 0 while the tool still runs, which falls through to the time
    // check and the 100 ms sleep.
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) break;
    if (r < 0 && errno != EINTR) {
      wait_error = std::strerror(errno);
      ::kill(-child->pid, SIGKILL);
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // The cast drops fractions of a second, so a 5 s limit trips at the first poll at or after 5.0
    // s.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) >= timeout) {
      timed_out = true;
      ::kill(-child->pid, SIGKILL);
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Whatever the tool left running in its group would hold standard error
  // open, and the drain would wait on it for ever.
  ::kill(-child->pid, SIGKILL);
  // The join comes before every return below: destroying a joinable thread would end the process,
  // and err_text is complete only now.
  drain.join();
  if (wait_error) return std::unexpected(ExtractError::failed("wait " + name + ": " + *wait_error));
  if (timed_out) return std::unexpected(ExtractError::crashed());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Exit code 0 alone is no success; the promised file has to exist as well.
    if (fs::exists(expected_output, ec)) return {};
    return std::unexpected(ExtractError::failed(name + " produced no output at " + expected_output.string()));
  }
  // A tool ended by a signal has no exit code and is reported as -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto b = err_text.find_first_not_of(" \t\r\n");
  const std::string trimmed =
      b == std::string::npos ? std::string() : err_text.substr(b, err_text.find_last_not_of(" \t\r\n") - b + 1);
  return std::unexpected(ExtractError::failed(name + " exited with " + std::to_string(code) + ": " + trimmed));
}

std::expected<ExtractionFolder, ExtractError> ExtractionFolder::create() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ExtractError::io(ec.message()));
  // mkdtemp writes the chosen name over the X's, so the string afterwards holds the real path.
  std::string pattern = (base / ".tmpXXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(ExtractError::io(std::strerror(errno)));
  return ExtractionFolder(fs::path(pattern));
}

ExtractionFolder::~ExtractionFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<fs::path, ExtractError> ExtractionFolder::source(std::optional<std::string_view> path,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view extension) const {
  // A source that already has a path is used where it lies; `bytes` is then ignored and nothing is
  // copied.
  if (path) return fs::path(std::string(*path));
  const fs::path file = path_ / (extension.empty() ? std::string("input") : "input." + std::string(extension));
  // Cleared so that an older, unrelated error is not reported as the reason for a failed write.
  errno = 0;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so a write may fail only here; the check has to follow
  // it.
  out.close();
  // The stream keeps no reason of its own; the failed call left it in errno,
  // and a full disk must read differently from a refused file.
  if (!out) return std::unexpected(ExtractError::io(std::strerror(errno ? errno : EIO)));
  return file;
}

}  // namespace tw2::file_metadata
