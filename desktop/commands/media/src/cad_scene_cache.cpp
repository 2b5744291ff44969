/*
 * Keeps opened drawings in a bounded, least-recently-used list and makes the text keys they are
 * stored under. A key is hashed from a file's path, size and modification time, so a changed file
 * misses the cache instead of finding its old drawing. Two such keys joined by a marker name one
 * side of a comparison. The cache's methods share one mutex, which also guards the comparison
 * paths and the render counters kept per key.
 */
#include "tw2/commands/media/cad_scene_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "tw2/logging/event.hpp"

#include <fstream>

namespace tw2::commands::media {

using nlohmann::json;

// The result is held against kMaxBytes in insert(), so it stands for an approximate size in
// memory. Two groups and one primitive with 5 verbs and 4 points weigh 24 + 160 + 5 + 32 = 221.
std::uint64_t scene_weight(const cad::CadScene& scene) {
  std::uint64_t weight = 12ull * scene.groups.size();
  for (const auto& p : scene.primitives) weight += 160 + p.path.verbs.size() + 8ull * p.path.point_count();
  return weight;
}

// A hit moves to the back of entries_, which keeps the list ordered from least to most recently
// used; insert() relies on that order when it evicts.
std::optional<OpenDrawing> CadSceneCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // Moved out first, because erase() destroys the element and invalidates the iterator.
    Entry hit = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(hit));
    return entries_.back().drawing;
  }
  return std::nullopt;
}

void CadSceneCache::insert(const std::string& key, OpenDrawing drawing) {
  // Weighed before the lock is taken, so walking a large scene does not hold up other callers, and
  // before the drawing is moved away below.
  const std::uint64_t weight = drawing.scene ? scene_weight(*drawing.scene) : 0;
  std::lock_guard lock(mutex_);
  // An older entry under this key goes first: keys stay unique and its weight is not counted
  // against its replacement.
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  // Evicts from the front until there is a free slot and the total, new drawing included, fits. A
  // drawing heavier than kMaxBytes empties the list and is still stored.
  while (!entries_.empty()) {
    std::uint64_t total = weight;
    for (const auto& e : entries_) total += e.weight;
    if (entries_.size() < kMaxEntries && total <= kMaxBytes) break;
    entries_.erase(entries_.begin());
  }
  entries_.push_back({key, std::move(drawing), weight});
}

void CadSceneCache::remember_comparison_path(const std::string& key, std::string path) {
  std::lock_guard lock(mutex_);
  comparison_paths_[key] = std::move(path);
}

std::optional<std::string> CadSceneCache::comparison_path(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = comparison_paths_.find(key);
  if (it == comparison_paths_.end()) return std::nullopt;
  return it->second;
}

// A key's first call returns 1, since a new map value starts at 0. Each later call makes the
// numbers handed out before it stale for is_latest_render().
std::uint64_t CadSceneCache::next_render_generation(const std::string& key) {
  std::lock_guard lock(mutex_);
  return ++render_generations_[key];
}

bool CadSceneCache::is_latest_render(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // find() rather than operator[], so that asking about an unknown key adds no counter.
  auto it = render_generations_.find(key);
  return it != render_generations_.end() && it->second == generation;
}

