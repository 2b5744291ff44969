#pragma once
// The identifier of a project: a 16-byte UUID.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace tw2::vcs {

struct ProjectId {
  std::array<std::uint8_t, 16> bytes{};

  auto operator<=>(const ProjectId&) const = default;

  // The usual hyphenated lower-case form, e.g. "123e4567-e89b-12d3-a456-426614174000".
  std::string to_string() const;
};

}  // namespace tw2::vcs
