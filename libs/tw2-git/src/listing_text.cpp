#include "listing_text.hpp"

#include <system_error>

#include "run_frame.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Where the field after the n-th tab starts, or npos.
std::size_t after_tabs(std::string_view line, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  return at;
}

}  // namespace

GitExpected<std::string> listing_with_lossy_fields(std::string_view bytes, int first, int end) {
  std::string out;
  out.reserve(bytes.size());
  bool first_line = true;
  for (std::string_view line : split(bytes, '\n')) {
    if (!first_line) out += '\n';
    first_line = false;
    const std::size_t from = after_tabs(line, first);
    const std::size_t to = end < 0 ? line.size() : after_tabs(line, end);
    if (from == std::string_view::npos || to == std::string_view::npos) {
      out += line;
      continue;
    }
    out += line.substr(0, from);
    out += utf8_lossy(line.substr(from, to - from));
    out += line.substr(to);
  }
  if (!is_valid_utf8(out))
    return std::unexpected(
        vcs::VcsError::io(std::make_error_code(std::errc::illegal_byte_sequence), detail::kInvalidUtf8));
  return out;
}

}  // namespace tw2::git
