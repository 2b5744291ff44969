#include "inline_file_check.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "scan_support.hpp"
#include "vossel/path/case_fold.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::scan {

using namespace detail::nf;

namespace {

// Kept per thread: few, and none that grew past what common folders need.
constexpr std::size_t kKeptBuffers = 8;
constexpr std::size_t kLargestKeptListing = 4096;
thread_local std::vector<std::unique_ptr<FolderBuffers>> kept_buffers;

// A call that turned records off trusts no remembered time: every file goes
// to the full comparison, which then reads its content.
bool records_off() {
  auto context = storage::try_current_execution_context();
  return context && context->records_off;
}

}  // namespace

FolderBuffersLease::FolderBuffersLease() {
  if (!kept_buffers.empty()) {
    held_ = std::move(kept_buffers.back());
    kept_buffers.pop_back();
  } else {
    held_ = std::make_unique<FolderBuffers>();
  }
}

FolderBuffersLease::~FolderBuffersLease() {
  // The lease may end on another thread than it began: the buffers go to
  // that thread's store.
  if (kept_buffers.size() < kKeptBuffers && held_->listing.entries.capacity() <= kLargestKeptListing)
    kept_buffers.push_back(std::move(held_));
}

InlineFileCheck::InlineFileCheck(const ScanEntry& folder, const ScanRun& run, FolderBuffers& buffers)
    : folder_(folder),
      run_(run),
      display_(buffers.display),
      key_(buffers.key),
      cache_keys_(buffers.cache_keys),
      keyed_(buffers.keyed),
      folded_(buffers.folded),
      folded_spans_(buffers.folded_spans) {
  keyed_.clear();  // no key of the folder before is taken for this one's
  folded_.clear();
  display_.assign(path::path_ref_as_str(folder.path));
  key_.assign(path::path_entry_as_str(folder.path));
  if (!display_.empty()) {
    display_.push_back('/');
    key_.push_back('/');
  }
  display_base_ = display_.size();
  key_base_ = key_.size();
  // What the full comparison would do besides counting: restore or re-mark
  // staged nodes (staging with a merge), record adds (no reference side).
  const bool merging = run.merge_hint || staging_merges(folder.node_flags());
  enabled_ = folder.a.state && folder.b.state && folder.b.node != state::INVALID_NODE && run.probe &&
             run.probe->records.cache && !(stages(folder.mode) && merging) && !records_off();
}

void InlineFileCheck::prefetch_records(const io::DirectoryListing& listing) {
  if (!enabled_) return;
  const std::size_t count = listing.entries.size();
  cache_keys_.resize(count);
  keyed_.assign(count, 0);
  folded_spans_.resize(count);
  const auto& cache = *run_.probe->records.cache;
  for (std::size_t i = 0; i < count; ++i) {
    const io::ListedEntry& item = listing.entries[i];
    if (!item.has_status || item.status.kind != io::FileKind::File) continue;
    key_.resize(key_base_);
    path::vossel_path_push_case_folded(key_, listing.name(item));
    cache_keys_[i] = state::modified_time_cache_key(key_);
    keyed_[i] = 1;
    // Kept for set_name: folding each name once is enough.
    const auto begin = static_cast<std::uint32_t>(folded_.size());
    folded_.append(key_, key_base_);
    folded_spans_[i] = {begin, static_cast<std::uint32_t>(folded_.size())};
    cache.prefetch(cache_keys_[i]);
  }
}

void InlineFileCheck::set_name(std::string_view name, std::size_t index) {
  index_ = index;
  display_.resize(display_base_);
  key_.resize(key_base_);
  display_.append(name);
  if (index < keyed_.size() && keyed_[index] != 0) {
    const auto [begin, end] = folded_spans_[index];
    key_.append(folded_, begin, end - begin);
    return;
  }
  path::vossel_path_push_case_folded(key_, name);
}

PathValue InlineFileCheck::path_value() const { return path::new_shared_path_pair(path::VosselPathBuf{display_, key_}); }

const state::NodeBlock* InlineFileCheck::block_of(const ScanSide& side, NodeId node, HeldBlock& held) {
  const std::uint32_t index = state::block_index_of(node);
  // Children of one folder mostly share a block: keep the last one.
  if (held.block && held.index == index) return held.block.get();
  held.index = index;
  held.block = state::find_loaded_node_block(*side.state, index);
  return held.block.get();
}

bool InlineFileCheck::accepts_unchanged(const DiskEntry& disk, const state::ChildEntry& claimed,
                                        const SideChildList& b_list) {
  if (!enabled_ || disk.is_directory || disk.info.kind != disk_kind::File || disk.info.mtime == 0) return false;
  if (!detail::is_real_node(claimed.node) || (claimed.flags() & (File | Link)) != File) return false;

  // The reference side's node of the key, as the full comparison picks it.
  auto it = std::lower_bound(b_list.begin(), b_list.end(), disk.key,
                             [](const state::ChildEntry& e, std::uint64_t k) { return e.name_hash < k; });
  if (it == b_list.end() || it->name_hash != disk.key || !detail::is_real_node(it->node)) return false;
  const NodeId b_node = it->node;

  const state::NodeBlock* a = block_of(folder_.a, claimed.node, a_block_);
  if (a == nullptr || !a->names_loaded.load(std::memory_order_acquire)) return false;
  state::Node working;
  {
    std::shared_lock guard(a->lock);
    working = a->content.image.node(state::slot_of(claimed.node));
    auto name = state::resolve_node_name(a->content.names, working.name_offset, working.name_length);
    // A different spelling is a rename; an unreadable name is logged and
    // passed over: both the full comparison's.
    if (!name || *name != disk.name) return false;
  }
  if (!state::validate_node_name(disk.name)) return false;
  if ((working.flags & (File | Link)) != File || working.size != disk.info.size) return false;
  // Marks the full comparison would write or clear.
  if (writes(folder_.mode) && (working.flags & (Dirty | Staged)) != 0) return false;
  if (stages(folder_.mode) && (working.flags & Staged) != 0) return false;
  if (disk.info.executable != 2 && (disk.info.executable == 1) != ((working.mode & 1) != 0)) return false;

  // Against its own state (a status refresh) the reference node is the
  // working node just read.
  const bool same_node = b_node == claimed.node && folder_.b.state == folder_.a.state;
  if (!same_node) {
    const state::NodeBlock* b = block_of(folder_.b, b_node, b_block_);
    if (b == nullptr) return false;
    const state::Node reference = b->read_node(state::slot_of(b_node));
    if (std::memcmp(reference.address.data(), working.address.data(), 32) != 0) return false;
  }

  const bool keyed = index_ < keyed_.size() && keyed_[index_] != 0;
  const state::RecordCacheKey cache_key = keyed ? cache_keys_[index_] : state::modified_time_cache_key(key_);
  const auto& records = run_.probe->records;
  auto remembered = records.cache->lookup(cache_key);
  // A call's cache starts empty: the bucket files next, their time copied
  // into the cache, as the full comparison's lookup does. Only the store's
  // read (a miss in both) is left to the full comparison.
  if (!remembered && !records.cache->complete() && records.table) {
    const auto found = records.table->get_modified_time(cache_key);
    if (found.value) {
      records.cache->insert(cache_key, *found.value);
      remembered = found.value;
    }
  }
  return remembered && *remembered == disk.info.mtime;
}

}  // namespace vossel::scan
