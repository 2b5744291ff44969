// Thumbnails of a mixed set of pictures (JPEG, PNG, WebP, TIFF and EXR, one
// fifth each) at 256 px through the real preview cache and thumbnail
// scheduler, against `vipsthumbnail` writing lossless WebP of the same size
// from the same files, both with the same number of workers (the
// scheduler's worker threads; as many vipsthumbnail processes, each given
// its share of the files). Rounds alternate which side runs first; every
// engine round opens a new empty cache. Prints the median wall and CPU
// ratios (target: no slower than the baseline, ratio at most 1).
//   --images N    pictures in the set (default 1000, at least 5)
//   --width W     picture width (default 1600; height three quarters of it)
//   --workers K   workers of each side (default: the processors this process may use)
//   --rounds R    rounds (default 5)
//   --no-media-properties  leave out the media-property extractor, which the
//                 program registers on the system's MediaInfo (its metadata
//                 beside each picture; ffmpeg where MediaInfo is missing)
// Needs vipsthumbnail (Debian package libvips-tools) and vips, which also
// writes the JPEG, PNG, WebP and TIFF inputs.

#include <sched.h>

#include <OpenEXR/ImfRgbaFile.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "bench_support.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/metadata_provider.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

namespace fs = std::filesystem;
namespace fm = tw2::file_metadata;

namespace {

// A photograph-like picture: smooth gradients, a few shapes and fine noise
// (so that no codec meets a trivially flat input), different for each seed.
std::vector<float> synthetic_picture(int width, int height, int seed) {
  std::vector<float> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 0x9e3779b9u * static_cast<std::uint32_t>(seed + 1);
  const float cx = width * (0.3f + 0.05f * (seed % 7)), cy = height * (0.4f + 0.04f * (seed % 5));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      const float n = static_cast<float>(noise & 0xff) / 255.0f * 0.06f;
      const float dx = x - cx, dy = y - cy;
      const bool disc = dx * dx + dy * dy < (height * 0.2f) * (height * 0.2f);
      float* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = (disc ? 0.9f : static_cast<float>(x) / width) + n;
      p[1] = (disc ? 0.3f : static_cast<float>(y) / height) + n;
      p[2] = 0.5f + 0.4f * static_cast<float>((x / 64 + y / 64 + seed) % 2) * 0.5f + n;
    }
  }
  return rgb;
}

bool write_ppm(const fs::path& path, const std::vector<float>& rgb, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (float v : rgb) out.put(static_cast<char>(static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)));
  return static_cast<bool>(out);
}

bool write_exr(const fs::path& path, const std::vector<float>& rgb, int width, int height) {
  try {
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = Imf::Rgba(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], 1.0f);
    Imf::RgbaOutputFile file(path.c_str(), width, height, Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
    file.writePixels(height);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EXR write failed: %s\n", e.what());
    return false;
  }
}

// The input set: `count` files named "{i}.{ext}" under `folder`; their paths.
// vips writes the JPEG, PNG, WebP and TIFF files, `parallel` at a time.
std::vector<fs::path> make_inputs(const fs::path& folder, int count, int width, unsigned parallel) {
  const int height = width * 3 / 4;
  const char* kinds[] = {"jpg", "png", "webp", "tif", "exr"};
  std::vector<fs::path> files;
  std::vector<std::pair<pid_t, fs::path>> running;  // vips and the source it reads
  bool ok = true;
  auto reap = [&] {
    for (auto& [pid, ppm] : running) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
      }
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      fs::remove(ppm);
    }
    running.clear();
  };
  for (int i = 0; i < count && ok; ++i) {
    const std::string kind = kinds[i % 5];
    const fs::path file = folder / (std::to_string(i) + "." + kind);
    const auto rgb = synthetic_picture(width, height, i);
    files.push_back(file);
    if (kind == "exr") {
      ok = write_exr(file, rgb, width, height);
      continue;
    }
    const fs::path ppm = folder / ("source-" + std::to_string(i) + ".ppm");
    std::string target = file.string();
    if (kind == "jpg") target += "[Q=90]";
    if (kind == "tif") target += "[compression=deflate]";
    std::vector<std::string> args{"vips", "copy", ppm.string(), target};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (!write_ppm(ppm, rgb, width, height) || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      ok = false;
      break;
    }
    running.emplace_back(pid, ppm);
    if (running.size() >= parallel) reap();
  }
  reap();
  if (!ok) {
    std::fprintf(stderr, "could not write the inputs (vips from libvips-tools is needed)\n");
    return {};
  }
  return files;
}

