/*
 * Holds the fixed table of ignore rules and looks them up by id. The same entries drive both the
 * lines written to ignore files and the matching of paths, so a changed value changes both. The
 * table is constant and lives as long as the program, which lets callers keep spans and pointers
 * into it.
 */
#include "tw2/ignore/ignore_rule.hpp"

#include <array>

namespace tw2::ignore {
namespace {

using enum IgnoreMatchKind;
constexpr EngineKind kKestrine = EngineKind::Kestrine;
constexpr EngineKind kUnity = EngineKind::Unity;
constexpr EngineKind kGodot = EngineKind::Godot;
constexpr EngineKind kAny = EngineKind::Any;

// The size must equal the number of entries: a larger one would append blank rules with an empty
// id. Ids are unique, values are not: "sln" and "Build" each occur for two engines. An Extension
// value has no "*." in front and may itself contain a dot, as in "VC.db".
constexpr std::array<IgnoreRule, 25> kCatalogue{{
    {Folder, "Saved", "kestrine-saved", "Saved/", false, true, kKestrine},
    {Folder, "Intermediate", "kestrine-intermediate", "Intermediate/", false, true, kKestrine},
    {Folder, "DerivedDataCache", "kestrine-ddc", "DerivedDataCache/", false, true, kKestrine},
    {Folder, "Build", "kestrine-build", "Build/", false, true, kKestrine},
    {Folder, ".vs", "kestrine-vs", ".vs/", false, true, kKestrine},
    {Extension, "VC.db", "kestrine-vcdb", "*.VC.db", false, true, kKestrine},
    {Folder, "Binaries", "kestrine-binaries", "Binaries/", false, false, kKestrine},
    {Extension, "sln", "kestrine-sln", "*.sln", false, false, kKestrine},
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

}  // namespace

std::span<const IgnoreRule> ignore_rule_catalogue() { return kCatalogue; }

// Compares ids exactly, case included, and returns nullptr for an unknown one. The result points
// into the table itself, so the matcher can find its prepared form by position.
const IgnoreRule* find_ignore_rule(std::string_view id) {
  for (const IgnoreRule& rule : kCatalogue) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

}  // namespace tw2::ignore
