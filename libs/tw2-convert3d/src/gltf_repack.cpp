/*
 * Packs a .gltf document and the files it names into one GLB. repack_gltf parses the JSON, joins
 * the buffers into one blob, shifts the buffer views to match, appends images as further views and
 * passes text and blob to glb_bytes and write_file. File references go through uri_file and
 * confined_path, which refuse names leading out of the model folder, while data URIs are decoded
 * in place. The order is fixed: views need the buffer offsets, and images need the final count of
 * the existing views.
 */
#include "tw2/convert3d/gltf_repack.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "path_nul.hpp"
#include "regular_file.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// -1 marks a character that is no hex digit; uri_file tests for it before combining two digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each character adds six bits and four make a group of three bytes. "TWE=" collects 19, 22 and 4,
// and its 18 bits yield the two bytes 77 and 97, "Ma". Whitespace is skipped, and any other
// character outside the alphabet fails the whole text.
std::expected<std::vector<std::uint8_t>, ConvertError> decode_base64(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;  // characters in the current group
  // A group of 4 characters gives 3 bytes, 3 give 2, 2 give 1, and a lone one gives none; leftover
  // low bits are dropped.
  auto flush = [&] {
    // Whole bytes from the bits of a partial group.
    int nbits = count * 6;
    for (int k = 0; k + 8 <= nbits; k += 8) out.push_back(static_cast<std::uint8_t>(bits >> (nbits - 8 - k)));
    bits = 0;
    count = 0;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '=') {
      // "=" ends the group: skip the rest of its four positions.
      int pos = count;
      // flush clears count, hence the position saved before it. In "TQ==" that is 2; the first "="
      // makes it 3 and the loop below skips the second.
      flush();
      ++pos;
      ++i;
      while (pos < 4 && i < s.size()) {
        char d = s[i];
        if (d == ' ' || d == '\t' || d == '\n' || d == '\f' || d == '\r') {
          ++i;
          continue;
        }
        ++pos;
        ++i;
      }
      // Decoding goes on after a closed group, so joined pieces of base64 come out one after the
      // other.
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::unexpected(ConvertError::load("invalid base64 in data URI"));
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) flush();
    ++i;
  }
  // Text that ends without "=" still gives up its last bytes; after a full group this adds
  // nothing.
  flush();
  return out;
}

void pad(std::vector<std::uint8_t>& b) { pad_to_4(b); }

