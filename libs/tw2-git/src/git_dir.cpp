#include "tw2/git/git_dir.hpp"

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
  if (!v.empty() && v.front() == '/') return std::filesystem::path(std::string(v));
  return work_dir / std::string(v);
}

std::filesystem::path resolve_common_git_dir(const std::filesystem::path& git_dir) {
  auto text = read_text_file(git_dir / "commondir");
  if (!text) return git_dir;
  std::string_view v = trim(*text);
  if (v.empty()) return git_dir;
  if (v.front() == '/') return std::filesystem::path(std::string(v));
  return git_dir / std::string(v);
}

}  // namespace tw2::git
