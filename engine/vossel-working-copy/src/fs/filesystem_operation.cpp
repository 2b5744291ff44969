/*
 * Collects what a running operation has to report: the paths it touched on a virtual root, whether
 * it modified anything, and the modified times of files. Touched paths are spread over separately
 * locked shards, while each kind of time record has its own locked queue; tasks add to both and a
 * consumer takes the contents out. A changing operation passes through
 * begin_changing_path_operation first, which settles the dry run and does the marking.
 */
#include "vossel/working_copy/fs/filesystem_operation.hpp"

#include <blake3.h>

#include <cstring>
#include <functional>

namespace vossel::working_copy {

// Equal text hashes to the same shard, so insert and contains meet under one lock and a duplicate
// is stored once.
TouchedPathSet::Shard& TouchedPathSet::shard_of(std::string_view path) const {
  return shards_[std::hash<std::string_view>{}(path) % kShards];
}

void TouchedPathSet::insert(std::string_view path) {
  Shard& shard = shard_of(path);
  std::unique_lock guard(shard.lock);
  shard.paths.emplace(path);
}

bool TouchedPathSet::contains(std::string_view path) const {
  Shard& shard = shard_of(path);
  std::shared_lock guard(shard.lock);
  return shard.paths.contains(std::string(path));
}

// Shards are locked one after another, so with inserts running the total need not match the set at
// any single moment.
std::size_t TouchedPathSet::size() const {
  std::size_t total = 0;
  for (Shard& shard : shards_) {
    std::shared_lock guard(shard.lock);
    total += shard.paths.size();
  }
  return total;
}

std::vector<std::string> TouchedPathSet::take() {
  std::vector<std::string> out;
  for (Shard& shard : shards_) {
    std::unique_lock guard(shard.lock);
    // Elements of a set are const; extracting the node lets the string be moved out instead of
    // copied. `it++` steps on before the extraction invalidates the old position.
    for (auto it = shard.paths.begin(); it != shard.paths.end();) out.push_back(std::move(shard.paths.extract(it++).value()));
  }
  return out;
}

void TouchedPathSet::clear() {
  for (Shard& shard : shards_) {
    std::unique_lock guard(shard.lock);
    shard.paths.clear();
  }
}

namespace {

template <class Q, class T>
void push_into(Q& queue, T item) {
  std::lock_guard guard(queue.lock);
  queue.items.push_back(std::move(item));
}

// Swaps the items for an empty container under the lock, so an item pushed meanwhile lands either
// in this result or in the next one.
template <class Q>
auto take_from(Q& queue) {
  std::lock_guard guard(queue.lock);
  return std::exchange(queue.items, {});
}

constexpr std::string_view kKeyPrefix = "kvt";
constexpr std::string_view kKeyName = "file-mtime";

}  // namespace

void ModifiedTimeRecords::push_short(const ModifiedTimeShortKey& key, std::uint64_t time) {
  push_into(short_, std::pair{key, time});
}
void ModifiedTimeRecords::push_combined(const ModifiedTimeKey& key) { push_into(combined_, key); }
void ModifiedTimeRecords::push_full(const ModifiedTimeKey& key, std::uint64_t time) {
  push_into(full_, std::pair{key, time});
}
std::vector<std::pair<ModifiedTimeShortKey, std::uint64_t>> ModifiedTimeRecords::take_short() {
  return take_from(short_);
}
std::vector<ModifiedTimeKey> ModifiedTimeRecords::take_combined() { return take_from(combined_); }
std::vector<std::pair<ModifiedTimeKey, std::uint64_t>> ModifiedTimeRecords::take_full() { return take_from(full_); }
void ModifiedTimeRecords::push_bucket_file(const ModifiedTimeShortKey& key, std::uint64_t time) {
  push_into(bucket_file_, std::pair{key, time});
}
std::vector<std::pair<ModifiedTimeShortKey, std::uint64_t>> ModifiedTimeRecords::take_bucket_file() {
  return take_from(bucket_file_);
}

// The key hashes the two constants, the repository identifier and the path text in this order; a
// changed order or constant gives keys that match no earlier record. An empty identifier adds
// nothing, which yields the unscoped key.
ModifiedTimeKey modified_time_record_key(std::span<const std::uint8_t> repository_id, std::string_view path_text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kKeyPrefix.data(), kKeyPrefix.size());
  blake3_hasher_update(&hasher, kKeyName.data(), kKeyName.size());
  blake3_hasher_update(&hasher, repository_id.data(), repository_id.size());
  blake3_hasher_update(&hasher, path_text.data(), path_text.size());
  ModifiedTimeKey out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

void queue_modified_time_record(ModifiedTimeRecords& records, const ModifiedTimeKeyForm& key_form,
                                const VosselPath& path, std::uint64_t time) {
  // The limit itself is excluded: with a limit of 1000, time 999 is queued and 1000 is dropped
  // without a record.
  if (time >= records.limit()) return;
  // Keyed by the case-folded path, as every reader looks records up.
  const std::string_view text = path_entry_as_str(path);
  using Form = ModifiedTimeKeyForm::Form;
  if (key_form.form != Form::Full) {
    const ModifiedTimeKey unscoped = modified_time_record_key({}, text);
    ModifiedTimeShortKey short_key{};
    // The short key is the leading bytes of the unscoped key, so it does not depend on the
    // repository.
    std::memcpy(short_key.data(), unscoped.data(), short_key.size());
    records.push_short(short_key, time);
    if (key_form.form == Form::ShortOnly) return;
    // The combined form names the full key as well, so that the consumer can
    // clear what the repository-scoped record said before.
    const ModifiedTimeKey full = modified_time_record_key(key_form.repository_id, text);
    records.push_combined(full);
    return;
  }
  // The full form queues the time twice: under the repository's key and, for the bucket file,
  // under the short key.
  records.push_full(modified_time_record_key(key_form.repository_id, text), time);
  const ModifiedTimeKey unscoped = modified_time_record_key({}, text);
  ModifiedTimeShortKey short_key{};
  std::memcpy(short_key.data(), unscoped.data(), short_key.size());
  records.push_bucket_file(short_key, time);
}

std::shared_ptr<FilesystemOperation> FilesystemOperation::native(std::string root_path, bool dry_run) {
  return std::make_shared<FilesystemOperation>(NativeRoot{std::move(root_path)}, dry_run);
}

// For a virtual root this is the write path. The reference points into the operation and must not
// outlive it.
const std::string& FilesystemOperation::base_path() const {
  if (const auto* native = std::get_if<NativeRoot>(&root)) return native->root_path;
  return std::get<VirtualRoot>(root).write_path;
}

void record_touched_path(const FilesystemOperation& operation, const VosselPath& path) {
  const auto* virtual_root = std::get_if<VirtualRoot>(&operation.root);
  if (virtual_root == nullptr || !virtual_root->touched_paths) return;
  const std::string_view text = path_ref_as_str(path);
  // The root itself has empty text and is not recorded.
  if (text.empty()) return;
  virtual_root->touched_paths->insert(text);
}

// False means a dry run, and the caller must then change nothing. Otherwise the marks are set
// before the caller's work, so a change that fails halfway still counts as modified.
bool begin_changing_path_operation(FilesystemOperation& operation, const VosselPath& path) {
  if (operation.dry_run) return false;
  operation.modified.store(true);
  record_touched_path(operation, path);
  return true;
}

}  // namespace vossel::working_copy
