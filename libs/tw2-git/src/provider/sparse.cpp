#include "tw2/git/sparse.hpp"

#include "tw2/git/config_queries.hpp"
#include "tw2/git/sparse_ignored.hpp"
#include "tw2/git/sparse_patterns.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

GitExpected<void> run_sparse_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     std::vector<std::string> args, const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, dir);
  c.arg("sparse-checkout");
  for (auto& a : args) c.args.push_back(std::move(a));
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

// Plain run, not through the gate: any value git does not read as "true"
// (also a failed run) means not cone.
bool reads_cone_mode(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  const std::string_view cone_args[] = {"--get", "core.sparseCheckoutCone"};
  auto cone_text = run_git_config_query(handles, dir, cone_args);
  return cone_text && ascii_lower(trim(*cone_text)) == "true";
}

// Git writes the definition one pattern a line with no escape for a line
// break: such a name would turn into other patterns, and in cone mode into
// lines that switch cone matching off.
GitExpected<void> refuse_line_breaks(std::span<const std::string> names) {
  for (const auto& name : names)
    if (name.find('\n') != std::string::npos)
      return std::unexpected(vcs::VcsError::internal("Cannot change the sparse checkout: the path " + debug_quote(name) +
                                                     " holds a line break."));
  return {};
}

}  // namespace

SparseState read_sparse_state(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  SparseState state;
  if (!read_bool_config_single_flight(handles, dir, "core.sparseCheckout")) return state;
  const bool cone = reads_cone_mode(handles, dir);
  auto patterns = list_sparse_patterns(handles, dir, vcs::CancellationToken());
  if (!patterns || patterns->empty()) return state;
  if (cone)
    for (auto& folder : *patterns) folder = cone_folder_from_listing(folder);
  state.patterns = std::move(*patterns);
  state.kind = cone ? SparseKind::Cone : SparseKind::Patterns;
  return state;
}

std::optional<std::vector<std::string>> read_sparse_folders(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& dir) {
  if (!read_bool_config_single_flight(handles, dir, "core.sparseCheckout")) return std::nullopt;
  const bool cone = reads_cone_mode(handles, dir);
  auto patterns = list_sparse_patterns(handles, dir, vcs::CancellationToken());
  if (!patterns) return std::nullopt;
  // Callers match submodule paths against these: a quoted cone folder would
  // match none of the paths inside it.
  if (cone)
    for (auto& folder : *patterns) folder = cone_folder_from_listing(folder);
  return std::move(*patterns);
}

GitExpected<void> make_sparse(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              const vcs::CancellationToken& cancel) {
  if (auto init = run_sparse_command(handles, dir, {"init", "--cone"}, cancel); !init) return init;
  return run_sparse_command(handles, dir, {"set", "--sparse-index", ".tw"}, cancel);
}

GitExpected<SparseChange> add_sparse_folders(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             std::span<const std::string> folders,
                                             const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_line_breaks(folders); !refused) return std::unexpected(std::move(refused.error()));
  const SparseState state = read_sparse_state(handles, dir);
  std::vector<std::string> cone = state.patterns;
  cone.insert(cone.end(), folders.begin(), folders.end());
  if (auto aside = set_ignored_files_aside(handles, dir, cone, {}, state.kind == SparseKind::Cone); !aside)
    return std::unexpected(std::move(aside.error()));
  // "--" keeps a folder named like an option ("--stdin") a folder. Cone mode
  // refuses a folder holding "*?[]" or starting with "!" unless told the
  // names are folders; it then writes them escaped, matching only themselves.
  std::vector<std::string> args{"add", "--skip-checks", "--"};
  args.insert(args.end(), folders.begin(), folders.end());
  auto added = run_sparse_command(handles, dir, std::move(args), cancel);
  SparseChange change{restore_set_aside_files(dir)};
  if (!added) return std::unexpected(std::move(added.error()));
  return change;
}

GitExpected<SparseChange> set_sparse_patterns(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::span<const std::string> patterns, bool cone,
                                              std::span<const std::string> remove_ignored_in,
                                              const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_line_breaks(patterns); !refused) return std::unexpected(std::move(refused.error()));
  if (auto aside = set_ignored_files_aside(handles, dir, patterns, remove_ignored_in, cone); !aside)
    return std::unexpected(std::move(aside.error()));
  // As for "add": cone folders are names, not patterns.
  std::vector<std::string> args{"set", cone ? "--cone" : "--no-cone"};
  if (cone) args.emplace_back("--skip-checks");
  args.emplace_back("--");
  args.insert(args.end(), patterns.begin(), patterns.end());
  auto changed = run_sparse_command(handles, dir, std::move(args), cancel);
  SparseChange change{restore_set_aside_files(dir)};
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!remove_ignored_in.empty()) {
    if (auto removed = remove_ignored_files(handles, dir, remove_ignored_in); !removed)
      return std::unexpected(std::move(removed.error()));
  }
  return change;
}

}  // namespace tw2::git
