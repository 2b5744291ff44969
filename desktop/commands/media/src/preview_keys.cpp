/*
 * Derives the cache keys of converted previews and finds, checks and describes the files stored
 * under them. A key is a SipHash over a scheme number, the source path, its size and its
 * modification time, so an edited source gets a new key and its old files are no longer looked up.
 * The lookups treat missing, empty or malformed files as a miss, which lets callers simply convert
 * again. The Spine part scans an export folder for skeletons with their atlas and page images, and
 * the rest are small helpers for names, extensions and replies.
 */
#include "tw2/commands/media/preview_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {
namespace fs = std::filesystem;

// The four constants are those of standard SipHash. The round counts are parameters: c_rounds run
// for each eight-byte word and d_rounds at the end, so both are part of what fixes a key.
SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
         k1 ^ 0x7465646279746573ull},
      c_(c_rounds),
      d_(d_rounds) {}

namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1]; v[1] = std::rotl(v[1], 13); v[1] ^= v[0]; v[0] = std::rotl(v[0], 32);
  v[2] += v[3]; v[3] = std::rotl(v[3], 16); v[3] ^= v[2];
  v[0] += v[3]; v[3] = std::rotl(v[3], 21); v[3] ^= v[0];
  v[2] += v[1]; v[1] = std::rotl(v[1], 17); v[1] ^= v[2]; v[2] = std::rotl(v[2], 32);
}

}  // namespace

// The word goes into v_[3] before the rounds and into v_[0] after them, as SipHash prescribes;
// swapping the two would change every key.
void SipHasher::compress(std::uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_; ++i) sip_round(v_);
  v_[0] ^= m;
}

