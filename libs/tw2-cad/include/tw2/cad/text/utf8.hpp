#pragma once
// The drawing readers' one UTF-8 encoder (the readers decode their own
// inputs, each by its format's rules for bytes that are not UTF-8).

#include <string>

namespace tw2::cad {

// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tw2::cad
