// A folder that would not go may still hold a deleted file under another
// letter case (the disk kept the name it was created with). Such a file is
// removed only when its content is that of the node the change recorded:
// anything else is the user's and keeps the folder.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/path/name_key.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

namespace vossel::realize::detail {
namespace {

struct KeyedRecord {
  std::uint64_t key = 0;
  const state::NodeChange* record = nullptr;
};

// Whether the file at `path` holds the content of the node `side` names.
asio::awaitable<bool> file_holds_side_node(const ChangesRealization& run, const state::PathValue& path,
                                           const state::NodeChangeState& side) {
  auto node = co_await state::read_change_state_node(side);
  if (!node) co_return false;
  co_return co_await working_file_holds(run, run.store, std::string(path::path_ref_as_str(path)), *node);
}

}  // namespace

asio::awaitable<bool> remove_case_variant_entries(const ChangesRealization& run, const state::PathValue& directory,
                                                  std::span<const state::NodeChange> sorted) {
  const std::string prefix = std::string(path::path_ref_as_str(directory)) + "/";
  auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix,
                                [](const state::NodeChange& c, const std::string& text) { return from_path_text(c) < text; });
  std::vector<KeyedRecord> kept;
  for (auto it = first; it != sorted.end() && from_path_text(*it).starts_with(prefix); ++it) {
    const std::string_view name = from_path_text(*it).substr(prefix.size());
    if (name.find('/') != std::string_view::npos || (it->from.flags & state::node_flags::File) == 0) continue;
    kept.push_back({path::name_key_hash(name), &*it});
  }
  if (kept.empty()) co_return false;
  std::sort(kept.begin(), kept.end(), [](const KeyedRecord& a, const KeyedRecord& b) { return a.key < b.key; });

  auto listing = co_await working_copy::provider_open_dir(run.operation, directory);
  if (!listing) co_return false;
  std::vector<std::pair<std::string, const state::NodeChange*>> found;
  for (;;) {
    auto entry = co_await working_copy::provider_next_dir_entry(*listing);
    // A failing entry (a name that is not text, a read error) is passed
    // over: the variants after it still go. A read error ends the listing.
    if (!entry) continue;
    if (!*entry) break;
    if ((*entry)->metadata.kind != working_copy::PathKind::File) continue;
    auto match = std::lower_bound(kept.begin(), kept.end(), (*entry)->name_key,
                                  [](const KeyedRecord& k, std::uint64_t key) { return k.key < key; });
    if (match != kept.end() && match->key == (*entry)->name_key) found.emplace_back((*entry)->name, match->record);
  }

  bool removed_any = false;
  for (const auto& [name, record] : found) {
    const state::PathValue path = path::new_shared_path_pair(path::vossel_path_join_child(directory, name));
    bool same = co_await file_holds_side_node(run, path, record->from);
    if (!same && !state::move_source_path(*record).empty()) same = co_await file_holds_side_node(run, path, record->to);
    if (same && co_await working_copy::provider_remove_path(run.operation, path)) removed_any = true;
  }
  if (!removed_any) co_return false;
  co_return static_cast<bool>(co_await working_copy::provider_remove_path(run.operation, directory));
}

}  // namespace vossel::realize::detail
