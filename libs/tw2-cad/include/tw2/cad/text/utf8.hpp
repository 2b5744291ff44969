#pragma once
// The drawing readers' UTF-8 encoder is the engine's one (the readers decode
// their own inputs, each by its format's rules for bytes that are not UTF-8).

#include "vossel/error_set/utf8.hpp"

namespace tw2::cad {

using vossel::error_set::append_utf8;

}  // namespace tw2::cad
