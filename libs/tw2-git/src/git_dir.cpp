#include "tw2/git/git_dir.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tw2/git/text.hpp"
#include "tw2/vcs/utf8_pieces.hpp"

namespace tw2::git {
namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The first line of a ".git" file that can name a git folder: the file is
// well-formed UTF-8 and the line starts "gitdir:" and holds no NUL (the
// system calls would stop there, so the path would name its own prefix and
// drop every part a caller joins to it, "index.lock" among them). Read in
// pieces, since any file may sit there: only the line is held, and a file
// that cannot qualify is left at its first piece.
std::optional<std::string> read_gitdir_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<char, 65536> buffer;
  std::string line;
  bool line_ended = false;
  vcs::Utf8Pieces text;
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::nullopt;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (piece.empty()) break;
    if (!text.add(piece)) return std::nullopt;
    if (line_ended) continue;
    const std::size_t nl = piece.find('\n');
    line.append(piece.substr(0, nl));
    line_ended = nl != std::string_view::npos;
    if (!std::string_view("gitdir:").starts_with(std::string_view(line).substr(0, 7))) return std::nullopt;
    if (line.find('\0') != std::string::npos) return std::nullopt;
  }
  if (!text.finish()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() < 7) return std::nullopt;
  return line;
}

}  // namespace

std::filesystem::path resolve_git_dir(const std::filesystem::path& work_dir) {
  std::filesystem::path g = work_dir / ".git";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(g, ec)) return g;
  const auto line = read_gitdir_line(g);
  if (!line) return g;
  std::string_view v = trim(std::string_view(*line).substr(7));
  if (!v.empty() && v.front() == '/') return std::filesystem::path(std::string(v));
  return work_dir / std::string(v);
}

std::filesystem::path resolve_common_git_dir(const std::filesystem::path& git_dir) {
  auto text = read_text_file(git_dir / "commondir");
  if (!text) return git_dir;
  std::string_view v = trim(*text);
  if (v.empty() || v.find('\0') != std::string_view::npos) return git_dir;
  if (v.front() == '/') return std::filesystem::path(std::string(v));
  return git_dir / std::string(v);
}

std::optional<std::filesystem::path> git_dir_from_files(const std::filesystem::path& work_dir) {
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
    if (std::getenv(var) != nullptr) return std::nullopt;
  const std::filesystem::path entry = work_dir / ".git";
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return entry;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::filesystem::path target = resolve_git_dir(work_dir);
  std::error_code ec;
  if (target == entry || !std::filesystem::is_directory(target, ec)) return std::nullopt;
  // An empty "gitdir:" names the working tree, which git refuses.
  if (std::filesystem::equivalent(target, work_dir, ec) || ec) return std::nullopt;
  return target;
}

}  // namespace tw2::git
