/*
 * Finds a picture for an external actor by following the mesh its metadata refers to. The
 * reference is split into a mount and a package path, the project root is worked out from the
 * actor's own path, and the package file is searched for in the project, then in the engine
 * installation. The provider then makes or fetches the mesh's thumbnail, which is also stored as a
 * render of the actor. A step that finds nothing ends the search with an empty result. Engine
 * roots are cached for the whole process behind a mutex.
 */
#include "tw2/file_metadata/scheduler/external_actor.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <mutex>

#include "tw2/file_metadata/provider/metadata_provider.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::file_metadata {
namespace fs = std::filesystem;

// The types are checked at each level because the metadata may have any shape; an empty string
// counts as no reference.
std::optional<std::string> actor_mesh_reference(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto actor = metadata.find("actor");
  if (actor == metadata.end() || !actor->is_object()) return std::nullopt;
  auto it = actor->find("reference");
  if (it == actor->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// "/Game/Meshes/Rock.Rock" gives the mount "Game" and the path "Meshes/Rock". A path with no
// second part, such as "/Game", gives nothing.
std::optional<ObjectPath> split_object_path(const std::string& path) {
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  ObjectPath out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  // Only a dot in the last component starts an object name. In "a.b/Rock" a slash follows the last
  // dot, so the path is left whole.
  if (const auto dot = out.package_path.rfind('.'); dot != std::string::npos && out.package_path.find('/', dot) == std::string::npos)
    out.package_path.resize(dot);
  if (out.package_path.empty()) return std::nullopt;
  return out;
}

// Without HOME the path is empty, which installed_engine takes as "no installation table".
EngineLocations EngineLocations::system() {
  const char* home = std::getenv("HOME");
  return {home ? fs::path(home) : fs::path(), "/Users/Shared/Morrane Games"};
}

namespace {

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// `base` / `parts`..., only when the package path stays below `base` also
// after links are resolved: the path comes from file content.
std::optional<fs::path> contained(const fs::path& base, const std::string& package_path, const char* prefix = nullptr) {
  const fs::path rel(package_path);
  // These checks work on the text alone, before the disk is touched. A path with a doubled slash,
  // as in "/Game//Rock", arrives here as "/Rock" and is refused as absolute.
  if (rel.empty() || rel.is_absolute() || package_path.find('\\') != std::string::npos) return std::nullopt;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::nullopt;
  fs::path candidate = prefix ? base / prefix : base;
  candidate /= package_path + ".gasset";
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so a
  // candidate needn't exist yet; callers test that with is_file.
  const auto real_base = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  const auto real = fs::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compares whole components, so "/p/Demo2" isn't taken to be below "/p/Demo" as it would be with
  // a string prefix. The candidate is below the base only if all of the base's components were
  // matched.
  const auto [b, r] = std::mismatch(real_base.begin(), real_base.end(), real.begin(), real.end());
  if (b != real_base.end()) return std::nullopt;
  return candidate;
}

// A project may sit deeper than the project folder: "Games/Demo/Content/__ExternalActors__/x"
// gives project/Games/Demo. Without that pair of folders the project folder itself is the root.
fs::path engine_project_root(const fs::path& project, const std::string& rel_path) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(rel_path)) parts.push_back(part.string());
  // Written as i + 1 < size so that an empty path doesn't wrap the unsigned size below zero.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Content" && parts[i + 1] == "__ExternalActors__") {
      fs::path root = project;
      for (std::size_t j = 0; j < i; ++j) root /= parts[j];
      return root;
    }
  }
  return project;
}

// Directories named `name` below `folder`, up to `depth` levels under its
// direct entries (1: children and grandchildren), in the order found.
void find_named_dirs(const fs::path& folder, const std::string& name, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // An entry whose type can't be read is skipped without ending the scan, since a successful
    // increment clears ec before the loop tests it.
    if (!it->is_directory(ec)) continue;
    if (it->path().filename() == name) out.push_back(it->path());
    if (depth > 0) find_named_dirs(it->path(), name, depth - 1, out);
  }
}

std::optional<std::string> engine_association(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The first file: a folder of that name holds no project record. Projects
    // made on other systems may spell the extension in capitals.
    if (fold_extension(it->path().extension().native()) != ".gproject" || !it->is_regular_file(ec)) continue;
    // This file decides the answer: if it is malformed or has no usable association, no other
    // project file is tried.
    std::ifstream in(it->path());
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto a = doc.find("EngineAssociation");
    if (a == doc.end() || !a->is_string()) return std::nullopt;
    const std::string text = trim(a->get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<fs::path> installed_engine(const std::string& association, const EngineLocations& where) {
  // Without a home folder the table's path would be read relative to the
  // current folder.
  std::ifstream in;
  if (!where.home.empty()) in.open(where.home / "Library/Application Support/Morrane/GameEngine/Install.ini");
  std::string line;
  bool in_section = false;
  // Keys are compared without regard to ASCII case, but the shared folder name further down uses
  // the association as written.
  const std::string wanted = lower(association);
  while (in && std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      in_section = lower(t) == "[installations]";
      continue;
    }
    if (!in_section) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(t.substr(0, eq))) != wanted) continue;
    const fs::path folder = trim(t.substr(eq + 1));
    if (is_dir(folder / "Engine")) return folder;
    // The first line with the wanted key settles the table lookup. If its folder has no Engine
    // directory, the shared location is tried instead of later lines.
    break;
  }
  const fs::path shared = where.shared_games / ("GE_" + association);
  if (is_dir(shared)) return shared;
  return std::nullopt;
}

