#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/extractors/cinema_4d.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandIn = TW2_THUMB_WORKER_STAND_IN;

RgbaPicture solid(std::uint32_t w, std::uint32_t h) {
  RgbaPicture p;
  p.width = w, p.height = h;
  p.pixels.assign(std::size_t{w} * h * 4, 200);
  return p;
}

// Sets an environment variable of this process for one scope; the value it
// had before comes back after.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> before;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* was = std::getenv(name.c_str())) before = was;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (before) ::setenv(name.c_str(), before->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

struct WorkerPool : ::testing::Test {
  tw2::testing::TempDir dir;
  std::shared_ptr<ThumbnailWorkerPool> pool;
  void SetUp() override { pool = make({}); }
  std::shared_ptr<ThumbnailWorkerPool> make(WorkerPoolLimits limits, fs::path worker = kStandIn) {
    auto created = ThumbnailWorkerPool::create(std::move(worker), limits);
    EXPECT_TRUE(created);
    return created ? *created : nullptr;
  }
  // Renders a source named `name` (its bytes "x") to a fresh output path.
  std::expected<void, ExtractError> render(const std::string& name, std::chrono::seconds timeout = 20s,
                                           ThumbnailWorkerPool* on = nullptr) {
    const fs::path src = dir.path() / name;
    std::ofstream(src) << "x";
    const fs::path out = dir.path() / (name + ".out");
    nlohmann::ordered_json request{{"src", src.string()}, {"out", out.string()}, {"size", 64}};
    return (on ? on : pool.get())->render(std::move(request), out, timeout);
  }
  std::string failure(const std::string& name) {
    auto r = render(name);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().detail;
  }
};

TEST_F(WorkerPool, ARenderedRequestLeavesTheWorkerForTheNext) {
  const fs::path log = dir.path() / "pids";
  ScopedEnv env("TW2_STANDIN_LOG", log.string());
  ASSERT_TRUE(render("one.png"));
  ASSERT_TRUE(render("two.png"));
  EXPECT_EQ(pool->live_count(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
  std::ifstream in(log);
  std::string first, second;
  in >> first >> second;
  EXPECT_EQ(first, second);  // the same process served both
}

TEST_F(WorkerPool, RepliesAndWhatBecomesOfTheWorker) {
  struct Case {
    std::string name;
    std::string error;  // "" for success
    std::uint32_t live_after;
  };
  const std::vector<Case> cases = {
      {"big rss=1200000001", "", 0},
      {"edge rss=1200000000", "", 1},
      {"nook", "worker: render failed", 1},
      {"fail", "worker: boom", 1},
      {"noout", "worker reported ok but produced no file", 1},
      {"mismatch", "worker reply id mismatch", 0},
  };
  for (const auto& c : cases) {
    auto pooled = make({});
    auto r = render(c.name, 20s, pooled.get());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), ExtractError::failed(c.error)) << c.name;
    }
    EXPECT_EQ(pooled->live_count(), c.live_after) << c.name;
    EXPECT_EQ(pooled->idle_count(), c.live_after) << c.name;
  }
  EXPECT_TRUE(failure("garbage").starts_with("worker protocol error: "));
  EXPECT_EQ(pool->live_count(), 0u);
}