// Bytes gather in tail_ from the lowest byte up until eight make a word. The tail survives between
// calls, so writing "ab" and then "c" hashes the same as writing "abc"; a caller that needs field
// borders must write its own marker.
void SipHasher::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  for (auto b : bytes) {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHasher::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes are taken by shifting, lowest first, so the key does not depend on the byte order of
// the machine: 11 is written as 0b 00 00 00.
void SipHasher::write_u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

void SipHasher::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

void SipHasher::write_u128(unsigned __int128 v) {
  write_u64(static_cast<std::uint64_t>(v));
  write_u64(static_cast<std::uint64_t>(v >> 64));
}

// Hashes the components without their separators, so "a/b", "a//b", "a/./b" and "a/b/" give one
// result. A "." at the very start and ".." anywhere are hashed as ordinary components.
void SipHasher::write_path(std::string_view path) {
  std::uint64_t counter = 0;
  std::size_t start = 0;
  auto run = [&](std::size_t end) {
    if (end <= start) return;
    write(path.substr(start, end - start));
    // The counter records where the components end. "ab/c" and "a/bc" both write the bytes "abc",
    // but their counters end as 0x6000000000000000 and 0x9000000000000000, which keeps the two
    // paths apart.
    counter = std::rotr(counter + (end - start), 2);
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    run(i);
    start = i + 1;
    // Moving start past the "." makes the run that ends at the next slash empty, so run drops it.
    if (start < path.size() && path[start] == '.' && (start + 1 == path.size() || path[start + 1] == '/')) ++start;
  }
  run(path.size());
  write_u64(counter);
}

// Works on a copy of the state, so the hasher is left unchanged and can still be written to.
std::uint64_t SipHasher::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The top byte takes the length modulo 256 and the tail fills at most the seven bytes below it,
  // so the two do not overlap. After ten bytes the top byte is 0x0a and two tail bytes sit at the
  // bottom.
  std::uint64_t b = (length_ << 56) | tail_;
  v[3] ^= b;
  for (int i = 0; i < c_; ++i) sip_round(v);
  v[0] ^= b;
  v[2] ^= 0xff;
  for (int i = 0; i < d_; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Sixteen lower-case hex digits with leading zeros, plus the terminator: 255 gives
// "00000000000000ff". The fixed width keeps file names built from keys equally long.
std::string key_text(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

namespace {

std::expected<struct stat, std::string> stat_source(const fs::path& path) {
  auto st = path_metadata(path);
  if (!st)
    return std::unexpected("stat " + path_text(path) + ": " + std::error_code(st.error(), std::generic_category()).message());
  return *st;
}

// Times before 1970 count as 0, and the fraction of a second is left out of the key.
std::uint64_t whole_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A null animation pointer leaves the name field out altogether, while a pointer to an empty
// optional still writes the closing marker. The order of the writes is part of the key, so
// changing it orphans existing cache files.
std::expected<std::string, std::string> keyed(std::uint32_t scheme, const fs::path& path,
                                              const std::optional<std::string>* animation) {
  auto st = stat_source(path);
  if (!st) return std::unexpected(st.error());
  SipHasher h;
  h.write_u32(scheme);
  h.write_path(path.native());
  h.write_u64(static_cast<std::uint64_t>(st->st_size));
  h.write_u64(whole_seconds(*st));
  if (animation) {
    if (*animation) h.write(**animation);
    // The byte 0xff does not occur in UTF-8 text, so it marks the end of the name. An empty name
    // hashes like an absent one.
    h.write_u8(0xff);
  }
  return key_text(h.finish());
}

// Only the text is folded to lower case, so the suffix must be given in lower case.
bool ascii_ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

// A folder that cannot be opened gives an empty list, and an error on the way keeps the entries
// found so far. Callers cannot tell either from a folder with fewer files.
std::vector<fs::path> list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The extension is given without its dot and compared with case: "hero.skel" matches "skel", but
// "hero.SKEL" and a file named just ".skel" do not.
bool exact_extension(const fs::path& p, std::string_view ext) {
  auto e = p.extension().native();
  return e.size() == ext.size() + 1 && e.substr(1) == ext;
}

}  // namespace

// The scheme number is hashed first, so a new number gives each source a new key and leaves the
// earlier conversions unused.
std::expected<std::string, std::string> three_d_cache_key(const fs::path& source,
                                                          const std::optional<std::string>& animation) {
  return keyed(11, source, &animation);
}

std::expected<std::string, std::string> spine_cache_key(const fs::path& project) { return keyed(1, project, nullptr); }

std::uint64_t file_size_or_zero(const fs::path& path) {
  auto st = path_metadata(path);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

// A hit needs both files and a manifest that is an array of strings: ["walk"] gives one animation,
// [] is a hit without animations, and [1] is a miss.
std::optional<CachedGlb> read_cached_glb(const fs::path& glb, const fs::path& manifest) {
  if (!path_metadata(glb) || !path_metadata(manifest)) return std::nullopt;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string body = text.str();
  // Only JSON whitespace may surround the array; the parser enforces the
  // rest, but it would skip a leading byte-order mark and stop at a zero
  // byte as if the text ended there (a torn write padded with zeros). JSON
  // text holds no raw zero byte anywhere, strings included.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos) return std::nullopt;
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next check
  // turns into a miss.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  CachedGlb out;
  for (const auto& name : parsed) {
    if (!name.is_string()) return std::nullopt;
    out.animations.push_back(name.get<std::string>());
  }
  out.glb_path = path_text(glb);
  out.glb_bytes = file_size_or_zero(glb);
  return out;
}

bool is_native_3d_format(std::string_view path) {
  for (std::string_view ext : {".fbx", ".obj", ".stl", ".ply", ".las", ".laz", ".gltf"})
    if (ascii_ends_with_ci(path, ext)) return true;
  return false;
}

// The request's uuid keeps the unfinished outputs of two requests for the same key apart.
std::string temp_glb_name(std::string_view key, std::string_view variant, std::string_view uuid) {
  return std::string(key) + "-" + std::string(variant) + "." + std::string(uuid) + ".tmp.glb";
}

bool folder_has_skel(const fs::path& folder) {
  for (const auto& p : list_folder(folder))
    if (exact_extension(p, "skel")) return true;
  return false;
}

SpineExportScan scan_spine_export_folder(const fs::path& folder) {
  auto entries = list_folder(folder);
  // These pointers refer into entries, which must not change while they are in use.
  std::vector<const fs::path*> pages;
  for (const auto& p : entries)
    if (exact_extension(p, "png")) pages.push_back(&p);
  SpineExportScan scan;
  for (const auto& p : entries) {
    if (!exact_extension(p, "skel")) continue;
    // Byte prefix: a name that is not UTF-8 still claims only its own pages.
    const std::string stem = p.stem().native();
    fs::path atlas = p;
    atlas.replace_extension("atlas");
    // A skeleton without an atlas of the same stem is left out, so a folder that passes
    // folder_has_skel can still give an empty scan.
    if (!path_metadata(atlas)) continue;
    SpineSkeletonFiles files{path_text(p), path_text(atlas), {}};
    for (const auto* page : pages) {
      // Any page whose name starts with the stem is taken, so "hero" gets "hero.png" and
      // "hero2.png", and a page may belong to two skeletons.
      if (page->filename().native().starts_with(stem)) files.page_paths.push_back(path_text(*page));
    }
    scan.skeletons.push_back(std::move(files));
  }
  // Directory order is unspecified; sorting by path makes the reply repeatable.
  std::stable_sort(scan.skeletons.begin(), scan.skeletons.end(),
                   [](const SpineSkeletonFiles& a, const SpineSkeletonFiles& b) { return a.skel_path < b.skel_path; });
  return scan;
}

nlohmann::ordered_json to_json(const SpineExportScan& scan) {
  const dispatch::SpinePrepareResult reply{scan.skeletons, scan.export_version, scan.spine_installed};
  return dispatch::to_ordered_json(reply);
}

VideoPreference video_preference(const std::optional<std::string>& prefer) {
  if (prefer == "webm") return VideoPreference::Webm;
  if (prefer == "mp4") return VideoPreference::Mp4;
  return VideoPreference::Any;
}

// The preference sets only the order, and the other format still serves as a fallback. If the
// preferred mp4 has 0 bytes and the webm has 500, the webm is returned. Any tries mp4 first.
std::optional<CachedProxy> find_cached_video_proxy(const fs::path& folder, std::string_view key,
                                                   VideoPreference preference) {
  const char* order[2] = {"mp4", "webm"};
  if (preference == VideoPreference::Webm) std::swap(order[0], order[1]);
  for (const char* ext : order) {
    fs::path candidate = folder / (std::string(key) + "." + ext);
    if (auto size = nonempty_regular_file_size(candidate)) return CachedProxy{candidate, *size};
  }
  return std::nullopt;
}

nlohmann::ordered_json video_proxy_reply(const fs::path& path, std::uint64_t size) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "ready";
  out["proxy_path"] = path_text(path);
  out["bytes"] = size;
  return out;
}

std::optional<std::uint64_t> nonempty_regular_file_size(const fs::path& path) {
  auto st = path_metadata(path);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 1) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

// "Clip.MP4" gives "mp4" and "a.tar.GZ" gives "gz"; "README", ".profile" and "name." give none.
// Only ASCII letters are lowered.
std::optional<std::string> lowercase_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = dispatch::lossy_text(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

}  // namespace tw2::commands::media
