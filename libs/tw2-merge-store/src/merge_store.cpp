// Store location, the per-store mutex and the four store operations.
#include "tw2/merge_store/merge_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <map>

#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::merge_store {
namespace fs = std::filesystem;
namespace ops = git::in_progress_ops;

namespace {

std::mutex g_path_cache_mutex;
std::map<std::string, fs::path>* path_cache() {
  static auto* cache = new std::map<std::string, fs::path>();  // lives as long as the process
  return cache;
}

std::mutex g_mutex_registry_mutex;
std::map<std::string, std::shared_ptr<std::mutex>>* mutex_registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
  return registry;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

const std::vector<std::string>& conflict_paths_of(const InProgressOp& op) {
  static const std::vector<std::string> kNone;
  return std::visit(
      [](const auto& v) -> const std::vector<std::string>& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ops::None>)
          return kNone;
        else
          return v.conflict_paths;
      },
      op);
}

bool blobs_empty(const ResolvedBlobs& b) { return !b.base_oid && !b.ours_oid && !b.theirs_oid; }

bool stores_equal(const StoreFile& a, const StoreFile& b) {
  return in_progress_op_eq(a.in_progress, b.in_progress) && a.conflict_set == b.conflict_set &&
         a.side_revs == b.side_revs;
}

// lock, read, change, write, release for the two record operations.
template <class Change>
std::expected<void, IoError> change_existing(const fs::path& store_path, Change change) {
  auto lock = lock_store_file(store_path);
  if (!lock) return std::unexpected(lock.error());
  auto store = load_store_file(store_path);
  if (!store) return std::unexpected(store.error());
  if (!*store) return {};  // nothing is created
  change(**store);
  return write_store_file(store_path, *store);
}

}  // namespace

fs::path merge_store_path_in(const fs::path& folder) { return folder / "tarnwick" / kStoreFileName; }

fs::path vossel_merge_store_path(const fs::path& root) {
  // A ".kvt" repository keeps its metadata there; a stray ".vossel" must not
  // appear beside it.
  if (!is_dir(root / ".vossel") && is_dir(root / ".kvt")) return merge_store_path_in(root / ".kvt");
  return merge_store_path_in(root / ".vossel");
}

std::expected<fs::path, std::string> locate_merge_store(const StoreRepository& repo) {
  if (repo.kind == vcs::VcsKind::Vossel) return vossel_merge_store_path(repo.root);
  const std::string key = repo.root.native();
  {
    std::lock_guard lock(g_path_cache_mutex);
    auto& cache = *path_cache();
    if (auto it = cache.find(key); it != cache.end()) {
      // A git directory that went away (repository moved or re-created) is asked again.
      if (is_dir(it->second.parent_path().parent_path())) return it->second;
      cache.erase(it);
    }
  }
  if (!repo.git) return std::unexpected("no git runner for " + repo.root.string());
  // Unserialized: a store user may come while a long serialised git run of
  // the repository (a merge, a checkout) holds its turn, and this query
  // changes nothing that run could trip over. No cache lock is held here.
  git::GitCommand query = git::new_git_command(*repo.git, repo.root);
  query.add_args({"rev-parse", "--absolute-git-dir"});
  query.lock_mode = git::GitLockMode::Unserialized;
  // Bytes: the folder names on the way need not be UTF-8.
  auto out = git::run_git_command_bytes(std::move(query), vcs::CancellationToken());
  if (!out) return std::unexpected(out.error().display());
  const std::string_view git_dir = git::trim(out->stdout_bytes);
  if (git_dir.empty())
    return std::unexpected(vcs::VcsError::internal("rev-parse --absolute-git-dir printed nothing").display());
  fs::path store = merge_store_path_in(fs::path(git_dir));
  std::lock_guard lock(g_path_cache_mutex);
  path_cache()->insert_or_assign(key, store);
  return store;
}

std::shared_ptr<std::mutex> merge_store_mutex(const fs::path& store_path) {
  std::lock_guard lock(g_mutex_registry_mutex);
  auto& slot = (*mutex_registry())[store_path.native()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool in_progress_op_eq(const InProgressOp& a, const InProgressOp& b) { return a == b; }

std::optional<StoreFile> refresh_merge_store(const fs::path& store_path, const RefreshStatus& status,
                                             const std::optional<StoreFile>& fallback) {
  // The store only mirrors the live operation, which the next refresh reads
  // again: a store that cannot be locked or written must not fail the
  // caller's view of the operation.
  [[maybe_unused]] auto lock = lock_store_file(store_path);
  // A store that is there but cannot be read may hold resolutions the
  // fallback lacks: the answer goes without it, and nothing is written.
  const auto loaded = load_store_file(store_path);
  const std::optional<StoreFile> stored = loaded ? *loaded : std::nullopt;
  const std::optional<StoreFile>& cur = stored ? stored : fallback;

  std::optional<StoreFile> next;
  if (!in_progress_op_eq(status.in_progress, ops::None{})) {
    StoreFile s;
    s.in_progress = status.in_progress;
    s.side_revs = status.conflict_side_revs;
    if (cur) s.conflict_set = cur->conflict_set;
    for (const auto& path : conflict_paths_of(status.in_progress)) s.conflict_set.try_emplace(path);
    next = std::move(s);
  } else if (cur && !cur->conflict_set.empty() &&
             (std::holds_alternative<ops::None>(cur->in_progress) ||
              std::holds_alternative<ops::Stale>(cur->in_progress))) {
    StoreFile s = *cur;
    s.version = 1;
    s.in_progress = ops::None{};
    next = std::move(s);
  }

  if (!loaded || (next && stored && stores_equal(*next, *stored))) return next;
  (void)write_store_file(store_path, next);
  return next;
}

std::expected<void, IoError> record_resolved_path(const fs::path& store_path, const std::string& path,
                                                  const ResolvedBlobs& blobs) {
  return change_existing(store_path, [&](StoreFile& store) {
    auto& entry = store.conflict_set[path];
    if (!blobs_empty(blobs)) entry = blobs;
  });
}

std::expected<void, IoError> record_unresolved_path(const fs::path& store_path, const std::string& path) {
  return change_existing(store_path, [&](StoreFile& store) { store.conflict_set[path] = ResolvedBlobs{}; });
}

std::expected<void, IoError> clear_merge_store(const fs::path& store_path) {
  fs::path parent = store_path.parent_path();
  if (!parent.empty()) {
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) {
      // Only a folder that is not there holds nothing to clear; one that
      // cannot be reached may still hold the store.
      if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing created
      return std::unexpected(IoError{std::error_code(errno, std::system_category()), {}});
    }
  }
  auto lock = lock_store_file(store_path);
  if (!lock) return std::unexpected(lock.error());
  return write_store_file(store_path, std::nullopt);
}

}  // namespace tw2::merge_store
