/*
 * Checks the thumbnail scheduler mostly through fake providers whose renders can be held, so queue
 * order, shared jobs, priorities and cancellation are observed without relying on sleeps. Many
 * tests park the only worker on a first job, queue work behind it, open the gate and then wait for
 * an exact number of callbacks before reading what was recorded. Results are delivered on worker
 * threads and cancellations on the submitting thread, so the provider and the callback collector
 * each guard their state with a mutex. One test swaps the fakes for the real cache and extractors,
 * to tell a drawn picture from a cached or chosen one.
 */
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include "quiet_provider.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "vossel/testing/temp_dir.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tw2::file_metadata {
namespace {

// A provider whose renders the test can hold, and which records their order
// and how many ran at once.
class GatedProvider : public test::QuietProvider {
 public:
  // Guards the fields below while workers run. Tests read order and max_running without it only
  // after waiting for the answers of the jobs they submitted.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  // started only grows, so it can be waited on; running falls again when a render passes the gate,
  // and max_running keeps its peak.
  int running = 0, max_running = 0, started = 0;
  std::vector<std::string> order;

  // Holds renders that reach the wait after this call; one that has already passed the gate goes
  // on.
  void close_gate() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Counts renders since the provider was made, not since this call, so with n = 1 it returns at
  // once if any render has ever started.
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= n; });
  }

  // Records the call first, then waits at the gate, and only then picks its outcome from the id:
  // "broken" fails, "nosource" asks for the bytes and passes on their error, and other ids succeed
  // with a path built from the id.
  std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(const ContentLocator& locator, const ThumbnailResolution&,
                                                                   ContentSource source, const std::string&,
                                                                   const std::optional<std::string>&) override {
    {
      std::unique_lock lock(mutex);
      ++started;
      order.push_back(locator.first);
      max_running = std::max(max_running, ++running);
      // Wakes wait_started, which shares this condition variable with the gate; both sides recheck
      // their own predicate, so a wake-up meant for the other does no harm.
      changed.notify_all();
      // The wait releases the mutex, so other workers can enter and be counted in running while
      // this render is held.
      changed.wait(lock, [&] { return open; });
      --running;
    }
    if (locator.first == "broken") return std::unexpected(ExtractError::failed("no luck"));
    if (locator.first == "nosource") {
      // The bytes themselves are not used. Calling the source is what brings out the error of a
      // request that has none.
      auto bytes = source();
      if (!bytes) return std::unexpected(bytes.error());
    }
    return ResolvedThumbnail{"/pictures/" + locator.first + ".webp", nlohmann::json{{"k", locator.first}}, true};
  }
  std::expected<std::vector<bool>, ExtractError> has_cached_render(const std::vector<ContentLocator>& l,
                                                                   const ThumbnailResolution&) override {
    return std::vector<bool>(l.size(), true);
  }
};

// Collects callbacks; waits until a number of them arrived.
struct Results {
  std::mutex mutex;
  std::condition_variable arrived;
  // Answers in order of arrival across all labels, each with the name given to completion(), which
  // tells apart two submissions under one label.
  std::vector<std::pair<std::string, ThumbnailJobResult>> all;

  // The callback keeps a plain pointer to this object, so the object has to outlive every job that
  // holds the callback.
  ThumbnailCompletion completion(std::string who) {
    return std::make_shared<std::function<void(const ThumbnailJobResult&)>>([this, who](const ThumbnailJobResult& r) {
      // A cancellation calls this on the thread that submits or cancels, so a test must not hold
      // this mutex while it calls the scheduler, or it would lock it twice.
      std::lock_guard lock(mutex);
      all.emplace_back(who, r);
      arrived.notify_all();
    });
  }
  // n is the total since the start, cancelled answers and the blocker's included. Too high a
  // number waits forever, as there is no timeout.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return all.size() >= n; });
  }
};

