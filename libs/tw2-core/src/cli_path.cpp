/*
 * Keeps a marked three-line block in the user's shell startup files that puts the tool's folder on
 * PATH, and takes it out once the tool is gone. update_cli_path_block drives it: it checks the
 * folder and home, locks the marker file, resolves and reads the profiles, plans a change for each
 * and replaces the changed ones through a temporary file. The marker holds the folder of the last
 * successful installation; a blank one means a first installation, the only time blocks are
 * appended. The lock is held from before the profiles are read until the marker is rewritten, so
 * two starts can't interleave.
 */
#include "tw2/core/cli_path.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace tw2::core {

namespace fs = std::filesystem;

namespace {

// The folder goes between the first and middle pieces and again between the middle and last.
// parse_block_folder matches these same pieces, so after a change here blocks already in profiles
// no longer parse and are neither replaced nor removed.
constexpr std::string_view kPathFirst = R"(case ":${PATH}:" in *":)";
constexpr std::string_view kPathMiddle = R"(:"*) ;; *) export PATH="${PATH:+$PATH:})";
constexpr std::string_view kPathLast = R"(" ;; esac)";
constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Lines with their terminators, as offsets into the text.
std::vector<std::pair<std::size_t, std::size_t>> lines_of(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(at, end);
    at = end;
  }
  return lines;
}

// Shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length. 0x80 to 0xBF can't start a character, 0xC0 and 0xC1 would
    // only start overlong forms, and 0xF5 upwards lies past the last code point; all get 0 and
    // fail.
    std::size_t n = c < 0x80                ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    // The first byte alone can't rule out these ranges: E0 80 AF is an overlong "/", ED A0 80 is
    // the surrogate U+D800, and F4 90 80 80 is U+110000.
    if (n > 2) {
      auto second = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
          (c == 0xF4 && second > 0x8F))
        return false;
    }
    i += n;
  }
  return true;
}

std::string errno_text(int e) { return std::strerror(e); }

