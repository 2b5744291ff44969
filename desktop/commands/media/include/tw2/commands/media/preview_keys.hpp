#pragma once
// Names of cached preview results and the tests of whether one is usable.
// Keys are 16 lower-case hex digits of a SipHash-1-3 (both keys zero) over
// the source's path, size and modification time, so a changed file never
// meets a stale entry. Pure apart from reading metadata and one folder level;
// metadata follows links. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/dispatch/result_records.hpp"

namespace tw2::commands::media {

// Streaming SipHash with `c` compression and `d` finalisation rounds.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0, int c_rounds = 1, int d_rounds = 3);
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  void write_u128(unsigned __int128 v);
  // The path's runs between "/" (a "." component after a separator skipped),
  // then a length word: equal for "a//b", "a/./b" and "a/b".
  void write_path(std::string_view path);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
  int c_, d_;
};

// 16 lower-case hex digits, zero padded.
std::string key_text(std::uint64_t value);

// Scheme 11 over path, size, mtime seconds, the animation name and 0xff.
// Error: "stat {path}: {error}".
std::expected<std::string, std::string> three_d_cache_key(const std::filesystem::path& source,
                                                          const std::optional<std::string>& animation);
// Scheme 1 over path, size and mtime seconds. Error as above.
std::expected<std::string, std::string> spine_cache_key(const std::filesystem::path& project);

struct CachedGlb {
  std::string glb_path;
  std::uint64_t glb_bytes = 0;
  std::vector<std::string> animations;
};

// Present only when both files exist and the manifest is exactly a JSON
// array of strings (surrounding whitespace allowed).
std::optional<CachedGlb> read_cached_glb(const std::filesystem::path& glb, const std::filesystem::path& manifest);
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

// FBX, OBJ, STL, PLY, LAS, LAZ and glTF (ASCII case-insensitive); everything
// else, GLB and USD included, goes through `usdcat`.
bool is_native_3d_format(std::string_view path);
// "{key}-{variant}.{uuid}.tmp.glb".
std::string temp_glb_name(std::string_view key, std::string_view variant, std::string_view uuid);

using dispatch::SpineSkeletonFiles;
struct SpineExportScan {
  std::vector<SpineSkeletonFiles> skeletons;
  std::string export_version = "4.3.XX";
  bool spine_installed = true;
};
nlohmann::ordered_json to_json(const SpineExportScan& scan);

bool folder_has_skel(const std::filesystem::path& folder);
SpineExportScan scan_spine_export_folder(const std::filesystem::path& folder);

enum class VideoPreference { Any, Webm, Mp4 };
VideoPreference video_preference(const std::optional<std::string>& prefer);
struct CachedProxy {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
std::optional<CachedProxy> find_cached_video_proxy(const std::filesystem::path& folder, std::string_view key,
                                                   VideoPreference preference);
// {"status": "ready", "proxy_path": text, "bytes": number}.
nlohmann::ordered_json video_proxy_reply(const std::filesystem::path& path, std::uint64_t size);

std::optional<std::uint64_t> nonempty_regular_file_size(const std::filesystem::path& path);
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

}  // namespace tw2::commands::media
