#include "tw2/settings/ini_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "text_rules.hpp"

namespace tw2::settings {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  // A settings file inside a repository may be a committed link to a pipe or
  // a device such as /dev/zero: opened without waiting and read only when it
  // is a plain file, it can neither hang nor exhaust memory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  std::error_code fault;
  if (::fstat(fd, &st) != 0) fault = last_error();
  else if (S_ISDIR(st.st_mode)) fault = std::make_error_code(std::errc::is_a_directory);
  else if (!S_ISREG(st.st_mode)) fault = std::make_error_code(std::errc::invalid_argument);
  else if (::fcntl(fd, F_SETFL, 0) != 0) fault = last_error();
  if (fault) {
    ::close(fd);
    return std::unexpected(fault);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Follows symbolic links so that the rename replaces the file the user's link
// points to, not the link itself. Bounded like the kernel's own resolution.
fs::path resolve_links(fs::path path) {
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) break;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Syncs the folder so the rename itself survives a crash. File systems that
// cannot sync a folder (EINVAL) give no stronger promise to be had.
std::error_code sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
  ::close(fd);
  return ec;
}

std::atomic<unsigned> g_temp_counter{0};

struct TempFile {
  int fd = -1;
  fs::path path;
};

std::expected<TempFile, std::error_code> create_temp_beside(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::string base = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempFile temp;
    temp.path = folder / (base + std::to_string(g_temp_counter.fetch_add(1)));
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd >= 0) return temp;
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The writer's pid of a name shaped ".<name>.tmp-<pid>-<n>", or 0.
pid_t temp_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return 0;
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark < 2) return 0;
  const std::string_view rest = name.substr(mark + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  auto digits = [](std::string_view t) {
    return t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = rest.substr(0, dash);
  if (!digits(pid_text) || !digits(rest.substr(dash + 1)) || pid_text.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool older_than(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// A writer killed between creating its temporary file and renaming it leaves
// the file behind. Only files of writers that no longer run and that predate
// `saved` (the file a save just replaced) are removed, so a save in flight in
// another process or thread is never disturbed. Failures here never fail a save.
void remove_stale_temps(const fs::path& folder, const fs::path& saved) {
  struct stat saved_st {};
  if (::stat(saved.c_str(), &saved_st) != 0) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const pid_t owner = temp_owner(name);
    if (owner <= 0 || owner == self || !process_gone(owner)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (older_than(st, saved_st)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

IniDocument load_ini(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !detail::is_valid_utf8(*text)) return IniDocument{};
  return IniDocument::parse(*text);
}

std::expected<IniDocument, SettingsError> load_ini_for_update(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return IniDocument{};
    return std::unexpected(SettingsError{SettingsError::Kind::Read, text.error(), path.string()});
  }
  if (!detail::is_valid_utf8(*text)) {
    return std::unexpected(SettingsError{SettingsError::Kind::Read,
                                         std::make_error_code(std::errc::illegal_byte_sequence),
                                         path.string()});
  }
  return IniDocument::parse(*text);
}

std::expected<void, SettingsError> store_ini(const fs::path& path, const IniDocument& document) {
  const std::string text = document.to_text();
  struct stat st {};
  if (text.empty() && ::stat(path.c_str(), &st) != 0) return {};  // a missing file stays missing

  const fs::path target = resolve_links(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(SettingsError{SettingsError::Kind::CreateFolder, ec, folder.string()});

  const bool replacing = ::stat(target.c_str(), &st) == 0;
  auto fail = [&](std::error_code code) {
    return std::unexpected(SettingsError{SettingsError::Kind::Write, code, path.string()});
  };

  auto temp = create_temp_beside(folder / target.filename());
  if (!temp) return fail(temp.error());
  auto abandon = [&](std::error_code code) {
    if (temp->fd >= 0) ::close(temp->fd);
    ::unlink(temp->path.c_str());
    return fail(code);
  };

  if (replacing && ::fchmod(temp->fd, st.st_mode & 07777) != 0) return abandon(last_error());
  if (auto werr = write_all(temp->fd, text)) return abandon(werr);
  if (::fsync(temp->fd) != 0) return abandon(last_error());
  const int fd = temp->fd;
  temp->fd = -1;
  if (::close(fd) != 0) return abandon(last_error());
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return abandon(last_error());
  if (auto serr = sync_folder(folder)) return fail(serr);
  remove_stale_temps(folder, target);
  return {};
}

}  // namespace tw2::settings
