#pragma once
// The size count of a status: how many directories and files the staged tree
// holds under the requested paths, the trees of layers mounted there and of
// linked repositories included. A pool of workers (one per processor, at most
// 128) shares one queue of directories; each worker publishes its counts and
// new directories once per directory.
//
// Lock: `CountShared::lock` guards the queue and the first error; it is never
// held across a suspension point. The totals and the in-flight count are
// atomics; in-flight is raised before new targets are queued and lowered
// only after a target's children were queued, so an empty queue with zero in
// flight means the count is complete.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/status/status_deltas.hpp"

namespace vossel::status {

inline constexpr std::size_t kMaxCountWorkers = 128;

struct SizeCountRequest {
  std::vector<state::PathValue> paths;  // one empty path: the whole repository
  state::SharedState staged;
  std::shared_ptr<const state::StoreAccess> access;
  std::vector<LayerStatusEntry> layers;
  std::shared_ptr<const filter::RepositoryFilter> filter;  // null: every path counted
  state::LinkOpener open_link;
  std::size_t workers = 0;  // 0: the processors the system reports, at most 128
};

// The matcher state a walk from the root reaches `path` with (the path itself
// evaluated as a folder or not); none when the filter leaves the path or one
// of its folders out. No filter or the root: the root's state.
std::optional<filter::FilterPosition> count_path_filter_position(const filter::RepositoryFilter* filter,
                                                                 std::string_view path, bool is_directory);

// A requested path the filter leaves out counts nothing.
// (directories, files). Errors: the first worker's ("iterating revision tree
// children", "reading revision tree node", "resolving link target for
// count"), "Count worker task failed" for one that did not complete, and the
// count path resolution's. Logs "Repository size: {} directories, {} files"
// and emits event 155 on success.
asio::awaitable<StatusResult<VosselRepositoryStatusSizeEventData>> run_size_count(SizeCountRequest request);

}  // namespace vossel::status
