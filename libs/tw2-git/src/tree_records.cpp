#include "tw2/git/tree_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

using Kind = WorkingCopyFileStatus::Kind;

bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// The last named component: git writes an untracked repository as "nested/",
// whose name is "nested"; "." parts and repeated "/" name nothing, and a path
// that ends in ".." (or is only "." or "/") has no name.
std::string_view last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(2);
  }
  if (path == ".") return {};
  const auto slash = path.rfind('/');
  const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  return last == ".." ? std::string_view() : last;
}

}  // namespace

std::string_view node_status_text(Kind kind) {
  switch (kind) {
    case Kind::Unchanged: return "unchanged";
    case Kind::Modified: return "modified";
    case Kind::Added: return "added";
    case Kind::Deleted: return "deleted";
    case Kind::Renamed: return "renamed";
    case Kind::Copied: return "copied";
    case Kind::Untracked: return "untracked";
    case Kind::Ignored: return "ignored";
    case Kind::Conflicted: return "conflicted";
  }
  return "unchanged";
}

namespace {

// The record of one entry, with its file's metadata read by `stat_entry`
// (given the entry's path relative to the working folder).
template <class StatEntry>
std::optional<TreePathRecord> record_of(const std::filesystem::path& work_dir, const WorkingCopyEntry& entry,
                                        StatEntry&& stat_entry) {
  const Kind shown =
      entry.worktree_status.kind != Kind::Unchanged ? entry.worktree_status.kind : entry.index_status.kind;
  if (shown == Kind::Unchanged || shown == Kind::Ignored) return std::nullopt;
  TreePathRecord r;
  r.path = entry.path;
  r.name = utf8_lossy(last_component(entry.path));
  r.absolute_path = join_absolute_path(work_dir.native(), entry.path);
  r.kind = entry.submodule_state ? TreeNodeKind::Submodule : TreeNodeKind::File;
  r.status = shown;
  if (shown != Kind::Deleted && !entry.submodule_state) {
    struct stat st {};
    if (stat_entry(entry.path, *r.absolute_path, st)) {
      r.size = static_cast<std::uint64_t>(st.st_size);
      // Milliseconds past what 64 bits hold (a far-future time some file
      // systems keep) have no value rather than a wrapped one.
      constexpr auto kMaxSeconds = static_cast<std::int64_t>((UINT64_MAX - 999) / 1000);
      if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_sec <= kMaxSeconds)
        r.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
  }
  if (shown == Kind::Deleted && !entry.submodule_state && entry.head_object_id) {
    if (entry.head_object_id->empty() || !all_zeros(*entry.head_object_id))
      r.thumbnail_key = version_thumbnail_key(*entry.head_object_id, entry.path);
  } else if (r.size && r.mtime) {
    const std::string size = std::to_string(*r.size), mtime = std::to_string(*r.mtime);
    std::string key;
    key.reserve(5 + size.size() + mtime.size() + entry.path.size());
    key.append("wc:").append(size).append("_").append(mtime).append(":").append(entry.path);
    r.thumbnail_key = std::move(key);
  }
  return r;
}

// Reads metadata relative to an open descriptor of the entry's folder, kept
// while consecutive entries share it (git lists them folder by folder): the
// kernel then resolves one component instead of the whole path.
class FolderStat {
 public:
  explicit FolderStat(const std::filesystem::path& work_dir) : work_dir_(work_dir) {}
  ~FolderStat() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderStat(const FolderStat&) = delete;
  FolderStat& operator=(const FolderStat&) = delete;

  bool operator()(std::string_view relative, const std::string& absolute, struct stat& st) {
    const auto slash = relative.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    if (fd_ < 0 || folder != folder_) {
      if (fd_ >= 0) ::close(fd_);
      folder_.assign(folder);
      // Joined as text, as the one-entry read joins it: a folder that looks
      // absolute must not replace the working folder.
      const std::string dir = folder.empty() ? work_dir_.native() : join_absolute_path(work_dir_.native(), folder_);
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
    // A path ending in "/" (an untracked repository) has no last name to
    // resolve here; the whole path answers as it does one entry at a time.
    if (fd_ < 0 || name.empty()) return ::stat(absolute.c_str(), &st) == 0;
    return ::fstatat(fd_, name.c_str(), &st, 0) == 0;
  }

 private:
  const std::filesystem::path& work_dir_;
  std::string folder_;
  int fd_ = -1;
};

// Below this many entries one thread does all the work.
constexpr std::size_t kEntriesPerThread = 16'384;
constexpr unsigned kMaxThreads = 4;

}  // namespace

std::string join_absolute_path(const std::string& work_dir, std::string_view path) {
  std::string out;
  out.reserve(work_dir.size() + 1 + path.size());
  out.append(work_dir);
  if (!out.empty() && out.back() != '/' && !path.empty()) out += '/';
  out.append(path);
  return out;
}

std::optional<TreePathRecord> working_copy_tree_record(const std::filesystem::path& work_dir,
                                                       const WorkingCopyEntry& entry) {
  return record_of(work_dir, entry, [](std::string_view, const std::string& absolute, struct stat& st) {
    return ::stat(absolute.c_str(), &st) == 0;
  });
}

std::vector<TreePathRecord> working_copy_tree_records(const std::filesystem::path& work_dir,
                                                      std::span<const WorkingCopyEntry> entries) {
  // Filled in place, then closed up: one allocation of the records, not a
  // second array of slots (both run to tens of megabytes on large changes).
  std::vector<TreePathRecord> out(entries.size());
  std::vector<char> given(entries.size(), 0);
  auto fill = [&](std::size_t begin, std::size_t end) {
    FolderStat stat_entry(work_dir);
    for (std::size_t i = begin; i < end; ++i) {
      if (auto record = record_of(work_dir, entries[i], stat_entry)) {
        out[i] = std::move(*record);
        given[i] = 1;
      }
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()),
                             std::max<std::size_t>(1, entries.size() / kEntriesPerThread)}));
  if (threads <= 1) {
    fill(0, entries.size());
  } else {
    std::vector<std::jthread> workers;
    const std::size_t per = (entries.size() + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back(fill, std::min(entries.size(), t * per), std::min(entries.size(), (t + 1) * per));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!given[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  return out;
}

std::vector<bool> paths_are_files(const std::vector<std::string>& paths, const TreeKindLookup& tree) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (tree) {
      if (auto kind = tree(path)) {
        out.push_back(*kind != TreeNodeKind::Directory);
        continue;
      }
    }
    const std::string_view last = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    out.push_back(last != "." && last != ".." && dot != std::string_view::npos && dot != 0);
  }
  return out;
}

}  // namespace tw2::git
