/*
 * Adds, removes and connects submodules of the project, and brings submodules in line after HEAD
 * has moved. The add, remove and connect actions check their input first, run the git steps that
 * change the repository under an action guard, release it and then reload the published state.
 * Refusals travel as NothingToDo errors that carry the text for the user. A failed final reload
 * replaces the result of the git steps. The two update functions at the end take no guard and do
 * no reload themselves; they return a report instead of an error.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tw2/git/gitmodules.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/local_work.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/sparse_helpers.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/submodule_steps.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;

// Uses the same error kind that remove_submodule_action tests for when a lookup fails, so a
// refusal can be told apart from a git failure.
std::unexpected<vcs::VcsError> submodule_refusal(std::string text) {
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{std::move(text)}));
}

std::unexpected<vcs::VcsError> submodule_not_ready() {
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
}

// Length of the Unicode white-space character at the start of `s` (UTF-8),
// 0 when there is none.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and a byte from 0x80 up would then compare as negative in the range
  // tests below.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Matches the whole sequence, so a lead byte without its continuation bytes is not taken for
  // white space.
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (auto n = is(seq)) return n;
  // U+2000 to U+200A.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries the last one, two and three bytes, and accepts a tail only when one white-space character
// fills it exactly. For "a" followed by C2 A0, the single byte A0 gives 0, then C2 A0 gives 2, so
// 2 is returned.
std::size_t trailing_space_length(std::string_view s) {
  // Three bytes is the longest sequence leading_space_length knows, and the minimum keeps substr
  // inside a shorter string.
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
    if (leading_space_length(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Both loops end because each pass drops at least one byte. The result is a view into the caller's
// text, so that text must outlive it; input made up of white space alone comes back empty.
std::string_view trim_unicode_white_space(std::string_view s) {
  while (std::size_t n = leading_space_length(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

// Paths are compared in this form, so "libs\a" and "libs/a" count as the same folder.
std::string submodule_display_path(std::string_view path) { return git::replace_all(path, "\\", "/"); }

// `display` without empty and "." pieces.
std::string collapse_separators(std::string_view display) {
  // For example, "a//b/./c/" becomes "a/b/c". A ".." piece is kept as it stands, and a leading
  // slash disappears with the empty piece before it.
  std::string out;
  for (std::string_view rest = display; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      out += piece;
    }
    // Without a further slash the piece above was the whole rest, so an empty view ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return out;
}

// Git keeps no index entry under a ".git" component, yet "submodule add"
// clones there all the same: ".git/x" lands inside the repository's own
// store and the add reports success with a submodule that was never
// recorded. "." and empty pieces name no component of their own.
bool names_a_git_folder(std::string_view display) {
  // Looks at every piece, not just the first: "libs/.GIT/x" is caught, while "libs/.gitignore"
  // passes because the whole piece must match.
  for (std::string_view rest = display; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.size() == 4) {
      std::string lower(piece);
      // Letter case is ignored because a file system that ignores case opens the same folder for
      // ".GIT". The lambda takes unsigned char since std::tolower is undefined for negative
      // values.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == ".git") return true;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return false;
}

// The first error of an action's git steps, unless the reload after them
// failed: the published state may then be wrong, and that is what the user
// must hear about.
template <class T>
GitExpected<T> with_submodule_refresh(GitRepoService& service, GitExpected<T> result, bool include_sparse) {
  // Runs even when `result` holds an error, because steps that failed halfway may already have
  // changed the repository. Call it after releasing the guard, as the callers here do.
  auto refreshed = refresh_after_submodule_change(service, include_sparse);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return result;
}

// With -f git empties the submodule's folder even when it holds local changes, so the check for
// local work must come before this. remove_submodule_action does that through
// check_submodule_removal_blockers.
GitExpected<void> deinit_submodule(GitRepoService& service, const git::GitmodulesEntry& entry,
                                   const vcs::CancellationToken& cancel) {
  git::GitCommand deinit = git::new_submodule_command(service.provider(), service.root(), false);
  deinit.add_args({"submodule", "deinit", "-f", "--"});
  // As a literal pathspec, a path with characters such as "*" or "[" matches itself and not other
  // submodules.
  deinit.arg(git::literal_pathspec(entry.path));
  if (auto out = git::run_git_command(std::move(deinit), cancel); !out)
    return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  return {};
}

// The order keeps a failure as harmless as possible: refusals first, then the git directory is
// absorbed, the index removal is tried out, and after that the folder is emptied, the index
// changed and the store deleted. There is no rollback, so an error in a late step leaves the
// earlier ones done.
GitExpected<void> remove_submodule_steps(GitRepoService& service, const git::GitmodulesEntry& entry,
                                         const vcs::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  const fs::path folder = service.root() / entry.path;
  // Without a git entry the folder is not a checked-out submodule, so whatever it holds belongs to
  // something else and must not be deleted along with it.
  if (!git::has_git_entry(folder) && git::folder_has_entries(folder))
    return submodule_refusal(git::submodule_display_name(entry.path) +
                             "'s folder holds files that are not part of the submodule. Move them somewhere else first.");
  // The value may be empty; when it holds a path, that is the store deleted in the last step.
  auto store = git::absorb_submodule_git_dir(service.provider(), service.root(), entry);
  if (!store) return std::unexpected(std::move(store.error()));
  // The trial call comes before deinit, so an index that cannot be changed ends the removal while
  // the submodule's folder is still filled.
  if (auto dry = git::remove_submodule_from_index(service.provider(), service.root(), entry.path, true); !dry)
    return std::unexpected(std::move(dry.error()));
  if (auto deinit = deinit_submodule(service, entry, cancel); !deinit) return deinit;
  if (auto removed = git::remove_submodule_from_index(service.provider(), service.root(), entry.path, false); !removed)
    return std::unexpected(std::move(removed.error()));
  // Deleted last, so that a failure in deinit or in the index change still leaves the submodule's
  // repository data on disk.
  if (*store) {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, and a store that is already
    // gone counts as success.
    fs::remove_all(**store, ec);
    if (ec) return std::unexpected(vcs::VcsError::io(ec));
  }
  return {};
}

// Whether `path` is a submodule that a downloaded submodule of `dir` (or one
// nested deeper, down to depth 7) declares.
bool declared_by_nested_repository(const git::GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
                                   int depth) {
  // The first call passes 1, so seven levels are searched before the recursion gives up.
  if (depth > 7) return false;
  auto rows = git::list_submodules_with_state(handles, dir);
  // A failed listing counts as "not declared"; the caller then reports the error of its own
  // lookup.
  if (!rows) return false;
  const std::string wanted = submodule_display_path(path);
  for (const auto& row : *rows) {
    const std::string owner = submodule_display_path(row.entry.path);
    // The added slash stops "lib" from owning "library/x". An owner that is not downloaded has no
    // repository to ask and is skipped.
    if (!wanted.starts_with(owner + "/") || !git::has_git_entry(dir / owner)) continue;
    // The path is made relative to the owner: "libs/a/deps/b" under "libs/a" drops 6 + 1
    // characters and leaves "deps/b".
    const std::string inner = wanted.substr(owner.size() + 1);
    if (git::resolve_submodule(handles, dir / owner, inner)) return true;
    if (declared_by_nested_repository(handles, dir / owner, inner, depth + 1)) return true;
  }
  return false;
}

// Clears the setting that keeps the submodule off, chooses between a sparse and a full checkout,
// then initialises it. The row is taken by value because its active flag is changed on the way.
// The caller holds the guard and has made sure the folder has no git entry.
GitExpected<git::SubmoduleUpdateReport> connect_submodule_steps(GitRepoService& service, git::SubmoduleStateRow row,
                                                                std::optional<bool> sparse,
                                                                const git::ProgressRelay& progress) {
  git::GitCommand unset = git::new_git_command(service.provider(), service.root());
  // Every value: "--unset" refuses a key written more than once, with the
  // same exit code as a key that is not set, and the submodule stays off.
  unset.add_args({"config", "--unset-all", "submodule." + row.entry.name + ".active"});
  if (auto out = git::run_git_command(std::move(unset), progress.cancel); !out) {
    const auto* failed = out.error().get_if<vcs::vcs_errors::CommandFailed>();
    // Exit code 5: the key was not set, which is what we want.
    if (!failed || failed->exit_code != 5) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  }
  // An explicit choice by the caller wins. Without one, the project's own sparse patterns decide
  // through connect_sparse_by_patterns.
  bool connect_sparse = false;
  if (sparse) {
    connect_sparse = *sparse;
  } else {
    const git::SparseState owner = git::read_sparse_state(service.provider(), service.root());
    connect_sparse = connect_sparse_by_patterns(row.entry.path, owner.patterns);
  }
  git::SubmoduleInitOptions options;
  // The mode is set to Always or Never to match connect_sparse, which is also passed on its own
  // below; the two must agree.
  options.sparse_mode = static_cast<std::uint8_t>(connect_sparse ? git::SubmoduleSparseMode::Always
                                                                  : git::SubmoduleSparseMode::Never);
  // The row was read before the setting was cleared, so its flag may still say the submodule is
  // off.
  row.active = true;
  return git::init_one_submodule(service.provider(), service.root(), row, options, connect_sparse, progress, "");
}

}  // namespace

// The sparse slice is worth the extra read when the sparse view may have changed, as in
// add_submodule_action; removing and connecting pass false.
GitExpected<void> refresh_after_submodule_change(GitRepoService& service, bool include_sparse) {
  if (include_sparse) return reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree, SliceKind::Sparse});
  return reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree});
}

GitExpected<void> check_submodule_removal_blockers(GitRepoService& service, std::string_view path,
                                                   const vcs::CancellationToken& cancel) {
  const fs::path folder = service.root() / std::string(path);
  // A folder without a git entry has no checked-out repository whose work could be lost. Stray
  // files in it are handled later by remove_submodule_steps.
  if (!git::has_git_entry(folder)) return {};
  auto work = git::check_submodule_local_work(service.provider(), folder, git::submodule_display_name(path), cancel);
  if (!work) return std::unexpected(std::move(work.error()));
  // The inner value is a text describing the local work found; having one at all is what blocks
  // the removal.
  if (*work) return submodule_refusal(std::move(**work));
  return {};
}

bool submodule_url_has_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, scheme_end);
  const bool plain_scheme = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '+' || c == '-' || c == '.');
  });
  if (!plain_scheme) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  // Cut first, so an "@" or a colon in the path, query or fragment is not mistaken for sign-in
  // data.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" is used, so a password that itself contains "@" still lies wholly before it.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  return authority.substr(0, at).find(':') != std::string_view::npos;
}

// A project without patterns shows everything, so the submodule is connected in full. With
// patterns, a submodule outside the listed folders is connected sparse and one inside them in
// full.
bool connect_sparse_by_patterns(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  return !git::path_in_sparse_folders(path, patterns);
}

GitExpected<void> add_submodule_action(GitRepoService& service, std::string_view url, std::string_view path,
                                       bool download, const git::ProgressRelay& progress) {
  if (state_not_ready(service)) return submodule_not_ready();
  const std::string trimmed(trim_unicode_white_space(url));
  if (trimmed.empty()) return submodule_refusal("Enter the repository URL.");
  // Tested before the URL reaches any git command, so a password is neither put on a command line
  // nor written to the submodule settings.
  if (submodule_url_has_password(trimmed))
    return submodule_refusal("Enter the URL without a password. Tarnwick asks for your sign-in when it needs it.");
  const std::string display = submodule_display_path(path);
  if (!git::is_safe_relative_path(path) || names_a_git_folder(display))
    return submodule_refusal("Choose a folder inside the project.");
  {
    // Only a folder that can be listed counts as taken.
    std::error_code ec;
    // A missing folder sets the error code and passes, and an existing empty folder passes as
    // well.
    fs::directory_iterator it(service.root() / display, ec);
    if (!ec && it != fs::directory_iterator()) return submodule_refusal(display + " already exists and is not empty.");
  }
  auto entries = git::read_worktree_gitmodules(service.provider(), service.root());
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Git collapses "a//b" and "a/./b" to "a/b", so they must not slip past the check.
  const std::string collapsed = collapse_separators(display);
  // Both spellings are compared: with "a/b" present, "a/./b/c" is caught through its collapsed
  // form "a/b/c". The slash after the existing path lets "a/bc" through.
  for (const auto& entry : *entries) {
    const std::string existing = submodule_display_path(entry.path);
    if (display.starts_with(existing + "/") || collapsed.starts_with(existing + "/"))
      return submodule_refusal(display + " is inside the submodule " + git::submodule_display_name(existing) +
                               ". Choose a folder outside it.");
  }
  // Asks the server before anything is changed, so a wrong URL or a failed sign-in ends the action
  // with nothing to undo or reload. The "--" keeps a URL that starts with a dash from being read
  // as an option.
  git::GitCommand ask = git::new_git_command(service.provider(), service.root());
  ask.add_args({"ls-remote", "--", trimmed, "HEAD"});
  if (auto answered = git::run_git_command(std::move(ask), progress.cancel); !answered)
    return std::unexpected(git::attach_git_error_class(std::move(answered.error())));
  // The question to the server can take long and runs without the guard, so the state may have
  // stopped being ready meanwhile.
  if (state_not_ready(service)) return submodule_not_ready();

  // A target outside the sparse view is brought into it first. This step has its own guard and
  // reload, and if either the widening or the reload fails, the submodule is not added.
  if (auto outside = paths_outside_sparse_view(service, {display}, {true})) {
    ActionGuard guard = acquire_action_guard(service);
    // Cone mode can name folders but not single files, so a non-folder among the paths forces
    // pattern mode as well.
    const bool pattern_mode = outside->state.mode != git::SparseMode::Cone ||
                              std::find(outside->is_folder.begin(), outside->is_folder.end(), false) !=
                                  outside->is_folder.end();
    ActionContext context{progress.cancel, progress.sender, std::nullopt};
    auto widened =
        widen_sparse_view(service, outside->state, outside->paths, git::negate_flags(outside->is_folder), pattern_mode, context);
    if (!widened) return widened;
    auto reloaded = reload_state_after_head_change(service, {SliceKind::Sparse, SliceKind::Changes});
    guard.release();
    if (!reloaded) return reloaded;
  }

  // The guard of the widening step is gone by now, so the add takes a new one.
  ActionGuard guard = acquire_action_guard(service);
  auto added = git::add_submodule_with_progress(service.provider(), service.root(), trimmed, display, download, progress);
  guard.release();
  return with_submodule_refresh<void>(service, std::move(added), true);
}

// Looks the submodule up, refuses if its local work would be lost, then removes it under the
// guard. A failed lookup or a refusal by the work check returns without a reload, as nothing has
// changed yet.
GitExpected<void> remove_submodule_action(GitRepoService& service, std::string_view path,
                                          const git::ProgressRelay& progress) {
  auto row = resolve_project_submodule(service, path);
  if (!row) {
    // A nested repository's submodule is that repository's to remove.
    if (row.error().is<vcs::vcs_errors::NothingToDo>() && git::is_safe_relative_path(path) &&
        declared_by_nested_repository(service.provider(), service.root(), path, 1))
      return submodule_refusal("Only submodules of the project itself can be removed.");
    return std::unexpected(std::move(row.error()));
  }
  // Must come before remove_submodule_steps, whose forced deinit does not ask about local changes.
  if (auto blocked = check_submodule_removal_blockers(service, row->entry.path, progress.cancel); !blocked)
    return blocked;
  ActionGuard guard = acquire_action_guard(service);
  auto removed = remove_submodule_steps(service, row->entry, progress.cancel);
  guard.release();
  return with_submodule_refresh<void>(service, std::move(removed), false);
}

GitExpected<git::SubmoduleUpdateReport> connect_submodule_action(GitRepoService& service, std::string_view path,
                                                                std::optional<bool> sparse,
                                                                const git::ProgressRelay& progress) {
  auto row = resolve_project_submodule(service, path);
  if (!row) return std::unexpected(std::move(row.error()));
  ActionGuard guard = acquire_action_guard(service);
  // The folder is tested under the guard, so another action that takes the guard cannot connect it
  // in between. The refusal goes through the reload below too, which also corrects a view that
  // still showed the submodule as disconnected.
  GitExpected<git::SubmoduleUpdateReport> report =
      git::has_git_entry(service.root() / row->entry.path)
          ? GitExpected<git::SubmoduleUpdateReport>(
                submodule_refusal(git::submodule_display_name(row->entry.path) + " is already connected."))
          : connect_submodule_steps(service, std::move(*row), sparse, progress);
  guard.release();
  return with_submodule_refresh(service, std::move(report), false);
}

// Gives no error to the caller: when the update as a whole fails, its message becomes an entry in
// `failed`, next to failures of single submodules. Without a base there is nothing to compare
// with, and the report stays empty.
git::SubmoduleUpdateReport update_submodules_after_head_move(GitRepoService& service,
                                                             const std::optional<std::string>& base,
                                                             const git::ProgressRelay& progress) {
  if (!base) return {};
  git::SubmoduleUpdateReport report;
  if (auto synced = update_submodules_after_switch(service, base, progress))
    report = std::move(*synced);
  else
    report.failed.push_back({"", synced.error().user_message()});
  // Runs after both branches, so a failure of the whole update is logged as well as those of
  // single submodules.
  for (const auto& failure : report.failed)
    logging::log(logging::Level::Warn, "app", "submodule update failed",
                 {{"path", failure.path}, {"error", failure.error}});
  return report;
}

// The two steps depend on separate values: with no base but a `forget_from`, the update is skipped
// and removed submodules are still forgotten. Forgetting comes second and adds its results to the
// same report.
git::SubmoduleUpdateReport update_and_forget_submodules(GitRepoService& service, const std::optional<std::string>& base,
                                                        const std::optional<std::string>& forget_from,
                                                        const git::ProgressRelay& progress) {
  git::SubmoduleUpdateReport report = update_submodules_after_head_move(service, base, progress);
  if (forget_from)
    git::merge_path_list_record(report, git::forget_removed_submodules(service.provider(), service.root(), *forget_from));
  return report;
}

}  // namespace tw2::git_service
