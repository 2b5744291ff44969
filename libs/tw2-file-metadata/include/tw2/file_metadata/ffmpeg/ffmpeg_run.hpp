#pragma once
// The one place ffmpeg is started: a bounded run for short jobs, and the
// pieces the playback conversion shares (start with retry, line readers, the
// tail of standard error, kill and reap, the error kinds and their texts).
//
// Everything here blocks its thread; run it on a blocking thread. The reader
// threads are detached and end when their pipe closes; a run holds no lock.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tw2::file_metadata::ffmpeg {

struct FfmpegRunError {
  enum class Kind { SpawnFailed, WaitFailed, Cancelled, Stalled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::error_code io;     // SpawnFailed, WaitFailed
  std::int32_t code = 0;  // Failed: the exit code, -1 for a signal
  std::string tail;       // Failed: the last lines of standard error
  // "could not start FFmpeg: <io>", "lost track of FFmpeg: <io>",
  // "cancelled", "FFmpeg stopped responding", "FFmpeg took too long",
  // "FFmpeg failed with exit code <code>: <tail>".
  std::string text() const;
};

// The last 8 non-blank lines of standard error, oldest first.
class StderrTail {
 public:
  void push(std::string line);
  std::string joined() const;  // joined by "\n", none at the end

 private:
  std::deque<std::string> lines_;
};

struct OutputLine {
  enum class Stream { Stdout, Stderr } stream = Stream::Stdout;
  std::string text;
};

// Many senders (the reader threads), one receiver. Closed for the receiver
// once every sender has ended and the queue is empty. Lock: `mutex_` guards
// the queue, the sender count and the receiver's flag.
class LineChannel {
 public:
  void add_sender();
  void sender_done();
  // False once the receiver is gone: the line is dropped and the sender stops.
  bool send(OutputLine line);
  // The receiver takes no more lines; queued ones are dropped.
  void receiver_done();
  // A line before `deadline`; none on time-out or when the channel is closed.
  std::optional<OutputLine> receive_until(std::chrono::steady_clock::time_point deadline);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OutputLine> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// Tells the channel at scope exit that its receiver is gone, so that a reader
// whose pipe a grandchild keeps open does not go on reading into it.
struct LineReceiver {
  std::shared_ptr<LineChannel> channel = std::make_shared<LineChannel>();
  LineReceiver() = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver() { channel->receiver_done(); }
};

// A started ffmpeg. On destruction a child that was not reaped is killed and
// reaped, and the open descriptors are closed.
class FfmpegChild {
 public:
  FfmpegChild() = default;
  FfmpegChild(const FfmpegChild&) = delete;
  FfmpegChild& operator=(const FfmpegChild&) = delete;
  FfmpegChild(FfmpegChild&& other) noexcept;
  ~FfmpegChild();
  pid_t pid = -1;
  int out = -1, err = -1;  // taken over by the readers
  bool reaped = false;
  int status = 0;  // waitpid's status once reaped
  // Kills (an error of the signal ignored) and waits, unless already reaped.
  void kill_and_reap();
  // Exited: true (status set); running: false; an error of waitpid: the error.
  std::expected<bool, std::error_code> try_wait();
};

// Starts `program` with `arguments` (no shell): standard input from the null
// device, standard output and error to pipes. With APPIMAGE in this process's
// environment, the child gets no LD_LIBRARY_PATH and no LD_PRELOAD. A busy
// executable is tried 6 times, 10 ms apart.
std::expected<FfmpegChild, FfmpegRunError> spawn_ffmpeg_process(const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments);

// A detached thread that reads `fd` (taking it over), splits it into lines
// (lossy UTF-8, trailing carriage returns removed) and sends them tagged,
// until the pipe ends, a read fails or the receiver is gone.
void read_output_lines(int fd, OutputLine::Stream stream, std::shared_ptr<LineChannel> channel);

// Success for exit status 0; otherwise Failed with the code and the tail.
std::expected<void, FfmpegRunError> finish_run(int status, const StderrTail& tail);

// A bounded run: standard output's bytes, or the error. The limit is checked
// every 50 ms; output still arriving after the exit is waited for 2 s at most.
std::expected<std::string, FfmpegRunError> run_ffmpeg(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      std::chrono::seconds limit);

}  // namespace tw2::file_metadata::ffmpeg