// Two calls with the same id give requests that share one job, unless the test changes a field
// that is part of the key.
ThumbnailRequest request(const std::string& id, bool no_source = false) {
  ThumbnailRequest r;
  r.locator = ContentLocator::content(id);
  r.locator_text = "blob:" + id;
  r.extension = "png";
  r.no_source = no_source;
  // Always yields one byte, even when no_source is set, so an error about a missing source can
  // only come from the flag.
  r.source = []() -> std::expected<std::vector<std::uint8_t>, ExtractError> { return std::vector<std::uint8_t>{1}; };
  return r;
}

std::vector<ThumbnailRequest> batch(std::initializer_list<const char*> ids) {
  std::vector<ThumbnailRequest> out;
  for (const char* id : ids) out.push_back(request(id));
  return out;
}

struct SchedulerFixture {
  std::shared_ptr<GatedProvider> provider = std::make_shared<GatedProvider>();
  std::shared_ptr<ThumbnailScheduler> scheduler;
  Results results;
  // One worker by default, which makes the order of renders follow the queue exactly; only the
  // worker-count test asks for more.
  explicit SchedulerFixture(unsigned workers = 1) { scheduler = ThumbnailScheduler::create(provider, workers); }
  ~SchedulerFixture() {
    // The gate opens before the shutdown because a worker held in a render cannot finish until
    // then. Both happen in the destructor body, while results, which late callbacks write to,
    // still exists.
    provider->open_gate();
    scheduler->shutdown();
  }
  // Occupies the single worker until the gate opens.
  void block_worker() {
    // Closed before the job is submitted, otherwise "first" could run through before the test has
    // queued anything.
    provider->close_gate();
    scheduler->submit_thumbnail_batch("blocker", batch({"first"}), 3, results.completion("blocker"));
    // Once "first" has started it is no longer queued, so queued_jobs() counts just what the test
    // adds next. This expects a fixture on which nothing has run yet.
    provider->wait_started(1);
  }
};

TEST(ThumbnailScheduler, HigherPriorityRunsFirstAndJoiningKeepsPriority) {
  SchedulerFixture f;
  f.block_worker();
  f.scheduler->submit_thumbnail_batch("metadata-resolver-full", batch({"meta"}), 0, f.results.completion("meta"));
  f.scheduler->submit_thumbnail_batch("ui", batch({"ui"}), 1, f.results.completion("ui"));
  // Joining "meta" at priority 3 adds a waiter only.
  f.scheduler->submit_thumbnail_batch("urgent", batch({"meta"}), 3, f.results.completion("urgent"));
  f.provider->open_gate();
  // Four answers: the blocker, "ui", and "meta" once for each of its two waiters.
  f.results.wait_for(4);
  // "meta" was queued at 0 and "ui" at 1. Had the join at 3 raised the shared job, "meta" would
  // come before "ui"; it also appears once, so one render served both waiters.
  EXPECT_EQ(f.provider->order, (std::vector<std::string>{"first", "ui", "meta"}));
  int meta_calls = 0;
  for (auto& [who, r] : f.results.all)
    if (r.locator == "blob:meta") {
      ++meta_calls;
      EXPECT_FALSE(r.cancelled);
      EXPECT_EQ(r.picture_path, "/pictures/meta.webp");
    }
  EXPECT_EQ(meta_calls, 2);
}

TEST(ThumbnailScheduler, ResubmittingALabelCancelsWhatItNoLongerAsksFor) {
  SchedulerFixture f;
  f.block_worker();
  f.scheduler->submit_thumbnail_batch("ui", batch({"a", "b"}), 1, f.results.completion("ui-1"));
  f.scheduler->submit_thumbnail_batch("other", batch({"b"}), 1, f.results.completion("other"));
  // The new batch replaces the label's old one, so "a" and "b" lose their "ui" waiter. The
  // callbacks run inside this call, which is why the check below needs no wait.
  f.scheduler->submit_thumbnail_batch("ui", batch({"c"}), 1, f.results.completion("ui-2"));
  {
    std::lock_guard lock(f.results.mutex);
    ASSERT_EQ(f.results.all.size(), 2u);  // both waiters of the first batch, called at once
    for (auto& [who, r] : f.results.all) {
      EXPECT_EQ(who, "ui-1");
      EXPECT_TRUE(r.cancelled);
      EXPECT_FALSE(r.picture_path);
    }
  }
  EXPECT_EQ(f.scheduler->queued_jobs(), 2u);  // "b" stays for "other"; "a" left
  f.provider->open_gate();
  // Two cancellations, then the blocker, "b" for "other" and "c" for "ui-2".
  f.results.wait_for(5);
  // "b" and "c" have equal priority, so the test compares which jobs ran and leaves their order
  // open.
  std::sort(f.provider->order.begin(), f.provider->order.end());
  EXPECT_EQ(f.provider->order, (std::vector<std::string>{"b", "c", "first"}));
}

