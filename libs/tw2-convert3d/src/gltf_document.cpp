/*
 * Builds a glTF 2.0 document in memory and writes it as a binary GLB. The push functions append
 * bytes to the shared doc.bin and a matching JSON entry to a list, and return that entry's index
 * for later entries to refer to; entries must therefore keep their places once pushed.
 * finish_document then runs the rest in order: document_json assembles the root, json_to_string
 * prints it, glb_bytes wraps text and binary in one container and write_file stores it.
 */
#include "tw2/convert3d/gltf_document.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "path_nul.hpp"

namespace tw2::convert3d {

namespace {

// Least significant byte first, as GLB requires, whatever the host's byte order: 2 becomes 02 00
// 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// An empty list is left out of the root, since glTF wants at least one entry in a list that is
// present.
void put_list(Json& root, const char* key, const std::vector<Json>& list) {
  if (list.empty()) return;
  Json arr = Json::array();
  for (const auto& v : list) arr.push_back(v);
  root[key] = std::move(arr);
}

}  // namespace

void pad_to_4(std::vector<std::uint8_t>& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// Padding comes before the offset is taken, so each view starts on a 4-byte boundary: with 6 bytes
// in doc.bin the new view starts at 8. The padding counts in no view's byteLength. bytes must not
// point into doc.bin, which may reallocate here.
std::uint32_t push_buffer_view(GltfDocument& doc, std::span<const std::uint8_t> bytes, bool with_target,
                               std::uint32_t target) {
  pad_to_4(doc.bin);
  std::uint64_t offset = doc.bin.size();
  doc.bin.insert(doc.bin.end(), bytes.begin(), bytes.end());
  Json view = Json::object();
  view["buffer"] = 0u;
  view["byteOffset"] = offset;
  view["byteLength"] = static_cast<std::uint64_t>(bytes.size());
  if (with_target) view["target"] = target;
  doc.buffer_views.push_back(std::move(view));
  return static_cast<std::uint32_t>(doc.buffer_views.size() - 1);
}

// count is in elements, not bytes or components. Nothing is compared with the view here; the
// caller answers for the fit.
std::uint32_t push_accessor(GltfDocument& doc, std::uint32_t view, std::uint32_t component_type, std::uint64_t count,
                            std::string_view type, const std::optional<Json>& min, const std::optional<Json>& max,
                            bool normalized) {
  Json a = Json::object();
  a["bufferView"] = view;
  a["componentType"] = component_type;
  a["count"] = count;
  a["type"] = std::string(type);
  if (min) a["min"] = *min;
  if (max) a["max"] = *max;
  if (normalized) a["normalized"] = true;
  doc.accessors.push_back(std::move(a));
  return static_cast<std::uint32_t>(doc.accessors.size() - 1);
}

std::uint32_t push_float_accessor(GltfDocument& doc, std::span<const float> values, std::size_t components,
                                  std::string_view type, bool with_min_max, bool with_target) {
  // A partial tuple is a caller's bug, so the process stops instead of returning an error. The
  // zero test also protects the modulo and the division below.
  if (components == 0 || values.size() % components != 0) {
    std::fputs("assertion failed: components > 0 && data.len() % components == 0\n", stderr);
    std::abort();
  }
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian host
  std::uint32_t view = push_buffer_view(doc, bytes, with_target, kArrayBuffer);
  std::uint64_t count = values.size() / components;
  std::optional<Json> min, max;
  // Without elements the infinities would stay in place and be written as null bounds.
  if (with_min_max && count >= 1) {
    std::vector<float> lo(components, std::numeric_limits<float>::infinity()),
        hi(components, -std::numeric_limits<float>::infinity());
    // The values are a flat run of tuples: with 3 components, values[4] updates lo[1] and hi[1].
    // Comparisons with NaN are false, so a NaN does not enter the bounds.
    for (std::size_t i = 0; i < values.size(); ++i) {
      float v = values[i];
      std::size_t c = i % components;
      if (v < lo[c]) lo[c] = v;
      if (v > hi[c]) hi[c] = v;
    }
    min = Json::array();
    max = Json::array();
    for (std::size_t c = 0; c < components; ++c) {
      min->push_back(number(lo[c]));
      max->push_back(number(hi[c]));
    }
  }
  return push_accessor(doc, view, kFloat, count, type, min, max, false);
}

// One index above 65535 makes all of them four bytes wide; otherwise two bytes each are enough.
// Empty input takes the two-byte form.
std::uint32_t push_index_accessor(GltfDocument& doc, std::span<const std::uint32_t> indices) {
  std::uint32_t largest = 0;
  for (auto i : indices) largest = std::max(largest, i);
  std::vector<std::uint8_t> bytes;
  std::uint32_t type;
  if (largest > 65535) {
    bytes.resize(indices.size() * 4);
    std::memcpy(bytes.data(), indices.data(), bytes.size());
    type = kUnsignedInt;
  } else {
    bytes.reserve(indices.size() * 2);
    // Low byte first: 300 becomes 2C 01. The casts lose nothing, as the upper 16 bits are zero in
    // this branch.
    for (auto i : indices) {
      bytes.push_back(static_cast<std::uint8_t>(i));
      bytes.push_back(static_cast<std::uint8_t>(i >> 8));
    }
    type = kUnsignedShort;
  }
  std::uint32_t view = push_buffer_view(doc, bytes, true, kElementArrayBuffer);
  return push_accessor(doc, view, type, indices.size(), "SCALAR", std::nullopt, std::nullopt, false);
}

// The normalized flag makes readers map 0..255 to 0..1, so a stored 51 reads as 0.2.
std::uint32_t push_rgba8_accessor(GltfDocument& doc, std::span<const std::uint8_t> rgba) {
  if (rgba.size() % 4 != 0) {
    std::fputs("assertion failed: components > 0 && data.len().is_multiple_of(components)\n", stderr);
    std::abort();
  }
  std::uint32_t view = push_buffer_view(doc, rgba, true, kArrayBuffer);
  return push_accessor(doc, view, kUnsignedByte, rgba.size() / 4, "VEC4", std::nullopt, std::nullopt, true);
}

namespace {

// The shortest digits that read back to the same double (the library's own
// printer adds a 17th digit to some values), laid out as the library lays
// out numbers: plain up to 15 integral digits or down to 0.0001, with ".0"
// kept on integral values; otherwise d.ddde+XX.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The longest shortest form, such as -2.2250738585072014e-308, has 24 characters, so the buffer
  // cannot run out.
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // [-]d[.ddd]e(+|-)XX
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so "e+02" is read from the 0 and "e-05" from the
  // minus.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // place of the decimal point after the first digit
  // Whole number: 1.2e+03 has digits "12", k = 2 and n = 4, giving 1200.0.
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    // The point falls inside the digits: "125" with n = 2 gives 12.5.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    // Small fraction: 1.25e-03 has n = -2, so two zeros come before "125", giving 0.00125.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // A single digit gets no point, and the exponent has at least two digits: 1e-05.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

// Recurses once per nesting level, so the caller's document depth sets the stack use. Only floats
// are formatted here; the library prints the other scalars, with bad UTF-8 replaced instead of
// thrown on.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        append_json(out, item);
      }
      out += '}';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string json_to_string(const Json& value) {
  std::string out;
  out.reserve(128);
  append_json(out, value);
  return out;
}

Json document_json(const GltfDocument& doc) {
  Json root = Json::object();
  root["asset"] = Json{{"version", "2.0"}, {"generator", "tw2-convert3d 0.1.0"}};
  root["scene"] = 0u;
  Json scene = Json::object();
  if (!doc.scene_nodes.empty()) {
    Json nodes = Json::array();
    for (auto n : doc.scene_nodes) nodes.push_back(n);
    scene["nodes"] = std::move(nodes);
  }
  root["scenes"] = Json::array({scene});
  put_list(root, "nodes", doc.nodes);
  put_list(root, "meshes", doc.meshes);
  put_list(root, "accessors", doc.accessors);
  put_list(root, "bufferViews", doc.buffer_views);
  put_list(root, "materials", doc.materials);
  put_list(root, "images", doc.images);
  put_list(root, "samplers", doc.samplers);
  put_list(root, "textures", doc.textures);
  put_list(root, "skins", doc.skins);
  put_list(root, "animations", doc.animations);
  // The size before glb_bytes pads it; GLB lets the BIN chunk be up to 3 bytes longer than the
  // buffer. Having no uri is what ties the buffer to that chunk.
  if (!doc.bin.empty()) root["buffers"] = Json::array({Json{{"byteLength", static_cast<std::uint64_t>(doc.bin.size())}}});
  if (!doc.extensions_used.empty()) root["extensionsUsed"] = doc.extensions_used;
  return root;
}

// A 12-byte header, then chunks with 8-byte headers, each padded to 4. JSON of 5 bytes and a
// binary of 6 give j = 8, b = 8 and a total of 44.
std::expected<std::vector<std::uint8_t>, ConvertError> glb_bytes(std::string_view json,
                                                                  std::span<const std::uint8_t> bin) {
  std::uint64_t j = (json.size() + 3) / 4 * 4;
  std::uint64_t b = (bin.size() + 3) / 4 * 4;
  std::uint64_t total = 12 + 8 + j + (b > 0 ? 8 + b : 0);
  // The length fields are 32 bits wide, so the 64-bit sum is tested before any cast could cut it.
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ConvertError{ConvertError::Kind::TooLarge, {}});
  std::vector<std::uint8_t> out;
  out.reserve(total);
  put_u32(out, 0x46546C67);
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(total));
  put_u32(out, static_cast<std::uint32_t>(j));
  put_u32(out, 0x4E4F534A);
  // JSON is padded with spaces because a parser skips them; zeros would be stray characters after
  // the text.
  out.insert(out.end(), json.begin(), json.end());
  while (out.size() < 20 + j) out.push_back(' ');
  if (b > 0) {
    put_u32(out, static_cast<std::uint32_t>(b));
    put_u32(out, 0x004E4942);
    out.insert(out.end(), bin.begin(), bin.end());
    while (out.size() < total) out.push_back(0);
  }
  return out;
}

std::expected<void, ConvertError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Written at the cut-off name, the bytes would replace another file.
  if (holds_nul(path)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ConvertError::io(ec));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(ConvertError::io(std::error_code(errno, std::generic_category())));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved now, as fclose may overwrite errno.
  int err = ok ? 0 : errno;
  // Buffered bytes may fail to reach the disk only at this point, so a failed close counts as a
  // failed write.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // EIO stands in for an errno of 0, which as an error code would mean success.
  if (!ok) return std::unexpected(ConvertError::io(std::error_code(err ? err : EIO, std::generic_category())));
  return {};
}

std::expected<void, ConvertError> finish_document(GltfDocument doc, const std::filesystem::path& path) {
  std::string json = json_to_string(document_json(doc));
  auto glb = glb_bytes(json, doc.bin);
  // The GLB holds its own copy of the binary, so the document's memory is released before the
  // write. This must follow glb_bytes, which reads doc.bin.
  doc = {};
  if (!glb) return std::unexpected(glb.error());
  return write_file(path, *glb);
}

}  // namespace tw2::convert3d
