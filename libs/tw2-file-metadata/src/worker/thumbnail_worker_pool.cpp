#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "tw2/file_metadata/worker/child_spawn.hpp"

namespace tw2::file_metadata {

using Clock = std::chrono::steady_clock;

namespace {

// Whether `pid` ends within `limit`: waits on a process descriptor, so the
// wait ends the moment the process does. False when no descriptor is had.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  const auto deadline = Clock::now() + limit;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

// A fresh folder of ours (mkdtemp: 0700, a name nobody can take first) in the
// system's temporary folder, or /tmp when that names none, as the worker's own.
std::expected<std::filesystem::path, int> make_worker_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "tw2-thumb-worker-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return std::filesystem::path(pattern);
}

// This process's environment with TMPDIR naming `folder`.
std::vector<std::string> environment_with_temp_folder(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) out.emplace_back(*e);
  out.push_back("TMPDIR=" + folder.string());
  return out;
}

}  // namespace

// One worker process: its pid, the write end of its standard input and a
// buffered reader of its standard output. Owned by one party at a time.
struct ThumbnailWorkerPool::Worker {
  pid_t pid = -1;
  int in = -1;   // the worker's standard input
  int out = -1;  // the worker's standard output
  // The worker's TMPDIR, made by the pool: a killed worker cannot remove what
  // it wrote there (a model converted for a render can take gigabytes), so
  // the record removes it once the process is reaped and writes no more.
  std::filesystem::path temp_folder;
  std::string buffer;  // read but not yet returned
  Clock::time_point last_used = Clock::now();
  std::uint32_t completed = 0;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // A worker is always reaped, and its folder removed after. Its input
  // closed, an idle worker ends by itself; only one still running after a
  // second is killed.
  ~Worker() {
    close_pipes();
    if (pid > 0) {
      if (!ends_within(pid, std::chrono::seconds(1))) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ignored;
    if (!temp_folder.empty()) std::filesystem::remove_all(temp_folder, ignored);
  }
  void close_pipes() {
    if (in >= 0) ::close(in), in = -1;
    if (out >= 0) ::close(out), out = -1;
  }
  // One line (with its "\n") before `deadline`; nothing on time-out, end of
  // output or a read error. Text left unterminated when the output ends is
  // still a line: the last words of a worker that dies are what it says.
  // A time-out kills the process: a worker that did not answer in time is
  // never asked again.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    char chunk[8192];
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl + 1);
        buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (pid > 0) ::kill(pid, SIGKILL);
        return std::nullopt;
      }
      pollfd p{out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && !buffer.empty()) return std::exchange(buffer, {});
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = worker_detail::write_without_sigpipe(in, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

namespace {

std::unexpected<ExtractError> worker_failed(std::string text) {
  return std::unexpected(ExtractError::failed(std::move(text)));
}
std::unexpected<ExtractError> no_answer() { return std::unexpected(ExtractError::crashed()); }

}  // namespace

std::expected<std::shared_ptr<ThumbnailWorkerPool>, std::string> ThumbnailWorkerPool::create(
    std::filesystem::path worker, WorkerPoolLimits limits) {
  std::shared_ptr<ThumbnailWorkerPool> pool(new ThumbnailWorkerPool(std::move(worker), limits));
  try {
    pool->reaper_ = std::thread([raw = pool.get()] { raw->reaper_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thumbnail worker reaper: ") + e.what());
  }
  return pool;
}

ThumbnailWorkerPool::ThumbnailWorkerPool(std::filesystem::path worker, WorkerPoolLimits limits)
    : worker_(std::move(worker)), limits_(limits) {}

ThumbnailWorkerPool::~ThumbnailWorkerPool() {
  {
    std::lock_guard lock(reaper_mutex_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(idle_mutex_);
  idle_.clear();
}

std::size_t ThumbnailWorkerPool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

std::expected<std::unique_ptr<ThumbnailWorkerPool::Worker>, ExtractError> ThumbnailWorkerPool::start_worker() {
  auto worker = std::make_unique<Worker>();
  auto folder = make_worker_folder();
  if (!folder) return worker_failed(std::string("worker spawn: ") + std::strerror(folder.error()));
  worker->temp_folder = std::move(*folder);
  const auto environment = environment_with_temp_folder(worker->temp_folder);
  // A worker serves whichever thread takes it next, long after the one that
  // started it may have ended; it ends at the end of its input instead.
  auto child = worker_detail::spawn_child(worker_, {}, worker_detail::Stream::Pipe, worker_detail::Stream::Pipe,
                                          worker_detail::Stream::Null, &environment, false,
                                          worker_detail::Lifetime::Own);
  if (!child) return worker_failed(std::string("worker spawn: ") + std::strerror(child.error()));
  worker->pid = child->pid;
  worker->in = child->in;
  worker->out = child->out;
  auto line = worker->read_line(Clock::now() + limits_.ready_timeout);
  if (!line) return no_answer();  // the worker is killed and reaped with its record
  if (line->find("\"ready\":true") == std::string::npos) {
    std::string text = *line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return worker_failed("worker not ready: " + text);
  }
  return worker;
}

std::expected<std::unique_ptr<ThumbnailWorkerPool::Worker>, ExtractError> ThumbnailWorkerPool::take_worker(
    Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        auto worker = std::move(idle_.back());
        idle_.pop_back();
        return worker;
      }
    }
    std::uint32_t live = live_.load();
    bool reserved = false;
    while (live < limits_.max_workers)
      if (live_.compare_exchange_weak(live, live + 1)) {
        reserved = true;
        break;
      }
    if (reserved) {
      auto started = start_worker();
      if (!started) --live_;
      return started;
    }
    if (Clock::now() > deadline) return worker_failed("thumbnail workers busy past deadline");
    std::this_thread::sleep_for(limits_.busy_poll);
  }
}

void ThumbnailWorkerPool::retire(std::unique_ptr<Worker> worker) {
  --live_;
  worker.reset();  // kills and reaps it
}

void ThumbnailWorkerPool::release_worker(std::unique_ptr<Worker> worker) {
  ++worker->completed;
  worker->last_used = Clock::now();
  if (worker->completed >= limits_.max_requests) return retire(std::move(worker));
  std::lock_guard lock(idle_mutex_);
  idle_.push_back(std::move(worker));
}

std::expected<void, ExtractError> ThumbnailWorkerPool::render(nlohmann::ordered_json request,
                                                              const std::filesystem::path& output,
                                                              std::chrono::seconds timeout) {
  // Paths are bytes, the protocol is UTF-8: a name that is not UTF-8 cannot
  // reach the worker as it is, and a replaced one would name another file.
  try {
    (void)request.dump();
  } catch (const nlohmann::json::type_error&) {
    return worker_failed("worker: the request holds a path that is not UTF-8");
  }
  const auto deadline = Clock::now() + timeout;
  auto taken = take_worker(deadline);
  if (!taken) return std::unexpected(taken.error());
  std::unique_ptr<Worker> worker = std::move(*taken);

  const std::uint64_t id = next_id_.fetch_add(1);
  request["id"] = id;
  const std::string line_out = request.dump() + "\n";
  if (!worker->write_all(line_out)) {
    retire(std::move(worker));
    return no_answer();
  }
  auto line = worker->read_line(deadline);
  if (!line) {
    retire(std::move(worker));
    return no_answer();
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(*line);
  } catch (const nlohmann::json::exception& e) {
    retire(std::move(worker));
    return worker_failed(std::string("worker protocol error: ") + e.what());
  }
  auto reply_id = reply.is_object() ? reply.find("id") : reply.end();
  if (!reply.is_object() || reply_id == reply.end() || !reply_id->is_number_unsigned() ||
      reply_id->get<std::uint64_t>() != id) {
    retire(std::move(worker));
    return worker_failed("worker reply id mismatch");
  }
  const auto ok_it = reply.find("ok");
  const bool ok = ok_it != reply.end() && ok_it->is_boolean() && ok_it->get<bool>();
  const auto rss = reply.find("rss");
  if (rss != reply.end() && rss->is_number_unsigned() && rss->get<std::uint64_t>() > limits_.max_footprint)
    retire(std::move(worker));
  else
    release_worker(std::move(worker));
  if (ok) {
    std::error_code ec;
    if (std::filesystem::exists(output, ec)) return {};
    return worker_failed("worker reported ok but produced no file");
  }
  const auto error = reply.find("error");
  return worker_failed("worker: " + (error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                              : std::string("render failed")));
}

void ThumbnailWorkerPool::reap_idle_workers(Clock::time_point now) {
  std::lock_guard lock(idle_mutex_);
  std::vector<std::unique_ptr<Worker>> staying;
  for (auto& worker : idle_) {
    if (now - worker->last_used <= limits_.idle_limit) {
      staying.push_back(std::move(worker));
    } else {
      --live_;
      worker.reset();
    }
  }
  idle_ = std::move(staying);
}

void ThumbnailWorkerPool::reaper_loop() {
  std::unique_lock lock(reaper_mutex_);
  for (;;) {
    if (reaper_wake_.wait_for(lock, limits_.reaper_period, [this] { return stopping_; })) return;
    lock.unlock();
    reap_idle_workers(Clock::now());
    lock.lock();
  }
}

}  // namespace tw2::file_metadata
