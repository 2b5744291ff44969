/*
 * Starts FFmpeg as a child process, reads its output on detached threads and turns its end into a
 * result. run_ffmpeg is the whole path: it spawns the child, collects standard output on one
 * thread, feeds standard error line by line into a LineChannel on another, polls for the exit
 * under a time limit and lets finish_run judge the status. Each pipe end has one owner at a time:
 * a reader takes it out of FfmpegChild, which closes what it still holds and kills a process not
 * yet reaped.
 */
#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "tw2/file_metadata/worker/child_spawn.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

extern char** environ;

namespace tw2::file_metadata::ffmpeg {

using Clock = std::chrono::steady_clock;

std::string FfmpegRunError::text() const {
  switch (kind) {
    case Kind::SpawnFailed: return "could not start FFmpeg: " + io.message();
    case Kind::WaitFailed: return "lost track of FFmpeg: " + io.message();
    case Kind::Cancelled: return "cancelled";
    case Kind::Stalled: return "FFmpeg stopped responding";
    case Kind::TimedOut: return "FFmpeg took too long";
    case Kind::Failed: return "FFmpeg failed with exit code " + std::to_string(code) + ": " + tail;
  }
  return {};
}

void StderrTail::push(std::string line) {
  // Unicode white space: a line of no-break spaces is as blank as an empty one.
  if (gerber::trim_white_space(line).empty()) return;
  lines_.push_back(std::move(line));
  // A ninth line pushes out the first, so the tail holds the last eight non-blank lines however
  // much FFmpeg prints.
  if (lines_.size() > 8) lines_.pop_front();
}

std::string StderrTail::joined() const {
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

void LineChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}
void LineChannel::sender_done() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  ready_.notify_all();
}
bool LineChannel::send(OutputLine line) {
  {
    std::lock_guard lock(mutex_);
    // False tells the sender that its line will not be read, which lets the reader thread stop.
    if (receiver_gone_) return false;
    queue_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}
void LineChannel::receiver_done() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}
// Lines still queued are handed out even after the last sender has left. Nothing comes back both
// at the deadline and at the end of the stream; closed() tells the two apart.
std::optional<OutputLine> LineChannel::receive_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ <= 0; });
  if (queue_.empty()) return std::nullopt;
  OutputLine line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}
bool LineChannel::closed() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && senders_ <= 0;
}

// The source is left with pid -1, descriptors -1 and reaped set, so its destructor neither kills
// the process nor closes a pipe that now belongs to this object.
FfmpegChild::FfmpegChild(FfmpegChild&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      reaped(std::exchange(other.reaped, true)),
      status(other.status) {}

FfmpegChild::~FfmpegChild() {
  kill_and_reap();
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

void FfmpegChild::kill_and_reap() {
  // kill with 0 or -1 would signal a whole set of processes, and once the child is reaped its pid
  // may be given to another process.
  if (reaped || pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
}

// True once the child has ended, with status filled in; false while it runs. Calls after that
// return true without another waitpid, which would fail for a reaped child.
std::expected<bool, std::error_code> FfmpegChild::try_wait() {
  if (reaped) return true;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<FfmpegChild, FfmpegRunError> spawn_ffmpeg_process(const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments) {
  std::optional<std::vector<std::string>> environment;
  // An AppImage can point the loader at its bundled libraries. FFmpeg would inherit that and could
  // load them in place of its own, so the two variables are left out of its environment.
  if (std::getenv("APPIMAGE")) {
    environment.emplace();
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("LD_LIBRARY_PATH=") || entry.starts_with("LD_PRELOAD=")) continue;
      environment->emplace_back(entry);
    }
  }
  for (int attempt = 0;; ++attempt) {
    auto child = worker_detail::spawn_child(program, arguments, worker_detail::Stream::Null,
                                            worker_detail::Stream::Pipe, worker_detail::Stream::Pipe,
                                            environment ? &*environment : nullptr);
    if (child) {
      FfmpegChild out;
      out.pid = child->pid;
      out.out = child->out;
      out.err = child->err;
      return out;
    }
    // ETXTBSY means the executable is still open for writing. Five retries 10 ms apart make six
    // attempts at most; other errors are reported at once.
    if (child.error() == ETXTBSY && attempt < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    FfmpegRunError e;
    e.kind = FfmpegRunError::Kind::SpawnFailed;
    e.io = std::error_code(child.error(), std::generic_category());
    return std::unexpected(e);
  }
}

namespace {

// Runs `body` on a detached thread with a 2 MiB stack; false when no thread
// could be started (the caller then does the cleanup `body` would have done).
bool start_detached(std::function<void()> body) {
  // The thread may outlive this call, so the body lives on the heap. The thread deletes it, or
  // this function does when no thread started.
  auto* task = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return false;
  }
  return true;
}

bool send_line(LineChannel& channel, OutputLine::Stream stream, std::string_view bytes) {
  std::string text = gerber::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return channel.send({stream, std::move(text)});
}

}  // namespace

// Takes over fd and closes it whether or not the thread starts. Lines arrive without their newline
// and trailing carriage returns.
void read_output_lines(int fd, OutputLine::Stream stream, std::shared_ptr<LineChannel> channel) {
  // Registered before the thread runs: a receiver that looked first would find no senders and take
  // the channel for closed.
  channel->add_sender();
  auto body = [fd, stream, channel] {
    std::string pending;
    char buf[8192];
    bool taken = true;
    while (taken) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A read can end in mid-line: "ab\ncd" sends "ab" and keeps "cd" until its newline comes or
      // the pipe ends.
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (auto nl = pending.find('\n', at); taken && nl != std::string::npos; nl = pending.find('\n', at)) {
        taken = send_line(*channel, stream, std::string_view(pending).substr(at, nl - at));
        at = nl + 1;
      }
      pending.erase(0, at);
    }
    if (taken && !pending.empty()) send_line(*channel, stream, pending);
    ::close(fd);
    channel->sender_done();
  };
  if (!start_detached(body)) {
    ::close(fd);
    channel->sender_done();
  }
}

std::expected<void, FfmpegRunError> finish_run(int status, const StderrTail& tail) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  FfmpegRunError e;
  e.kind = FfmpegRunError::Kind::Failed;
  // A child ended by a signal has no exit code and is reported as -1.
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.tail = tail.joined();
  return std::unexpected(e);
}