std::size_t CadSceneCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool is_plain_scene_key(std::string_view key) {
  constexpr std::string_view suffix = "-forced";
  // At most one suffix is removed: a key ending in "-forced-forced" still has 23 characters here
  // and is refused.
  if (key.size() > 6 && key.ends_with(suffix)) key.remove_suffix(suffix.size());
  if (key.size() != 16) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<SplitKey> split_comparison_key(std::string_view key) {
  for (auto [marker, side] : {std::pair{std::string_view("-removed-"), ComparisonSide::Removed},
                              std::pair{std::string_view("-added-"), ComparisonSide::Added}}) {
    // "-removed-" is looked for first, wherever "-added-" may stand. The two parts are returned
    // unchecked; is_valid_scene_key() tests them.
    auto at = key.find(marker);
    if (at != std::string_view::npos)
      return SplitKey{std::string(key.substr(0, at)), side, std::string(key.substr(at + marker.size()))};
  }
  return std::nullopt;
}

bool is_valid_scene_key(std::string_view key) {
  auto split = split_comparison_key(key);
  if (!split) return is_plain_scene_key(key);
  return is_plain_scene_key(split->old_part) && is_plain_scene_key(split->new_part);
}

std::string comparison_scene_key(std::string_view old_key, ComparisonSide side, std::string_view new_key) {
  // The markers must stay the same as those in split_comparison_key(), which takes this text apart
  // again.
  return std::string(old_key) + (side == ComparisonSide::Added ? "-added-" : "-removed-") + std::string(new_key);
}

std::expected<std::string, std::string> compute_scene_key(const std::filesystem::path& path) {
  auto meta = path_metadata(path);
  if (!meta)
    return std::unexpected("stat " + path_text(path) + ": " + std::error_code(meta.error(), std::generic_category()).message());
  const struct stat& st = *meta;
  SipHasher h;
  h.write_u32(2);
  h.write_path(path.native());
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  unsigned __int128 nanos = 0;
  // A time before the epoch counts as 0. Otherwise 3 s and 5 ns become 3000000005.
  if (st.st_mtim.tv_sec >= 0)
    nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  h.write_u128(nanos);
  // A Gerber job draws the files it lists and the drills beside it: their
  // changes change the key too.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".gbrjob" yields none, while
  // "Board.GBRJOB" yields "gbrjob" after the lowering below.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (ext == "gbrjob") {
    constexpr std::size_t kJobLimit = 1048576;
    auto again = path_metadata(path);
    if (again && S_ISREG(again->st_mode) && again->st_size <= std::ptrdiff_t(kJobLimit)) {
      // Read no further than the limit: the file may grow after the stat.
      std::ifstream in(path, std::ios::binary);
      // The one byte beyond the limit shows that the file has grown too large; its contents are
      // then dropped instead of being parsed cut off.
      std::vector<std::uint8_t> bytes(kJobLimit + 1);
      in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
      bytes.resize(in.gcount() > 0 ? std::size_t(in.gcount()) : 0);
      if (bytes.size() > kJobLimit) bytes.clear();
      if (auto entries = file_metadata::gerber::parse_gerber_job(bytes)) {
        std::vector<std::filesystem::path> drawn;
        // Listed names are taken relative to the job's folder; an absolute one replaces that
        // folder.
        for (const auto& e : *entries) drawn.push_back(path.parent_path() / e.path);
        if (auto drills = file_metadata::gerber::find_job_drill_files(path))
          drawn.insert(drawn.end(), drills->begin(), drills->end());
        for (const auto& f : drawn) {
          h.write_path(f.native());
          auto fs = path_metadata(f);
          if (!fs) {
            // An unreadable file still leaves its path and this mark in the hash, so the key
            // changes once the file appears.
            h.write_u64(~0ull);
            continue;
          }
          h.write_u64(static_cast<std::uint64_t>(fs->st_size));
          unsigned __int128 n = 0;
          if (fs->st_mtim.tv_sec >= 0)
            n = static_cast<unsigned __int128>(fs->st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(fs->st_mtim.tv_nsec);
          h.write_u128(n);
        }
      }
    }
  }
  return key_text(h.finish());
}

// The drawing must have a scene, as it is dereferenced unchecked.
CadOpenResult open_record_for_scene(const std::string& key, const OpenDrawing& drawing) {
  const auto& b = drawing.scene->bounds;
  const double w = std::max(b.max_x - b.min_x, 0.0), h = std::max(b.max_y - b.min_y, 0.0);
  const double extent = std::max(w, h);
  // The margin is 2% of the longer side, or 1 unit when the bounds have no extent. Bounds of 100
  // by 50 from the origin give m = 2 and a sheet from (-2, -2) to (102, 52).
  const double m = extent > 0 ? extent * 0.02 : 1.0;
  CadOpenResult result;
  result.source = "render";
  result.scene_key = key;
  // Taking min and max of both edges keeps the corners in order even if the bounds are inverted.
  result.sheet = std::array<double, 4>{std::min(b.min_x - m, b.max_x + m), std::min(b.min_y - m, b.max_y + m),
                                       std::max(b.min_x - m, b.max_x + m), std::max(b.min_y - m, b.max_y + m)};
  std::uint64_t points = 0;
  for (const auto& p : drawing.scene->primitives) points += p.path.point_count();
  result.points = points;
  result.metres_per_unit = drawing.metres_per_unit;
  return result;
}

CadOpenResult open_record_without_scene(std::string source) {
  CadOpenResult result;
  result.source = std::move(source);
  return result;
}

// Hands the error back unchanged, so a caller can log and return it in one expression.
std::string log_drawing_open_failure(const std::string& path, std::string error) {
  logging::log(logging::Level::Warn, "app", "cad: the drawing could not be opened", {{"file", path}, {"error", error}});
  return error;
}

}  // namespace tw2::commands::media