// A file name that is not UTF-8 cannot be sent as it is, and a replaced one
// would name another file: the request fails before any worker is taken, and
// the pool serves the next.
TEST_F(WorkerPool, ASourceNameThatIsNotUtf8IsRefusedBeforeAWorkerIsAsked) {
  std::expected<void, ExtractError> r;
  ASSERT_NO_THROW(r = render("bad\xff.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "worker: the request holds a path that is not UTF-8");
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_TRUE(render("fine.png"));
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(WorkerPool, NoAnswerStopsTheWorker) {
  auto r = render("hang", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError::crashed());
  EXPECT_EQ(pool->live_count(), 0u);
  r = render("exit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError::crashed());
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_TRUE(render("fine"));  // a new worker takes over
}

TEST_F(WorkerPool, AWorkerThatIsNotReadyIsStopped) {
  ScopedEnv env("TW2_STANDIN_READY", "{\"ready\":false}");
  EXPECT_EQ(failure("a"), "worker not ready: {\"ready\":false}");
  EXPECT_EQ(pool->live_count(), 0u);
  auto missing = make({}, dir.path() / "no-such-worker");
  auto r = render("a", 5s, missing.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "worker spawn: No such file or directory");
  EXPECT_EQ(missing->live_count(), 0u);
}

// What a worker writes before its output ends counts as a line even without
// its line feed: a worker that dies with a message is not taken for silent.
TEST_F(WorkerPool, TheLastUnterminatedLineOfAWorkerIsRead) {
  struct Case {
    std::string name, script, error;
  };
  const std::vector<Case> cases = {
      {"dies-at-start", "printf 'cannot load libcineware'\n", "worker not ready: cannot load libcineware"},
      {"dies-answering",
       "echo '{\"ready\":true}'\nread line\nid=$(echo \"$line\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/')\n"
       "printf '{\"id\":%s,\"ok\":false,\"error\":\"last words\"}' \"$id\"\n",
       "worker: last words"},
  };
  for (const auto& c : cases) {
    const fs::path script = dir.path() / c.name;
    std::ofstream(script) << "#!/bin/sh\n" << c.script;
    fs::permissions(script, fs::perms::owner_all);
    auto scripted = make({}, script);
    auto r = render("a", 20s, scripted.get());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ExtractError::failed(c.error)) << c.name;
  }
}

TEST_F(WorkerPool, BusyWorkersMakeLaterCallersWaitUntilTheirDeadline) {
  WorkerPoolLimits one;
  one.max_workers = 1;
  auto single = make(one);
  auto hung = std::async(std::launch::async, [&] { return render("hang", 3s, single.get()); });
  while (single->live_count() == 0) std::this_thread::yield();  // the first caller holds the only slot
  const auto started = std::chrono::steady_clock::now();
  auto r = render("late", 1s, single.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "thumbnail workers busy past deadline");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(hung.get().error(), ExtractError::crashed());
}

TEST_F(WorkerPool, AWorkerServesALimitedNumberOfRequests) {
  WorkerPoolLimits two;
  two.max_requests = 2;
  auto limited = make(two);
  ASSERT_TRUE(render("a", 20s, limited.get()));
  EXPECT_EQ(limited->live_count(), 1u);
  ASSERT_TRUE(render("b", 20s, limited.get()));
  EXPECT_EQ(limited->live_count(), 0u);
  EXPECT_EQ(limited->idle_count(), 0u);
}

TEST_F(WorkerPool, TheReaperStopsWorkersIdleTooLong) {
  ASSERT_TRUE(render("a"));
  const auto now = std::chrono::steady_clock::now();
  pool->reap_idle_workers(now + 89s);
  EXPECT_EQ(pool->live_count(), 1u);
  pool->reap_idle_workers(now + 92s);
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(ThumbnailWebp, ReductionFollowsTheTwoStepRule) {
  struct Case {
    std::uint32_t w, h, size, out_w, out_h;
  };
  for (const Case& c : {Case{1000, 500, 256, 256, 128}, Case{2000, 100, 256, 256, 13}, Case{200, 100, 256, 200, 100}}) {
    auto encoded = encode_thumbnail_webp(solid(c.w, c.h), c.size);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->format, "webp");
    EXPECT_EQ(encoded->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(encoded->height, c.out_h) << c.w << "x" << c.h;
    auto back = decode_rendered_picture(encoded->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.out_w);
  }
  auto first = box_reduce_to_fit(solid(2000, 100), 512, 512);
  EXPECT_EQ(first.width, 512u);
  EXPECT_EQ(first.height, 26u);
  EXPECT_EQ(first.pixels[0], 200);
  EXPECT_FALSE(encode_thumbnail_webp(RgbaPicture{}, 64));
}

// A transparent pixel lends no colour to the pixel it is averaged into, so
// the edge of a cut-out does not take a fringe of whatever colour its
// invisible pixels happened to hold.
TEST(ThumbnailWebp, ReductionWeighsColourByAlpha) {
  // Clear red, opaque blue, then two clear black pixels.
  RgbaPicture cut_out{{255, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 1};
  const auto reduced = box_reduce_to_fit(cut_out, 2, 2);
  ASSERT_EQ(reduced.width, 2u);
  ASSERT_EQ(reduced.height, 1u);
  EXPECT_EQ(reduced.pixels, (std::vector<std::uint8_t>{0, 0, 255, 127, 0, 0, 0, 0}));
}

// The quicker encoder settings must still give back every pixel, on each of
// the encoder's roads: a noisy picture (photograph-like), a drawing (a flat
// background with anti-aliased strokes) and dense hatching (no flat run, but
// few colours), with varied opaque and half-transparent pixels, at a size
// that is encoded unscaled.
TEST(ThumbnailWebp, EncodingIsLosslessOnNoisyAndDrawnPictures) {
  RgbaPicture noisy;
  noisy.width = 97, noisy.height = 61;
  noisy.pixels.resize(std::size_t{noisy.width} * noisy.height * 4);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < noisy.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    noisy.pixels[i] = static_cast<std::uint8_t>(seed >> 16);
    if (i % 4 == 3) noisy.pixels[i] = static_cast<std::uint8_t>(1 + (seed >> 24) % 255);  // never fully transparent
  }
  RgbaPicture drawn;
  drawn.width = 120, drawn.height = 90;
  drawn.pixels.resize(std::size_t{drawn.width} * drawn.height * 4);
  for (std::uint32_t y = 0; y < drawn.height; ++y)
    for (std::uint32_t x = 0; x < drawn.width; ++x) {
      std::uint8_t* q = &drawn.pixels[(std::size_t{y} * drawn.width + x) * 4];
      q[0] = 250, q[1] = 248, q[2] = 240, q[3] = x < 30 ? 128 : 255;
      for (std::uint32_t k = 0; k < 3; ++k) {
        const int d = static_cast<int>((x + 2 * y + 17 * k) % 60);  // diagonal strokes, three pixels of ramp
        if (d < 3) q[0] = static_cast<std::uint8_t>(40 * k + 60 * d), q[1] = static_cast<std::uint8_t>(20 + 70 * d),
                   q[2] = static_cast<std::uint8_t>(200 - 30 * k);
      }
    }
  RgbaPicture hatched;
  hatched.width = 100, hatched.height = 70;
  hatched.pixels.resize(std::size_t{hatched.width} * hatched.height * 4);
  for (std::uint32_t y = 0; y < hatched.height; ++y)
    for (std::uint32_t x = 0; x < hatched.width; ++x) {
      const std::uint32_t level = (x * 7 + y * 3) % 120;  // a blend of two colours, 240 with the alpha
      std::uint8_t* q = &hatched.pixels[(std::size_t{y} * hatched.width + x) * 4];
      q[0] = static_cast<std::uint8_t>(level), q[1] = static_cast<std::uint8_t>(255 - level), q[2] = 90;
      q[3] = y < 10 ? 100 : 255;
    }
  for (const RgbaPicture* p : {&noisy, &drawn, &hatched}) {
    auto encoded = encode_thumbnail_webp(*p, 128);
    ASSERT_TRUE(encoded);
    auto back = decode_rendered_picture(encoded->bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, p->width);
    ASSERT_EQ(back->height, p->height);
    EXPECT_EQ(back->pixels, p->pixels) << p->width << "x" << p->height;
  }
}

struct ToolsFolder : ::testing::Test {
  tw2::testing::TempDir dir;
  fs::path tools = dir.path() / "tools";
  void SetUp() override {
    fs::create_directories(tools);
    fs::create_symlink(kStandIn, tools / "tw-thumb-worker");
    fs::create_symlink("/bin/sleep", tools / "sleep");
  }
};

TEST_F(ToolsFolder, OneShotRunsAndTheirFailures) {
  const fs::path src = dir.path() / "in.c4d", out = dir.path() / "out.png";
  std::ofstream(src) << "x";
  EXPECT_TRUE(run_tool_once(tools, "tw-thumb-worker", {"cineware", src.string(), out.string(), "--size", "64"}, out, 20s));
  auto r = run_tool_once(tools, "tw-thumb-worker", {"cineware", src.string(), out.string()}, dir.path() / "else", 20s);
  EXPECT_EQ(r.error().detail, "tw-thumb-worker produced no output at " + (dir.path() / "else").string());
  const fs::path bad = dir.path() / "fail.c4d";
  std::ofstream(bad) << "x";
  r = run_tool_once(tools, "tw-thumb-worker", {"cineware", bad.string(), out.string()}, out, 20s);
  EXPECT_EQ(r.error().detail, "tw-thumb-worker exited with 1: cannot load");
  r = run_tool_once(tools, "missing", {}, out, 20s);
  EXPECT_EQ(r.error().detail, "tool not found: " + (tools / "missing").string());
  r = run_tool_once(tools, "sleep", {"30"}, out, 1s);
  EXPECT_EQ(r.error(), ExtractError::crashed());
  // A tool that leaves a child holding its standard error is done when it exits.
  const fs::path forks = tools / "forks";
  std::ofstream(forks) << "#!/bin/sh\nsleep 600 &\n: > \"$1\"\n";
  fs::permissions(forks, fs::perms::owner_all);
  fs::remove(out);
  EXPECT_TRUE(run_tool_once(tools, "forks", {out.string()}, out, 1200s));
}

TEST_F(ToolsFolder, Cinema4dPreviewsThroughThePoolOrOneShot) {
  auto picture = encode_thumbnail_webp(solid(300, 150), 300);
  ASSERT_TRUE(picture);
  const std::span<const std::uint8_t> bytes(picture->bytes);
  // Without a pool: the one-shot run, the bytes written to "input.c4d".
  Cinema4dExtractor alone(tools, nullptr);
  auto out = alone.extract(bytes, 64, "c4d", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  EXPECT_EQ(out->thumbnail->width, 64u);
  EXPECT_EQ(out->thumbnail->height, 32u);
  EXPECT_FALSE(out->metadata);
  // A pooled render that fails falls back to the one-shot run.
  auto pool = ThumbnailWorkerPool::create(kStandIn);
  ASSERT_TRUE(pool);
  const fs::path nook = dir.path() / "nook.c4d";
  std::ofstream(nook, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  Cinema4dExtractor pooled(tools, *pool);
  out = pooled.extract({}, 64, "c4d", nook.string());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*pool)->idle_count(), 1u);
  // A source that is no picture ends in the decoder's text.
  const fs::path junk = dir.path() / "junk.c4d";
  std::ofstream(junk) << "not a picture";
  out = pooled.extract({}, 64, "c4d", junk.string());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().detail.starts_with("decode: ")) << out.error().detail;
}

TEST_F(ToolsFolder, TheFileKindTablesGiveCinema4dItsExtractor) {
  FileKindTableOptions options;
  options.worker_folder = tools;
  auto registry = build_file_kind_tables(options, make_builtin_extractor);
  EXPECT_NE(registry.preview_extractor_for("C4D"), nullptr);
  EXPECT_EQ(build_file_kind_tables({}, make_builtin_extractor).preview_extractor_for("c4d"), nullptr);
}

// Whatever ends a worker, what it wrote in its temporary folder goes with
// it: a killed worker cannot remove it itself, and a model converted for a
// render can take gigabytes.
TEST(WorkerTemporaryFiles, NoneStayWhateverEndsTheWorker) {
  WorkerPoolLimits one_request;
  one_request.max_requests = 1;
  struct Case {
    std::string name;
    fs::path worker;
    std::string source;  // "pipe" is a named pipe, "missing" no file, others hold "x"
    WorkerPoolLimits limits;
    std::chrono::seconds timeout;
  };
  const std::vector<Case> cases = {
      // Opening the pipe waits for a writer, so the worker never answers.
      {"real worker killed for no answer", TW2_THUMB_WORKER, "pipe", {}, 1s},
      {"real worker stopped after its last request", TW2_THUMB_WORKER, "missing", one_request, 60s},
      {"stand-in killed for no answer", kStandIn, "hang", {}, 1s},
      {"stand-in stopped for a reply that is not JSON", kStandIn, "garbage", {}, 20s},
      {"stand-in stopped for another request's reply", kStandIn, "mismatch", {}, 20s},
      {"stand-in that ended by itself", kStandIn, "exit", {}, 20s},
  };
  for (const auto& c : cases) {
    tw2::testing::TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    ScopedEnv scoped("TMPDIR", tmp.string());
    const fs::path src = dir.path() / (c.source + ".c4d");
    if (c.source == "pipe")
      ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0) << c.name;
    else if (c.source != "missing")
      std::ofstream(src) << "x";
    auto pool = ThumbnailWorkerPool::create(c.worker, c.limits);
    ASSERT_TRUE(pool) << c.name;
    const fs::path out = dir.path() / "out.png";
    nlohmann::ordered_json request{{"kind", "cineware"}, {"src", src.string()}, {"out", out.string()}, {"size", 64}};
    EXPECT_FALSE((*pool)->render(std::move(request), out, c.timeout)) << c.name;
    EXPECT_EQ((*pool)->live_count(), 0u) << c.name;
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << c.name;
    pool->reset();
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace tw2::file_metadata

namespace tw2::file_metadata {
namespace {

// The real render worker speaks the same protocol: a refused request is a
// well-formed failure reply and the worker stays for the next one.
TEST(RealWorker, ARefusedRequestKeepsTheWorker) {
  tw2::testing::TempDir dir;
  auto pool = ThumbnailWorkerPool::create(TW2_THUMB_WORKER);
  ASSERT_TRUE(pool);
  const fs::path out = dir.path() / "out.png";
  nlohmann::ordered_json request{{"kind", "cineware"}, {"src", (dir.path() / "missing.c4d").string()},
                                 {"out", out.string()}, {"size", 64}};
  auto r = (*pool)->render(std::move(request), out, 60s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("worker: ")) << r.error().detail;
  EXPECT_EQ((*pool)->idle_count(), 1u);
}

// A stopped worker leaves nothing in the temporary folder: it is let end on
// its closed input rather than killed while it could still clean up.
TEST(RealWorker, AStoppedWorkerLeavesNoTemporaryFolder) {
  tw2::testing::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ScopedEnv scoped("TMPDIR", tmp.string());
  auto pool = ThumbnailWorkerPool::create(TW2_THUMB_WORKER);
  ASSERT_TRUE(pool);
  const fs::path out = dir.path() / "out.png";
  nlohmann::ordered_json request{{"kind", "cineware"}, {"src", (dir.path() / "missing.c4d").string()},
                                 {"out", out.string()}, {"size", 64}};
  ASSERT_FALSE((*pool)->render(std::move(request), out, 60s));
  ASSERT_EQ((*pool)->live_count(), 1u);
  (*pool)->reap_idle_workers(std::chrono::steady_clock::now() + 92s);
  EXPECT_EQ((*pool)->live_count(), 0u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace tw2::file_metadata