std::mutex engine_roots_mutex;
// Keyed by project root alone, so the first lookup for a root fixes its answer for the life of the
// process, including the answer "no engine".
std::map<fs::path, std::optional<fs::path>> engine_roots;

std::optional<fs::path> engine_root_of(const fs::path& root, const EngineLocations& where) {
  {
    std::lock_guard lock(engine_roots_mutex);
    if (auto it = engine_roots.find(root); it != engine_roots.end()) return it->second;
  }
  std::optional<fs::path> found;
  if (auto association = engine_association(root)) found = installed_engine(*association, where);
  // The disk search ran without the lock, so two threads may both have searched for one root.
  // emplace keeps the first result, and both return that one.
  std::lock_guard lock(engine_roots_mutex);
  return engine_roots.emplace(root, found).first->second;
}

// For the mount "Rocks" and the path "Meshes/A" the project is tried as
// Plugins/Rocks/Content/Meshes/A.gasset, then Rocks/Content/Meshes/A.gasset, then in deeper plugin
// folders named "Rocks", and last in the engine's plugins. "Game" is looked for only in the
// project, "Engine" only in the engine, and "Script" yields no candidates.
std::optional<fs::path> find_package(const fs::path& root, const ObjectPath& object, const EngineLocations& where) {
  std::vector<fs::path> candidates;
  auto add = [&](const fs::path& base, const char* prefix) {
    if (auto c = contained(base, object.package_path, prefix)) candidates.push_back(*c);
  };
  const std::string& m = object.mount;
  // The mount names a folder below the root; "." or ".." would step out of it.
  if (m == "." || m == "..") return std::nullopt;
  if (m == "Game") {
    add(root, "Content");
  } else if (m != "Script" && m != "Engine") {
    add(root / "Plugins" / m, "Content");
    add(root / m, "Content");
    // Walking the plugin tree costs many directory reads, so it is done only when neither direct
    // location holds the file.
    if (std::none_of(candidates.begin(), candidates.end(), is_file)) {
      std::vector<fs::path> dirs;
      find_named_dirs(root / "Plugins", m, 1, dirs);
      for (const auto& d : dirs) add(d, "Content");
    }
  }
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  auto engine = engine_root_of(root, where);
  if (!engine) return std::nullopt;
  const fs::path d = *engine / "Engine";
  candidates.clear();
  if (m == "Engine") {
    add(d, "Content");
  } else if (m != "Game" && m != "Script") {
    std::vector<fs::path> dirs;
    find_named_dirs(d / "Plugins", m, 2, dirs);
    for (const auto& dir : dirs) add(dir, "Content");
  }
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

// The reason a read failed is what tells a missing file from a refused one.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const fs::path& file) {
  auto text = vcs::read_whole_file(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::vector<std::uint8_t>((*text)->begin(), (*text)->end());
}

}  // namespace

std::optional<std::string> resolve_external_actor_thumbnail(const fs::path& project_folder, const std::string& rel_path,
                                                            const nlohmann::json& metadata, const ContentLocator& locator,
                                                            const ThumbnailResolution& resolution,
                                                            MetadataProvider& provider, const EngineLocations& engine) {
  auto reference = actor_mesh_reference(metadata);
  if (!reference) return std::nullopt;
  auto object = split_object_path(*reference);
  if (!object) return std::nullopt;
  const fs::path root = engine_project_root(project_folder, rel_path);
  auto package = find_package(root, *object, engine);
  if (!package) return std::nullopt;
  std::error_code ec;
  fs::path rel = fs::relative(*package, project_folder, ec);
  // A package outside the project, typically one in the engine, comes out as a path starting with
  // "..", so its absolute path is used instead.
  if (ec || rel.empty() || *rel.begin() == "..") rel = *package;
  auto package_locator = working_copy_locator(rel.is_absolute() ? fs::path("/") : project_folder,
                                              rel.is_absolute() ? rel.relative_path().generic_string() : rel.generic_string());
  if (!package_locator) return std::nullopt;
  // The locator was built with "/" as its folder and a path lacking the leading slash; the second
  // part is then set to the full absolute path.
  if (rel.is_absolute()) package_locator->second = rel.generic_string();
  const fs::path file = *package;
  auto resolved = provider.resolve_thumbnail(
      *package_locator, resolution,
      [file]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
        auto bytes = read_all(file);
        if (!bytes)
          return std::unexpected(ExtractError::io("cannot read " + file.string() + ": " + bytes.error().message()));
        return *bytes;
      },
      "gasset", file.string());
  if (!resolved || !resolved->picture_path) return std::nullopt;
  // Stores the mesh's picture under the actor's own locator too. This is best effort: if reading
  // or storing fails, the mesh's picture is still returned.
  if (auto bytes = read_all(*resolved->picture_path))
    (void)provider.set_render_override(locator, resolution, *bytes, std::nullopt);
  return resolved->picture_path;
}

}  // namespace tw2::file_metadata
