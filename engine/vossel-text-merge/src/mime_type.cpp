#include "mime_type.hpp"

#include <magic.h>

#include <mutex>
#include <string_view>

namespace vossel::text_merge {

namespace {

// Text checks (encodings, JSON, CSV and the text-pattern tests they enable)
// are off: their answers come from the content reading as text, not from a
// signature, and would call every text file "recognised".
constexpr int kSignatureFlags =
    MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV;

// libmagic's answers when nothing matched.
bool names_no_type(std::string_view type) {
  return type == "application/octet-stream" || type == "application/x-empty" || type == "inode/x-empty" ||
         type == "text/plain";
}

}  // namespace

std::optional<std::string> recognised_mime_type(std::span<const std::uint8_t> bytes) {
  // One cookie for the process: loading the database is the expensive part,
  // and a cookie must not be used by two threads at once.
  static std::mutex lock;
  static magic_t cookie = [] {
    magic_t m = ::magic_open(kSignatureFlags);
    if (m != nullptr && ::magic_load(m, nullptr) != 0) {
      ::magic_close(m);
      m = nullptr;
    }
    return m;
  }();
  if (cookie == nullptr || bytes.empty()) return std::nullopt;
  std::lock_guard guard(lock);
  const char* type = ::magic_buffer(cookie, bytes.data(), bytes.size());
  if (type == nullptr || names_no_type(type)) return std::nullopt;
  return std::string(type);
}

}  // namespace vossel::text_merge
