#include <memory>
#include <utility>

#include "tw2/git/error_class.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

constexpr std::size_t kArgumentLimit = 20;

// Appends the paths after "--", or a list file for longer lists. The file, if
// any, is returned so that it lives until the run is over.
GitExpected<std::unique_ptr<PathListFile>> add_path_list(GitCommand& c, const std::filesystem::path& dir,
                                                       std::span<const std::filesystem::path> paths,
                                                       std::string_view file_name) {
  if (paths.size() <= kArgumentLimit) {
    c.arg("--");
    for (const auto& p : paths) c.args.push_back(p.native());
    return std::unique_ptr<PathListFile>();
  }
  auto written = write_path_list_file(dir, paths, file_name);
  if (!written) return std::unexpected(std::move(written.error()));
  c.arg("--pathspec-file-nul");
  c.arg("--pathspec-from-file=" + written->native());
  // Without "--", reset takes its lone revision for a path when HEAD is
  // unborn or a file of the same name exists, and fails.
  c.arg("--");
  return std::make_unique<PathListFile>(std::move(*written));
}

GitExpected<void> run_void(GitCommand c, const vcs::CancellationToken& cancel) {
  auto out = run_git_command(git_command_literal_pathspecs(std::move(c)), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

bool all_hex(std::string_view t) { return t.size() >= 7 && is_hex_object_id(t); }

}  // namespace

GitExpected<void> unstage_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                std::span<const std::filesystem::path> paths) {
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"reset", "HEAD"});
  auto list = add_path_list(c, dir, paths, kUnstagePathsFile);
  if (!list) return std::unexpected(std::move(list.error()));
  return run_void(std::move(c), vcs::CancellationToken());
}

GitExpected<void> checkout_paths_from(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                      std::string_view revision, std::span<const std::filesystem::path> paths) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return refused;
  // "checkout <rev> --" with no path would switch HEAD to the revision.
  if (paths.empty()) return {};
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"checkout", std::string(revision)});
  auto list = add_path_list(c, dir, paths, kCheckoutPathsFile);
  if (!list) return std::unexpected(std::move(list.error()));
  return run_void(std::move(c), vcs::CancellationToken());
}

GitExpected<GitOutput> commit_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    std::string_view message, bool amend,
                                    std::span<const std::filesystem::path> paths,
                                    const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, dir);
  // The message is the value of -m, so a leading "-" in it is text, not an
  // option. Quiet: the summary's diffstat would read every committed file
  // once more. A person's commit.cleanup=strip would drop every line that
  // starts with the comment character ("#42 fixes the crash" whole, or a
  // "# heading" in the body); nobody edited this text in an editor, so git
  // cleans it as it cleans any -m message: white space only.
  c.add_args({"commit", "--quiet", "--cleanup=whitespace", "-m", std::string(message)});
  if (amend) c.arg("--amend");
  std::unique_ptr<PathListFile> list;
  if (!paths.empty()) {
    c.arg("--only");
    auto added = add_path_list(c, dir, paths, kStagePathsFile);
    if (!added) return std::unexpected(std::move(added.error()));
    list = std::move(*added);
  }
  auto out = run_git_command(git_command_literal_pathspecs(std::move(c)), cancel);
  if (out) return out;
  if (const auto* f = out.error().get_if<vcs::vcs_errors::CommandFailed>()) {
    vcs::VcsError classified(vcs::vcs_errors::CommandFailed{
        f->exit_code, f->stderr_text, std::make_shared<const GitErrorKind>(classify_git_stderr(f->stderr_text))});
    return std::unexpected(identity_unknown_in_words(commit_refused_by_hook(std::move(classified))));
  }
  return std::unexpected(std::move(out.error()));
}

std::string shorten_commit_id(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              std::string_view commit) {
  if (!all_hex(commit)) return std::string(commit);
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"rev-parse", "--short", "--verify", "--end-of-options", std::string(commit) + "^{commit}"});
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::string(commit);
  const std::string_view id = trim(out->stdout_text);
  return all_hex(id) && commit.starts_with(id) ? std::string(id) : std::string(commit);
}

GitExpected<std::vector<std::filesystem::path>> untracked_nested_repositories(
    const GitRunnerHandles& handles, const std::filesystem::path& dir, std::span<const std::filesystem::path> paths) {
  // Only a folder can be or hold a nested repository (a path inside one names
  // nothing to ls-files): a selection of files asks git nothing.
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(dir / path, ec)))
      texts.push_back(path.native());
  }
  if (texts.empty()) return std::vector<std::filesystem::path>{};
  // ls-files takes no path list file: long selections go in batches of
  // arguments short enough for any command line.
  std::string listing;
  for (const auto batch : batch_paths_for_args(texts)) {
    GitCommand c = new_git_command(handles, dir);
    c.add_args({"ls-files", "--others", "--exclude-standard", "-z", "--"});
    c.args.insert(c.args.end(), batch.begin(), batch.end());
    c.lock_mode = GitLockMode::Unserialized;
    // Bytes: the names go back to the system, and one that is no UTF-8
    // must not fail the listing of the others.
    auto batch_out = run_git_command_bytes(git_command_literal_pathspecs(std::move(c)), vcs::CancellationToken());
    if (!batch_out) return std::unexpected(attach_git_error_class(std::move(batch_out.error())));
    listing += batch_out->stdout_bytes;
  }
  std::vector<std::filesystem::path> nested;
  for (std::string_view entry : split(listing, '\0')) {
    if (!entry.ends_with('/')) continue;
    entry.remove_suffix(1);
    const std::filesystem::path rel{std::string(entry)};
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(dir / rel / ".git", ec))) nested.push_back(rel);
  }
  return nested;
}

}  // namespace tw2::git
