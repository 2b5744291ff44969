#include "tw2/operations/restore_operation.hpp"

#include "tw2/git/commit_files.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/branch_rules.hpp"

namespace tw2::operations {

using git_service::SliceKind;

namespace {
// The selected path without "." parts; empty covers everything.
std::string without_dot_parts(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

bool covers(const std::string& selected, const std::string& file) {
  return projects::path_at_or_under(file, without_dot_parts(selected));
}

commands::OpenProject restore_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}
}  // namespace

std::vector<std::string> select_commit_paths(const CommitSelection& selection,
                                             const std::vector<std::string>& commit_files) {
  std::vector<std::string> out;
  if (const auto* all = std::get_if<SelectionAll>(&selection)) {
    for (const auto& f : commit_files)
      if (std::none_of(all->excluded.begin(), all->excluded.end(), [&](const auto& e) { return covers(e, f); }))
        out.push_back(f);
  } else {
    for (const auto& s : std::get<SelectionPaths>(selection).paths)
      for (const auto& f : commit_files)
        if (covers(s, f)) out.push_back(f);
  }
  return projects::sort_dedup_paths(std::move(out));
}

std::expected<std::vector<std::string>, vcs::VcsError> git_commit_file_list(git_service::GitRepoService& service,
                                                                           const std::string& commit) {
  auto files = git::diff_tree_commit_files(service.provider(), service.root(), commit);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::string> out;
  out.reserve(files->size());
  for (const auto& f : *files) out.push_back(f.path);
  return out;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> restore_commit_files_operation(
    const OperationEnv& env, const RestoreCommitFilesArgs& args) {
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  auto scoped = scope_selection_to_repo(args.selection, handle->repo_id);
  if (!scoped) return std::unexpected(scoped.error());
  auto record = new_scoped_operation(restore_scope_of(*handle), handle->repo_id, "restore_commit_files", "restore",
                                     "Restore Files");
  record.cancelable = !handle->is_vossel();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);

  std::shared_ptr<VosselOperations> vossel;
  std::expected<std::vector<std::string>, vcs::VcsError> files = std::vector<std::string>{};
  if (handle->is_vossel()) {
    auto ops = vossel_operations(env);
    if (!ops) return std::unexpected(ops.error());
    vossel = *ops;
    files = vossel->commit_file_list(*handle, args.commit_id);
  } else {
    files = git_commit_file_list(*handle->git, args.commit_id);
  }
  if (!files) return std::unexpected(files.error().display());
  const auto list = select_commit_paths(*scoped, *files);

  Counts counts{0, 0};
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    std::expected<Counts, vcs::VcsError> restored = Counts{};
    if (vossel) {
      restored = vossel->restore_commit_files(*handle, args.commit_id, list, args.mode, context);
    } else {
      if (!env.git_restore_commit_files) return std::unexpected(CommandError(std::string(kNoGitRestoreText)));
      restored = env.git_restore_commit_files(*handle->git, args.commit_id, list, args.mode, context);
    }
    if (!restored) return std::unexpected(CommandError(std::move(restored.error())));
    counts = *restored;
    if (vossel)
      for (auto slice : {SliceKind::Changes, SliceKind::Tree}) publish_state_slice(env, handle->project_id, "", slice);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  if (!vossel) env.repos->reconcile_submodules_after_write(*handle);
  return counts;
}

}  // namespace tw2::operations
