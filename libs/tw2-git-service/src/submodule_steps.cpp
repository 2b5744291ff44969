/*
 * Carries submodules along when the superproject switches or merges, and supplies a few texts and
 * refs for those operations. Before a checkout, plan_submodule_checkout lists the pointers that
 * will move, and check_submodule_commits_present takes that plan and looks for each commit in the
 * submodule's own repository. Afterwards one of the two update functions syncs from the base
 * revision, which the caller has to note before HEAD moves. Both answer with an empty report when
 * there is no base or no submodule is declared.
 */
#include "tw2/git_service/submodule_steps.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "tw2/git/error_class.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;
using Gitlinks = std::vector<std::pair<std::string, std::string>>;

bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  // An initialised submodule usually has a .git file pointing into the superproject's git
  // directory, so either a file or a folder counts.
  return fs::exists(folder / ".git", ec);
}

// Unread, the declarations would pass for none, and the pass would answer
// success with every submodule left behind.
GitExpected<bool> declares_submodules(GitRepoService& service, const std::optional<std::string>& revision) {
  std::error_code ec;
  if (fs::is_regular_file(service.root() / ".gitmodules", ec)) return true;
  // Without a revision to look into, a missing .gitmodules file settles the answer as none.
  if (!revision) return false;
  auto declared = git::read_gitmodules_at(service.provider(), service.root(), *revision);
  if (!declared) return std::unexpected(std::move(declared.error()));
  return !declared->empty();
}

Gitlinks gitlinks_at(GitRepoService& service, std::string_view revision) {
  auto links = git::read_recorded_submodule_commits(service.provider(), service.root(), revision, {});
  // A failed read gives the same empty list as a revision without submodules.
  return links ? std::move(*links) : Gitlinks{};
}

// The submodule's working copy has changes (tracked or not); unreadable counts as changed.
// The explicit options win over the user's status.showUntrackedFiles and
// diff.ignoreSubmodules, which would hide such changes from this check.
// No index.lock for a refresh: held while status looks into the folder's own
// submodules, it would make the person's git there fail meanwhile.
bool has_local_changes(GitRepoService& service, const fs::path& folder) {
  git::GitCommand status = git::new_git_command(service.provider(), folder);
  status.args = {"status", "--porcelain", "--untracked-files=normal", "--ignore-submodules=none"};
  status.lock_mode = git::GitLockMode::SerializedNoOptionalLocks;
  auto out = git::run_git_command(std::move(status), vcs::CancellationToken());
  return !out || !git::trim(out->stdout_text).empty();
}

}  // namespace

std::vector<PlannedSubmodule> plan_submodule_checkout(GitRepoService& service, std::string_view target) {
  std::vector<PlannedSubmodule> plan;
  std::error_code ec;
  if (!fs::is_regular_file(service.root() / ".gitmodules", ec)) return plan;
  // The target is handed to git as an argument, so text refused as an option ends the planning
  // with an empty plan before any command sees it.
  if (!git::refuse_option_text(target, "revision")) return plan;
  const Gitlinks base = gitlinks_at(service, "HEAD");
  const Gitlinks goal = gitlinks_at(service, target);
  for (const auto& change : git::diff_submodule_pointers(base, goal)) {
    // A submodule the target no longer records has no commit to check out.
    if (change.kind == git::SubmodulePointerChange::Kind::Removed) continue;
    const fs::path folder = service.root() / change.path;
    // The order matters: without its own .git entry, git run in that folder would find the
    // superproject and report the superproject's changes instead.
    const bool clean = !has_git_entry(folder) || !has_local_changes(service, folder);
    plan.push_back({change.path, change.new_commit, clean});
  }
  return plan;
}

GitExpected<void> check_submodule_commits_present(GitRepoService& service,
                                                  const std::vector<PlannedSubmodule>& plan) {
  for (const auto& entry : plan) {
    const fs::path folder = service.root() / entry.path;
    // A submodule that is not checked out has no object store here to search, so it is passed over
    // rather than reported as missing.
    if (!has_git_entry(folder)) continue;
    auto present = git::run_git_capture_stdout(service.provider(), folder,
                                               {"cat-file", "-e", entry.target_commit + "^{commit}"});
    if (!present)
      return std::unexpected(git::submodule_commit_missing_error(entry.path, entry.target_commit, false));
  }
  return {};
}

GitExpected<git::SubmoduleUpdateReport> update_submodules_after_switch(GitRepoService& service,
                                                                       const std::optional<std::string>& base,
                                                                       const git::ProgressRelay& run) {
  if (!base) return git::SubmoduleUpdateReport{};
  // After a switch HEAD is the new revision; it is consulted when the working tree has no
  // .gitmodules file.
  auto declared = declares_submodules(service, "HEAD");
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (!*declared) return git::SubmoduleUpdateReport{};
  // Removed submodules stay: switching back finds their repositories in place.
  return git::sync_submodules(service.provider(), service.root(), *base, run, false);
}

GitExpected<git::SubmoduleUpdateReport> update_submodules_after_merge(GitRepoService& service,
                                                                      const std::optional<std::string>& base,
                                                                      const git::ProgressRelay& run) {
  if (!base) return git::SubmoduleUpdateReport{};
  // The old base is asked here, not HEAD: a merge that deletes .gitmodules leaves submodules
  // behind which only the base still declares, and they have to be forgotten below.
  auto declared = declares_submodules(service, *base);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (!*declared) return git::SubmoduleUpdateReport{};
  auto report = git::sync_submodules(service.provider(), service.root(), *base, run, false);
  if (!report) return report;
  // Runs only after a successful sync, and its outcome is folded into the same report.
  git::merge_path_list_record(*report, git::forget_removed_submodules(service.provider(), service.root(), *base));
  return report;
}

std::string short_commit_id(std::string_view id) {
  const auto letter = std::find_if(id.begin(), id.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  if (letter == id.end()) return std::string(id);
  // Keeps at least 7 characters and extends to the first letter, so the short id cannot be read as
  // a plain number: "1234567890ab" becomes "1234567890a", while "12ab34567" becomes "12ab345". An
  // id made of digits alone was returned whole above.
  const std::size_t length = std::max<std::size_t>(7, static_cast<std::size_t>(letter - id.begin()) + 1);
  return std::string(id.substr(0, std::min(length, id.size())));
}

std::string stash_kept_warning(std::string_view message) {
  std::string text(git::trim_end(message));
  // Closes the sentence only where needed: "Apply failed" and "Apply failed." both end up with one
  // full stop before the added text.
  if (!(text.ends_with('.') || text.ends_with('!') || text.ends_with('?'))) text += '.';
  return text + " Your changes are kept in Git's stash list.";
}

std::string resolve_merge_source(GitRepoService& service, std::string_view branch) {
  const std::string upstream = std::string(branch) + "@{upstream}";
  if (!git::git_rev_parse_verify(service.provider(), service.root(), upstream)) return std::string(branch);
  // The range holds what the upstream has and the branch lacks, such as "main..main@{upstream}".
  // If it is empty or cannot be read, the branch itself is the source.
  auto incoming = git::list_commits_in_range(service.provider(), service.root(), std::string(branch) + ".." + upstream);
  if (!incoming || incoming->empty()) return std::string(branch);
  return git::branch_upstream_ref(service.provider(), service.root(), branch).value_or(upstream);
}

}  // namespace tw2::git_service
