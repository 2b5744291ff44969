/*
 * Counts changed lines by narrowing the problem before searching it. Both texts are cut into line
 * views, the equal lines at the start and end are skipped, and the remaining middle is numbered so
 * that equal lines compare as integers. A bounded edit search then gives one distance, from which
 * the two counts are derived.
 */
#include "line_counts.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw2::vossel_bridge {

namespace {

// The lines of `text` with their "\n" (so a missing last newline differs).
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\nb" gives "a\n" and "b", while "a\n" gives one line and empty text gives none. The views
  // point into the caller's text and copy nothing.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The length of the shortest edit script between a and b (Myers), or
// none past `limit`.
std::optional<std::size_t> edit_distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                         std::size_t limit) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = std::min<std::ptrdiff_t>(n + m, static_cast<std::ptrdiff_t>(limit));
  // Diagonals run from -max to max and each step looks one to either side, hence the shift by max
  // + 1 and 2 * max + 3 cells. With max = 2 the shift is 3 and there are 7 cells.
  const std::ptrdiff_t offset = max + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      // v holds the furthest x reached on each diagonal k = x - y. Coming from k + 1 keeps x and
      // inserts a line of b; coming from k - 1 adds one and deletes a line of a. For a = {0} and b
      // = {1} the end is reached at d = 2.
      std::ptrdiff_t x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1]
                                                                                         : v[offset + k - 1] + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return std::nullopt;
}

// Counts too large for 32 bits stop at the maximum instead of wrapping round.
std::uint32_t clamp32(std::size_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

}  // namespace

bool looks_binary(std::string_view content) {
  return content.substr(0, std::min<std::size_t>(content.size(), 8000)).find('\0') != std::string_view::npos;
}

LineCounts count_changed_lines(std::string_view before, std::string_view after, std::uint32_t max_edits) {
  LineCounts out;
  if (looks_binary(before) || looks_binary(after)) {
    out.is_binary = true;
    return out;
  }
  auto old_lines = split_lines(before), new_lines = split_lines(after);
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  // The tail may use only lines the head left over. From "a\n" to "a\na\n" the head takes one line
  // and the tail none, leaving one added line.
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail])
    ++tail;
  // Equal lines share one number, so the search compares integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // Both sides must number through the same map, or equal lines would get different numbers. A
  // repeated line keeps the number it got first.
  auto numbered = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size() - head - tail);
    for (std::size_t i = head; i < lines.size() - tail; ++i)
      out.push_back(ids.emplace(lines[i], static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto a = numbered(old_lines), b = numbered(new_lines);
  auto d = edit_distance(a, b, max_edits);
  if (!d) {
    out.deletions = clamp32(a.size());
    out.additions = clamp32(b.size());
    return out;
  }
  // d = deletions + additions, and both sides lose the common lines alike.
  const std::size_t common = (a.size() + b.size() - *d) / 2;
  // With 3 old lines, 4 new ones and d = 3, common is (3 + 4 - 3) / 2 = 2, giving 1 deletion and 2
  // additions.
  out.deletions = clamp32(a.size() - common);
  out.additions = clamp32(b.size() - common);
  return out;
}

}  // namespace tw2::vossel_bridge
