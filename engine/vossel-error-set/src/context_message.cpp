#include "vossel/error_set/context_message.hpp"

#include "vossel/error_set/error_kind.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::error_set {

void append_context_argument(std::string& out, std::string_view text) { out.append(text); }

void append_context_argument(std::string& out, const std::string& text) { out.append(text); }

void append_context_argument(std::string& out, const char* text) {
  if (text != nullptr) out.append(text);
}

void append_context_argument(std::string& out, const std::filesystem::path& path) {
  out.append(decode_utf8_lossy(path.native()));
}

void append_context_argument(std::string& out, HexBytes bytes) {
  out.append(to_lower_hex(bytes.bytes.data(), bytes.bytes.size()));
}

void append_context_argument(std::string& out, LossyText text) { out.append(decode_utf8_lossy(text.bytes)); }

}  // namespace vossel::error_set
