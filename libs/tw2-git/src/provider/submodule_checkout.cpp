/*
 * Gives a submodule its full set of files and does the same for the sparse submodules nested in
 * it. A folder without a git entry is switched on and initialised; a connected one has its sparse
 * checkout turned off, after an attempt to fetch just the LFS files that are missing. The
 * submodules inside it are then initialised, and the function calls itself for those that are
 * still sparse. All levels merge into one report.
 */
#include "tw2/git/submodule_checkout.hpp"
#include "tw2/git/head_and_paths.hpp"

#include "tw2/git/git_dir.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/sparse_patterns.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

}  // namespace

// A failure of this submodule itself is returned as an error. Failures further down are added to
// the report so that the siblings still run, except for a cancellation.
GitExpected<SubmoduleUpdateReport> checkout_submodule_folder(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                             const GitmodulesEntry& entry,
                                                             const ProgressRelay& context) {
  const fs::path folder = repo_dir / entry.path;
  const std::string shown = submodule_display_name(entry.path);
  if (!has_git_entry(folder)) {
    // Another run may have connected it meanwhile: its activity is left alone.
    if (has_git_entry(folder))
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{shown + " is already connected."}));
    // Every value: "--unset" refuses a key written more than once with the
    // exit code of a key not set, and the submodule would stay off.
    GitCommand unset = git_command_accept_exit_code(new_git_command(handles, repo_dir), {5});
    unset.add_args({"config", "--unset-all"});
    unset.arg("submodule." + entry.name + ".active");
    auto unset_out = run_git_command(std::move(unset), context.cancel);
    if (!unset_out) return std::unexpected(attach_git_error_class(std::move(unset_out.error())));
    SubmoduleStateRow row;
    row.entry = entry;
    return init_one_submodule(handles, repo_dir, row, SubmoduleInitOptions{}, false, context, "");
  }

  // The output is not used: a folder whose ".git" leads nowhere fails here, before anything is
  // changed.
  if (auto git_dir = run_git_in_work_tree_bytes(handles, folder, {"rev-parse", "--git-dir"}, context.cancel); !git_dir)
    return std::unexpected(std::move(git_dir.error()));
  // Exit code 1 means the key is not set, which counts as not sparse. "--bool" turns spellings
  // such as "yes" or "1" into "true".
  auto sparse_out = run_git_in_work_tree(handles, folder, {"config", "--bool", "--get", "core.sparseCheckout"}, context.cancel, {1});
  if (!sparse_out) return std::unexpected(std::move(sparse_out.error()));
  if (trim(sparse_out->stdout_text) == "true") {
    // Read while sparse checkout is still on, since the fetch below needs the patterns and the
    // disable step ends their use.
    auto patterns = list_sparse_patterns(handles, folder, context.cancel);
    if (!patterns) return std::unexpected(std::move(patterns.error()));
    // A failed probe is no error here; it only skips the fetch in advance.
    auto own_build = probe_git_lfs_version(handles, context.cancel);
    // Without a remote the shared fetch would fall back to all of HEAD,
    // the download this step exists to narrow.
    if (own_build && *own_build && !patterns->empty()) {
      auto remote = resolve_lfs_remote(handles, folder, context);
      if (!remote) return std::unexpected(std::move(remote.error()));
      if (*remote) {
        if (auto fetched = lfs_fetch_paths(folder, *patterns, true, handles, context); !fetched)
          logging::log(logging::Level::Warn, "app",
                       "checkout folder: LFS pre-fetch failed, the files download without it",
                       {{"error", fetched.error().display()}, {"path", entry.path}});
      }
    }
    // A cancelled fetch is only logged above, so without this test the run would go on and write
    // out all files.
    if (context.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
    if (auto disabled = run_git_in_work_tree(handles, folder, {"sparse-checkout", "disable"}, context.cancel); !disabled)
      return std::unexpected(std::move(disabled.error()));
  }

  // Runs once sparse checkout is off in `folder`, which is the superproject of the submodules
  // handled from here on.
  SubmoduleInitOptions follow;
  follow.sparse_mode = static_cast<std::uint8_t>(SubmoduleSparseMode::FollowSuperproject);
  auto inner = init_submodules(handles, folder, follow, context, "");
  if (!inner) return std::unexpected(std::move(inner.error()));
  SubmoduleUpdateReport report = prefix_report_paths(std::move(*inner), entry.path);

  // Listed after the initialisation, so that the rows show the state it left behind.
  auto rows = list_submodules_with_state(handles, folder);
  if (!rows) {
    // This submodule already has its files, so a failed listing is reported beside that result and
    // does not replace it.
    report.failed.push_back({replace_all(entry.path, "\\", "/"), rows.error().user_message()});
    return report;
  }
  for (const auto& row : *rows) {
    // Submodules that are full already, or still not initialised, are left as they are.
    if (!row.initialized || !row.sparse) continue;
    auto nested = checkout_submodule_folder(handles, folder, row.entry, context);
    if (!nested) {
      if (nested.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(nested.error()));
      report.failed.push_back({replace_all(entry.path, "\\", "/") + "/" + replace_all(row.entry.path, "\\", "/"),
                               nested.error().user_message()});
      continue;
    }
    // Nested paths are relative to `folder`. With this entry at "libs/a", a nested "vendor/b" is
    // reported as "libs/a/vendor/b", and each level up adds its own part.
    merge_path_list_record(report, prefix_report_paths(std::move(*nested), entry.path));
  }
  return report;
}

}  // namespace tw2::git
