#pragma once
// Opened drawings, kept as immutable shared scenes under short keys that the
// page sends back with every view request. A plain key is 16 hex digits of
// a hash over the file's path, size and modification time (optionally with
// "-forced"); a comparison key joins two plain keys with "-removed-" or
// "-added-".
//
// Locking: one mutex guards the entries, the render generations and the
// comparison paths; it is held only for one operation, never across file
// work or a wait. Scenes are shared by reference: an evicted scene lives on
// while a request still uses it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/cad/scene.hpp"
#include "tw2/commands/records/vcs_records.hpp"

namespace tw2::commands::media {

struct OpenDrawing {
  std::optional<double> metres_per_unit;
  std::shared_ptr<const cad::CadScene> scene;
};

// 160 + verbs + 8 x points per primitive, plus 12 per opacity group.
std::uint64_t scene_weight(const cad::CadScene& scene);

class CadSceneCache {
 public:
  static constexpr std::uint64_t kMaxBytes = 134217728;
  static constexpr std::size_t kMaxEntries = 8;

  // A hit becomes the most recently used entry.
  std::optional<OpenDrawing> get(const std::string& key);
  // Replaces an entry of the same key; evicts the oldest while 8 are held or
  // the weights would pass 128 MiB. A heavier scene is still cached, alone.
  void insert(const std::string& key, OpenDrawing drawing);
  void remember_comparison_path(const std::string& key, std::string path);
  std::optional<std::string> comparison_path(const std::string& key);
  // The key's next render generation (1 first).
  std::uint64_t next_render_generation(const std::string& key);
  bool is_latest_render(const std::string& key, std::uint64_t generation);
  std::size_t size();

 private:
  struct Entry {
    std::string key;
    OpenDrawing drawing;
    std::uint64_t weight = 0;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // least recently used first
  std::map<std::string, std::uint64_t> render_generations_;
  std::map<std::string, std::string> comparison_paths_;
};

enum class ComparisonSide { Removed, Added };

// 16 hex digits (either case), optionally followed by "-forced".
bool is_plain_scene_key(std::string_view key);
struct SplitKey {
  std::string old_part;
  ComparisonSide side;
  std::string new_part;
};
// The first "-removed-", else the first "-added-"; none for a plain key.
std::optional<SplitKey> split_comparison_key(std::string_view key);
bool is_valid_scene_key(std::string_view key);
std::string comparison_scene_key(std::string_view old_key, ComparisonSide side, std::string_view new_key);

// Scheme 2 over path, size and modification nanoseconds. Error: "stat {path}: {error}".
std::expected<std::string, std::string> compute_scene_key(const std::filesystem::path& path);

// The record of an opened scene: source "render", the key, the suggested
// sheet (bounds grown by 2 % of the larger extent, 1 unit for a point),
// the point total and metres per unit.
CadOpenResult open_record_for_scene(const std::string& key, const OpenDrawing& drawing);
// Only the source; no scene, sheet, points or unit.
CadOpenResult open_record_without_scene(std::string source);
// Logs the warning "cad: the drawing could not be opened" and returns `error`.
std::string log_drawing_open_failure(const std::string& path, std::string error);

}  // namespace tw2::commands::media
