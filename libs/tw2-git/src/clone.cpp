/*
 * Clones a repository and prepares it in a fixed sequence: clone, optional sparse checkout, LFS
 * set-up, LFS download, then submodules or a config entry in their place. Every step after the
 * clone runs inside the new folder, so none can move ahead of it. A failed clone, sparse or config
 * step fails the call, while LFS and submodule failures leave a usable clone and do not, unless
 * they are cancellations. The progress of the long steps is mapped onto parts of one root scope.
 * No step removes the destination, so an error can leave a folder behind.
 */
#include "tw2/git/clone.hpp"

#include "tw2/git/path_helpers.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {

GitExpected<void> git_clone_with_progress(const CloneRequest& r) {
  const ProgressScope root = open_progress_scope(r.context);
  const ProgressRelay clone_relay = start_progress_relay(narrow_progress_scope(root, 0.0F, 0.1F), r.context.cancel);

  // "clones/Trail/" names the folder Trail in clones: without the trailing
  // separators its parent and last component are the ones git needs.
  const std::filesystem::path destination = without_trailing_separators(r.destination);
  // A bare name such as "Trail" has an empty parent path, which cannot serve as a working
  // directory, so "." stands in for it.
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty() || destination == destination.root_path()) parent = ".";
  GitCommand clone = new_git_command(r.handles, parent);
  // Makes the LFS filter write pointers during checkout, so the clone does not download the large
  // files. The "lfs pull" below fetches them with progress of its own.
  clone.env("GIT_LFS_SKIP_SMUDGE", "1");
  clone.add_args({"clone", "--progress"});
  if (r.depth) clone.arg("--depth").arg(std::to_string(*r.depth));
  if (r.branch) clone.arg("--branch").arg(*r.branch);
  if (r.sparse) clone.arg("--sparse");
  // After "--", a URL or folder beginning with "-" can never become an option.
  // The folder's own bytes: a lossy name would make git clone beside the
  // destination, where none of the later steps look.
  clone.arg("--").arg(r.url).arg(destination.filename().native());
  auto cloned = run_git_with_progress(std::move(clone), clone_relay.cancel, clone_relay.sender);
  if (!cloned) return std::unexpected(attach_git_error_class(std::move(cloned.error())));

  if (r.sparse) {
    // "--sparse" on the clone checks out only the top-level files; this step then adds the ".tw"
    // directory to them.
    GitCommand sparse = new_git_command(r.handles, r.destination);
    sparse.add_args({"sparse-checkout", "set", "--sparse-index", ".tw"});
    auto out = run_git_command(std::move(sparse), r.context.cancel);
    if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  }

  // The clone stands without LFS, but a git without git-lfs leaves every LFS
  // file a pointer and commits large files whole: that is said, not hidden.
  const auto lfs_step_failed = [](std::string_view step, const vcs::VcsError& error) {
    logging::log(logging::Level::Warn, "app",
                 "clone: Git LFS " + std::string(step) + " failed; LFS files stay pointers",
                 {{"error", error.display()}});
  };
  // "--local" keeps the filter settings in this repository's config. A failure is logged and the
  // later steps still run, but a cancellation ends the call at once.
  GitCommand install = new_git_command(r.handles, r.destination);
  install.add_args({"lfs", "install", "--local", "--force"});
  if (auto out = run_git_command(std::move(install), r.context.cancel); !out) {
    if (out.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(out.error()));
    lfs_step_failed("set-up", out.error());
  }

  // With the error code overload a failed lookup does not throw and counts as no submodules. The
  // result only decides how progress is divided; whether submodules are initialized depends on the
  // request alone.
  std::error_code ec;
  const bool with_submodules =
      r.init_submodules && std::filesystem::is_regular_file(r.destination / ".gitmodules", ec);
  // With submodules, LFS covers 0.1 to 0.75 and submodules 0.8 to 1.0. Without them, LFS covers
  // 0.1 to 0.9 and the last part runs from 0.95 to 1.0.
  const float lfs_span = with_submodules ? 0.65F : 0.8F;
  const float sub_start = with_submodules ? 0.8F : 0.95F;
  const float sub_span = with_submodules ? 0.2F : 0.05F;
  const ProgressRelay lfs_relay =
      start_progress_relay(narrow_progress_scope(root, 0.1F, lfs_span), r.context.cancel);
  const ProgressRelay sub_relay =
      start_progress_relay(narrow_progress_scope(root, sub_start, sub_span), r.context.cancel);

  // A sparse clone keeps its pointers, and the staging below is skipped along with the download.
  if (r.download_lfs && !r.sparse) {
    GitCommand pull = new_git_command(r.handles, r.destination);
    pull.add_args({"lfs", "pull"});
    auto pulled = run_git_with_progress(std::move(pull), lfs_relay.cancel, lfs_relay.sender);
    if (!pulled) {
      if (pulled.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(pulled.error()));
      lfs_step_failed("download", pulled.error());
    }
    // Runs even when the download failed. Only a cancellation is passed on; other errors of this
    // step are dropped. "--sparse" lets git update index entries outside the sparse checkout.
    GitCommand stage = new_git_command(r.handles, r.destination);
    stage.add_args({"add", "--sparse", "."});
    if (auto staged = run_git_command(std::move(stage), r.context.cancel);
        !staged && staged.error().is<vcs::vcs_errors::Cancelled>())
      return std::unexpected(std::move(staged.error()));
  }

  if (r.init_submodules) {
    auto report = initialize_submodules(r.handles, r.destination, r.depth, r.sparse, sub_relay);
    if (!report) {
      if (report.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(report.error()));
      logging::log(logging::Level::Warn, "app", "clone: submodule initialization failed",
                   {{"error", report.error().display()}});
    } else if (!report->failed.empty()) {
      std::string failed;
      for (std::size_t i = 0; i < report->failed.size(); ++i) failed += (i ? ", " : "") + report->failed[i];
      logging::log(logging::Level::Warn, "app", "clone: some submodules were not initialized", {{"failed", failed}});
    }
    // Returns success even when some or all submodules failed, and before the config entry below
    // is written, so that entry exists only when submodules were not requested.
    return {};
  }
  // Recorded even while the operation is being cancelled.
  GitCommand config = new_git_command(r.handles, r.destination);
  config.add_args({"config", "tarnwick.connectSubmodules", "false"});
  auto configured = run_git_command(std::move(config), vcs::CancellationToken());
  if (!configured) return std::unexpected(attach_git_error_class(std::move(configured.error())));
  return {};
}

}  // namespace tw2::git