// Pushing adds to a label's work: nothing queued is dropped, a known key
// Requests that share one job but name it apart are each answered, and
// cancelled, under their own locator.
TEST(ThumbnailScheduler, RequestsSharingAJobAreAnsweredUnderTheirOwnLocators) {
  SchedulerFixture f;
  f.block_worker();
  // Changes only the text of the locator. The locator itself stays the same, so all three requests
  // fall on one job.
  auto named = [](const char* text) {
    ThumbnailRequest r = request("same");
    r.locator_text = text;
    return r;
  };
  std::vector<ThumbnailRequest> ui;
  ui.push_back(named("ver:same|a.png"));
  ui.push_back(named("ver:same|b.png"));
  f.scheduler->submit_thumbnail_batch("ui", std::move(ui), 1, f.results.completion("ui"));
  std::vector<ThumbnailRequest> resolver;
  resolver.push_back(named("blob:same"));
  f.scheduler->submit_thumbnail_batch("resolver", std::move(resolver), 0, f.results.completion("resolver"));
  // Takes away one waiter of the shared job; the two from "ui" keep it queued.
  f.scheduler->cancel_thumbnail_label("resolver");
  f.provider->open_gate();
  // The blocker, the cancelled "blob:same" and the two "ui" names, although only one render
  // answers both of these.
  f.results.wait_for(4);
  std::map<std::string, std::pair<std::string, bool>> answers;  // locator -> who, cancelled
  for (auto& [who, r] : f.results.all)
    if (who != "blocker") answers[r.locator] = {who, r.cancelled};
  EXPECT_EQ(answers, (std::map<std::string, std::pair<std::string, bool>>{
                         {"blob:same", {"resolver", true}},
                         {"ver:same|a.png", {"ui", false}},
                         {"ver:same|b.png", {"ui", false}}}));
}

// gains a waiter, and the label's queued jobs take the new priority.
TEST(ThumbnailScheduler, PushingKeepsTheLabelsJobsAndRaisesTheirPriority) {
  SchedulerFixture f;
  f.block_worker();
  f.scheduler->push_thumbnail_jobs("replay", batch({"a"}), 1, f.results.completion("replay-1"));
  f.scheduler->submit_thumbnail_batch("ui", batch({"ui"}), 2, f.results.completion("ui"));
  // "a" is already queued under this label, so it gains a second waiter and moves from 1 to 3,
  // ahead of "ui" at 2. A join from another label, as tested above, does not raise a job.
  f.scheduler->push_thumbnail_jobs("replay", batch({"a", "b"}), 3, f.results.completion("replay-2"));
  // "a", "b" and "ui": the second push of "a" made no new job.
  EXPECT_EQ(f.scheduler->queued_jobs(), 3u);
  f.provider->open_gate();
  // The blocker, "ui", "b", and "a" twice, from four renders.
  f.results.wait_for(5);
  EXPECT_EQ(f.provider->order.size(), 4u);
  // Only the last place is checked, since "a" and "b" share priority 3.
  EXPECT_EQ(f.provider->order.back(), "ui") << "both replay jobs went ahead";
  int answered_a = 0;
  for (auto& [who, r] : f.results.all) {
    EXPECT_FALSE(r.cancelled) << who;
    if (r.locator == "blob:a") ++answered_a;
  }
  EXPECT_EQ(answered_a, 2);
}