std::expected<std::string, FfmpegRunError> run_ffmpeg(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      std::chrono::seconds limit) {
  auto started = spawn_ffmpeg_process(program, arguments);
  if (!started) return std::unexpected(started.error());
  FfmpegChild child = std::move(*started);

  // Standard output whole, handed over once the pipe ends.
  struct Collected {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string bytes;
  };
  // Shared ownership, because a timeout returns while the collecting thread may still be reading
  // and will write here later.
  auto collected = std::make_shared<Collected>();
  const int out_fd = std::exchange(child.out, -1);
  if (!start_detached([out_fd, collected] {
        std::string bytes;
        char buf[8192];
        for (;;) {
          const ssize_t n = ::read(out_fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          bytes.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out_fd);
        std::lock_guard lock(collected->mutex);
        collected->bytes = std::move(bytes);
        collected->finished = true;
        collected->done.notify_all();
      }))
    ::close(out_fd);
  LineReceiver receiver;
  const auto& lines = receiver.channel;
  // Both pipes are drained while the child runs, as a full one would block it until the time
  // limit.
  read_output_lines(std::exchange(child.err, -1), OutputLine::Stream::Stderr, lines);

  const auto start = Clock::now();
  for (;;) {
    auto exited = child.try_wait();
    if (!exited) {
      FfmpegRunError e;
      e.kind = FfmpegRunError::Kind::WaitFailed;
      e.io = exited.error();
      // Returning destroys child, which kills and reaps the process if it is still there.
      return std::unexpected(e);
    }
    if (*exited) break;
    // Whole seconds are compared, so a limit of 10 ends the child at the first poll from 10 s on;
    // polls are about 50 ms apart.
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) >= limit) {
      child.kill_and_reap();
      FfmpegRunError e;
      e.kind = FfmpegRunError::Kind::TimedOut;
      return std::unexpected(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string output;
  {
    std::unique_lock lock(collected->mutex);
    // The child is gone, but a process it started may still hold the pipe open, so the wait is
    // bounded. If the pipe has not ended after 2 s, output stays empty.
    if (collected->done.wait_until(lock, Clock::now() + std::chrono::seconds(2), [&] { return collected->finished; }))
      output = std::move(collected->bytes);
  }
  StderrTail tail;
  // One deadline covers all lines together, so a steady trickle cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (auto line = lines->receive_until(deadline)) tail.push(std::move(line->text));
  if (auto finished = finish_run(child.status, tail); !finished) return std::unexpected(finished.error());
  return output;
}

}  // namespace tw2::file_metadata::ffmpeg
