// The game-engine package metadata (asset-registry block, actor descriptor)
// from arbitrary bytes: the first 16 bytes stand for the package reader's
// summary (offsets and versions), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "tw2/file_metadata/extractors/game_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw2::file_metadata::game_package;
  if (size < 16) return 0;
  PackageSummary summary;
  std::int32_t fields[4];
  std::memcpy(fields, data, sizeof fields);
  summary.thumbnail_table_offset = fields[0];
  summary.asset_registry_offset = fields[1];
  summary.file_version = fields[2];
  summary.actor_version = fields[3];
  summary.imports = {"/Script/Engine", "/Game/Meshes/Rock"};
  const std::span<const std::uint8_t> file(data + 16, size - 16);
  (void)read_package_metadata(summary, file);
  (void)decode_actor_descriptor(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  return 0;
}
