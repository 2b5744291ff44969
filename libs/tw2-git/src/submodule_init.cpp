#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "clone_leftovers.hpp"
#include "file_util.hpp"
#include "run_frame.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

void warn_cleanup(const std::filesystem::path& path, const std::error_code& ec) {
  logging::log(logging::Level::Warn, "app", "submodule init: could not remove what the failed initialization left",
               {{"path", debug_quote(path_to_text(path))}, {"error", ec.message()}});
}

// The paths that a failed clone and set-up can have written below the
// target besides its ".git": those of the trees of the clone's HEAD and of
// the commit the parent records there (a checkout that stopped part way
// wrote the latter's files without moving HEAD), as far as git can read them.
detail::WrittenPaths paths_the_clone_can_write(const GitRunnerHandles& handles,
                                               const std::filesystem::path& parent_dir,
                                               const std::filesystem::path& target, std::string_view pathspec) {
  detail::WrittenPaths paths;
  std::error_code ec;
  if (!std::filesystem::exists(target / ".git", ec)) return paths;
  std::vector<std::string> revisions{"HEAD"};
  GitCommand recorded = new_submodule_command(handles, parent_dir, false);
  recorded.add_args({"ls-files", "-s", "-z", "--"});
  recorded.arg(pathspec);
  if (auto out = run_git_command(std::move(recorded), vcs::CancellationToken())) {
    for (std::string_view line : split(out->stdout_text, '\0')) {
      // "160000 <commit> <stage>\t<path>": the gitlink the checkout goes to.
      const auto fields = split_whitespace(line.substr(0, line.find('\t')));
      if (fields.size() == 3 && fields[0] == "160000") revisions.emplace_back(fields[1]);
    }
  }
  for (const std::string& revision : revisions) detail::add_tree_paths(handles, target, revision, paths);
  return paths;
}

// Removes from a target folder that was missing or empty before a failed
// clone what the clone can have written: its ".git" and the paths of
// `written`.
void clean_up_target(const std::filesystem::path& target, const detail::WrittenPaths& written) {
  const detail::LeftoverReports reports{warn_cleanup, [](const std::filesystem::path& path) {
    logging::log(logging::Level::Warn, "app", "submodule init: left what the failed initialization did not write",
                 {{"path", debug_quote(path_to_text(path))}});
  }};
  std::error_code ec;
  std::filesystem::directory_iterator it(target, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) warn_cleanup(target, ec);
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path p = it->path();
    if (p.filename() != ".git") {
      detail::remove_written(p, p.filename().native(), written, reports);
      continue;
    }
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    std::error_code rm_ec;
    if (is_dir) {
      std::filesystem::remove_all(p, rm_ec);
    } else {
      std::filesystem::remove(p, rm_ec);
    }
    if (rm_ec) warn_cleanup(p, rm_ec);
  }
  // A failed step leaves the iterator at its end: the loop alone would take
  // an unread rest of the folder for a finished clean-up.
  if (ec) warn_cleanup(target, ec);
}

}  // namespace

