#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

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

// The paths ("/" separators) that a failed clone and set-up can have
// written below the target besides its ".git": those of the trees of the
// clone's HEAD and of the commit the parent records there (a checkout that
// stopped part way wrote the latter's files without moving HEAD), as far as
// git can read them. A nested submodule's place is a folder.
struct WrittenPaths {
  std::set<std::string> folders;
  std::set<std::string> others;
};

WrittenPaths paths_the_clone_can_write(const GitRunnerHandles& handles, const std::filesystem::path& parent_dir,
                                       const std::filesystem::path& target, std::string_view pathspec) {
  WrittenPaths paths;
  std::error_code ec;
  if (!std::filesystem::exists(target / ".git", ec)) return paths;
  // The clean-up also follows a cancel: these short local reads run to
  // their end.
  const vcs::CancellationToken uncancelled;
  std::vector<std::string> revisions{"HEAD"};
  GitCommand recorded = new_submodule_command(handles, parent_dir, false);
  recorded.add_args({"ls-files", "-s", "-z", "--"});
  recorded.arg(pathspec);
  if (auto out = run_git_command(std::move(recorded), uncancelled)) {
    for (std::string_view line : split(out->stdout_text, '\0')) {
      // "160000 <commit> <stage>\t<path>": the gitlink the checkout goes to.
      const auto fields = split_whitespace(line.substr(0, line.find('\t')));
      if (fields.size() == 3 && fields[0] == "160000") revisions.emplace_back(fields[1]);
    }
  }
  for (const std::string& revision : revisions) {
    GitCommand tree = new_git_command(handles, target);
    tree.add_args({"ls-tree", "-r", "-t", "-z"});
    tree.arg(revision);
    tree.arg("--");
    auto out = run_git_command(std::move(tree), uncancelled);
    if (!out) continue;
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
  return paths;
}

// Removes what the clone can have written at `path`, `relative` in its
// tree: a file or link the tree has there, and below a folder of the tree
// the same, then that folder once nothing else stays in it. Anything else
// came from another program while the clone ran, and stays.
void remove_written(const std::filesystem::path& path, const std::string& relative, const WrittenPaths& written) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) {
    warn_cleanup(path, ec);
    return;
  }
  if (type == std::filesystem::file_type::directory && written.folders.contains(relative)) {
    std::vector<std::filesystem::path> children;
    std::filesystem::directory_iterator it(path, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) {
      warn_cleanup(path, ec);
      return;
    }
    for (const auto& child : children) remove_written(child, relative + "/" + child.filename().native(), written);
    // Refused while something of another's stays in the folder.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::directory_not_empty) warn_cleanup(path, ec);
    return;
  }
  if (type != std::filesystem::file_type::directory && written.others.contains(relative)) {
    if (!std::filesystem::remove(path, ec) && ec) warn_cleanup(path, ec);
    return;
  }
  logging::log(logging::Level::Warn, "app", "submodule init: left what the failed initialization did not write",
               {{"path", debug_quote(path_to_text(path))}});
}

// Removes from a target folder that was missing or empty before a failed
// clone what the clone can have written: its ".git" and the paths of
// `written`.
void clean_up_target(const std::filesystem::path& target, const WrittenPaths& written) {
  std::error_code ec;
  std::filesystem::directory_iterator it(target, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) warn_cleanup(target, ec);
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path p = it->path();
    if (p.filename() != ".git") {
      remove_written(p, p.filename().native(), written);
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
