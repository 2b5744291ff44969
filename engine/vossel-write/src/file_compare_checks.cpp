// The parts of a comparison that decide without the store: the hash cache,
// the path rules, list windows and the quick size and hash checks.

#include <algorithm>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/write/file_compare.hpp"

namespace vossel::write {

std::optional<storage::Hash32> FileHashCache::content_hash() const {
  std::lock_guard lk(lock_);
  return content_hash_;
}

std::optional<storage::Hash32> FileHashCache::chunked_root_hash() const {
  std::lock_guard lk(lock_);
  return chunked_root_hash_;
}

// The first hash stored wins. The check and the store share one lock hold, so racing callers get
// the same value back, and a later call with another hash returns the earlier one unchanged.
storage::Hash32 FileHashCache::set_content_hash(const storage::Hash32& hash) {
  std::lock_guard lk(lock_);
  if (!content_hash_) content_hash_ = hash;
  return *content_hash_;
}

storage::Hash32 FileHashCache::set_chunked_root_hash(const storage::Hash32& hash) {
  std::lock_guard lk(lock_);
  if (!chunked_root_hash_) chunked_root_hash_ = hash;
  return *chunked_root_hash_;
}

namespace {

bool valid_utf8(std::string_view text) {
  return error_set::is_valid_utf8(text);
}

bool is_zero(const storage::Hash32& hash) { return storage::is_zero_hash(hash); }

}  // namespace

// Works on the raw text, without touching the file system. An empty path passes, and so do empty
// segments as in "a//b". Since a segment may not end in a dot, "." and ".." are refused along with
// names like "src.".
bool path_check_refuses(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  if (path.find('\\') != std::string_view::npos) return true;
  if (path.find(":$") != std::string_view::npos) return true;
  if (!valid_utf8(path)) return true;
  std::size_t begin = 0;
  // The bound includes path.size() because a trailing slash leaves begin there: "a/" ends with
  // begin 2 and size 2, finds an empty last segment and breaks.
  while (begin <= path.size()) {
    const std::size_t slash = path.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > begin) {
      const char last = path[end - 1];
      if (last == ' ' || last == '.' || last == ':') return true;
    }
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return false;
}

// The check has to come before the join, since operator/ drops the base when its right side is
// absolute.
std::expected<std::filesystem::path, StorageError> join_repo_path_onto_base(const std::filesystem::path& base,
                                                                            std::string_view path) {
  if (path_check_refuses(path)) {
    return std::unexpected(StorageError::make(error_set::InvalidPath{std::string(path)}).context(kPlacingPath));
  }
  return base / std::filesystem::path(std::string(path));
}

// An entry ends where the next one starts, and the last ends at list_end. With offsets 0, 100, 250
// and list_end 400, entry 1 ends at 250 and entry 2 at 400. The flag turns false when the end lies
// below the entry's own offset; equal offsets still pass. The caller must keep i below
// entries.size().
EntryWindow fragment_entry_window(std::span<const content::FragmentListEntry> entries, std::size_t i,
                                  std::uint64_t list_end) {
  const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset_content : list_end;
  return EntryWindow{end >= entries[i].offset_content, end};
}

CompareResult quick_compare_file(const FileHashCache& cache, const storage::Hash32& expected,
                                 std::uint64_t expected_size, std::uint64_t file_size) {
  if (file_size != expected_size) return CompareResult::Differs;
  // Empty content is represented by the zero hash, so this is settled without the cache, and a
  // nonempty file can then be ruled out against a zero hash.
  if (file_size == 0) return is_zero(expected) ? CompareResult::Same : CompareResult::Differs;
  if (is_zero(expected)) return CompareResult::Differs;
  // Above the limit a cached whole-file hash is not consulted, even if one is set.
  if (file_size > kWholeHashLimit) return CompareResult::Undecided;
  const auto cached = cache.content_hash();
  if (!cached) return CompareResult::Undecided;
  return *cached == expected ? CompareResult::Same : CompareResult::Differs;
}

}  // namespace vossel::write