// A callback that throws costs neither the other waiters their answer nor the
// thread it runs on: the worker for results, the submitter for cancellations.
TEST(ThumbnailScheduler, AThrowingCallbackLeavesTheOtherWaitersAnswered) {
  SchedulerFixture f;
  f.block_worker();
  auto throwing = std::make_shared<std::function<void(const ThumbnailJobResult&)>>(
      [](const ThumbnailJobResult&) { throw std::runtime_error("requester gone"); });
  // The throwing waiter joins "x" first and "b" second, so the render of "x" has to answer both.
  f.scheduler->submit_thumbnail_batch("a", batch({"x"}), 1, throwing);
  f.scheduler->submit_thumbnail_batch("b", batch({"x"}), 1, f.results.completion("b"));
  auto on_y_throws = std::make_shared<std::function<void(const ThumbnailJobResult&)>>(
      [record = f.results.completion("c-1")](const ThumbnailJobResult& r) {
        // Throws before recording, so "y" never shows up among the results and must not be counted
        // in the wait below.
        if (r.locator == "blob:y") throw std::runtime_error("requester gone");
        (*record)(r);
      });
  f.scheduler->submit_thumbnail_batch("c", batch({"y", "w"}), 1, on_y_throws);
  // Drops "y" and "w" on this thread. The exception for "y" must neither leave this call nor keep
  // "w" from being told.
  f.scheduler->submit_thumbnail_batch("c", batch({"z"}), 1, f.results.completion("c-2"));
  f.provider->open_gate();
  // The blocker, "x" for "b", the cancelled "w", and "z".
  f.results.wait_for(4);
  std::map<std::string, ThumbnailJobResult> by_locator;
  for (auto& [who, r] : f.results.all) by_locator[who + " " + r.locator] = r;
  ASSERT_EQ(by_locator.size(), 4u);
  EXPECT_TRUE(by_locator.at("c-1 blob:w").cancelled);
  EXPECT_EQ(by_locator.at("b blob:x").picture_path, "/pictures/x.webp");
  EXPECT_EQ(by_locator.at("c-2 blob:z").picture_path, "/pictures/z.webp");
}

// The last owner can be something a waiter holds, released on a worker after
// its callback: the scheduler then ends on that worker, and the worker stops
// without touching it again.
TEST(ThumbnailScheduler, TheLastOwnerReleasedOnAWorkerEndsTheScheduler) {
  struct WatchedProvider : test::QuietProvider {
    std::shared_future<void> go;
    std::promise<void>* gone = nullptr;
    // Signals that the provider is destroyed. The pointer has to be set before the provider can
    // go, and the promise must outlive it.
    ~WatchedProvider() override { gone->set_value(); }
    std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(const ContentLocator& locator,
                                                                     const ThumbnailResolution&, ContentSource,
                                                                     const std::string&,
                                                                     const std::optional<std::string>&) override {
      // Keeps the job running until the test has let go of its own reference to the scheduler.
      go.wait();
      return ResolvedThumbnail{"/pictures/" + locator.first + ".webp", nlohmann::json{}, true};
    }
  };
  std::promise<void> go, gone;
  auto ended = gone.get_future();
  auto provider = std::make_shared<WatchedProvider>();
  provider->go = go.get_future().share();
  provider->gone = &gone;
  std::promise<std::thread::id> answered;
  auto answered_on = answered.get_future();
  {
    // The provider is moved in, so the test keeps no reference that would delay its destructor.
    auto scheduler = ThumbnailScheduler::create(std::move(provider), 2);
    auto completion = std::make_shared<std::function<void(const ThumbnailJobResult&)>>(
        [owner = scheduler, &answered](const ThumbnailJobResult&) { answered.set_value(std::this_thread::get_id()); });
    scheduler->submit_thumbnail_batch("ui", batch({"a"}), 1, std::move(completion));
  }
  go.set_value();  // the running job and its waiter are the only owners left
  // A different thread id proves that the callback ran on a worker, not on the test's thread.
  EXPECT_NE(answered_on.get(), std::this_thread::get_id());
  ended.wait();  // the provider goes last of all the scheduler holds
}

