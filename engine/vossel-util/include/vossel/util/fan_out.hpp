#pragma once
// Path arithmetic of fan-out scans: a working-tree scan is split into
// directory nodes scanned in parallel, each path is routed to the deepest node
// above it, and the per-node results are merged on the collecting task.
//
// Directory texts are the display texts of repository paths, compared as
// exact bytes. Path values are cloned, never copied or changed. The node map
// is built before the scan and then only read, so it may be read from any
// number of tasks at once; merging is done by one task.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/path/vossel_path.hpp"

namespace vossel::util {

// Number of components of a non-empty path text ('/' count plus one); 0 for "".
std::size_t count_components(std::string_view path);

struct FanOutSplitPoint {
  std::string directory;         // a proper directory prefix of a scanned path, no trailing '/'
  std::size_t component_count;  // components of `directory`
  bool operator==(const FanOutSplitPoint&) const = default;
};

// Every directory at which two neighbours of `paths` (sorted by display text)
// part ways, once each, ordered by component count, then by text bytewise.
// A path is never its own split point.
std::vector<FanOutSplitPoint> fan_out_split_points(std::span<const path::VosselPath> paths);

// A node of the scan: a shared reference to it and its directory path.
template <class Node>
struct FanOutNodeHandle {
  std::shared_ptr<Node> node;
  path::VosselPath path;
};

// Directory text (exact bytes) -> node. The scan's root is not in the map.
template <class Node>
using FanOutNodeMap = std::map<std::string, FanOutNodeHandle<Node>, std::less<>>;

// The longest proper directory prefix of `path` that is a key of `nodes`, with
// its entry; `path` itself is never looked up. nullptr when none matches.
template <class Node>
const typename FanOutNodeMap<Node>::value_type* find_deepest_ancestor_node(std::string_view path,
                                                                          const FanOutNodeMap<Node>& nodes) {
  if (nodes.empty()) return nullptr;
  for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
    if (auto it = nodes.find(path.substr(0, slash)); it != nodes.end()) return &*it;
    if (slash == 0) break;
  }
  return nullptr;
}

// Where one scanned path goes: to its deepest ancestor node, with the path
// made relative to that node, or to the root with the path unchanged.
template <class Context, class Node>
struct RoutedPath {
  Context context;                             // a copy of the scan's context
  std::optional<FanOutNodeHandle<Node>> node;  // the node, when one matched
  path::VosselPath node_path;                  // the node's path; the root (empty) when none matched
  path::VosselPath rest;                       // the path past the node's components (both texts)
  std::shared_ptr<Node> root;                  // set only when no node matched
};

// Routes `path` through `nodes`; the root handle `root` takes what no node does.
template <class Context, class Node>
RoutedPath<Context, Node> route_to_fan_out_node(const Context& context, path::VosselPath path,
                                                const FanOutNodeMap<Node>& nodes,
                                                const std::shared_ptr<Node>& root) {
  if (const auto* entry = find_deepest_ancestor_node<Node>(path::path_ref_as_str(path), nodes)) {
    for (std::size_t n = count_components(entry->first); n > 0 && !path.is_root(); --n) {
      path::vossel_path_next_component(path);
    }
    return RoutedPath<Context, Node>{context, entry->second, entry->second.path, std::move(path), nullptr};
  }
  return RoutedPath<Context, Node>{context, std::nullopt, path::empty_vossel_path_value(), std::move(path), root};
}

// Merges the result of node `index` of `names` into `results`: an error is
// returned unchanged and leaves `results` as it was; no value does nothing; a
// value replaces any earlier entry of that name. An index outside `names` is
// a broken invariant and ends the process.
template <class V, class E>
std::expected<void, E> merge_fan_out_result(std::map<std::string, V, std::less<>>& results,
                                            std::span<const std::string> names, std::size_t index,
                                            std::expected<std::optional<V>, E> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (index >= names.size()) {
    std::fprintf(stderr, "fan-out node index %zu outside %zu node names\n", index, names.size());
    std::abort();
  }
  if (!result->has_value()) return {};
  results.insert_or_assign(names[index], std::move(**result));
  return {};
}

}  // namespace vossel::util
