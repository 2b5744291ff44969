// The positional synchronous backend: removing trees, and the sparing removal
// that keeps the engine's own folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "psync_util.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::io {

using namespace psync;

namespace {

IoError last_error() { return IoError::from_errno(errno); }

// Removes everything inside the open directory `fd` (which it closes), never
// following links. The directories being emptied are held on the heap, not
// the call stack: a tree nested deeper than a worker's stack allows is still
// removed, or fails with an error (at worst for want of descriptors), instead
// of crashing the process.
IoResult<void> empty_directory(int fd) {
  struct Level {
    DIR* dir;
    std::string name;  // in the parent level; empty for the root
  };
  std::vector<Level> levels;
  DIR* root = ::fdopendir(fd);
  if (root == nullptr) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  levels.push_back(Level{root, {}});
  IoResult<void> result;
  while (result && !levels.empty()) {
    DIR* dir = levels.back().dir;
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        result = std::unexpected(last_error());
        break;
      }
      const std::string name = std::move(levels.back().name);
      ::closedir(dir);
      levels.pop_back();
      if (!levels.empty() && ::unlinkat(::dirfd(levels.back().dir), name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT)
        result = std::unexpected(last_error());
      continue;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = std::unexpected(last_error());
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(::dirfd(dir), ent->d_name, 0) != 0 && errno != ENOENT) result = std::unexpected(last_error());
      continue;
    }
    int child = ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ENOENT) continue;
      result = std::unexpected(last_error());
      break;
    }
    DIR* child_dir = ::fdopendir(child);
    if (child_dir == nullptr) {
      result = std::unexpected(last_error());
      ::close(child);
      break;
    }
    levels.push_back(Level{child_dir, std::string(name)});
  }
  for (const Level& level : levels) ::closedir(level.dir);
  return result;
}

}  // namespace

IoResult<void> PsyncBackend::remove_tree(const std::string& path) const {
  if (auto ok = refuse_nul(path); !ok) return ok;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  if (auto r = empty_directory(fd); !r) return r;
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// ---------------------------------------------------------------- sparing removal

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(prefix[i])) return std::nullopt;
  }
  return name.substr(prefix.size());
}

std::optional<std::string_view> match_short_name_alias(std::string_view name, std::string_view base) {
  auto rest = strip_prefix_ignore_ascii_case(name, base);
  if (!rest || rest->empty() || rest->front() != '~') return std::nullopt;
  std::size_t i = 1;
  while (i < rest->size() && (*rest)[i] >= '0' && (*rest)[i] <= '9') ++i;
  if (i == 1) return std::nullopt;
  return rest->substr(i);
}

namespace {


// Blanks and dots only, optionally followed by ":" and anything (the forms
// under which other file systems show the same folder).
bool allowed_rest(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') return true;
    if (rest[i] != ' ' && rest[i] != '.') return false;
  }
  return true;
}

}  // namespace

bool is_protected_engine_name(std::string_view name) {
  if (!error_set::is_valid_utf8(name)) return false;
  for (std::string_view folder : {".kvt", ".vossel"}) {
    if (auto rest = strip_prefix_ignore_ascii_case(name, folder); rest && allowed_rest(*rest)) return true;
    if (auto rest = match_short_name_alias(name, folder.substr(1)); rest && allowed_rest(*rest)) return true;
  }
  return false;
}

namespace {

struct Entry {
  std::string name;
  bool is_dir;
};

// What one directory holds, read before anything in it is removed.
struct Listing {
  std::vector<Entry> children;
  bool protected_seen = false;
  bool holds_keep = false;
};

IoResult<Listing> list_directory(DIR* dir, const std::string& keep) {
  Listing listing;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return listing;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool child_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing: as good as removed
        return std::unexpected(last_error());
      }
      child_dir = S_ISDIR(st.st_mode);
    }
    if (child_dir && name == keep) {
      // Nothing in a directory that holds the kept one is removed.
      listing.holds_keep = true;
      return listing;
    }
    if (is_protected_engine_name(name)) {
      listing.protected_seen = true;
      continue;
    }
    listing.children.push_back(Entry{std::string(name), child_dir});
  }
}

// Empties the open directory `fd` (which it closes) but for what clear_tree
// spares; true when nothing was spared, so that it may itself be removed.
// Every step goes by descriptor and never follows a link: a folder swapped
// for a link while the removal runs cannot carry it outside the tree, and a
// tree deeper than the path length limit is still reached. The levels are
// held on the heap, as in empty_directory.
IoResult<bool> clear_directory(int fd, const std::string& keep) {
  struct Level {
    DIR* dir;
    std::string name;  // in the parent level; empty for the root
    std::vector<Entry> children;
    bool kept;
  };
  std::vector<Level> levels;
  auto close_all = [&levels] {
    for (const Level& level : levels) ::closedir(level.dir);
  };
  // Lists `dir` (taking it over) as the next level; false, with `dir`
  // closed, when it holds the kept directory.
  auto enter = [&](DIR* dir, std::string name) -> IoResult<bool> {
    auto listing = list_directory(dir, keep);
    if (!listing || listing->holds_keep) {
      ::closedir(dir);
      if (!listing) return std::unexpected(listing.error());
      return false;
    }
    levels.push_back(Level{dir, std::move(name), std::move(listing->children), listing->protected_seen});
    return true;
  };
  DIR* root = ::fdopendir(fd);
  if (root == nullptr) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  auto entered_root = enter(root, {});
  if (!entered_root || !*entered_root) return entered_root;
  for (;;) {
    Level& top = levels.back();
    const int top_fd = ::dirfd(top.dir);
    if (!top.children.empty()) {
      // Last listed first.
      Entry entry = std::move(top.children.back());
      top.children.pop_back();
      if (!entry.is_dir) {
        if (::unlinkat(top_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          auto e = last_error();
          close_all();
          return std::unexpected(e);
        }
        continue;
      }
      const int child = ::openat(top_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;  // gone already counts as removed
        auto e = last_error();
        close_all();
        return std::unexpected(e);
      }
      DIR* child_dir = ::fdopendir(child);
      if (child_dir == nullptr) {
        auto e = last_error();
        ::close(child);
        close_all();
        return std::unexpected(e);
      }
      auto entered = enter(child_dir, std::move(entry.name));
      if (!entered) {
        close_all();
        return std::unexpected(entered.error());
      }
      if (!*entered) levels.back().kept = true;
      continue;
    }
    Level done = std::move(top);
    levels.pop_back();
    ::closedir(done.dir);
    if (levels.empty()) return !done.kept;
    if (done.kept) {
      levels.back().kept = true;
      continue;
    }
    if (::unlinkat(::dirfd(levels.back().dir), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      auto e = last_error();
      close_all();
      return std::unexpected(e);
    }
  }
}

}  // namespace

IoResult<void> PsyncBackend::clear_tree(const std::string& root, const std::string& keep) const {
  if (auto ok = refuse_nul(root); !ok) return ok;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(root.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto emptied = clear_directory(fd, keep);
  if (!emptied) return std::unexpected(emptied.error());
  if (!*emptied) return {};
  if (::rmdir(root.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace vossel::io
