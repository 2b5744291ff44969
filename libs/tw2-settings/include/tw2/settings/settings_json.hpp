#pragma once
// JSON forms of the settings records, as the front end sends and receives
// them: an object with every field under its own name, in declaration order,
// absent fields as null, enumerations as their lower-case variant names.
//
// Readers never throw. Their error texts are the reasons the command layer
// puts into its argument errors ("unknown variant `x`, expected one of ...",
// "invalid type: integer `1`, expected a boolean", "invalid length 5, expected
// struct ProjectSettings with 6 elements"). A member named twice cannot be
// seen here: the parsed object keeps its last value.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/settings/application_settings.hpp"
#include "tw2/settings/project_settings.hpp"

namespace tw2::settings {

// `v` as the argument errors name a number: the shortest digits that read
// back as it, written as a plain decimal without an exponent; an integral
// value keeps ".0" ("100000000000000000000.0", "0.00000015").
std::string plain_float_text(double v);

// Every one of the 23 / 6 keys is present; usable as `ordered_json j = record;`.
void to_json(nlohmann::ordered_json& out, const ApplicationSettings& settings);
void to_json(nlohmann::ordered_json& out, const ProjectSettings& settings);

// An object (known keys read, others skipped, missing keys absent, null
// absent) or an array of exactly 23 / 6 values in field order. Any other JSON
// value, a value of the wrong type or an unknown variant name is an error.
std::expected<ApplicationSettings, std::string> application_settings_from_json(
    const nlohmann::ordered_json& json);
std::expected<ProjectSettings, std::string> project_settings_from_json(const nlohmann::ordered_json& json);

}  // namespace tw2::settings
