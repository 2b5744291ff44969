/*
 * Repairs the encoding of chosen tab-separated fields line by line and puts the listing together
 * again with its line feeds unchanged. Each line is cut into a checked part and an optional raw
 * tail.
 */
#include "listing_text.hpp"

#include <system_error>

#include "run_frame.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Where the field after the n-th tab starts, or npos.
std::size_t after_tabs(std::string_view line, int n) {
  // For "a\tb\tc", n = 1 gives 2, n = 0 gives 0 and n = 3 gives npos.
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  return at;
}

}  // namespace

GitExpected<std::string> listing_with_lossy_fields(std::string_view bytes, int first, int end, int bytes_from) {
  std::string out;
  out.reserve(bytes.size());
  bool first_line = true;
  for (std::string_view whole : split(bytes, '\n')) {
    if (!first_line) out += '\n';
    first_line = false;
    const std::size_t kept = bytes_from < 0 ? std::string_view::npos : after_tabs(whole, bytes_from);
    // The cut falls after the tab, so an `end` equal to `bytes_from` is still found in the
    // shortened line.
    const std::string_view line = kept == std::string_view::npos ? whole : whole.substr(0, kept);
    const std::size_t from = after_tabs(line, first);
    const std::size_t to = end < 0 ? line.size() : after_tabs(line, end);
    std::string checked;
    if (from == std::string_view::npos || to == std::string_view::npos) {
      checked = line;
    } else {
      checked = line.substr(0, from);
      checked += utf8_lossy(line.substr(from, to - from));
      checked += line.substr(to);
    }
    // Runs after the repair, so what fails here lies outside the repaired fields or in a line too
    // short to have them.
    if (!is_valid_utf8(checked))
      return std::unexpected(
          vcs::VcsError::io(std::make_error_code(std::errc::illegal_byte_sequence), detail::kInvalidUtf8));
    out += checked;
    if (kept != std::string_view::npos) out += whole.substr(kept);
  }
  return out;
}

}  // namespace tw2::git