TEST(ThumbnailScheduler, CancelDropsALabelsJobs) {
  SchedulerFixture f;
  f.block_worker();
  f.scheduler->submit_thumbnail_batch("metadata-resolver-full", batch({"x", "y"}), 0, f.results.completion("m"));
  f.scheduler->cancel_thumbnail_label("metadata-resolver-full");
  // A label that has no jobs; cancelling it is expected to change nothing.
  f.scheduler->cancel_thumbnail_label("metadata-resolver-changes");
  EXPECT_EQ(f.scheduler->queued_jobs(), 0u);
  // Both cancellations arrive while the worker is still held, so they do not depend on a render
  // finishing.
  f.results.wait_for(2);
  f.provider->open_gate();
  f.results.wait_for(3);
  EXPECT_EQ(f.provider->order, std::vector<std::string>{"first"});
  // An empty batch changes nothing.
  f.scheduler->submit_thumbnail_batch("ui", {}, 1, f.results.completion("none"));
  EXPECT_EQ(f.scheduler->queued_jobs(), 0u);
}

TEST(ThumbnailScheduler, ErrorsAndMissingSourcesReachTheWaiter) {
  SchedulerFixture f;
  std::vector<ThumbnailRequest> requests;
  requests.push_back(request("broken"));
  requests.push_back(request("nosource", true));
  // The gate was never closed, so both jobs run straight through.
  f.scheduler->submit_thumbnail_batch("ui", std::move(requests), 1, f.results.completion("ui"));
  f.results.wait_for(2);
  for (auto& [who, r] : f.results.all) {
    EXPECT_FALSE(r.picture_path);
    EXPECT_FALSE(r.metadata);
    if (r.locator == "blob:broken") {
      EXPECT_EQ(r.error, "extraction failed: no luck");
    }
    if (r.locator == "blob:nosource") {
      // The request's own source would have returned a byte, so this error shows that the flag
      // overrides it.
      EXPECT_EQ(r.error, "unsupported format");
      EXPECT_TRUE(r.no_source);
    }
  }
}

TEST(ThumbnailScheduler, ManyQueuedJobsStayWithinTheWorkerCount) {
  SchedulerFixture f(3);
  constexpr int kJobs = 10000;
  std::vector<ThumbnailRequest> requests;
  for (int i = 0; i < kJobs; ++i) requests.push_back(request("j" + std::to_string(i)));
  f.scheduler->submit_thumbnail_batch("ui", std::move(requests), 1, f.results.completion("ui"));
  f.results.wait_for(kJobs);
  EXPECT_EQ(f.results.all.size(), static_cast<std::size_t>(kJobs));
  // Only an upper bound and at least one are certain; how many renders overlap depends on thread
  // timing.
  EXPECT_LE(f.provider->max_running, 3);
  EXPECT_GE(f.provider->max_running, 1);
}

TEST(ThumbnailScheduler, PrioritiesAndKeys) {
  // 0, 1 and 2 become 1, 2 and 3; the larger values tried, 3 and 200, fall back to 1.
  const std::pair<int, int> table[] = {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {200, 1}};
  for (auto [argument, priority] : table) EXPECT_EQ(request_priority(static_cast<std::uint8_t>(argument)), priority);
  auto a = request("same");
  auto b = request("same");
  b.project_file = FileThumbnailRef{"x.png", ProjectId{1}};
  // The same content asked for on behalf of a project file is a separate job, because a picture
  // may be chosen for that file.
  EXPECT_FALSE(make_job_key(a) == make_job_key(b));
  b.project_file.reset();
  b.resolution = ThumbnailResolution::high_of(512);
  EXPECT_EQ(make_job_key(b).resolution, "high_512");
  auto w = request("w");
  w.locator = ContentLocator::working_copy("1_2", "p/q.png");
  EXPECT_EQ(make_job_key(w).source_kind, "working_copy");
  // The identity of a working copy joins its two parts with a colon.
  EXPECT_EQ(make_job_key(w).source_identity, "1_2:p/q.png");
  EXPECT_GE(ThumbnailScheduler::create(nullptr)->worker_count(), 1u);
}