// The errno on failure. Not a stream: it throws on a folder or an I/O error,
// and this runs on a thread nobody catches for.
std::expected<std::string, int> read_whole(int fd) {
  std::string out;
  char buf[4096];
  // pread takes its own offset and leaves the descriptor's alone, so a locked marker is read from
  // its start however often it is read.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Regular files only: a named pipe would hold open() or read() for good,
// with the record locked, and a device is nothing a rename may replace.
std::optional<std::string> read_file(const fs::path& p) {
  // O_NONBLOCK lets the open return at once on a pipe without a writer. The type is then checked
  // on the open descriptor, so it belongs to the very file that is read.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto text = read_whole(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string cannot_write(const fs::path& p, const std::string& error) { return "cannot write " + p.string() + ": " + error; }

bool has_block(const ProfileTarget& t) { return t.content && find_marker_block(*t.content); }

// Paths here are resolved ones. If .zshenv links to .bash_profile, both targets carry the same
// path and the same text read beforehand, and only the first is written.
bool written_before(const std::vector<fs::path>& written, const fs::path& p) {
  for (const auto& w : written)
    if (w == p) return true;
  return false;
}

std::vector<ProfileTarget> profile_targets(const fs::path& home, bool create_zshenv) {
  std::vector<ProfileTarget> out;
  // Only .zshenv may be created; .bash_profile takes part only if it exists. Unusable profiles are
  // dropped, so every target returned has content and callers may dereference it.
  for (auto [name, create] : {std::pair{".zshenv", create_zshenv}, std::pair{".bash_profile", false}}) {
    auto t = resolve_profile_target(home / name, create);
    if (t && !t->unusable && t->content) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

bool is_shell_safe_folder(std::string_view folder) {
  // The folder is pasted between double quotes, where a quote, dollar, backslash or backtick would
  // change the command, and a colon would split it into two PATH entries. Control characters, line
  // feeds among them, would break the one-line form.
  if (folder.empty() || folder.front() != '/') return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    auto c = static_cast<unsigned char>(folder[i]);
    if (c < 32 || c == 127 || std::string_view("\"$:\\`").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    // U+0080 to U+009F arrive as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < folder.size() && static_cast<unsigned char>(folder[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(folder[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

std::string cli_path_block(std::string_view folder) {
  std::string out;
  out.append(kCliBlockBegin).append("\n");
  out.append(kPathFirst).append(folder).append(kPathMiddle).append(folder).append(kPathLast).append("\n");
  out.append(kCliBlockEnd).append("\n");
  return out;
}

// Matches the first begin marker whose end marker is exactly two lines further down. Blanks around
// a marker are ignored, but the span covers whole lines with indentation and line ends, so cutting
// it out leaves no remains.
std::optional<BlockSpan> find_marker_block(std::string_view text) {
  auto lines = lines_of(text);
  // Written as i + 2 < size because size - 2 would wrap around for texts of fewer than two lines.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    auto line = [&](std::size_t k) { return trim(text.substr(lines[k].first, lines[k].second - lines[k].first)); };
    if (line(i) == kCliBlockBegin && line(i + 2) == kCliBlockEnd) return BlockSpan{lines[i].first, lines[i + 2].second};
  }
  return std::nullopt;
}

// Gives the folder only if the middle line still has the generated form; nullopt tells callers
// that the user edited it. The span must come from find_marker_block on this same text.
std::optional<std::string> parse_block_folder(std::string_view text, BlockSpan block) {
  auto lines = lines_of(text.substr(block.begin, block.end - block.begin));
  if (lines.size() < 2) return std::nullopt;
  auto line = trim(text.substr(block.begin + lines[1].first, lines[1].second - lines[1].first));
  if (!line.starts_with(kPathFirst) || !line.ends_with(kPathLast) || line.size() < kPathFirst.size() + kPathLast.size())
    return std::nullopt;
  auto rest = line.substr(kPathFirst.size());
  // The middle piece starts with a colon and a quote, which is_shell_safe_folder forbids in a
  // folder, so the first match is the real end of the name.
  auto middle = rest.find(kPathMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, middle));
}

// nullopt means there is no profile and none may be created. An unusable target exists but can't
// be read or must not be written; a missing one that may be created comes back with empty content.
std::optional<ProfileTarget> resolve_profile_target(const fs::path& profile, bool create_if_missing) {
  std::error_code ec;
  auto st = fs::symlink_status(profile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ProfileTarget{profile, std::nullopt, true};
  if (ec || st.type() == fs::file_type::not_found) {
    if (!create_if_missing) return std::nullopt;
    return ProfileTarget{profile, std::string(), false};
  }
  // Later the file is replaced by a rename, which would turn a link into a plain file; with the
  // resolved path the link stays and its target is replaced. A dangling link fails here and is
  // unusable.
  auto canonical = fs::canonical(profile, ec);
  if (ec) return ProfileTarget{profile, std::nullopt, true};
  auto text = read_file(canonical);
  if (!text) return ProfileTarget{canonical, std::nullopt, true};
  ProfileTarget target{canonical, std::move(*text), false};
  auto perms = fs::status(canonical, ec).permissions();
  using enum fs::perms;
  // A rename needs write access to the folder, not to the file, so a read-only profile would be
  // replaced all the same without this test. The bits come first because root can open a file that
  // has none set.
  if (ec || (perms & (owner_write | group_write | others_write)) == none) target.unusable = true;
  else if (int fd = ::open(canonical.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) ::close(fd);
  else if (errno == EACCES || errno == EPERM) target.unusable = true;
  return target;
}

// An existing block is replaced only if it names another folder; an edited one is left. Without a
// block, text is appended only if may_append is set and no stray marker line is found.
ProfileAction plan_profile_update(std::string_view folder, bool may_append, std::string_view text) {
  if (auto block = find_marker_block(text)) {
    auto named = parse_block_folder(text, *block);
    return !named || *named == folder ? ProfileAction::Leave : ProfileAction::Replace;
  }
  if (!may_append) return ProfileAction::Leave;
  for (auto [b, e] : lines_of(text)) {
    auto line = trim(text.substr(b, e - b));
    if (line == kCliBlockBegin || line == kCliBlockEnd) return ProfileAction::Leave;  // a damaged block
  }
  return ProfileAction::Append;
}

// Writes a temporary file beside the target and renames it over, so readers see the old text or
// the new one, not a half. The same folder keeps the rename within one file system. Permission
// bits carry over; a new file gets 0666 less the umask.
std::expected<void, std::string> write_profile_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  std::optional<fs::perms> perms;
  auto st = fs::status(path, ec);
  if (!ec) perms = st.permissions();
  else if (ec != std::errc::no_such_file_or_directory) return std::unexpected(cannot_write(path, ec.message()));
  const fs::path tmp = path.parent_path() / (path.filename().string() + ".tarnwick-tmp");
  // O_EXCL below refuses an existing name, so a temporary file left by an interrupted run must go
  // first.
  if (!fs::remove(tmp, ec) && ec) return std::unexpected(cannot_write(path, ec.message()));
  std::string error;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno_text(errno);
  } else {
    // The mode given to open is cut by the umask, so the old bits are set explicitly.
    if (perms && ::fchmod(fd, static_cast<mode_t>(*perms) & 07777) != 0) error = errno_text(errno);
    for (std::size_t done = 0; error.empty() && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno_text(errno);
      else done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the profile's name on
    // an incomplete file.
    if (error.empty() && ::fsync(fd) != 0) error = errno_text(errno);
    if (::close(fd) != 0 && error.empty()) error = errno_text(errno);
    if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno_text(errno);
  }
  // After a successful rename this finds nothing; after a failure it clears the partial file.
  fs::remove(tmp, ec);
  if (!error.empty()) return std::unexpected(cannot_write(path, error));
  return {};
}

// Creates the marker if needed and locks the file itself. The returned MarkerLock owns the
// descriptor and releases both when destroyed.
std::expected<MarkerLock, std::string> lock_marker_file(const fs::path& marker) {
  auto fail = [&](const std::string& e) { return std::unexpected("cannot lock " + marker.string() + ": " + e); };
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return fail(ec.message());
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  const auto start = std::chrono::steady_clock::now();
  auto wait = std::chrono::milliseconds(10);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close may overwrite errno before the message is built.
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return fail(errno_text(e));
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(5)) {
      ::close(fd);
      return fail("another start held it for 5 s");
    }
    // Another start holds it: it finishes within moments.
    std::this_thread::sleep_for(wait);
    // The pauses run 10, 20, 40, 80, 160 and then 200 ms, until the 5 s limit above ends the wait.
    wait = std::min(wait * 2, std::chrono::milliseconds(200));
  }
  return MarkerLock(marker, fd);
}

// The source is left with -1, so only one destructor unlocks and closes the descriptor.
MarkerLock::MarkerLock(MarkerLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

MarkerLock::~MarkerLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::expected<std::string, std::string> MarkerLock::read() const {
  auto text = read_whole(fd_);
  if (!text) return std::unexpected(errno_text(text.error()));
  return std::move(*text);
}

// Rewrites in place through the locked descriptor. A rename as for profiles would put a new file
// under the name, and the next start could lock that one while this lock still holds the old.
std::expected<void, std::string> rewrite_marker_file(MarkerLock& lock, std::string_view text) {
  if (::ftruncate(lock.fd_, 0) != 0 || ::lseek(lock.fd_, 0, SEEK_SET) != 0)
    return std::unexpected(cannot_write(lock.path_, errno_text(errno)));
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(lock.fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_write(lock.path_, errno_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(lock.fd_) != 0) return std::unexpected(cannot_write(lock.path_, errno_text(errno)));
  return {};
}

std::expected<void, std::string> update_cli_path_block(const fs::path& home, const fs::path& tool_dir,
                                                       const fs::path& marker, bool install) {
  std::error_code ec;
  const bool present = fs::is_regular_file(tool_dir / "tw", ec);
  // An installation needs the tool to be there and a removal needs it gone; otherwise the call
  // succeeds without touching anything.
  if (install != present) return {};
  const std::string folder = tool_dir.string();
  // Checked before the lock is taken, because locking creates the marker and a refused folder
  // should leave none.
  if (install && (!valid_utf8(folder) || !is_shell_safe_folder(folder)))
    return std::unexpected(folder + " cannot go on PATH through a shell startup file");
  if (home.empty() || !home.string().starts_with('/'))
    return std::unexpected("the home folder " + home.string() + " is not absolute");
  auto lock = lock_marker_file(marker);
  if (!lock) return std::unexpected(lock.error());

  std::optional<std::string> failure;
  std::vector<fs::path> written;
  if (!install) {
    for (auto& t : profile_targets(home, false)) {
      auto block = find_marker_block(*t.content);
      // Only a block naming exactly this folder is removed. An edited one parses to nullopt, which
      // never equals the folder, so it stays too.
      if (!block || parse_block_folder(*t.content, *block) != folder || written_before(written, t.path)) continue;
      auto kept = t.content->substr(0, block->begin) + t.content->substr(block->end);
      if (auto w = write_profile_atomically(t.path, kept); !w) {
        if (!failure) failure = w.error();
      } else {
        written.push_back(t.path);
      }
    }
    if (failure) return std::unexpected(*failure);
    // A blank marker makes the next installation a first one, so it may append again. After a
    // failure the marker keeps its folder.
    if (!written.empty()) return rewrite_marker_file(*lock, "");
    return {};
  }

  auto recorded = lock->read();
  if (!recorded) return std::unexpected(recorded.error());
  // Narrower than kBlanks: a marker holding just a vertical tab counts as filled.
  const bool first = recorded->find_first_not_of(" \t\n\r\f") == std::string::npos;
  auto targets = profile_targets(home, first);
  bool any_block = false;
  for (const auto& t : targets) any_block |= has_block(t);
  if (!first && !any_block) return {};  // the user removed the blocks
  const std::string block_text = cli_path_block(folder);
  for (const auto& t : targets) {
    const auto& text = *t.content;
    auto action = plan_profile_update(folder, first, text);
    if (action == ProfileAction::Leave || written_before(written, t.path)) continue;
    std::string updated;
    if (action == ProfileAction::Replace) {
      auto block = *find_marker_block(text);
      updated = text.substr(0, block.begin) + block_text + text.substr(block.end);
    } else {
      updated = text;
      // Without this the begin marker would join an unfinished last line and no longer be found.
      if (!updated.empty() && updated.back() != '\n') updated += '\n';
      updated += block_text;
    }
    if (auto w = write_profile_atomically(t.path, updated); !w) {
      if (!failure) failure = w.error();
    } else {
      written.push_back(t.path);
    }
  }
  if (failure) return std::unexpected(*failure);
  // Recorded only when no write failed, so a failed first installation is tried again as a first
  // one. any_block covers that retry, where the blocks may already stand and nothing is written.
  // With no block and no write the marker stays blank.
  if ((!written.empty() || any_block) && *recorded != folder) return rewrite_marker_file(*lock, folder);
  return {};
}

void install_cli_path_block(const fs::path& home, const fs::path& tool_dir, const fs::path& marker, bool install) {
  if (auto done = update_cli_path_block(home, tool_dir, marker, install); !done)
    std::fprintf(stderr, "could not set up tw on PATH: %s\n", done.error().c_str());
}

}  // namespace tw2::core
