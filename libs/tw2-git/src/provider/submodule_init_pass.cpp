/*
 * Sets up the submodules of a repository that are active and recorded but not yet initialised,
 * then does the same inside each of them. init_submodules picks the rows and init_one_submodule
 * registers one, fetches its LFS files, settles its index and calls init_submodules again on the
 * new folder. Ordinary failures are collected in the report and the pass goes on, while a cancel
 * travels up as an error and ends it. The display prefix grows on the way down for progress
 * messages; report paths are prefixed on the way back up.
 */
#include <algorithm>
#include "tw2/git/head_and_paths.hpp"

#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {


// An empty prefix adds no leading slash. "libs" and "a\b" give "libs/a/b".
std::string join_display(std::string_view prefix, std::string_view path) {
  const std::string p = replace_all(prefix, "\\", "/");
  const std::string rest = replace_all(path, "\\", "/");
  return p.empty() ? rest : p + "/" + rest;
}

bool is_cancel(const vcs::VcsError& e) { return e.is<vcs::vcs_errors::Cancelled>(); }

}  // namespace

// The character after the folder name must be '/', so "libs/a" covers "libs/a" and "libs/a/x" but
// not "libs/ab". A folder that is empty once its slashes are trimmed matches nothing.
bool path_in_sparse_folders(std::string_view path, std::span<const std::string> folders) {
  const std::string p = replace_all(path, "\\", "/");
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    const std::string_view f = trim_slashes(folder);
    return !f.empty() && (p == f || (p.starts_with(f) && p.size() > f.size() && p[f.size()] == '/'));
  });
}

// The last item gets its newline too: {"a", "b"} gives "a\nb\n", and no items give an empty
// string.
std::string lines_with_newlines(std::span<const std::string> items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

GitExpected<void> materialise_submodule_files(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              const ProgressRelay& context) {
  return download_submodule_lfs(dir, handles, context);
}

GitExpected<SubmoduleUpdateReport> init_one_submodule(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& dir,
                                                      const SubmoduleStateRow& row,
                                                      const SubmoduleInitOptions& options, bool keep_sparse,
                                                      const ProgressRelay& context,
                                                      std::string_view display_prefix) {
  SubmoduleUpdateReport report;
  const std::string& path = row.entry.path;
  auto registered = init_submodule(SubmoduleInitRequest{options.depth, handles, dir, row.entry, context, keep_sparse});
  // A submodule that could not be registered ends here with one failed entry, as there is nothing
  // beneath it to go into. A failure to fetch files further down is only noted, and the nested
  // pass still runs.
  if (!registered) {
    if (is_cancel(registered.error())) return std::unexpected(std::move(registered.error()));
    report.failed.push_back({replace_all(path, "\\", "/"), registered.error().user_message()});
    return report;
  }
  const std::filesystem::path folder = dir / path;
  if (auto files = materialise_submodule_files(handles, folder, context); !files) {
    if (is_cancel(files.error())) return std::unexpected(std::move(files.error()));
    report.failed.push_back({replace_all(path, "\\", "/"), files.error().user_message()});
  } else {
    // Sparse clones can leave files git sees as changed once their content
    // arrived; a sparse-aware add settles the index. Its outcome is not ours,
    // except a cancel: past a leaf submodule no later git run would notice it.
    GitCommand add = new_git_command(handles, folder);
    add.add_args({"add", "--sparse", "."});
    if (auto added = run_git_command(std::move(add), context.cancel); !added && is_cancel(added.error()))
      return std::unexpected(std::move(added.error()));
  }
  SubmoduleInitOptions nested = options;
  // The choice made for this submodule holds for everything below it. FollowSuperproject is
  // therefore never passed down: nested levels see Always or Never and do not read sparse folders
  // of their own.
  nested.sparse_mode =
      static_cast<std::uint8_t>(keep_sparse ? SubmoduleSparseMode::Always : SubmoduleSparseMode::Never);
  auto inner = init_submodules(handles, folder, nested, context, join_display(display_prefix, path));
  // An error from the nested pass can only be a cancel, since init_submodules puts its other
  // failures in the report.
  if (!inner) return std::unexpected(std::move(inner.error()));
  merge_path_list_record(report, prefix_report_paths(std::move(*inner), path));
  return report;
}

GitExpected<SubmoduleUpdateReport> init_submodules(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                   const SubmoduleInitOptions& options, const ProgressRelay& context,
                                                   std::string_view display_prefix) {
  SubmoduleUpdateReport report;
  auto rows = list_submodules_with_state(handles, dir);
  if (!rows) {
    // A listing that fails becomes a failed entry with an empty path rather than an error, so the
    // siblings of this folder are still set up.
    report.failed.push_back({"", rows.error().user_message()});
    return report;
  }
  const auto mode = static_cast<SubmoduleSparseMode>(options.sparse_mode);
  std::optional<std::vector<std::string>> sparse_folders;
  if (mode == SubmoduleSparseMode::FollowSuperproject) sparse_folders = read_sparse_folders(handles, dir);

  // These point into rows, which must stay unchanged until the loop is done. Submodules already
  // initialised are left out, and so is whatever is nested in them.
  std::vector<const SubmoduleStateRow*> kept;
  for (const auto& row : *rows)
    if (!row.initialized && row.active && row.recorded) kept.push_back(&row);
  if (kept.empty()) return report;

  const ProgressScope scope = open_progress_scope(context);
  const std::size_t n = kept.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SubmoduleStateRow& row = *kept[i];
    // Each submodule gets an equal slice of the bar: with four of them, the third (i = 2) starts
    // at 0.5 and is 0.25 wide.
    const ProgressScope child =
        narrow_progress_scope(scope, static_cast<float>(i) / static_cast<float>(n), 1.0F / static_cast<float>(n));
    const ProgressRelay relay = start_progress_relay(child, context.cancel);
    const std::string shown = join_display(display_prefix, row.entry.path);
    try_send_progress(relay.sender, ProgressUpdate::message(
                                        n < 2 ? "Downloading submodule " + shown
                                              : "Downloading submodule " + shown + " (" + std::to_string(i + 1) +
                                                    "/" + std::to_string(n) + ")"));
    // Stays true for Always and for a number that matches no mode.
    bool keep_sparse = true;
    if (mode == SubmoduleSparseMode::Never) {
      keep_sparse = false;
    } else if (mode == SubmoduleSparseMode::FollowSuperproject) {
      // A submodule inside a folder the superproject shows is wanted in full. With folders
      // {"libs"}, "libs/a" gives false and "tools/b" gives true. If no folder list could be had,
      // the result is false as well.
      keep_sparse = sparse_folders && !path_in_sparse_folders(row.entry.path, *sparse_folders);
    }
    auto one = init_one_submodule(handles, dir, row, options, keep_sparse, relay, display_prefix);
    // A cancel drops the report gathered so far, including submodules already finished.
    if (!one) return std::unexpected(std::move(one.error()));
    merge_path_list_record(report, *one);
  }
  return report;
}

}  // namespace tw2::git
