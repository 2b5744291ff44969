/*
 * Reduces collections of paths to sorted ones without repeats. normalize_path_set also drops a
 * path that lies below another and makes the remaining ones agree on the spelling of folders they
 * share, matching by folded key while keeping display text. normalize_path_lists treats each list
 * separately and removes only exact repeats, leaving nested paths in place. A root path replaces
 * everything in both, but the set answers it with an empty result and the lists with a single
 * empty path.
 */
#include "vossel/path/normalize_paths.hpp"

#include <algorithm>

#include "vossel/path/path_text.hpp"

namespace vossel::path {

namespace {


// Empty parts are kept, so an empty text gives one empty component.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The byte offset just past the first `n` components of `text` (at the '/'
// that follows them, or the end).
std::size_t end_of_components(std::string_view text, std::size_t n) {
  // For "a/b/c" and n = 2 the first '/' moves the offset to 2 and the second stops it at 3,
  // leaving "/c" after the cut.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slash = text.find('/', offset);
    if (slash == std::string_view::npos) return text.size();
    offset = i + 1 == n ? slash : slash + 1;
  }
  return offset;
}

}  // namespace

std::vector<VosselPath> normalize_path_set(std::vector<VosselPath> paths) {
  for (const VosselPath& p : paths) {
    if (p.is_root()) return {};
  }
  // compare_path_order ranks '/' below other bytes, so a folder's contents follow it directly:
  // "a", "a/x", "a-b". The pass below relies on this, as it compares a path only with the last one
  // kept. Equal keys are ordered by display, so the choice of kept spelling does not depend on
  // input order.
  std::sort(paths.begin(), paths.end(), [](const VosselPath& a, const VosselPath& b) {
    const auto by_key = compare_path_order(path_entry_as_str(a), path_entry_as_str(b));
    if (by_key != 0) return by_key < 0;
    return compare_path_order(path_ref_as_str(a), path_ref_as_str(b)) < 0;
  });
  std::vector<VosselPath> result;
  for (VosselPath& p : paths) {
    if (!result.empty()) {
      const VosselPath& k = result.back();
      const auto p_keys = components(path_entry_as_str(p));
      const auto k_keys = components(path_entry_as_str(k));
      const auto p_display = components(path_ref_as_str(p));
      const auto k_display = components(path_ref_as_str(k));
      std::size_t n = 0;
      bool respell = false;
      // The index is bounded by the keys alone, so display and key must have the same number of
      // components.
      while (n < p_keys.size() && n < k_keys.size() && p_keys[n] == k_keys[n]) {
        respell = respell || p_display[n] != k_display[n];
        ++n;
      }
      if (respell) {
        // Shared leading components are spelled as the kept path spells them.
        const std::string_view k_text = path_ref_as_str(k);
        const std::string_view p_text = path_ref_as_str(p);
        // With "Src/a" kept and "src/b" next, both keyed under "src", n is 1 and the join gives
        // "Src/b". It is built before `p` is replaced, because `p_text` views `p`.
        const std::string joined = join_vossel_paths(k_text.substr(0, end_of_components(k_text, n)),
                                                     p_text.substr(end_of_components(p_text, n)));
        p = vossel_path_value_from_str(joined);
      }
      // This compares display text, so it must come after the respelling. It drops repeats as well
      // as paths below the kept one.
      if (vossel_path_has_dir_prefix(path_ref_as_str(p), path_ref_as_str(k))) continue;
    }
    result.push_back(std::move(p));
  }
  // Plain byte order differs from the order used above: here "a-b" comes before "a/x".
  std::sort(result.begin(), result.end(),
            [](const VosselPath& a, const VosselPath& b) { return path_ref_as_str(a) < path_ref_as_str(b); });
  return result;
}

std::vector<std::pair<std::size_t, std::vector<VosselPath>>> normalize_path_lists(
    std::vector<std::vector<VosselPath>> lists) {
  std::vector<std::pair<std::size_t, std::vector<VosselPath>>> out;
  out.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::vector<VosselPath>& list = lists[i];
    if (std::any_of(list.begin(), list.end(), [](const VosselPath& p) { return p.is_root(); })) {
      out.emplace_back(i, std::vector<VosselPath>{empty_vossel_path_value()});
      continue;
    }
    // std::unique removes only neighbours, so the list is first sorted by the same text. Paths
    // that differ in letter case both stay.
    std::sort(list.begin(), list.end(),
              [](const VosselPath& a, const VosselPath& b) { return path_ref_as_str(a) < path_ref_as_str(b); });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const VosselPath& a, const VosselPath& b) {
                             return path_ref_as_str(a) == path_ref_as_str(b);
                           }),
               list.end());
    // An empty list also keeps its entry, so indexes in the result match those of the input.
    out.emplace_back(i, std::move(list));
  }
  return out;
}

}  // namespace vossel::path
