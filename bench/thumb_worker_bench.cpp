// Rendering twenty 3D test models (the largest files of assimp-testmodels
// in formats the worker renders and Debian's f3d reads) at 512 px in one
// worker, timed per model after the worker is ready, against
// `f3d --output` (with its ambient occlusion, anti-aliasing and tone mapping
// on, as in the worker) on the same files at the same size (a process per file, as
// that tool works). Sides alternate by round; each model's time is the median
// over the rounds, and the medians over the models are printed with their
// ratio. Needs an X display: run it under `xvfb-run -a`.
//   --rounds=N   rounds (default 5)
//   --worker=P   the worker program (default: beside this build's bench folder)

#include <map>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

// Drives one worker process over two pipes, with one JSON line per request on its stdin and one
// per reply on its stdout. The caller must take the ready line with `line` before the first
// `render`, which would otherwise read it as its own reply. Only one request is under way at a
// time, since `render` blocks until its reply arrives.
class Worker {
 public:
  explicit Worker(const std::string& exe) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the worker and of each f3d started later; the
    // copies made by dup2 on 0 and 1 stay open. If the worker inherited the write end of its own
    // stdin, closing `to_` would never give it end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = exe;
    char* argv[] = {path.data(), nullptr};
    // A failed start leaves `pid_` at -1, so the destructor waits for nothing. `line` then meets
    // end of file and returns an empty string, which `main` reports as a worker that isn't ready.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed by now. Were out[1] still open here, `read` would block for ever
    // after the worker's exit instead of returning 0.
    to_ = in[1];
    from_ = out[0];
  }
  // No quit request exists: the closed stdin is the sole signal to end, so it has to come before
  // waitpid.
  ~Worker() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Returns the next line without its newline and keeps what was read beyond it. With
  // `{"a":1}\n{"b"` in the buffer, the first object is returned and `{"b"` waits for the next
  // call. End of file and a read error both give an empty string.
  std::string line() {
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The reply's id isn't compared, so the worker has to answer in order, once per request. An
  // empty or broken line parses to a discarded value rather than throwing, and counts as a failed
  // render.
  bool render(int id, const fs::path& src, const fs::path& out, int size) {
    // `dump` without indentation escapes newlines inside strings, so even an odd file name keeps
    // the request on one line.
    std::string request = nlohmann::json{{"id", id}, {"src", src.string()}, {"out", out.string()}, {"size", size}}.dump() + "\n";
    if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    auto reply = nlohmann::json::parse(line(), nullptr, false);
    return reply.is_object() && reply.value("ok", false);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The old picture goes first, so that finding one afterwards proves this run wrote it. The probes
// share one output name, and a leftover from the previous model would otherwise pass.
bool f3d_render(const fs::path& src, const fs::path& out, int size, int devnull) {
  std::error_code ec;
  fs::remove(out, ec);
  int rc = bench::run_tool({"f3d", "--output=" + out.string(), "--resolution=" + std::to_string(size) + "," + std::to_string(size),
                            "--ssao", "--fxaa", "--tone-mapping", src.string()},
                           devnull);
  return rc == 0 && fs::exists(out, ec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  // atoi gives 0 for text that is no number, so both `--rounds=0` and `--rounds=x` become 1 and
  // each file gets at least one time.
  int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 5;
  auto worker_flag = bench::take_flag(argc, argv, "worker");
  // Two steps up from the program: `build/bench/x` leads to `build/worker/tw-thumb-worker`.
  fs::path exe = worker_flag ? fs::path(*worker_flag) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "worker" / "tw-thumb-worker";
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no X display: run under xvfb-run -a\n");
    return 1;
  }
  fs::path corpus = "/usr/share/assimp/models";
  if (!fs::exists(corpus) || !fs::exists(exe)) {
    std::fprintf(stderr, "needs assimp-testmodels (scripts/bootstrap) and the worker at %s\n", exe.c_str());
    return 1;
  }
  bool have_f3d = bench::run_tool({"f3d", "--version"}, ::open("/dev/null", O_WRONLY)) == 0;
  fs::path work = bench::make_work_dir("thumb_worker_bench");
  int devnull = ::open("/dev/null", O_WRONLY);
  const int size = 512;

  // The size comes first in the pair, so sorting orders by size and, for equal sizes, by path.
  std::vector<std::pair<std::uintmax_t, fs::path>> candidates;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    // Lets `.FBX` match `.fbx`.
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".glb" || ext == ".gltf" || ext == ".fbx" || ext == ".obj" || ext == ".stl" || ext == ".ply")
      candidates.emplace_back(e.file_size(), e.path());
  }
  // Sorting through reverse iterators leaves the largest first: 10, 30, 20 becomes 30, 20, 10.
  std::sort(candidates.rbegin(), candidates.rend());

  Worker worker(exe.string());
  // Waiting here keeps the worker's start-up out of the model times. The line is compared as text,
  // so even an added space would count as not ready.
  if (worker.line() != R"({"ready":true})") {
    std::fprintf(stderr, "the worker did not become ready\n");
    return 1;
  }
  // Only files both sides render take part.
  std::vector<fs::path> files;
  int id = 0;
  // Probes at 64 px from the largest down, until 20 files pass or none are left. Each chosen file
  // has then been read once by each side taking part, before any timing.
  for (const auto& [bytes, path] : candidates) {
    if (files.size() == 20) break;
    if (!worker.render(++id, path, work / "probe.png", 64)) continue;
    if (have_f3d && !f3d_render(path, work / "probe-f3d.png", 64, devnull)) continue;
    files.push_back(path);
  }
  std::printf("%zu files, largest %s\n", files.size(), files.empty() ? "-" : files.front().c_str());

  std::map<fs::path, std::vector<double>> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&] {
      for (const auto& f : files) {
        // Covers the request, the render and the reply, but no process start.
        auto start = std::chrono::steady_clock::now();
        if (!worker.render(++id, f, work / "ours.png", size)) std::printf("worker failed on %s\n", f.c_str());
        ours[f].push_back(seconds_since(start));
      }
    };
    auto run_theirs = [&] {
      if (!have_f3d) return;
      for (const auto& f : files) {
        // Covers the removal of the old picture and a whole f3d process, from start to exit.
        auto start = std::chrono::steady_clock::now();
        if (!f3d_render(f, work / "f3d.png", size, devnull)) std::printf("f3d failed on %s\n", f.c_str());
        theirs[f].push_back(seconds_since(start));
      }
    };
    // Swapping the order each round keeps one side from always finding the files freshly read by
    // the other.
    if (r % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }
  std::vector<double> ours_medians, theirs_medians;
  for (const auto& f : files) {
    // First the median over the rounds of one file, then below the median over the files, so that
    // neither one slow round nor one heavy model sets the result.
    double o = bench::median(ours[f]);
    ours_medians.push_back(o);
    if (have_f3d) {
      double t = bench::median(theirs[f]);
      theirs_medians.push_back(t);
      std::printf("%-70s worker %7.1f ms  f3d %7.1f ms\n", f.lexically_relative(corpus).c_str(), o * 1e3, t * 1e3);
    } else {
      std::printf("%-70s worker %7.1f ms\n", f.lexically_relative(corpus).c_str(), o * 1e3);
    }
  }
  std::printf("median per model at %d px: worker %.1f ms", size, bench::median(ours_medians) * 1e3);
  if (have_f3d) {
    // A ratio of the two medians, not a median of ratios; below 1, the worker is faster.
    std::printf(", f3d --output %.1f ms, ratio %.2f", bench::median(theirs_medians) * 1e3,
                bench::median(ours_medians) / bench::median(theirs_medians));
  } else {
    std::printf(" (f3d not installed: no comparison)");
  }
  std::printf(" (%d rounds)\n", rounds);
  fs::remove_all(work);
  return 0;
}