// The parser stores non-negative integers as unsigned, but a value built in code from a signed int
// is not; both are accepted.
bool is_index(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// The extension decides when no known data URI prefix does: "skin.JPG" gives image/jpeg and
// "a.webp" gives image/webp. A URI without a dot counts as PNG.
std::string mime_for(const std::string& uri) {
  if (uri.starts_with("data:image/png")) return "image/png";
  if (uri.starts_with("data:image/jpeg")) return "image/jpeg";
  auto dot = uri.rfind('.');
  if (dot == std::string::npos) return "image/png";
  std::string ext = lower(uri.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "image/" + ext;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ConvertError> read_whole_file(const fs::path& path) {
  if (holds_nul(path)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(ConvertError::io(opened.error()));
  std::FILE* f = *opened;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  // fread returns 0 both at the end and on an error; ferror tells them apart after the loop.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // Taken before fclose can overwrite it: the user sees the system's own reason.
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (err) return std::unexpected(ConvertError::io(std::error_code(err, std::generic_category())));
  return out;
}

// Works in two stages: the spelling of the name is checked first, then links are resolved in both
// paths and the results compared. With base /m, "tex/a.png" gives /m/tex/a.png, but if tex links
// to /other the result no longer starts with /m and is refused.
std::expected<fs::path, ConvertError> confined_path(const fs::path& base, const fs::path& name) {
  auto outside = [&] {
    return std::unexpected(
        ConvertError{ConvertError::Kind::OutsideFolder, "file reference outside the model folder: " + name.string()});
  };
  if (name.is_absolute() || name.has_root_name() || name.has_root_directory()) return outside();
  // Refused even where the path would stay inside, as in "a/../b.png".
  for (const auto& part : name)
    if (part == "..") return outside();
  // Resolving links would drop what follows the NUL and hand back that file.
  if (holds_nul(name)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  // weakly_canonical accepts parts that do not exist, so a missing file is reported when it is
  // opened, not here.
  fs::path root = fs::weakly_canonical(base.empty() ? fs::path(".") : base, ec);
  if (ec) return std::unexpected(ConvertError::io(ec));
  fs::path full = fs::weakly_canonical(root / name, ec);
  if (ec) return std::unexpected(ConvertError::io(ec));
  // Links resolved: the target must still lie under the folder.
  auto r = root.begin(), f = full.begin();
  // Compared by whole path parts, not characters, so /models2/a does not pass as lying under
  // /models.
  for (; r != root.end(); ++r, ++f)
    if (f == full.end() || *r != *f) return outside();
  return full;
}

namespace {

bool is_data_uri(std::string_view uri) { return uri.size() >= 5 && uri.starts_with("data:"); }

// Copying and writing the JSON tree recurse once per level, so a small file
// of nested brackets would exhaust the converting thread's stack.
constexpr int kMaxJsonDepth = 512;

// The file a relative reference names, confined to `base`.
std::expected<fs::path, ConvertError> uri_file(const fs::path& base, std::string_view uri) {
  // Escapes are decoded before the confinement check, so "%2e%2e/x" is refused like "../x". A "%"
  // without two hex digits after it stays as it is.
  std::string raw;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      raw += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
      i += 2;
    } else {
      raw += uri[i];
    }
  }
  return confined_path(base, fs::path(utf8_lossy(raw)));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ConvertError> resolve_uri(const fs::path& base, std::string_view uri) {
  if (is_data_uri(uri)) {
    // The search starts after "data:", and the 8 added below is the length of ";base64,".
    auto at = uri.find(";base64,", 5);
    if (at == std::string_view::npos) return std::unexpected(ConvertError::load("unsupported non-base64 data URI"));
    return decode_base64(uri.substr(at + 8));
  }
  auto path = uri_file(base, uri);
  if (!path) return std::unexpected(path.error());
  return read_whole_file(*path);
}

// Gives one name per animation, in document order. The fallback number is the position counted
// from one: an unnamed animation at index 2 is "Animation 3" even if those before it have names.
std::vector<std::string> animation_display_names(const Json& animations) {
  std::vector<std::string> out;
  if (!animations.is_array()) return out;
  for (std::size_t i = 0; i < animations.size(); ++i) {
    const Json& a = animations[i];
    if (a.is_object() && a.contains("name") && a["name"].is_string()) out.push_back(a["name"].get<std::string>());
    else out.push_back("Animation " + std::to_string(i + 1));
  }
  return out;
}

// Returns the animation names. The output is opened only at the end, so an error or cancellation
// before that leaves an existing file as it was. progress may be null; it is polled once per
// buffer and per image.
std::expected<std::vector<std::string>, ConvertError> repack_gltf(const fs::path& input, const fs::path& output,
                                                                  ConversionProgress* progress) {
  auto text = read_whole_file(input);
  if (!text) return std::unexpected(text.error());
  Json root;
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (text->size() >= 3 && (*text)[0] == 0xEF && (*text)[1] == 0xBB && (*text)[2] == 0xBF)
    return std::unexpected(ConvertError::load("glTF JSON parse: expected value at line 1 column 1"));
  bool too_deep = false;
  const Json::parser_callback_t depth_guard = [&](int depth, Json::parse_event_t, Json&) {
    too_deep = too_deep || depth > kMaxJsonDepth;
    return !too_deep;  // what lies deeper is discarded, never built
  };
  try {
    root = Json::parse(text->begin(), text->end(), depth_guard, true, false);
  } catch (const Json::exception& e) {
    return std::unexpected(ConvertError::load(std::string("glTF JSON parse: ") + e.what()));
  }
  // The parser runs on to the end with the deep values dropped, so root may be incomplete and must
  // not be used past this test.
  if (too_deep)
    return std::unexpected(ConvertError::load("glTF JSON parse: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  std::string version;
  bool version_ok = false;
  if (root.is_object() && root.contains("asset") && root["asset"].is_object() && root["asset"].contains("version") &&
      root["asset"]["version"].is_string()) {
    version = root["asset"]["version"].get<std::string>();
    version_ok = !version.empty() && version[0] == '2';
  }
  // Passing this also proves that root is an object, which the lookups below rely on.
  if (!version_ok) return std::unexpected(ConvertError::load("glTF asset version " + version + " is not supported (2.x required)"));
  fs::path base = input.has_parent_path() ? input.parent_path() : fs::path(".");
  auto cancelled = [&] { return progress && progress->is_cancelled(); };

  std::vector<std::uint8_t> blob;
  std::vector<std::uint64_t> offsets;
  // A file named by several buffers or images is embedded once: a small
  // document naming one large file many times must not multiply it.
  std::map<fs::path, std::uint64_t> buffer_at;
  // Holds the index the view will have in bufferViews, whereas buffer_at holds a byte offset in
  // the blob.
  std::map<fs::path, std::uint64_t> image_view_of;
  if (root.contains("buffers") && root["buffers"].is_array()) {
    for (const auto& b : root["buffers"]) {
      if (cancelled()) return std::unexpected(ConvertError::cancelled());
      pad(blob);
      // Pushed even for a buffer without data, so that offsets[i] belongs to buffer i.
      offsets.push_back(blob.size());
      if (b.is_object() && b.contains("uri") && b["uri"].is_string()) {
        const std::string uri = b["uri"].get<std::string>();
        std::optional<fs::path> file;
        if (!is_data_uri(uri)) {
          auto f = uri_file(base, uri);
          if (!f) return std::unexpected(f.error());
          if (auto seen = buffer_at.find(*f); seen != buffer_at.end()) {
            offsets.back() = seen->second;
            continue;
          }
          file = *f;
        }
        auto bytes = resolve_uri(base, uri);
        if (!bytes) return std::unexpected(bytes.error());
        // The blob has not grown yet, so its size is where this file starts.
        if (file) buffer_at.emplace(*file, blob.size());
        blob.insert(blob.end(), bytes->begin(), bytes->end());
      }
    }
  }
  std::size_t n = 0;
  if (root.contains("bufferViews")) {
    Json& views = root["bufferViews"];
    if (!views.is_array()) return std::unexpected(ConvertError::load("glTF bufferViews is not an array"));
    for (Json& v : views) {
      if (!v.is_object()) return std::unexpected(ConvertError::load("glTF buffer view is not an object"));
      std::uint64_t b = v.contains("buffer") && is_index(v["buffer"]) ? v["buffer"].get<std::uint64_t>() : 0;
      std::uint64_t o = v.contains("byteOffset") && is_index(v["byteOffset"]) ? v["byteOffset"].get<std::uint64_t>() : 0;
      v["buffer"] = 0u;
      // All views now lie in the one merged buffer. If buffer 0 has 10 bytes, buffer 1 starts at
      // 12, and its view at byteOffset 4 moves to 16.
      v["byteOffset"] = o + (b < offsets.size() ? offsets[b] : 0);
    }
    n = views.size();
  }
  std::vector<Json> image_views;
  if (root.contains("images") && root["images"].is_array()) {
    for (Json& img : root["images"]) {
      if (cancelled()) return std::unexpected(ConvertError::cancelled());
      // An image already kept in a buffer view stays untouched; the loop above has shifted its
      // view.
      if (!img.is_object() || !img.contains("uri") || !img["uri"].is_string()) continue;
      std::string uri = img["uri"].get<std::string>();
      std::optional<fs::path> file;
      if (!is_data_uri(uri)) {
        auto f = uri_file(base, uri);
        if (!f) return std::unexpected(f.error());
        if (auto seen = image_view_of.find(*f); seen != image_view_of.end()) {
          // glTF allows an image either a uri or a bufferView, not both.
          img.erase("uri");
          img["bufferView"] = seen->second;
          img["mimeType"] = mime_for(uri);
          continue;
        }
        file = *f;
      }
      auto bytes = resolve_uri(base, uri);
      if (!bytes) return std::unexpected(bytes.error());
      // New views are appended after the n existing ones: with n = 5 and two images embedded, the
      // next gets index 7. The push at the end of the loop body must keep this order.
      if (file) image_view_of.emplace(*file, static_cast<std::uint64_t>(n + image_views.size()));
      pad(blob);
      Json view = Json::object();
      view["buffer"] = 0u;
      view["byteOffset"] = static_cast<std::uint64_t>(blob.size());
      view["byteLength"] = static_cast<std::uint64_t>(bytes->size());
      blob.insert(blob.end(), bytes->begin(), bytes->end());
      img.erase("uri");
      img["bufferView"] = static_cast<std::uint64_t>(n + image_views.size());
      img["mimeType"] = mime_for(uri);
      image_views.push_back(std::move(view));
    }
  }
  if (!image_views.empty()) {
    if (!root.contains("bufferViews")) root["bufferViews"] = Json::array();
    for (auto& v : image_views) root["bufferViews"].push_back(std::move(v));
  }
  pad(blob);
  // One buffer replaces the whole list; without a uri it refers to the GLB's BIN chunk.
  root["buffers"] = Json::array({Json{{"byteLength", static_cast<std::uint64_t>(blob.size())}}});
  std::vector<std::string> names;
  if (root.contains("animations")) names = animation_display_names(root["animations"]);

  // An empty buffer is left out altogether: a zero-length BIN chunk and a
  // buffer of byteLength 0 are refused by glTF readers.
  if (blob.empty()) root.erase("buffers");
  std::string json = json_to_string(root);
  auto glb = glb_bytes(json, blob);
  if (!glb) return std::unexpected(glb.error());
  auto written = write_file(output, *glb);
  if (!written) return std::unexpected(written.error());
  return names;
}

}  // namespace tw2::convert3d