void complete_submodule_exclude_file(const std::filesystem::path& target) {
  const std::filesystem::path info = target / ".git" / "info";
  const std::filesystem::path file = info / "exclude";
  std::string content;
  if (auto bytes = detail::read_file_bytes(file)) {
    content = std::move(*bytes);
  } else if (errno != ENOENT) {
    return;  // what cannot be read is not replaced
  }
  std::vector<std::string_view> wanted(std::begin(kSubmoduleExcludeLines), std::end(kSubmoduleExcludeLines));
  const auto missing = remove_listed_lines(wanted, content);
  if (missing.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  // Appended: the patterns already there (in any encoding) stay as they are.
  std::string added;
  if (!content.empty() && content.back() != '\n') added.push_back('\n');
  for (auto line : missing) added += std::string(line) + "\n";
  (void)detail::append_file_bytes(file, added);
}

GitExpected<void> clone_and_set_up_submodule(const std::filesystem::path& parent_dir, const GitRunnerHandles& handles,
                                             bool sparse, std::optional<std::uint32_t> depth,
                                             const ProgressRelay& context, std::string_view url,
                                             const std::filesystem::path& target, std::string_view pathspec) {
  GitCommand clone = new_git_command(handles, parent_dir);
  clone.env("GIT_LFS_SKIP_SMUDGE", "1");
  clone.add_args({"clone", "--progress", "--no-checkout"});
  if (sparse) clone.arg("--sparse");
  if (depth) clone.arg("--depth").arg(std::to_string(*depth)).arg("--no-single-branch");
  // The URL comes from the repository's declarations: after "--" it is never
  // an option, and only the ordinary transports may serve it. The target goes
  // as its bytes: a lossy text would send the clone to another folder.
  clone.arg("--").arg(url).arg(target.native());
  clone = restrict_untrusted_transports(std::move(clone));
  auto cloned = run_git_with_progress(std::move(clone), context.cancel, context.sender);
  if (!cloned) return std::unexpected(attach_git_error_class(std::move(cloned.error())));

  GitCommand lfs = new_git_command(handles, target);
  lfs.add_args({"lfs", "install", "--local", "--force"});
  (void)run_git_command(std::move(lfs), context.cancel);

  complete_submodule_exclude_file(target);

  if (sparse) {
    if (auto cone = init_cone_sparse_checkout(handles, target, context); !cone) return cone;
  }
  auto checkout = run_git_command(submodule_update_checkout_command(handles, parent_dir, pathspec), context.cancel);
  if (!checkout) return std::unexpected(attach_git_error_class(std::move(checkout.error())));

  GitCommand absorb = new_submodule_command(handles, parent_dir, false);
  absorb.add_args({"submodule", "absorbgitdirs", "--"});
  absorb.arg(pathspec);
  auto absorbed = run_git_command(std::move(absorb), context.cancel);
  if (!absorbed) return std::unexpected(attach_git_error_class(std::move(absorbed.error())));
  return {};
}

GitExpected<void> init_submodule(const SubmoduleInitRequest& request) {
  const auto& handles = request.handles;
  const auto& parent = request.parent_dir;
  const std::string pathspec = literal_pathspec(request.entry.path);
  const std::filesystem::path target = parent / request.entry.path;
  // The clone would go through a link there into whatever folder it names,
  // and the clean-up after a failure would empty that folder.
  std::error_code link_ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, link_ec)))
    return std::unexpected(detail::io_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                            "refusing to write through a link: " + path_to_text(target)));

  GitCommand init = new_submodule_command(handles, parent, false);
  init.add_args({"submodule", "init", "--"});
  init.arg(pathspec);
  auto registered = run_git_command(std::move(init), request.context.cancel);
  if (!registered) return std::unexpected(attach_git_error_class(std::move(registered.error())));

  GitCommand get_url = new_git_command(handles, parent);
  get_url.add_args({"config", "--get"});
  get_url.arg("submodule." + request.entry.name + ".url");
  get_url.lock_mode = GitLockMode::Unserialized;
  auto url_out = run_git_command(std::move(get_url), request.context.cancel);
  if (!url_out) return std::unexpected(attach_git_error_class(std::move(url_out.error())));
  const std::string url(trim(url_out->stdout_text));

  if (auto module = submodule_modules_dir(parent, request.entry.name)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*module / "HEAD", ec)) {
      auto out = run_git_command(submodule_update_checkout_command(handles, parent, pathspec), request.context.cancel);
      if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
      return {};
    }
  }

  bool fresh = false;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(target, ec);
    if (ec) {
      fresh = ec == std::errc::no_such_file_or_directory;
    } else {
      fresh = it == std::filesystem::directory_iterator();
    }
  }
  auto result = clone_and_set_up_submodule(parent, handles, request.sparse, request.depth, request.context, url,
                                           target, pathspec);
  if (!result && fresh) clean_up_target(target, paths_the_clone_can_write(handles, parent, target, pathspec));
  return result;
}

GitExpected<SubmoduleInitReport> initialize_submodules(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& dir,
                                                       std::optional<std::uint32_t> depth, bool sparse,
                                                       const ProgressRelay& context) {
  SubmoduleInitReport report;
  for (const auto& entry : read_submodule_declarations(handles, dir, std::nullopt)) {
    auto done = init_submodule(SubmoduleInitRequest{depth, handles, dir, entry, context, sparse});
    if (done) continue;
    if (done.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(done.error()));
    report.failed.push_back(entry.path);
  }
  return report;
}

}  // namespace tw2::git
