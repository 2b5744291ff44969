#include "tw2/git/git_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tw2/git/text.hpp"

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

}  // namespace

std::filesystem::path resolve_git_dir(const std::filesystem::path& work_dir) {
  std::filesystem::path g = work_dir / ".git";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(g, ec)) return g;
  auto text = read_text_file(g);
  if (!text || !is_valid_utf8(*text)) return g;
  std::string_view first(*text);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.size() < 7 || !first.starts_with("gitdir:")) return g;
  std::string_view v = trim(first.substr(7));
  // The system calls stop at a NUL, so the path would name its own prefix and
  // drop every part a caller joins to it ("index.lock" among them).
  if (v.find('\0') != std::string_view::npos) return g;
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
