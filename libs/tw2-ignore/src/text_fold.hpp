#pragma once
// Unicode-aware lower-casing of UTF-8 text and code-point decoding, shared by
// the glob matcher and the path normaliser.

#include <string>
#include <string_view>
#include <vector>

namespace tw2::ignore::detail {

// Simple (one-to-one) Unicode lower-case mapping of one code point.
char32_t fold_code_point(char32_t c);

// Decodes UTF-8 into code points. A byte that does not start a valid sequence
// becomes U+DC00 + byte, so damaged names still compare byte for byte.
std::vector<char32_t> decode_utf8(std::string_view text);

// `text` with every code point lower-cased, a capital I with dot above by its
// full mapping (i and a combining dot); invalid bytes are kept as they are.
std::string fold_case(std::string_view text);

}  // namespace tw2::ignore::detail
