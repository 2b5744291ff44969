/*
 * Finds an ffmpeg executable, asks it for its version and encoders, and caches the answer.
 * Candidates are tried in order: the setting, TW2_FFMPEG, the PATH folders, then the search's
 * extra folders. The cache keeps whatever the locator reports, failures included, until a refresh
 * or a store replaces it.
 */
#include "tw2/desktop/ffmpeg_environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tw2/settings/application_settings.hpp"
#include "tw2/terminal/captured_run.hpp"

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  return !p.empty() && fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::shared_ptr<const FfmpegFacts> probe(const fs::path& exe, std::chrono::milliseconds limit) {
  auto version = tw2::terminal::run_captured(exe, {"-hide_banner", "-version"}, limit);
  auto encoders = tw2::terminal::run_captured(exe, {"-hide_banner", "-encoders"}, limit);
  // Both runs must give output; facts are never half filled.
  if (!version || !encoders) return nullptr;
  auto facts = std::make_shared<FfmpegFacts>();
  facts->version = version->substr(0, version->find('\n'));
  // Encoder lines follow the legend's "------" line: " V....D name  description".
  std::istringstream lines(*encoders);
  std::string line;
  bool listing = false;
  while (std::getline(lines, line)) {
    if (!listing) {
      listing = line.find("------") != std::string::npos;
      continue;
    }
    // Splitting on blanks turns " V....D libx264  H.264" into flags "V....D" and name "libx264"; a
    // line with fewer than two words is skipped.
    std::istringstream words(line);
    std::string flags, name;
    if (words >> flags >> name) facts->encoders.push_back(name);
  }
  return facts;
}

}  // namespace

FfmpegSearch ffmpeg_search(std::optional<std::string> setting) {
  FfmpegSearch search;
  if (setting && !setting->empty()) search.setting = std::move(setting);
  search.override_path = env_text("TW2_FFMPEG");
  search.search_path = env_text("PATH").value_or("");
  return search;
}

FfmpegEnvironment locate_ffmpeg(const FfmpegSearch& search) {
  std::vector<fs::path> candidates;
  if (search.setting) candidates.emplace_back(*search.setting);
  if (search.override_path) candidates.emplace_back(*search.override_path);
  std::istringstream path(search.search_path);
  // Empty PATH entries, which traditionally mean the working folder, are ignored: "/a::/b" gives
  // /a/ffmpeg and /b/ffmpeg.
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty()) candidates.push_back(fs::path(dir) / "ffmpeg");
  for (const auto& dir : search.folders) candidates.push_back(dir / "ffmpeg");
  for (const auto& c : candidates) {
    if (!is_executable_file(c)) continue;
    // The first executable candidate ends the search even if its probe returns null, so a broken
    // configured program is reported with its path and not silently replaced by one from PATH.
    return FfmpegEnvironment{c, probe(c, search.probe_limit), false};
  }
  return FfmpegEnvironment{std::nullopt, nullptr, true};
}

FfmpegCache::FfmpegCache(Locator locate) : locate_(std::move(locate)) {
  if (!locate_) locate_ = [](const std::optional<std::string>& setting) { return locate_ffmpeg(ffmpeg_search(setting)); };
}

FfmpegEnvironment FfmpegCache::get(const fs::path& settings_file, bool refresh) {
  // Tested before taking the lock, so a call made after closing does not wait for a search in
  // progress.
  if (closed_.load()) return FfmpegEnvironment{std::nullopt, nullptr, true};
  // Held through the whole search: callers arriving meanwhile wait, then share the cached result
  // unless they ask for a refresh.
  std::lock_guard lock(mutex_);
  if (!refresh && cached_) return *cached_;
  const auto setting = tw2::settings::load_application_settings(settings_file).ffmpeg_path;
  FfmpegEnvironment found;
  try {
    found = locate_(setting);
  } catch (...) {
    // Cached like a success, so a throwing locator is not run again on each call.
    found = FfmpegEnvironment{};  // the failed record
  }
  cached_ = found;
  return found;
}

void FfmpegCache::store(FfmpegEnvironment environment) {
  std::lock_guard lock(mutex_);
  cached_ = std::move(environment);
}

}  // namespace tw2::desktop
