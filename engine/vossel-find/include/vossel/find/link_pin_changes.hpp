#pragma once
// The link pins that differ between two states, for revision diffs: a pin
// names the revision of a linked repository that a state uses at a path.
// Plain values; nothing is locked or read from a store.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vossel::find {

struct LinkPin {
  std::string path;                     // repository-relative, compared byte for byte
  std::array<std::uint8_t, 16> branch{};  // carried into a change, never compared
  std::array<std::uint8_t, 16> repository{};  // all zero: names no linked repository
  std::array<std::uint8_t, 32> revision{};
  bool operator==(const LinkPin&) const = default;
};

struct LinkPinChange {
  std::string path;  // the walked pin's
  std::array<std::uint8_t, 16> branch{};  // the walked pin's
  std::array<std::uint8_t, 32> searched_revision{};
  std::array<std::uint8_t, 32> walked_revision{};
  bool searched_side_empty = false;  // the searched pin names no repository
  bool walked_side_empty = false;
  bool operator==(const LinkPinChange&) const = default;
};

// One change per walked pin whose path has a pin in `searched` (the first
// with that path) with another revision or repository, in walked order.
// Pins on one side only produce nothing.
std::vector<LinkPinChange> collect_changed_link_pins(std::span<const LinkPin> walked,
                                                     std::span<const LinkPin> searched);

}  // namespace vossel::find
