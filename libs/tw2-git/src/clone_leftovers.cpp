#include "clone_leftovers.hpp"

#include <string_view>
#include <vector>

#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::detail {

void add_tree_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir, const std::string& revision,
                    WrittenPaths& paths) {
  GitCommand tree = new_git_command(handles, dir);
  tree.add_args({"ls-tree", "-r", "-t", "-z"});
  tree.arg(revision);
  tree.arg("--");
  // The clean-up also follows a cancel: this short local read runs to its end.
  auto out = run_git_command(std::move(tree), vcs::CancellationToken());
  if (!out) return;
  // "<mode> <type> <object>\t<path>" for each entry.
  for (std::string_view line : split(out->stdout_text, '\0')) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    const auto fields = split_whitespace(line.substr(0, tab));
    if (fields.size() != 3) continue;
    const bool folder = fields[1] == "tree" || fields[1] == "commit";
    (folder ? paths.folders : paths.others).emplace(line.substr(tab + 1));
  }
}

void remove_written(const std::filesystem::path& path, const std::string& relative, const WrittenPaths& written,
                    const LeftoverReports& reports) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) {
    reports.removal_failed(path, ec);
    return;
  }
  if (type == std::filesystem::file_type::directory && written.folders.contains(relative)) {
    std::vector<std::filesystem::path> children;
    std::filesystem::directory_iterator it(path, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) {
      reports.removal_failed(path, ec);
      return;
    }
    for (const auto& child : children)
      remove_written(child, relative + "/" + child.filename().native(), written, reports);
    // Refused while something of another's stays in the folder.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::directory_not_empty)
      reports.removal_failed(path, ec);
    return;
  }
  if (type != std::filesystem::file_type::directory && written.others.contains(relative)) {
    if (!std::filesystem::remove(path, ec) && ec) reports.removal_failed(path, ec);
    return;
  }
  reports.left(path);
}

}  // namespace tw2::git::detail
