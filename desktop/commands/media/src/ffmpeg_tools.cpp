/*
 * Runs FFmpeg as a child process under time limits and finds an installation that can encode
 * previews. run_ffmpeg collects the child's output; probe_ffmpeg builds on it to check the version
 * line and to try out the encoders the program lists. detect_ffmpeg puts candidate paths through
 * the search's probe in order of preference and records the first one accepted. FfmpegDetection
 * keeps that snapshot behind a mutex until a refresh, clear() or install() replaces it.
 */
#include "tw2/commands/media/ffmpeg_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/settings/application_settings.hpp"

extern char** environ;

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string FfmpegError::text() const {
  switch (kind) {
    case Kind::CouldNotStart: return "could not start FFmpeg: " + detail;
    case Kind::Lost: return "lost track of FFmpeg: " + detail;
    case Kind::Cancelled: return "cancelled";
    case Kind::Unresponsive: return "FFmpeg stopped responding";
    case Kind::TookTooLong: return "FFmpeg took too long";
    case Kind::Failed: return "FFmpeg failed with exit code " + std::to_string(exit_code) + ": " + detail;
    case Kind::NoOutput: return "FFmpeg wrote no output";
  }
  return {};
}

namespace {

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// The negative pid addresses the whole process group, which the child leads because of the spawn
// attributes below; helpers it started in that group die with it. Waiting afterwards reaps the
// child, so no zombie remains.
void stop_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Drops trailing line breaks and spaces, then keeps at most the last 500 bytes, which may span
// several lines.
std::string last_line_tail(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t.size() > 500 ? t.substr(t.size() - 500) : t;
}

}  // namespace

// Returns what the child wrote to its standard output if it exits with code 0. Both pipes are read
// in one loop, because a child blocked on a full error pipe would never finish its output.
std::expected<std::string, FfmpegError> run_ffmpeg(const fs::path& executable, const std::vector<std::string>& args,
                                                   const FfmpegRunLimits& limits) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of any program the application starts meanwhile; a
  // write end held there would delay the end of file. The copies made on 1 and 2 for the child do
  // not have the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(FfmpegError{FfmpegError::Kind::CouldNotStart, errno_message(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved at once, as the closes may change errno.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(FfmpegError{FfmpegError::Kind::CouldNotStart, errno_message(e)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Gives the child an empty input, so it cannot wait for keys or read the application's own
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group with the child's own pid as its id, which stop_child relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_text{executable.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after the list of strings is complete; adding to it later could
  // move the strings and leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number, so rc is used for the message and not errno.
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Next the parent closes its own write ends, whether or not the spawn worked. While they stayed
  // open, reading would never reach the end of file.
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(FfmpegError{FfmpegError::Kind::CouldNotStart, errno_message(rc)});
  }
  std::string out, err;
  const auto start = Clock::now();
  auto last_byte = start;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  bool open_out = true, open_err = true;
  // Every return from the loop goes through here, so both read ends get closed.
  auto finish = [&](std::optional<FfmpegError> failure) -> std::expected<std::string, FfmpegError> {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (failure) return std::unexpected(*failure);
    return out;
  };
  for (;;) {
    if (open_out || open_err) {
      // poll skips negative descriptors. A stream that has ended would otherwise report a hang-up
      // at once each time and turn the 50 ms wait into a busy loop.
      fds[0].fd = open_out ? out_pipe[0] : -1;
      fds[1].fd = open_err ? err_pipe[0] : -1;
      int n = ::poll(fds, 2, 50);
      if (n > 0) {
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
          // A hang-up is read as well, because data may still be in the pipe after the writer has
          // gone; only a read of zero bytes or a real error ends the stream.
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
          if (got > 0) {
            (i == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
            // A byte on either pipe counts as a sign of life for the idle limit.
            last_byte = Clock::now();
          } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            (i == 0 ? open_out : open_err) = false;
          }
        }
      }
    }
    if (!open_out && !open_err) {
      int status = 0;
      pid_t done;
      while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (done < 0) return finish(FfmpegError{FfmpegError::Kind::Lost, errno_message(errno)});
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return finish(std::nullopt);
      // A child ended by a signal has no exit code and is reported with -1.
      FfmpegError failure{FfmpegError::Kind::Failed, last_line_tail(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
      return finish(failure);
    }
    // The end of both streams is tested first, so a run whose output is complete still counts as
    // finished when a cancel arrives in the same round.
    if (limits.cancel && limits.cancel->load()) {
      stop_child(pid);
      return finish(FfmpegError{FfmpegError::Kind::Cancelled, {}});
    }
    const auto now = Clock::now();
    if (now - start >= limits.total) {
      stop_child(pid);
      return finish(FfmpegError{FfmpegError::Kind::TookTooLong, {}});
    }
    // Optional, and separate from the total limit: a child that keeps writing never trips this one
    // but is still stopped when the total time is up.
    if (limits.idle && now - last_byte >= *limits.idle) {
      stop_child(pid);
      return finish(FfmpegError{FfmpegError::Kind::Unresponsive, {}});
    }
  }
}