// Over the real cache and extractors: only a job that draws its picture
// says it generated it.
TEST(ThumbnailScheduler, OnlyAJobThatDrawsThePictureGeneratedIt) {
  vossel::testing::TempDir dir;
  auto cache = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
  ASSERT_TRUE(cache);
  auto kinds = std::make_shared<ExtractorRegistry>(build_file_kind_tables({}));
  auto scheduler = ThumbnailScheduler::create(make_metadata_provider(*cache, kinds), 1);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="red"/></svg>)";
  const FileThumbnailRef chosen_file{"art/logo.svg", ProjectId{7}};
  auto logo = [&](bool chosen) {
    ThumbnailRequest r = request("logo");
    r.extension = "svg";
    if (chosen) r.project_file = chosen_file;
    r.source = [svg]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
      return std::vector<std::uint8_t>(svg.begin(), svg.end());
    };
    return r;
  };
  Results results;
  // Submits one request and returns its answer. Runs follow one another, so the last entry is the
  // one just waited for.
  auto run = [&](ThumbnailRequest r) {
    const std::size_t before = results.all.size();
    std::vector<ThumbnailRequest> one;
    one.push_back(std::move(r));
    scheduler->submit_thumbnail_batch("ui", std::move(one), 1, results.completion("ui"));
    results.wait_for(before + 1);
    std::lock_guard lock(results.mutex);
    return results.all.back().second;
  };

  const auto drawn = run(logo(false));
  ASSERT_TRUE(drawn.picture_path) << drawn.error.value_or("");
  EXPECT_TRUE(drawn.generated);
  const auto cached = run(logo(false));
  EXPECT_EQ(cached.picture_path, drawn.picture_path);
  EXPECT_FALSE(cached.generated) << "the cache's picture was not drawn by the job";

  // An 8 by 8 picture has 8 * 8 * 4 = 256 bytes, every channel 90, and the size limit of 8 leaves
  // it unscaled.
  auto picture = encode_thumbnail_webp(RgbaPicture{std::vector<std::uint8_t>(8 * 8 * 4, 90), 8, 8}, 8);
  ASSERT_TRUE(picture);
  // Stored under a working-copy locator, while the request names content "logo". The file
  // reference is what links the two.
  auto stored = (*cache)->set_render_override(ContentLocator::working_copy("1_1", chosen_file.rel_path),
                                              ThumbnailResolution::low(), picture->bytes, chosen_file);
  ASSERT_TRUE(stored && *stored);
  const auto pinned = run(logo(true));
  ASSERT_TRUE(pinned.picture_path);
  EXPECT_EQ(*pinned.picture_path, (*stored)->string());
  EXPECT_FALSE(pinned.generated) << "a chosen picture is not drawn by the job";
  // results is declared after scheduler and so destroyed before it; the shutdown comes while the
  // callbacks' target still exists.
  scheduler->shutdown();
}

