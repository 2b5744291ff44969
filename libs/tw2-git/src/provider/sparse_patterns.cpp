#include "tw2/git/sparse_patterns.hpp"

#include "tw2/git/command.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<std::vector<std::string>> list_sparse_patterns(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, work_dir);
  c.add_args({"sparse-checkout", "list"});
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> patterns;
  for (auto line : split(out->stdout_text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) patterns.emplace_back(line);
  }
  return patterns;
}

std::string cone_folder_from_listing(std::string_view line) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::string(line);
  const std::string_view inner = line.substr(1, line.size() - 2);
  std::string name;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      name.push_back(inner[i]);
      continue;
    }
    if (++i == inner.size()) return std::string(line);
    const char c = inner[i];
    if (c >= '0' && c <= '7') {
      if (i + 2 >= inner.size() || inner[i + 1] < '0' || inner[i + 1] > '7' || inner[i + 2] < '0' || inner[i + 2] > '7')
        return std::string(line);
      name.push_back(static_cast<char>(((c - '0') << 6) | ((inner[i + 1] - '0') << 3) | (inner[i + 2] - '0')));
      i += 2;
      continue;
    }
    static constexpr std::string_view kEscapes = "abfnrtv\"\\";
    static constexpr std::string_view kBytes = "\a\b\f\n\r\t\v\"\\";
    const auto at = kEscapes.find(c);
    if (at == std::string_view::npos) return std::string(line);
    name.push_back(kBytes[at]);
  }
  return is_valid_utf8(name) ? name : std::string(line);
}


}  // namespace tw2::git