namespace {

// Encoders a preview can use, best first, with the container they go in.
const std::vector<FfmpegEncoder>& encoder_candidates() {
  // The order carries over into the record's encoder list, whose first entry the status reports.
  static const std::vector<FfmpegEncoder> list{{"h264_videotoolbox", "mp4"}, {"libx264", "mp4"},
                                               {"libvpx-vp9", "webm"},     {"libvpx", "webm"},
                                               {"libopenh264", "mp4"},     {"mpeg4", "mp4"}};
  return list;
}

// Encodes one small black frame, since a listed encoder can still fail on this machine, for
// instance for lack of hardware. The MP4 is fragmented because a plain one needs seekable output,
// which a pipe is not.
bool encoder_works(const fs::path& exe, const FfmpegEncoder& e) {
  auto r = run_ffmpeg(exe,
                      {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.1",
                       "-frames:v", "1", "-c:v", e.name, "-f", e.container == "webm" ? "webm" : "mp4", "-y",
                       "-movflags", "frag_keyframe+empty_moov", "pipe:1"},
                      FfmpegRunLimits{std::chrono::seconds(10), std::nullopt, nullptr});
  return r.has_value() && !r->empty();
}

}  // namespace

std::expected<FfmpegRecord, std::string> probe_ffmpeg(const fs::path& candidate) {
  struct stat st {};
  // Cheap file tests come first, so folders and files that cannot be executed are refused without
  // starting a process.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
    return std::unexpected(std::string("not an FFmpeg executable"));
  auto version = run_ffmpeg(candidate, {"-hide_banner", "-version"}, FfmpegRunLimits{std::chrono::seconds(10), std::nullopt, nullptr});
  if (!version) {
    // A program that runs but rejects "-version" is taken for something else; a timeout or failed
    // start keeps its own message.
    if (version.error().kind == FfmpegError::Kind::Failed) return std::unexpected(std::string("not an FFmpeg executable"));
    return std::unexpected(version.error().text());
  }
  std::string first = version->substr(0, version->find('\n'));
  if (!first.starts_with("ffmpeg version")) return std::unexpected(std::string("not an FFmpeg executable"));
  auto listed = run_ffmpeg(candidate, {"-hide_banner", "-encoders"}, FfmpegRunLimits{std::chrono::seconds(10), std::nullopt, nullptr});
  if (!listed) return std::unexpected(listed.error().text());
  FfmpegRecord record{candidate, first, {}};
  for (const auto& e : encoder_candidates()) {
    // "-encoders" lines: " V....D libx264 ..."; the name is the second word.
    std::istringstream lines(*listed);
    std::string line;
    bool present = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string flags, name;
      words >> flags >> name;
      // The whole name has to match, so "libvpx" is not found in the line for "libvpx-vp9".
      if (!flags.empty() && flags[0] == 'V' && name == e.name) present = true;
    }
    // Only listed encoders are tried, as each trial starts a process.
    if (present && encoder_works(candidate, e)) record.encoders.push_back(e);
  }
  if (record.encoders.empty()) return std::unexpected(std::string("this FFmpeg has no working video encoder"));
  return record;
}

