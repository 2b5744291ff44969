/*
 * Derives the split points of a scan in one pass over neighbouring paths, then a sort.
 */
#include "vossel/util/fan_out.hpp"

#include <algorithm>
#include <tuple>

#include "vossel/path/path_text.hpp"

namespace vossel::util {

std::size_t count_components(std::string_view path) {
  if (path.empty()) return 0;
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::vector<FanOutSplitPoint> fan_out_split_points(std::span<const path::VosselPath> paths) {
  std::vector<FanOutSplitPoint> points;
  std::size_t shared_with_previous = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view text = path::path_ref_as_str(paths[i]);
    // The last path has no successor; 0 makes its loop stop at the first slash, so it adds
    // nothing.
    const std::size_t shared_with_next =
        i + 1 < paths.size() ? path::count_common_components(text, path::path_ref_as_str(paths[i + 1])) : 0;
    // A prefix of at most `shared_with_previous` components was emitted by the
    // previous path already; one of more than `shared_with_next` components
    // is not a parting point.
    std::size_t components = 0;
    // For a/b/c, a/b/d, a/x the first path adds a and a/b; the second shares 2 components
    // backwards and 1 forwards, so it adds nothing, and neither does the third.
    for (std::size_t pos = text.find('/'); pos != std::string_view::npos; pos = text.find('/', pos + 1)) {
      ++components;
      if (components > shared_with_next) break;
      if (components > shared_with_previous) points.push_back({std::string(text.substr(0, pos)), components});
    }
    shared_with_previous = shared_with_next;
  }
  // Counting components first puts a directory after its ancestors; b also precedes a/b.
  std::stable_sort(points.begin(), points.end(), [](const FanOutSplitPoint& a, const FanOutSplitPoint& b) {
    return std::tie(a.component_count, a.directory) < std::tie(b.component_count, b.directory);
  });
  return points;
}

}  // namespace vossel::util
