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

}  // namespace tw2::git::detail