// The mesh lookup of an external-actor file and the small-size fill are
// separate extras: the lookup failing leaves the result as it was and the
// fill still runs.
TEST(ThumbnailScheduler, AFailingActorLookupStillFillsTheSmallRender) {
  struct ActorProvider : test::QuietProvider {
    std::filesystem::path picture;
    // Has no lock, so the test reads it only after the scheduler's shutdown.
    std::vector<ContentLocator> filled;
    std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(const ContentLocator& locator,
                                                                     const ThumbnailResolution&, ContentSource,
                                                                     const std::string&,
                                                                     const std::optional<std::string>&) override {
      // The mesh package is read from the working copy; the actor itself is committed content.
      if (locator.kind == ContentLocator::Kind::working_copy) throw std::runtime_error("package unreadable");
      return ResolvedThumbnail{picture.string(), nlohmann::json{{"actor", {{"reference", "/Game/Props/Rock.Rock"}}}}, true};
    }
    std::expected<std::optional<std::filesystem::path>, ExtractError> set_render_override(
        const ContentLocator& locator, const ThumbnailResolution& resolution, std::span<const std::uint8_t>,
        const std::optional<FileThumbnailRef>& file) override {
      // The job asks for high 512, and the extra fill stores the low size under the actor's own
      // content, with no file reference.
      EXPECT_EQ(resolution, ThumbnailResolution::low());
      EXPECT_FALSE(file);
      filled.push_back(locator);
      return std::optional<std::filesystem::path>{};
    }
  };
  vossel::testing::TempDir dir;
  const std::string rel = "MyGame/Content/__ExternalActors__/Maps/A.gasset";
  const auto project = dir.path() / "project";
  std::filesystem::create_directories(project / "MyGame/Content/Props");
  // "/Game/Props/Rock.Rock" stands for this file under MyGame/Content. It exists, so the lookup
  // gets as far as the provider, which then throws.
  std::ofstream(project / "MyGame/Content/Props/Rock.gasset") << "rock";
  auto provider = std::make_shared<ActorProvider>();
  provider->picture = dir.path() / "actor.webp";
  std::ofstream(provider->picture) << "picture";
  auto scheduler = ThumbnailScheduler::create(provider, 1);

  ThumbnailRequest r = request("actor");
  r.extension = "gasset";
  r.rel_path = rel;
  // Ends in rel_path, so the project folder is what remains in front of it.
  r.abs_path = (project / rel).string();
  r.resolution = ThumbnailResolution::high_of(512);
  std::vector<ThumbnailRequest> one;
  one.push_back(std::move(r));
  Results results;
  scheduler->submit_thumbnail_batch("ui", std::move(one), 1, results.completion("ui"));
  results.wait_for(1);
  scheduler->shutdown();
  const auto& result = results.all.front().second;
  // The message is evaluated only when the expectation fails, so the empty error is not
  // dereferenced on success.
  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.picture_path, provider->picture.string());
  EXPECT_EQ(provider->filled, std::vector<ContentLocator>{ContentLocator::content("actor")});
}

TEST(ThumbnailScheduler, PromotionCompletionParsesTheLocatorBack) {
  std::vector<ContentLocator> seen;
  // Of the four results only "blob:abc" has both a picture and a locator that parses. "blob:def"
  // carries an error, "blob:ghi" is cancelled, and "nonsense" has a picture but no readable
  // locator.
  auto completion = promotion_completion([&](const ContentLocator& l) { seen.push_back(l); });
  (*completion)(ThumbnailJobResult{"blob:abc", "/p.webp", std::nullopt, std::nullopt, 0, false, false});
  (*completion)(ThumbnailJobResult{"blob:def", std::nullopt, "bad", std::nullopt, 0, false, false});
  (*completion)(ThumbnailJobResult{"blob:ghi", std::nullopt, std::nullopt, std::nullopt, 0, true, false});
  (*completion)(ThumbnailJobResult{"nonsense", "/p.webp", std::nullopt, std::nullopt, 0, false, false});
  EXPECT_EQ(seen, std::vector<ContentLocator>{ContentLocator::content("abc")});
}


// Left to choose, the scheduler starts one worker per processor this process
// may run on: a thread pinned to one processor asks for one worker.
TEST(ThumbnailScheduler, TheDefaultWorkerCountFollowsTheProcessorsAllowed) {
  unsigned pinned = 0;
  // Affinity set with id 0 applies to the calling thread, so a separate thread keeps the test's
  // own thread unpinned. A failed ASSERT leaves only this lambda; pinned then stays 0 and the
  // final check fails as well.
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Searches for the first permitted processor, since processor 0 may be outside the allowed set
    // and pinning to it would then fail.
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // A count of 0 leaves the choice to the scheduler, which has to be created on the pinned
    // thread to see its mask.
    auto scheduler = ThumbnailScheduler::create(std::make_shared<GatedProvider>(), 0);
    pinned = scheduler->worker_count();
    scheduler->shutdown();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace tw2::file_metadata
