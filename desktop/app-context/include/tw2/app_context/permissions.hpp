#pragma once
// The window shell's permission vocabulary: one manifest for the shell's core
// and one per plugin, each with an allow- and a deny- permission per command
// and its default set. Built once in code with the application context and
// read-only afterwards (any thread, no lock).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::app_context {

struct PermissionScope {
  std::optional<std::vector<nlohmann::ordered_json>> allow;
  std::optional<std::vector<nlohmann::ordered_json>> deny;
};

// The built-in permissions set no description, platforms or version; the
// fields exist so a capability reader sees the whole record.
struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  PermissionScope scope;
  std::optional<std::vector<std::string>> platforms;  // target platforms; none: all
  std::optional<std::uint64_t> version;               // never zero when present
};

// Members are bare identifiers of the same manifest, or "<plugin>:<id>"
// references to another manifest (the core's default set).
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;         // by identifier
  std::map<std::string, PermissionSet> permission_sets;  // by identifier; the default set is kept apart
  std::optional<nlohmann::ordered_json> global_scope_schema;
  std::vector<std::string> commands;  // byte order
};

using PermissionManifests = std::map<std::string, PermissionManifest>;  // by plugin identifier

// The 19 manifests ("clipboard-manager", "core", "core:app", ..., "window-state").
PermissionManifests build_permission_manifests();

// The commands that granting `plugin`'s permission or set `identifier` opens,
// following set references across manifests; empty for an unknown one.
std::vector<std::pair<std::string, std::string>> granted_commands(const PermissionManifests& manifests,
                                                                   const std::string& plugin,
                                                                   const std::string& identifier);

}  // namespace tw2::app_context
