#pragma once
// Re-packing a glTF text file and the files it refers to into one GLB. The
// JSON passes through unchanged except for buffers, buffer views and images.
// File references are confined to the glTF file's folder: absolute names,
// ".." and links that lead outside fail the conversion, so no other local
// file can be copied into a GLB. "data:" addresses stay allowed. A file that
// several buffers or images name is embedded once and shared, so the output
// stays within the size of the files the folder holds.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/convert3d/convert_types.hpp"
#include "tw2/convert3d/gltf_document.hpp"

namespace tw2::convert3d {

// Writes the GLB and returns the display names of the animations.
std::expected<std::vector<std::string>, ConvertError> repack_gltf(const std::filesystem::path& input,
                                                                  const std::filesystem::path& output,
                                                                  ConversionProgress* progress);

// The bytes a buffer or image URI names: a base64 data URI, or a file
// inside `base` (percent-escapes decoded).
std::expected<std::vector<std::uint8_t>, ConvertError> resolve_uri(const std::filesystem::path& base,
                                                                   std::string_view uri);

// One name per animation: its "name" when a string, else "Animation {n}".
std::vector<std::string> animation_display_names(const Json& animations);

// The file `name` inside `base`, when it stays inside once links are
// resolved; `name` must be relative and free of "..", else OutsideFolder. A
// name holding a NUL byte is an Io error.
std::expected<std::filesystem::path, ConvertError> confined_path(const std::filesystem::path& base,
                                                                 const std::filesystem::path& name);

// Reads a whole file (Io error on failure, also for folders and for a path
// holding a NUL byte).
std::expected<std::vector<std::uint8_t>, ConvertError> read_whole_file(const std::filesystem::path& path);

}  // namespace tw2::convert3d
