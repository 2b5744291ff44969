#pragma once
// The debug rendering shared by the engine's 16-bit flag sets (`NodeFlags`
// and a change's `Flags`): the set's name, then in parentheses each name,
// tried in the order given, whose bits are all set and which adds a bit not
// named yet, joined by " | ", then the leftover bits as "0x" and lowercase
// hexadecimal; the empty set renders as "Name(0x0)".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vossel::state {

struct FlagName {
  const char* name;
  std::uint16_t value;
};

std::string flag_set_debug(std::string_view type_name, std::uint16_t flags, std::span<const FlagName> names);

}  // namespace vossel::state