json ffmpeg_status_json(const FfmpegSnapshot& s) {
  json out = json::object();
  out["available"] = s.ffmpeg != nullptr;
  out["path"] = s.ffmpeg ? json(path_text(s.ffmpeg->path)) : json(nullptr);
  out["version"] = s.ffmpeg ? json(s.ffmpeg->version) : json(nullptr);
  out["encoder"] = s.ffmpeg && !s.ffmpeg->encoders.empty() ? json(s.ffmpeg->encoders.front().name) : json(nullptr);
  out["manual_path"] = s.manual_path ? json(*s.manual_path) : json(nullptr);
  // Null means no verdict: either no manual path was searched, or the override decided and the
  // manual path was never tried.
  out["manual_path_valid"] = s.manual_path_valid ? json(*s.manual_path_valid) : json(nullptr);
  out["disabled"] = s.disabled;
  return out;
}

FfmpegSearch ffmpeg_search_from_environment() {
  FfmpegSearch search;
  // An empty variable counts as not set, so the normal search goes ahead.
  if (const char* v = std::getenv("TW2_FFMPEG"); v && *v) search.override_value = v;
  if (const char* p = std::getenv("PATH")) search.search_path = p;
  return search;
}

FfmpegSnapshot detect_ffmpeg(const FfmpegSearch& search, const std::optional<std::string>& manual_path) {
  FfmpegSnapshot snapshot;
  snapshot.manual_path = manual_path;
  // The override settles the matter alone: if its path fails the probe, neither the manual path
  // nor the search path is tried.
  if (search.override_value) {
    std::string value = *search.override_value;
    auto first = value.find_first_not_of(" \t\r\n");
    auto last = value.find_last_not_of(" \t\r\n");
    std::string trimmed = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    std::string lower = trimmed;
    // Only the copy used for the comparison is lowered, so " None " disables FFmpeg while a real
    // path keeps its case.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "none") {
      snapshot.disabled = true;
      return snapshot;
    }
    if (auto r = search.probe(trimmed)) snapshot.ffmpeg = std::make_shared<const FfmpegRecord>(std::move(*r));
    return snapshot;
  }
  std::vector<fs::path> candidates;
  std::optional<fs::path> manual;
  if (manual_path && !manual_path->empty()) {
    std::error_code ec;
    // The setting may name the program or its folder: an existing file is used as it is, while
    // "/opt/tools" becomes "/opt/tools/ffmpeg".
    manual = fs::is_regular_file(*manual_path, ec) ? fs::path(*manual_path) : fs::path(*manual_path) / "ffmpeg";
    candidates.push_back(*manual);
  }
  std::size_t start = 0;
  // Splits at colons and skips empty parts: "/usr/bin::/bin" gives parts at 0 to 8 and 10 to 14,
  // and the empty one at 9 adds nothing. The last step sets start to 15, past the size of 14,
  // which ends the loop.
  while (start <= search.search_path.size()) {
    auto end = search.search_path.find(':', start);
    if (end == std::string::npos) end = search.search_path.size();
    if (end > start) candidates.push_back(fs::path(search.search_path.substr(start, end - start)) / "ffmpeg");
    start = end + 1;
  }
  for (const auto& folder : search.folders) candidates.push_back(folder / "ffmpeg");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto r = search.probe(candidates[i]);
    if (!r) continue;
    snapshot.ffmpeg = std::make_shared<const FfmpegRecord>(std::move(*r));
    // A manual path is always candidate 0. If a later candidate is accepted instead, FFmpeg is
    // available but the manual path is marked as not valid.
    if (manual) snapshot.manual_path_valid = i == 0;
    return snapshot;
  }
  if (manual) snapshot.manual_path_valid = false;
  return snapshot;
}

FfmpegSnapshot FfmpegDetection::current(const fs::path& settings_file, bool refresh) {
  // Held during detection, so simultaneous callers share one search. The returned copy shares the
  // constant record, so a later clear() or install() does not change what a caller already holds.
  std::lock_guard lock(mutex_);
  if (!snapshot_ || refresh) snapshot_ = detect_ffmpeg(search_, settings::load_application_settings(settings_file).ffmpeg_path);
  return *snapshot_;
}

void FfmpegDetection::clear() {
  std::lock_guard lock(mutex_);
  snapshot_.reset();
}

void FfmpegDetection::install(FfmpegSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

}  // namespace tw2::commands::media
