#pragma once
// Node names: one path component as UTF-8 bytes. `validate_node_name` decides
// whether a name may be stored or joined to a path; `hash_node_name` is the
// one name hash of lookups, attaches, renames and block conversions. Both are
// pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/state/state_errors.hpp"

namespace vossel::state {

inline constexpr std::size_t MAX_NODE_NAME_LEN = 1000;

// Success, or `InvalidArguments` "invalid node name: {}" / "reserved node
// name: {}". The empty name (the root's) is valid.
StateResult<void> validate_node_name(std::string_view name);

// Success or `InvalidArguments`: the validity and reserved rules first, then
// valid UTF-8 ("node name is not valid UTF-8"), then at most
// MAX_NODE_NAME_LEN bytes ("node name is {} bytes, exceeds
// MAX_NODE_NAME_LEN {}").
StateResult<void> validate_new_node_name(std::string_view name);

// A "/" or "\" anywhere, ":" followed by "$", or a last byte " ", "." or ":".
bool has_invalid_name_characters(std::string_view name);
// The second character is ":".
bool has_drive_letter_prefix(std::string_view name);
// The rest of `name` after `prefix` compared without ASCII case, or nothing.
std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view name, std::string_view prefix);
// The rest after `stem` (without ASCII case), "~" and one or more digits, or nothing.
std::optional<std::string_view> match_short_name_alias(std::string_view name, std::string_view stem);

// XXH3-64 (seed 0) of the lower-cased name: short ASCII names (at most 64
// bytes) byte by byte, every other name by the full Unicode lower-case
// mapping. Names that differ only in letter case hash alike. Never fails.
std::uint64_t hash_node_name(std::string_view name);

}  // namespace vossel::state
