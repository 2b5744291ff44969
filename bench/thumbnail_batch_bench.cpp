// A batch of thumbnail requests of mixed kinds (WebP and SVG images, WAV
// audio, DXF drawings) from `request_thumbnails` to the last answer on the
// page's channel, through the real preview cache and scheduler. Prints, per
// kind, the median and 90th percentile of two times: from the request (which
// holds the queueing behind the rest of the batch) and of the image's own
// service (from its job's first call into the provider to its answer); then
// the time of the whole batch to its last answer. Target: the median image
// under 50 ms.
//   --requests=N  requests in the batch (default 500)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bench_support.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Low byte first whatever the host's byte order, as WAV needs: 44100 is 0xAC44 and becomes 44 AC
// 00 00. The braces build the string from four chars, so zero bytes count and the length is always
// 4.
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The same for two bytes: 16 becomes 10 00.
std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// Binary mode keeps the bytes as they are. The temporary stream closes at the end of the
// statement, so the content is written out before anyone is asked to read it. The folder must
// exist already.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One file of `kind` whose content differs by `i`, so that nothing is cached.
std::string make_file(const fs::path& root, const std::string& kind, int i) {
  // Relative to `root`, such as `webp/0.webp`. The caller uses this same text for the locator and
  // for `rel_path`.
  const std::string name = kind + "/" + std::to_string(i) + "." + kind;
  fs::create_directories(root / kind);
  if (kind == "webp") {
    std::vector<std::uint8_t> rgba(640 * 480 * 4);
    // Runs over bytes, not pixels, so the alpha varies too. The remainder stays under 251 and fits
    // a byte: p = 36 with i = 3 gives 255 % 251 = 4.
    for (std::size_t p = 0; p < rgba.size(); ++p) rgba[p] = std::uint8_t((p * 7 + i) % 251);
    auto pic = tw2::file_metadata::encode_thumbnail_webp({std::move(rgba), 640, 480}, 640);
    write(root / name, std::string(pic->bytes.begin(), pic->bytes.end()));
  } else if (kind == "svg") {
    write(root / name, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\"><circle cx=\"" +
                           std::to_string(100 + i % 200) + "\" cy=\"150\" r=\"80\" fill=\"#36c\"/></svg>");
  } else if (kind == "wav") {
    std::string samples;
    for (int s = 0; s < 22050; ++s) samples += le16(std::uint16_t(std::int16_t((s * (i + 3)) % 20000 - 10000)));
    // One second of mono 16-bit sound: 22050 samples of 2 bytes make 44100 data bytes. The RIFF
    // size leaves out its own first 8 bytes, hence 36 more than the data, 44136. The byte rate is
    // 22050 * 2 = 44100 and a frame takes 2 bytes.
    write(root / name, "RIFF" + le32(36 + samples.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(22050) +
                           le32(44100) + le16(2) + le16(16) + "data" + le32(samples.size()) + samples);
  } else {
    std::string dxf = "0\nSECTION\n2\nENTITIES\n";
    // DXF is pairs of lines, a group code and then its value. Codes 10 and 20 hold the start
    // point, 11 and 21 the end. For l = 5 and i = 9 the line runs from (5, 0) to (7, 100), as 9 %
    // 7 = 2.
    for (int l = 0; l < 200; ++l)
      dxf += "0\nLINE\n8\n0\n10\n" + std::to_string(l) + "\n20\n0\n11\n" + std::to_string(l + i % 7) + "\n21\n100\n";
    write(root / name, dxf + "0\nENDSEC\n0\nEOF\n");
  }
  return name;
}

// The real provider, noting when each job starts: its first provider call
// (the chosen-thumbnail lookup, or the render when it names no project
// file), keyed by the locator the render is asked for.
class StartNotingProvider final : public tw2::file_metadata::MetadataProvider {
 public:
  // Shares ownership of the wrapped provider, so that one lives at least as long as this object.
  explicit StartNotingProvider(std::shared_ptr<tw2::file_metadata::MetadataProvider> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so the caller can walk it while workers still add entries.
  std::map<std::string, Clock::time_point> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  std::expected<tw2::file_metadata::ResolvedThumbnail, tw2::file_metadata::ExtractError> resolve_thumbnail(
      const tw2::file_metadata::ContentLocator& locator, const tw2::file_metadata::ThumbnailResolution& resolution,
      tw2::file_metadata::ContentSource source, const std::string& extension,
      const std::optional<std::string>& path) override {
    // Takes the time left by a chosen-thumbnail lookup on this thread, or the present time if
    // there was none. With a lookup at 10 ms and the render at 12 ms, the job's start is 10 ms.
    const auto at = job_start_.value_or(Clock::now());
    // Cleared at once, as the thread goes on to other jobs. Otherwise a later job without a lookup
    // would take over this one's start and seem far too slow.
    job_start_.reset();
    {
      // The inner scope frees the lock before the render below. Held across it, the lock would let
      // only one worker render at a time and spoil the times being measured.
      std::lock_guard lock(mutex_);
      // `emplace` leaves an existing entry alone, so a second render of the same locator doesn't
      // move its start.
      starts_.emplace(tw2::file_metadata::format_content_locator(locator), at);
    }
    return inner_->resolve_thumbnail(locator, resolution, std::move(source), extension, path);
  }
  std::expected<std::optional<std::filesystem::path>, tw2::file_metadata::ExtractError> read_current_override_image(
      const tw2::file_metadata::FileThumbnailRef& file, const tw2::file_metadata::ThumbnailResolution& r) override {
    // Only the first lookup of a job sets the time; further ones before the render leave it as it
    // is.
    if (!job_start_) job_start_ = Clock::now();
    return inner_->read_current_override_image(file, r);
  }
  std::expected<std::map<tw2::file_metadata::ContentLocator, json>, tw2::file_metadata::ExtractError> metadata_batch(
      const std::vector<tw2::file_metadata::ContentLocator>& locators) override {
    job_start_.reset();  // answered by a chosen thumbnail: no render follows
    return inner_->metadata_batch(locators);
  }

  // This call and those after it hand their arguments on unchanged. They neither read nor set the
  // job's start, so they can come between a lookup and its render without disturbing the time.
  std::expected<std::optional<json>, tw2::file_metadata::ExtractError> resolve_file_metadata(
      const tw2::file_metadata::ContentLocator& l, tw2::file_metadata::ContentSource s, const std::string& e,
      const std::optional<std::string>& p) override {
    return inner_->resolve_file_metadata(l, std::move(s), e, p);
  }
  std::expected<void, tw2::file_metadata::ExtractError> promote_renders(
      const tw2::file_metadata::ContentLocator& s, const std::vector<tw2::file_metadata::ContentLocator>& t) override {
    return inner_->promote_renders(s, t);
  }
  std::expected<std::vector<bool>, tw2::file_metadata::ExtractError> has_cached_render(
      const std::vector<tw2::file_metadata::ContentLocator>& l,
      const tw2::file_metadata::ThumbnailResolution& r) override {
    return inner_->has_cached_render(l, r);
  }
  std::expected<std::optional<std::filesystem::path>, tw2::file_metadata::ExtractError> set_render_override(
      const tw2::file_metadata::ContentLocator& l, const tw2::file_metadata::ThumbnailResolution& r,
      std::span<const std::uint8_t> picture, const std::optional<tw2::file_metadata::FileThumbnailRef>& f) override {
    return inner_->set_render_override(l, r, picture, f);
  }
  std::expected<bool, tw2::file_metadata::ExtractError> clear_override_for_locator(
      const tw2::file_metadata::FileThumbnailRef& f, const tw2::file_metadata::ContentLocator& l) override {
    return inner_->clear_override_for_locator(f, l);
  }
  std::expected<std::vector<bool>, tw2::file_metadata::ExtractError> has_overrides(
      const std::vector<tw2::file_metadata::FileThumbnailRef>& f) override {
    return inner_->has_overrides(f);
  }
  std::expected<bool, tw2::file_metadata::ExtractError> promote_override(
      const tw2::file_metadata::FileThumbnailRef& f, const std::string& c,
      const tw2::file_metadata::ThumbnailResolution& r, bool replace) override {
    return inner_->promote_override(f, c, r, replace);
  }
  std::expected<std::optional<tw2::file_metadata::CachedRender>, tw2::file_metadata::ExtractError>
  read_render_for_file(const tw2::file_metadata::FileThumbnailRef& f, const std::string& c,
                       const tw2::file_metadata::ThumbnailResolution& r) override {
    return inner_->read_render_for_file(f, c, r);
  }
  std::expected<std::optional<std::filesystem::path>, tw2::file_metadata::ExtractError> read_override_image_at(
      const tw2::file_metadata::FileThumbnailRef& f, const std::string& v,
      const tw2::file_metadata::ThumbnailResolution& r) override {
    return inner_->read_override_image_at(f, v, r);
  }
  std::expected<bool, tw2::file_metadata::ExtractError> clear_override_at(
      const tw2::file_metadata::FileThumbnailRef& f, const std::optional<std::string>& v) override {
    return inner_->clear_override_at(f, v);
  }

 private:
  std::shared_ptr<tw2::file_metadata::MetadataProvider> inner_;
  // Works only while a job's lookup and its render run on the same thread. Each thread has its own
  // value, so no lock is needed. Being static, it is shared by all instances on that thread.
  static thread_local std::optional<Clock::time_point> job_start_;  // of the job on this worker
  // Guards `starts_` alone.
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> starts_;
};
thread_local std::optional<Clock::time_point> StartNotingProvider::job_start_;

// Picks the nearest rank, without interpolation, from a sorted copy. For 10 values, q = 0.5 gives
// int(4.5 + 0.5) = 5 and q = 0.9 gives int(8.1 + 0.5) = 8. An empty list gives 0, which happens
// for a kind without any service times.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  auto requests_flag = bench::take_flag(argc, argv, "requests");
  // At least 4, so that each kind gets a file.
  const int requests = requests_flag ? std::max(4, std::atoi(requests_flag->c_str())) : 500;
  // The new UUID gives every run its own folder. The data folder lies inside it too, so no
  // previews from an earlier run are found.
  const fs::path work = fs::temp_directory_path() / ("thumbnail-batch-bench-" + tw2::vcs::new_uuid_v4());
  const fs::path root = work / "proj";
  fs::create_directories(root);
  const char* kinds[] = {"webp", "svg", "wav", "dxf"};
  json batch = json::array();
  std::map<std::string, std::string> kind_of;
  for (int i = 0; i < requests; ++i) {
    // The kinds take turns, so the queue holds a mix from start to end; 500 requests make 125 of
    // each.
    const std::string kind = kinds[i % 4];
    const std::string rel = make_file(root, kind, i);
    auto locator = tw2::file_metadata::working_copy_locator(root, rel);
    // The same text that the provider uses as key for a job's start. This is what lets an answer
    // be matched with its start further down.
    const std::string key = tw2::file_metadata::format_content_locator(*locator);
    kind_of[key] = kind;
    batch.push_back({{"key", key}, {"rel_path", rel}});
  }

  auto state = std::make_shared<tw2::commands::media::MediaState>();
  state->data_dir = work / "data";
  auto previews = tw2::commands::media::open_preview_services(state->data_dir, {});
  if (!previews) {
    std::fprintf(stderr, "%s\n", previews.error().c_str());
    return 1;
  }
  // The same services, with the scheduler over the noting provider.
  auto noting = std::make_shared<StartNotingProvider>((*previews)->provider);
  (*previews)->provider = noting;
  (*previews)->scheduler = tw2::file_metadata::ThumbnailScheduler::create(noting);
  // Set only after the provider and scheduler have been swapped, and before the commands are
  // installed, so the requests go through the noting provider.
  state->previews = *previews;
  std::mutex mutex;
  std::condition_variable all_in;
  std::map<std::string, Clock::time_point> answered;
  std::map<std::string, bool> with_picture;
  // Batch and single requests both end up here, whatever their channel. The maps are filled under
  // `mutex`, since answers can come from other threads than the one waiting in `main`. The
  // captures are references to locals of `main`, so no answer may arrive after it returns.
  state->send_channel = [&](const std::string&, const std::string&, const json& m) {
    std::lock_guard lock(mutex);
    answered[m["key"]] = Clock::now();
    // An answer without a path still counts as an answer; it is only left out of the number of
    // pictures.
    with_picture[m["key"]] = m["path"].is_string();
    all_in.notify_all();
    return true;
  };
  auto project = std::make_shared<tw2::commands::OpenProject>();
  project->id = tw2::vcs::new_uuid_v4();
  project->root = root;
  project->kind = tw2::commands::ProjectKind::Vossel;
  // Has to happen before the first request, which names the project only by its id.
  state->registry->replace(project);
  // Each task gets a thread of its own, so a dispatch can return before its command has run. The
  // replies below are therefore awaited through promises.
  tw2::dispatch::Dispatcher dispatcher([](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  dispatcher.manage(tw2::dispatch::StateKind::AppState);
  tw2::commands::media::install_thumbnail_commands(dispatcher, state);

  std::promise<bool> replied;
  tw2::dispatch::Invoke invoke;
  invoke.command = "request_thumbnails";
  invoke.payload = json{{"projectId", project->id}, {"requests", batch}, {"resolution", "thumb"}, {"caller", "bench"},
                        {"priority", 1}, {"readOnly", false}, {"channel", "__CHANNEL__:1"}};
  invoke.window = "main";
  invoke.reply = tw2::dispatch::IpcReply([&](bool ok, json) { replied.set_value(ok); });
  // The files, locators and payload are ready by now, so only the handling of the request is
  // timed.
  const auto start = Clock::now();
  dispatcher.dispatch_ipc_command(invoke);
  // Waits for the command's own reply, which is separate from the answers on the channel. A
  // refused command ends the run here, as there would be no answers to wait for.
  if (!replied.get_future().get()) return 1;
  const double returned_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so answers that came in earlier aren't missed. The
    // map counts distinct keys, so every request needs its own key and an answer, with or without
    // a picture.
    all_in.wait(lock, [&] { return answered.size() == std::size_t(requests); });
  }
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto starts = noting->starts();
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> services;
  std::map<std::string, int> pictures;
  for (const auto& [key, at] : answered) {
    // Counts from the common start, so a late place in the queue makes this longer even if the job
    // itself is quick.
    times[kind_of[key]].push_back(std::chrono::duration<double, std::milli>(at - start).count());
    // An answer given without a render has no noted start and is skipped, so a kind can show fewer
    // services than answers.
    if (auto it = starts.find(key); it != starts.end())
      services[kind_of[key]].push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    pictures[kind_of[key]] += with_picture[key];
  }
  // No answer is later than the end of the batch, so the total is a valid upper bound to start the
  // minimum from.
  double first_ms = total_ms;
  for (const auto& [key, at] : answered)
    first_ms = std::min(first_ms, std::chrono::duration<double, std::milli>(at - start).count());
  std::printf("%d requests on %u scheduler workers; command returned after %.1f ms, first answer after %.1f ms, last "
              "after %.1f ms\n",
              requests, (*previews)->scheduler->worker_count(), returned_ms, first_ms, total_ms);
  // Answers a second from milliseconds: 500 requests in 2000 ms give 250.
  std::printf("  batch: %.1f ms from the request to its last answer (%.1f answers a second)\n", total_ms,
              1000.0 * requests / total_ms);
  for (const auto& [kind, t] : times) {
    std::printf("  %-5s %4zu answers (%d with a picture): median %.1f ms, p90 %.1f ms from the request\n", kind.c_str(),
                t.size(), pictures[kind], percentile(t, 0.5), percentile(t, 0.9));
    // For a kind without service times this creates an empty list, and the line below prints
    // zeros.
    const auto& s = services[kind];
    std::printf("  %-5s %4zu services: median %.1f ms, p90 %.1f ms from the job's start to its answer\n", kind.c_str(),
                s.size(), percentile(s, 0.5), percentile(s, 0.9));
  }
  // One request at a time, as a view that shows a single new file asks.
  for (const char* kind : kinds) {
    std::vector<double> single;
    for (int r = 0; r < 20; ++r) {
      // Numbers from 100000 up keep these names, and so their keys, apart from a batch of up to
      // 100000 files. A reused key would already be in `answered`, and the wait would end at once
      // with an old time.
      const std::string rel = make_file(root, kind, 100000 + r);
      auto locator = tw2::file_metadata::working_copy_locator(root, rel);
      const std::string key = tw2::file_metadata::format_content_locator(*locator);
      std::promise<bool> done;
      tw2::dispatch::Invoke one;
      one.command = "request_thumbnails";
      one.payload = json{{"projectId", project->id}, {"requests", json::array({{{"key", key}, {"rel_path", rel}}})},
                         {"resolution", "thumb"}, {"caller", std::string("single-") + kind}, {"priority", 1},
                         {"readOnly", false}, {"channel", "__CHANNEL__:2"}};
      one.window = "main";
      one.reply = tw2::dispatch::IpcReply([&](bool ok, json) { done.set_value(ok); });
      // Starts after the file is written and the request built.
      const auto t0 = Clock::now();
      dispatcher.dispatch_ipc_command(one);
      // The reply refers to `done`, a local of this pass, so it must have fired before the pass
      // ends.
      done.get_future().get();
      std::unique_lock lock(mutex);
      // The next request is sent only after this answer, so none of these queues behind another.
      // The lock stays held while the time is read, and is freed at the end of the pass.
      all_in.wait(lock, [&] { return answered.contains(key); });
      single.push_back(std::chrono::duration<double, std::milli>(answered[key] - t0).count());
    }
    std::printf("  single %-5s request to answer: median %.1f ms, p90 %.1f ms (20 files)\n", kind,
                percentile(single, 0.5), percentile(single, 0.9));
  }
  (*previews)->scheduler->shutdown();
  // The scheduler is shut down first because its jobs use files in this folder and answer through
  // a callback that refers to locals of `main`. The error code keeps a failed removal from
  // throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
