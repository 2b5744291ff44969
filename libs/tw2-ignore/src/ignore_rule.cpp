#include "tw2/ignore/ignore_rule.hpp"

#include <array>
#include <utility>

namespace tw2::ignore {
namespace {

using enum IgnoreMatchKind;
constexpr EngineKind kUnreal = EngineKind::Unreal;
constexpr EngineKind kUnity = EngineKind::Unity;
constexpr EngineKind kGodot = EngineKind::Godot;
constexpr EngineKind kAny = EngineKind::Any;

constexpr std::array<IgnoreRule, 25> kCatalogue{{
    {Folder, "Saved", "unreal-saved", "Saved/", false, true, kUnreal},
    {Folder, "Intermediate", "unreal-intermediate", "Intermediate/", false, true, kUnreal},
    {Folder, "DerivedDataCache", "unreal-ddc", "DerivedDataCache/", false, true, kUnreal},
    {Folder, "Build", "unreal-build", "Build/", false, true, kUnreal},
    {Folder, ".vs", "unreal-vs", ".vs/", false, true, kUnreal},
    {Extension, "VC.db", "unreal-vcdb", "*.VC.db", false, true, kUnreal},
    {Folder, "Binaries", "unreal-binaries", "Binaries/", false, false, kUnreal},
    {Extension, "sln", "unreal-sln", "*.sln", false, false, kUnreal},
    {ProjectFolder, "Library", "unity-library", "Library/", true, true, kUnity},
    {ProjectFolder, "Temp", "unity-temp", "Temp/", true, true, kUnity},
    {ProjectFolder, "Logs", "unity-logs", "Logs/", true, true, kUnity},
    {ProjectFolder, "obj", "unity-obj", "obj/", true, true, kUnity},
    {ProjectFolder, "Build", "unity-build", "Build/", true, true, kUnity},
    {ProjectFolder, "UserSettings", "unity-usersettings", "UserSettings/", true, true, kUnity},
    {Extension, "csproj", "unity-csproj", "*.csproj", false, false, kUnity},
    {Extension, "sln", "unity-sln", "*.sln", false, false, kUnity},
    {ProjectFolder, ".godot", "godot-godot", ".godot/", true, true, kGodot},
    {ProjectFolder, ".import", "godot-import", ".import/", true, true, kGodot},
    {FileName, ".DS_Store", "os-dsstore", ".DS_Store", false, true, kAny},
    {FileName, "Thumbs.db", "os-thumbsdb", "Thumbs.db", false, true, kAny},
    {Glob, "~$*", "office-lock", "~$* (Office-Sperrdateien)", false, true, kAny},
    {Glob, "*.blend[0-9]*", "dcc-blender-backup", "*.blend1, *.blend2 \u2026", false, true, kAny},
    {Glob, "*_bak*.hip", "dcc-houdini-backup", "*_bak*.hip", false, true, kAny},
    {Extension, "gi", "dcc-c4d-gi", "*.gi (C4D-Cache)", false, true, kAny},
    {Extension, "gi2", "dcc-c4d-gi2", "*.gi2 (C4D-Cache)", false, true, kAny},
}};

// Older spellings of the same ids; a declined list written by an older build
// may still hold them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases{{
    {"kestrine-saved", "unreal-saved"},
    {"kestrine-intermediate", "unreal-intermediate"},
    {"kestrine-ddc", "unreal-ddc"},
    {"kestrine-build", "unreal-build"},
    {"kestrine-vs", "unreal-vs"},
    {"kestrine-vcdb", "unreal-vcdb"},
    {"kestrine-binaries", "unreal-binaries"},
    {"kestrine-sln", "unreal-sln"},
}};

}  // namespace

std::span<const IgnoreRule> ignore_rule_catalogue() { return kCatalogue; }

std::string_view canonical_ignore_rule_id(std::string_view id) {
  for (const auto& [alias, canonical] : kAliases) {
    if (alias == id) return canonical;
  }
  return id;
}

const IgnoreRule* find_ignore_rule(std::string_view id) {
  const std::string_view canonical = canonical_ignore_rule_id(id);
  for (const IgnoreRule& rule : kCatalogue) {
    if (rule.id == canonical) return &rule;
  }
  return nullptr;
}

}  // namespace tw2::ignore
