// Comparing a working file with stored content, for the cleanups that remove
// a file only when it holds exactly what the engine wrote there.

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/write/file_compare.hpp"

namespace vossel::realize::detail {

asio::awaitable<bool> working_file_holds(const ChangesRealization& run, const read::ReadContext& read,
                                         const std::string& path, const state::Node& node) {
  write::StoredContentSource source;
  source.store = read.store;
  source.partition = read.partition;
  source.session = read.peer;
  write::FileHashCache cache;
  auto same = co_await write::compare_file_to_stored_content(std::move(source), run.operation->base_path(), path,
                                                             storage_address(node.address), node.size, cache);
  co_return same && *same == write::CompareResult::Same;
}

}  // namespace vossel::realize::detail