// One engine round: a new cache, registry, provider and scheduler; every file
// submitted in one batch; true when every picture was made.
bool engine_round(const fs::path& cache_folder, const fs::path& root, const std::vector<fs::path>& files,
                  unsigned workers, bool media_properties) {
  std::error_code ec;
  fs::remove_all(cache_folder, ec);
  auto cache = fm::open_thumbnail_cache(cache_folder, 4ull << 30);
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.error().text().c_str());
    return false;
  }
  fm::FileKindTableOptions kinds;
  // As the program registers it: MediaInfo where installed, else ffmpeg.
  if (media_properties) kinds.mediainfo_folder = fm::system_mediainfo_folder();
  kinds.media_fallback = media_properties;
  auto registry = std::make_shared<const fm::ExtractorRegistry>(fm::build_file_kind_tables(kinds));
  auto scheduler = fm::ThumbnailScheduler::create(fm::make_metadata_provider(*cache, registry), workers);
  if (auto started = scheduler->start_thumbnail_workers(); !started) {
    std::fprintf(stderr, "workers: %s\n", started.error().c_str());
    return false;
  }
  std::vector<fm::ThumbnailRequest> batch;
  for (const auto& file : files) {
    const std::string rel = file.filename().string();
    auto locator = fm::working_copy_locator(root, rel);
    if (!locator) return false;
    fm::ThumbnailRequest request;
    request.locator = *locator;
    request.locator_text = fm::format_content_locator(*locator);
    request.extension = file.extension().string().substr(1);
    request.rel_path = rel;
    request.abs_path = file.string();
    request.resolution = fm::ThumbnailResolution::low();
    request.source = [file]() -> std::expected<std::vector<std::uint8_t>, fm::ExtractError> {
      std::error_code size_error;
      const auto size = fs::file_size(file, size_error);
      std::vector<std::uint8_t> bytes(size_error ? 0 : size);
      std::ifstream in(file, std::ios::binary);
      if (size_error || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return std::unexpected(fm::ExtractError::io("cannot read " + file.string()));
      return bytes;
    };
    batch.push_back(std::move(request));
  }
  std::mutex mutex;
  std::condition_variable done;
  std::size_t answered = 0, pictures = 0;
  std::string first_error;
  auto completion = std::make_shared<std::function<void(const fm::ThumbnailJobResult&)>>(
      [&](const fm::ThumbnailJobResult& result) {
        std::lock_guard lock(mutex);
        ++answered;
        if (result.picture_path) {
          ++pictures;
        } else if (first_error.empty()) {
          first_error = result.locator + ": " + result.error.value_or("no picture");
        }
        done.notify_all();
      });
  scheduler->submit_thumbnail_batch("bench", std::move(batch), 1, completion);
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered == files.size(); });
  }
  scheduler->shutdown();
  if (pictures != files.size()) std::fprintf(stderr, "engine: %s\n", first_error.c_str());
  return pictures == files.size();
}

// One baseline round: `workers` vipsthumbnail processes at once, each over
// its share of the files, writing lossless WebP pictures of at most 256 px.
bool baseline_round(const fs::path& out_folder, const std::vector<fs::path>& files, unsigned workers) {
  std::error_code ec;
  fs::remove_all(out_folder, ec);
  fs::create_directories(out_folder);
  std::vector<pid_t> children;
  for (unsigned w = 0; w < workers; ++w) {
    std::vector<std::string> args{"vipsthumbnail", "--size=256", "-o", (out_folder / "%s.webp[lossless]").string()};
    for (std::size_t i = w; i < files.size(); i += workers) args.push_back(files[i].string());
    if (args.size() == 4) continue;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::size_t made = 0;
  for (const auto& entry : fs::directory_iterator(out_folder, ec)) made += entry.path().extension() == ".webp";
  if (made != files.size()) std::fprintf(stderr, "vipsthumbnail made %zu of %zu pictures\n", made, files.size());
  return ok && made == files.size();
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

int main(int argc, char** argv) {
  const auto images_flag = bench::take_flag(argc, argv, "images");
  const auto width_flag = bench::take_flag(argc, argv, "width");
  const auto workers_flag = bench::take_flag(argc, argv, "workers");
  const bool media_properties = !bench::take_switch(argc, argv, "no-media-properties");
  const int rounds = bench::take_rounds(argc, argv);
  const int images = std::max(5, images_flag ? std::atoi(images_flag->c_str()) : 1000);
  const int width = std::max(64, width_flag ? std::atoi(width_flag->c_str()) : 1600);
  const unsigned workers = workers_flag ? std::max(1, std::atoi(workers_flag->c_str())) : usable_processors();

  const fs::path work = bench::make_work_dir("thumbnail_scheduler_bench");
  if (work.empty()) return 1;
  const fs::path inputs = work / "inputs";
  fs::create_directories(inputs);
  const auto files = make_inputs(inputs, images, width, workers);
  if (files.empty()) return 1;
  bench::warm_page_cache(inputs);
  bench::print_machine_load("before");
  std::printf("%d pictures of %dx%d (JPEG, PNG, WebP, TIFF, EXR), 256 px lossless WebP, %u workers per side%s\n",
              images, width, width * 3 / 4, workers, media_properties ? ", media properties on" : "");

  const auto pairs = bench::alternate(
      rounds,
      [&] { return bench::time_in_process([&] { return engine_round(work / "cache", inputs, files, workers, media_properties); }); },
      [&] { return bench::time_children([&] { return baseline_round(work / "vips", files, workers); }); });
  bench::report_pairs("mixed", "scheduler", pairs, false);
  std::printf("target: ratio at most 1 (no slower than vipsthumbnail)\n");
  bench::print_machine_load("after");
  std::error_code ec;
  fs::remove_all(work, ec);
  return pairs.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
