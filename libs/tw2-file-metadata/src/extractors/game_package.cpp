/*
 * Turns the asset-registry block of a game-engine package into JSON metadata, with placement
 * details when the package holds an actor. Control starts in read_package_metadata, which reads
 * the block's first object, classifies it by class, path and tags, and for an actor unpacks a
 * base64 tag into position, rotation, scale, label and folder. The binary readers advance a cursor
 * passed by reference, so the order of the calls must follow the byte layout.
 */
#include "tw2/file_metadata/extractors/game_package.hpp"

#include <cmath>
#include <cstring>

#include "tw2/git/text.hpp"

namespace tw2::file_metadata::game_package {

namespace {

template <class T>
std::optional<T> read_le(std::span<const std::uint8_t> bytes, std::size_t& at) {
  // The first test keeps the subtraction from wrapping: decode_actor_descriptor adds fixed skips
  // to the cursor unchecked and relies on this line to notice a position past the end.
  if (bytes.size() < at || bytes.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));  // the build targets little-endian machines
  at += sizeof(T);
  return v;
}

// Does no checking of its own; read_engine_string has already joined surrogate pairs and refused
// lone halves. U+00E9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
  else if (cp < 0x10000)
    out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
        out += static_cast<char>(0x80 | (cp & 0x3F));
  else
    out += static_cast<char>(0xF0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
}

// "/Script/Engine.StaticMeshActor" gives "StaticMeshActor"; a text with neither separator comes
// back whole.
std::string last_segment(std::string_view s) {
  const auto at = s.find_last_of("./");
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

std::string first_folder(std::string_view s) {
  std::size_t b = s.starts_with("/") ? 1 : 0;
  const auto e = s.find('/', b);
  return std::string(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

// A folder may share its name with a package beside it ("/Game/Maps/Forest"
// and "/Game/Maps/Forest/SM_Tree"): only the package itself or its objects
// belong to it.
bool in_package(std::string_view path, std::string_view package) {
  if (package.empty() || !path.starts_with(package)) return false;
  return path.size() == package.size() || path[package.size()] == '.' || path[package.size()] == ':';
}

// Gathers six bits per character and emits a byte once eight are waiting: "QUI=" gives 16, 20 and
// 8, hence the bytes 0x41 and 0x42, with two spare bits dropped. Padding is optional, but a
// character outside the alphabet, even a space, fails the whole text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

constexpr double kDegrees = 57.29577951308232;

}  // namespace

// The signed length picks the encoding: 3 means three bytes of UTF-8, -3 means three UTF-16 units
// in six bytes. It counts the closing zero, which is removed if present. On failure the cursor may
// already have moved, so callers give up rather than read on.
std::expected<std::string, std::string> read_engine_string(std::span<const std::uint8_t> bytes, std::size_t& at) {
  auto len = read_le<std::int32_t>(bytes, at);
  if (!len) return std::unexpected(std::string("bad string"));
  if (*len == 0) return std::string();
  // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t n = *len > 0 ? *len : -static_cast<std::int64_t>(*len);
  if (n > 4096) return std::unexpected(std::string("bad string"));
  if (*len > 0) {
    if (bytes.size() - at < static_cast<std::size_t>(n)) return std::unexpected(std::string("bad string"));
    std::string s(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    if (!s.empty() && s.back() == '\0') s.pop_back();
    if (!tw2::git::is_valid_utf8(s)) return std::unexpected(std::string("bad string"));
    return s;
  }
  // Checks the whole run at once, which is why the loop below may dereference each read without a
  // test.
  if ((bytes.size() - at) / 2 < static_cast<std::size_t>(n)) return std::unexpected(std::string("bad string"));
  std::vector<std::uint16_t> units(static_cast<std::size_t>(n));
  for (auto& u : units) u = *read_le<std::uint16_t>(bytes, at);
  if (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    // A high half followed by a low half makes one code point, and ++i consumes the low one: D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half without its partner fails the string.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    else if (cp >= 0xD800 && cp < 0xE000)
      return std::unexpected(std::string("bad string"));
    append_utf8(out, cp);
  }
  return out;
}

// Reads the first object only, even when the count is higher. An offset equal to the file size
// passes the range test, and the next read then fails.
std::expected<AssetRegistry, std::string> read_asset_registry(std::span<const std::uint8_t> bytes,
                                                              const PackageSummary& summary) {
  if (summary.asset_registry_offset <= 0 || static_cast<std::uint64_t>(summary.asset_registry_offset) > bytes.size())
    return std::unexpected(std::string("no asset registry"));
  std::size_t at = static_cast<std::size_t>(summary.asset_registry_offset);
  // From version 521 on, eight bytes stand before the object count; they are read just to move
  // past them.
  if (summary.file_version >= 521 && !read_le<std::int64_t>(bytes, at)) return std::unexpected(std::string("truncated"));
  auto count = read_le<std::int32_t>(bytes, at);
  if (!count || *count < 1) return std::unexpected(std::string("no objects"));
  AssetRegistry out;
  auto path = read_engine_string(bytes, at);
  auto klass = path ? read_engine_string(bytes, at) : path;
  if (!path || !klass) return std::unexpected(std::string("bad object"));
  out.object_path = *path, out.object_class = *klass;
  auto tags = read_le<std::int32_t>(bytes, at);
  // No cap on the count: every tag reads at least its two lengths, so a count
  // the bytes cannot hold ends at the first read past the end.
  if (!tags || *tags < 0) return std::unexpected(std::string("bad tag count"));
  for (std::int32_t i = 0; i < *tags; ++i) {
    auto key = read_engine_string(bytes, at);
    if (!key) return std::unexpected(key.error());
    auto value = read_engine_string(bytes, at);
    if (!value) return std::unexpected(value.error());
    // Tags with an empty key or value are dropped, and a repeated key keeps its last non-empty
    // value.
    if (!key->empty() && !value->empty()) out.tags[*key] = *value;
  }
  return out;
}

// Expects a unit quaternion and gives degrees: (0, 0, 0.7071, 0.7071) has yaw atan2(1, 0) = 90,
// with pitch and roll zero.
Rotation rotation_from_quaternion(double x, double y, double z, double w) {
  Rotation r;
  r.yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * kDegrees;
  const double s = z * x - w * y;
  // Brings an angle into the range above -180 up to 180: 270 becomes -90 and -180 becomes 180.
  auto wrap = [](double v) {
    v = std::fmod(v, 360.0);
    if (v > 180) v -= 360;
    if (v <= -180) v += 360;
    return v;
  };
  // s is half the sine of the pitch, so these limits catch pitches within about 0.08 degrees of
  // straight up or down, where yaw and roll turn about the same axis and roll is derived from yaw.
  // They also keep the asin argument below within -1 to 1 when the quaternion is slightly too
  // long.
  if (s < -0.4999995) {
    r.pitch = -90;
    r.roll = wrap(-r.yaw - 2 * std::atan2(x, w) * kDegrees);
  } else if (s > 0.4999995) {
    r.pitch = 90;
    r.roll = wrap(r.yaw - 2 * std::atan2(x, w) * kDegrees);
  } else {
    r.pitch = std::asin(2 * s) * kDegrees;
    r.roll = std::atan2(-2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * kDegrees;
  }
  return r;
}

std::optional<ActorDescriptor> decode_actor_descriptor(std::string_view base64) {
  const auto b = base64.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  base64 = base64.substr(b, base64.find_last_not_of(" \t\r\n") - b + 1);
  auto bytes = base64_decode(base64);
  if (!bytes) return std::nullopt;
  const std::span<const std::uint8_t> data(*bytes);
  std::size_t at = 0;
  auto n = read_le<std::uint32_t>(data, at);
  if (!n || *n > 64) return std::nullopt;
  // With two entries this skips 44 bytes and the cursor lands on 48. A position past the end is
  // caught by the next read.
  at += std::size_t{*n} * 20 + 4;
  for (int i = 0; i < 4; ++i)
    if (!read_engine_string(data, at)) return std::nullopt;
  // The four strings are read only to learn where they end; the transform and the label lie at
  // fixed distances from here.
  const std::size_t strings_end = at;
  at += 16;
  double v[10];
  for (double& d : v) {
    auto r = read_le<double>(data, at);
    if (!r || !std::isfinite(*r)) return std::nullopt;
    d = *r;
  }
  ActorDescriptor out;
  out.qx = v[0], out.qy = v[1], out.qz = v[2], out.qw = v[3];
  if (std::abs(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]) - 1.0) > 0.001) return std::nullopt;
  for (int k = 0; k < 3; ++k) out.location[k] = v[4 + k], out.scale[k] = v[7 + k];
  // The ten doubles end 96 bytes after the strings (16 + 80), so 68 bytes are passed over here.
  at = strings_end + 164;
  auto label = read_engine_string(data, at);
  if (!label) return std::nullopt;
  at += 2;
  auto folder = read_engine_string(data, at);
  if (!folder) return std::nullopt;
  out.label = *label, out.folder = *folder;
  return out;
}

// The class is tested first: a folder or a class ending in "Blueprint" is no actor even when it
// carries the ActorMetaData tag. Without the tag, a path such as "/Game/A.A:PersistentLevel.Cube"
// is enough.
bool is_actor_package(std::string_view class_name, std::string_view object_path,
                      const std::map<std::string, std::string>& tags) {
  const std::string last = last_segment(class_name);
  if (last == "ActorFolder") return false;
  if (last.ends_with("Blueprint")) return false;
  if (tags.contains("ActorMetaData")) return true;
  return object_path.find(":PersistentLevel.") != std::string_view::npos;
}

// Tries the explicit label, then the folder tags, then the object's own name. Folders need their
// own branch because is_actor_package refuses them.
std::optional<std::string> derive_actor_label(std::string_view class_name, std::string_view object_path,
                                              const std::map<std::string, std::string>& tags) {
  auto tag = [&](const char* key) -> std::optional<std::string> {
    auto it = tags.find(key);
    if (it == tags.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto label = tag("ActorLabel")) return label;
  if (last_segment(class_name) == "ActorFolder") {
    if (auto label = tag("FolderLabel")) return label;
    if (auto outer = tag("OuterPackageName")) return outer->substr(outer->rfind('/') == std::string::npos ? 0 : outer->rfind('/') + 1);
    return std::string("Unnamed folder");
  }
  if (is_actor_package(class_name, object_path, tags)) {
    const auto dot = object_path.rfind('.');
    std::string name(dot == std::string_view::npos ? object_path : object_path.substr(dot + 1));
    if (auto cut = name.find("_UAID_"); cut != std::string::npos) name.resize(cut);
    return name;
  }
  return std::nullopt;
}

// A class outside /Script is itself the result. For engine classes with "Mesh" in the name, the
// imports are searched in stored order: first for names that look like meshes, then for names that
// don't look like materials, and failing both the first candidate is taken. From
// "/Game/Materials/M_Bark" and "/Game/Props/SM_Tree" the first pass picks the tree.
std::optional<std::string> find_placed_asset(std::string_view class_name, const std::vector<std::string>& imports,
                                             std::string_view own_package) {
  if (first_folder(class_name) != "Script") return std::string(class_name);
  if (class_name.find("Mesh") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> candidates;
  for (const auto& i : imports)
    if (first_folder(i) != "Script" && !in_package(i, own_package)) candidates.push_back(i);
  if (candidates.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    const std::string last = last_segment(c);
    if (c.find("/Mesh") != std::string::npos || c.find("SM/") != std::string::npos ||
        c.find("/StaticMesh") != std::string::npos || last.starts_with("SM_"))
      return c;
  }
  for (const auto& c : candidates) {
    const std::string last = last_segment(c);
    if (c.find("/Materials") == std::string::npos && c.find("Material") == std::string::npos &&
        !last.starts_with("M_") && !last.starts_with("MI_") && !last.starts_with("MF_"))
      return c;
  }
  return candidates.front();
}

// Returns nothing without a readable registry, yet a descriptor that can't be decoded costs just
// the "actor" object: is_actor, class, path and tags are still written.
std::optional<nlohmann::ordered_json> read_package_metadata(const PackageSummary& summary,
                                                            std::span<const std::uint8_t> bytes) {
  auto registry = read_asset_registry(bytes, summary);
  if (!registry) return std::nullopt;
  auto num = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (is_actor_package(registry->object_class, registry->object_path, registry->tags)) {
    out["is_actor"] = true;
    auto meta = registry->tags.find("ActorMetaData");
    if (meta != registry->tags.end() && summary.actor_version >= 5)
      if (auto actor = decode_actor_descriptor(meta->second)) {
        const Rotation r = rotation_from_quaternion(actor->qx, actor->qy, actor->qz, actor->qw);
        nlohmann::ordered_json a;
        a["location"] = {{"x", num(actor->location[0])}, {"y", num(actor->location[1])}, {"z", num(actor->location[2])}};
        a["rotation"] = {{"roll", num(r.roll)}, {"pitch", num(r.pitch)}, {"yaw", num(r.yaw)}};
        a["scale"] = {{"x", num(actor->scale[0])}, {"y", num(actor->scale[1])}, {"z", num(actor->scale[2])}};
        if (!actor->label.empty()) a["label"] = actor->label;
        if (!actor->folder.empty()) a["folder"] = actor->folder;
        // Cuts "/Game/Maps/Forest.Forest:PersistentLevel.Cube" to "/Game/Maps/Forest", so that
        // find_placed_asset can leave out imports from the actor's own package.
        const std::string own = registry->object_path.substr(0, registry->object_path.find_first_of(".:"));
        if (auto ref = find_placed_asset(registry->object_class, summary.imports, own)) a["reference"] = *ref;
        out["actor"] = std::move(a);
      }
  }
  out["object_class"] = registry->object_class;
  out["object_path"] = registry->object_path;
  if (auto label = derive_actor_label(registry->object_class, registry->object_path, registry->tags))
    out["actor_label"] = *label;
  if (last_segment(registry->object_class) == "ActorFolder")
    if (auto del = registry->tags.find("FolderIsDeleted"); del != registry->tags.end() && del->second == "1")
      out["folder_deleted"] = true;
  if (!registry->tags.empty()) {
    nlohmann::ordered_json tags = nlohmann::ordered_json::object();
    for (const auto& [k, v] : registry->tags) tags[k] = v;
    out["tags"] = std::move(tags);
  }
  if (!summary.imports.empty()) out["imports"] = summary.imports;
  return out;
}

}  // namespace tw2::file_metadata::game_package
