#pragma once
// Game-engine package files: the editor thumbnail table, the asset-registry
// block of the main object and the actor descriptor of a level saved one
// file per actor, turned into a thumbnail and a metadata object.
//
// The package summary (the offsets, versions and the import table) comes
// from the engine's package reader, which this build does not have: these
// functions take what that reader gives. Pure; any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::game_package {

// What the package reader gives of one package.
struct PackageSummary {
  std::int64_t thumbnail_table_offset = 0;  // 0 or less: no table
  std::int64_t asset_registry_offset = 0;
  std::int32_t file_version = 0;     // the engine file version
  std::int32_t actor_version = 0;    // the version field that gates the actor descriptor (>= 5)
  std::vector<std::string> imports;  // resolved import paths
};

// A length-prefixed engine string at `at` (UTF-8, or UTF-16 for a negative
// length; a final zero dropped). Errors: "bad string" for a length above
// 4096, a read past the end or text that is not UTF-8.
std::expected<std::string, std::string> read_engine_string(std::span<const std::uint8_t> bytes, std::size_t& at);

struct AssetRegistry {
  std::string object_path, object_class;
  std::map<std::string, std::string> tags;  // empty keys and values left out
};
std::expected<AssetRegistry, std::string> read_asset_registry(std::span<const std::uint8_t> bytes,
                                                              const PackageSummary& summary);

struct ActorDescriptor {
  double qx = 0, qy = 0, qz = 0, qw = 1;
  double location[3] = {0, 0, 0};
  double scale[3] = {1, 1, 1};
  std::string label, folder;
};
// The Base64 tag value decoded and checked (count at most 64, finite values,
// a unit quaternion within 0.001, readable strings); none otherwise.
std::optional<ActorDescriptor> decode_actor_descriptor(std::string_view base64);

struct Rotation {
  double roll = 0, pitch = 0, yaw = 0;  // degrees
};
Rotation rotation_from_quaternion(double x, double y, double z, double w);

bool is_actor_package(std::string_view class_name, std::string_view object_path,
                      const std::map<std::string, std::string>& tags);
std::optional<std::string> derive_actor_label(std::string_view class_name, std::string_view object_path,
                                              const std::map<std::string, std::string>& tags);
// Imports of `own_package` (the package itself, or its objects after '.' or
// ':') are never the placed asset.
std::optional<std::string> find_placed_asset(std::string_view class_name, const std::vector<std::string>& imports,
                                             std::string_view own_package);

// The metadata object, or none when the asset-registry block cannot be read.
std::optional<nlohmann::ordered_json> read_package_metadata(const PackageSummary& summary,
                                                            std::span<const std::uint8_t> bytes);

// One entry of the editor thumbnail table.
struct ThumbnailEntry {
  std::string object_class, object_path;
  std::int32_t offset = 0;  // of the entry's picture in the file
};
// The table at the summary's offset; empty for an offset of 0 or less.
// Errors: "bad table" (a negative count, one past the file, or a read past
// the end) or an engine string's error.
std::expected<std::vector<ThumbnailEntry>, std::string> read_thumbnail_table(std::span<const std::uint8_t> bytes,
                                                                            const PackageSummary& summary);

// Steps after the package reader: the first thumbnail entry read whole,
// decoded (blue-green-red-alpha raw pixels swapped to RGBA; compressed data
// decoded, with red and blue exchanged for a negative height), reduced to
// fit `size` and encoded as lossless WebP; the metadata object beside it.
// Errors (the Message kind): "thumbnail iter: ", "thumb decode: " or
// "WebP encode: " followed by the cause; "failed to create image buffer";
// "no thumbnail or metadata".
ExtractResult extract_game_package(const PackageSummary& summary, std::span<const std::uint8_t> bytes,
                                   std::uint32_t size);

// The package reader: the summary of a package file, or its error text.
using PackageReader = std::function<std::expected<PackageSummary, std::string>(std::span<const std::uint8_t>)>;

// The extractor of "oasset" and "omap" packages over a package reader; a
// reader's error ends the extraction with "oasset parse: " and its text.
// Stateless beyond the reader; any thread.
class GamePackageExtractor final : public FileExtractor {
 public:
  explicit GamePackageExtractor(PackageReader reader) : reader_(std::move(reader)) {}
  std::vector<std::string> extensions() const override { return {"oasset", "omap"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  PackageReader reader_;
};

}  // namespace tw2::file_metadata::game_package
