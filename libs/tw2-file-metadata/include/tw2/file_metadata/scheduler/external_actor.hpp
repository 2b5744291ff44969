#pragma once
// Thumbnails of game-engine files that hold one actor each: such a file
// borrows the thumbnail of the mesh package its actor places, found in the
// project, its plugins or the installed engine.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/cache/content_locator.hpp"

namespace tw2::file_metadata {

class MetadataProvider;

// The object path of the mesh an external-actor file places, as the package
// extractor records it in its metadata (the text of "actor" / "reference"),
// or none.
std::optional<std::string> actor_mesh_reference(const nlohmann::json& metadata);

struct ObjectPath {
  std::string mount;         // Game, Engine, Script or a plug-in name
  std::string package_path;  // below the mount, without the object name
};
// "/Game/Props/Rock.Rock" gives {"Game", "Props/Rock"}; none without a mount.
std::optional<ObjectPath> split_object_path(const std::string& path);

// Where the engine's installation table and shared installs are looked for.
struct EngineLocations {
  std::filesystem::path home;           // holds "Library/Application Support/Morrane/GameEngine/Install.ini"; empty: no table
  std::filesystem::path shared_games;   // holds "GE_{association}" folders
  static EngineLocations system();      // $HOME and "/Users/Shared/Morrane Games"
};

// The picture path of the mesh package's thumbnail, after storing it as the
// actor file's own render; none on any failure. Package paths that leave
// their root (absolute, "..", or through a link) are refused.
std::optional<std::string> resolve_external_actor_thumbnail(const std::filesystem::path& project_folder,
                                                            const std::string& rel_path, const nlohmann::json& metadata,
                                                            const ContentLocator& locator,
                                                            const ThumbnailResolution& resolution,
                                                            MetadataProvider& provider,
                                                            const EngineLocations& engine = EngineLocations::system());

}  // namespace tw2::file_metadata
