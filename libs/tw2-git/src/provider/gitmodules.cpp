/*
 * Answers questions about a repository's submodules by running git and parsing its NUL-separated
 * output. Declarations come from .gitmodules, in the worktree or at a revision, and the recorded
 * commits come from gitlink entries in a tree or in the index. list_submodules_with_state joins
 * these with the config's active flags and a probe of the checkout, one row per declared entry,
 * and list_submodule_tree repeats that inside initialized submodules. Paths from different sources
 * are matched with paths_equal, not by plain text, because a declaration may spell a path
 * differently from git.
 */
#include "tw2/git/gitmodules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "tw2/git/config_queries.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// Checkout probes run in groups of this size, and a group must finish before the next one starts:
// 10 entries run as 4, 4 and 2.
constexpr std::size_t kProbesAtOnce = 4;

// Empty and "." pieces are dropped, so "./libs//core/" gives "libs" and "core". A ".." stays as it
// is. The parts are views into the given text, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto piece : split(path, '/'))
    if (!piece.empty() && piece != ".") parts.push_back(piece);
  return parts;
}

// Empty paths mean the whole tree here, so a caller with an empty filter has to stop before this
// call.
GitExpected<std::vector<RecordedPointer>> ls_tree_gitlinks(const GitRunnerHandles& handles, const fs::path& dir,
                                                           std::string_view revision,
                                                           std::span<const std::string> paths) {
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"ls-tree", "-r", "-z", "--end-of-options"});
  c.arg(revision);
  // After the end-of-options marker a lone "--" would be a path to ls-tree:
  // it goes only in front of paths.
  if (!paths.empty()) c.arg("--");
  c.args.insert(c.args.end(), paths.begin(), paths.end());
  c.lock_mode = GitLockMode::Unserialized;
  c = git_command_literal_pathspecs(std::move(c));
  // As bytes: a declared path that is a plain folder lists its files, and one
  // name there that is not UTF-8 must not fail the whole listing. Gitlinks
  // keep the text paths their callers take them for.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<RecordedPointer> result;
  for (auto record : split(out->stdout_bytes, '\0')) {
    // Only the first tab separates the fields from the path: with -z git leaves names unquoted, so
    // a path can hold tabs of its own. The empty piece after the last NUL has no tab and is
    // skipped.
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto f = split_whitespace(record.substr(0, tab));
    const auto path = record.substr(tab + 1);
    // A gitlink record reads "160000 commit <id>", a tab, then the path; f[2] is the commit the
    // parent records. Files and symlinks carry other modes and drop out here.
    if (f.size() >= 3 && f[0] == "160000" && f[1] == "commit" && is_valid_utf8(path)) result.emplace_back(path, f[2]);
  }
  return result;
}

}  // namespace

// Treats backslashes as slashes and compares piece by piece, so "libs\core" equals "./libs/core/".
// Letter case counts. The replaced strings are temporaries that live until the comparison ends,
// which keeps the views into them valid.
bool paths_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return components(replace_all(a, "\\", "/")) == components(replace_all(b, "\\", "/"));
}

// The two source arguments are an option and its value: "-f" with a file name, or "--blob" with
// "<revision>:.gitmodules".
GitExpected<std::vector<GitmodulesEntry>> run_gitmodules_config_query(const GitRunnerHandles& handles,
                                                                      const fs::path& dir, std::string_view source_a,
                                                                      std::string_view source_b) {
  // git config exits with 1 when no key matches, which is an ordinary answer for a file that
  // declares no submodule, so it must not count as a failed run.
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  c.arg("config").arg(source_a).arg(source_b).add_args({"-z", "--get-regexp", "^submodule\\."});
  c.lock_mode = GitLockMode::Unserialized;
  // As bytes: paths and URLs go back to git and the file system as they
  // stand, and one that is not UTF-8 must not drop every declaration.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  // Exit code 1 is also git's answer for a blob that does not exist; only
  // then does it say something.
  if (out->exit_code == 1 && !trim(out->stderr_text).empty())
    return std::unexpected(attach_git_error_class(
        vcs::VcsError(vcs::vcs_errors::CommandFailed{1, std::string(trim(out->stderr_text)), nullptr})));
  return parse_gitmodules_entries(out->stdout_bytes);
}

GitExpected<std::vector<GitmodulesEntry>> read_worktree_gitmodules(const GitRunnerHandles& handles,
                                                                   const fs::path& dir) {
  struct stat st {};
  // No regular file at that name means no submodules, not an error. stat follows symlinks, so a
  // link to a regular file is read like the file itself.
  if (::stat((dir / ".gitmodules").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::vector<GitmodulesEntry>{};
  return run_gitmodules_config_query(handles, dir, "-f", ".gitmodules");
}

GitExpected<std::vector<GitmodulesEntry>> read_gitmodules_at(const GitRunnerHandles& handles, const fs::path& dir,
                                                             std::string_view revision) {
  // `config --blob` fails alike for a revision without .gitmodules and for a
  // failed read; ls-tree lists nothing for the one and fails for the other.
  GitCommand c = new_git_command(handles, dir);
  // --full-tree makes ".gitmodules" mean the one at the top of the tree, even when dir is a
  // subfolder.
  c.add_args({"ls-tree", "-z", "--full-tree", "--end-of-options"});
  c.arg(revision).arg("--").arg(".gitmodules");
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) {
    // A repository without a first commit cannot resolve HEAD, which here counts as declaring
    // nothing. For another revision the failure is reported as it is.
    if (revision == "HEAD")
      if (auto unborn = head_is_unborn(handles, dir); unborn && *unborn) return std::vector<GitmodulesEntry>{};
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  }
  // The listing succeeded without a record, so the revision exists and has no .gitmodules. Only
  // past this point is a failing --blob read a real error.
  if (out->stdout_bytes.empty()) return std::vector<GitmodulesEntry>{};
  return run_gitmodules_config_query(handles, dir, "--blob", std::string(revision) + ":.gitmodules");
}

// For callers that can go on without declarations: a failure is logged and becomes an empty list,
// so the result alone does not tell "none declared" from "could not read". A revision without
// .gitmodules also takes the warning path, as there is no ls-tree check in front.
std::vector<GitmodulesEntry> read_gitmodules(const GitRunnerHandles& handles, const fs::path& dir,
                                             const std::optional<std::string>& revision) {
  auto entries = revision ? run_gitmodules_config_query(handles, dir, "--blob", *revision + ":.gitmodules")
                          : read_worktree_gitmodules(handles, dir);
  if (!entries) {
    logging::log(logging::Level::Warn, "app", "gitmodules: could not read .gitmodules",
                 {{"error", entries.error().display()}});
    return {};
  }
  return std::move(*entries);
}

GitExpected<std::vector<RecordedPointer>> list_recorded_gitlinks(const GitRunnerHandles& handles, const fs::path& dir,
                                                                 std::string_view revision,
                                                                 std::span<const std::string> paths) {
  // Needed because ls_tree_gitlinks takes an empty list as "no filter" and would return the
  // gitlinks of the whole tree.
  if (paths.empty()) return std::vector<RecordedPointer>{};
  return ls_tree_gitlinks(handles, dir, revision, paths);
}

GitExpected<std::vector<RecordedPointer>> list_all_recorded_gitlinks(const GitRunnerHandles& handles,
                                                                     const fs::path& dir, std::string_view revision) {
  return ls_tree_gitlinks(handles, dir, revision, {});
}

GitExpected<IndexGitlinks> read_index_gitlinks(const GitRunnerHandles& handles, const fs::path& dir,
                                               std::span<const std::string> paths) {
  IndexGitlinks result;
  // Without a path after "--", ls-files would list the whole index.
  if (paths.empty()) return result;
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"ls-files", "-s", "-z", "--"});
  c.args.insert(c.args.end(), paths.begin(), paths.end());
  c.lock_mode = GitLockMode::Unserialized;
  c = git_command_literal_pathspecs(std::move(c));
  // As bytes, for the reason the tree listing gives.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  for (auto record : split(out->stdout_bytes, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto f = split_whitespace(record.substr(0, tab));
    if (f.size() < 3 || f[0] != "160000" || !is_valid_utf8(record.substr(tab + 1))) continue;
    const std::string path(record.substr(tab + 1));
    // The fields are mode, id and stage. Stage 0 is a settled entry; stages 1 to 3 are the base,
    // ours and theirs of an unresolved merge, so such a path goes to conflicted and has no single
    // commit to report.
    if (f[2] == "0") {
      result.recorded.emplace_back(path, f[1]);
    } else if (std::none_of(result.conflicted.begin(), result.conflicted.end(),
                            [&](const std::string& p) { return paths_equal(p, path); })) {
      // A conflicted path can appear once per stage, up to three times, but is listed once.
      result.conflicted.push_back(path);
    }
  }
  return result;
}

GitExpected<std::map<std::string, WorkingCopyEntry>> status_of_submodule_paths(const GitRunnerHandles& handles,
                                                                               const fs::path& dir,
                                                                               std::span<const std::string> paths) {
  std::map<std::string, WorkingCopyEntry> result;
  // An empty path list would make git report on the whole repository.
  if (paths.empty()) return result;
  GitCommand c = new_git_command(handles, dir);
  // --ignore-submodules=none overrides ignore settings in the config or .gitmodules, so changes
  // inside a submodule are reported too.
  c.add_args({"status", "--porcelain=v2", "-z", "--untracked-files=no", "--ignore-submodules=none", "--"});
  c.args.insert(c.args.end(), paths.begin(), paths.end());
  // In turn with the repository's other runs, as every status read is.
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  c = git_command_literal_pathspecs(std::move(c));
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  // git prints only paths with something to report, so a requested path that is missing from the
  // map had no change.
  for (auto& entry : parse_porcelain_v2_status(out->stdout_bytes).entries) result.emplace(entry.path, entry);
  return result;
}

// Added and modified pointers come first, in the order of the new list, then the removed ones in
// the order of the old list. Old a=1, b=2 against new b=3, c=4 gives Modified b from 2 to 3, Added
// c, Removed a.
std::vector<SubmodulePointerChange> diff_submodule_pointers(std::span<const RecordedPointer> old_pointers,
                                                            std::span<const RecordedPointer> new_pointers) {
  using Kind = SubmodulePointerChange::Kind;
  auto find_in = [](std::span<const RecordedPointer> list, const std::string& path) {
    // Matching by paths_equal keeps a mere difference in spelling from showing up as one removal
    // plus one addition.
    return std::find_if(list.begin(), list.end(), [&](const RecordedPointer& p) { return paths_equal(p.first, path); });
  };
  std::vector<SubmodulePointerChange> changes;
  for (const auto& [path, commit] : new_pointers) {
    auto it = find_in(old_pointers, path);
    if (it == old_pointers.end()) {
      changes.push_back({Kind::Added, path, std::nullopt, commit});
    } else if (it->second != commit) {
      changes.push_back({Kind::Modified, path, it->second, commit});
    }
  }
  for (const auto& [path, commit] : old_pointers)
    if (find_in(new_pointers, path) == new_pointers.end()) changes.push_back({Kind::Removed, path, commit, {}});
  return changes;
}

// Added and removed submodules are left out: only a pointer present on both sides can have moved.
std::vector<std::string> moved_submodule_paths(std::span<const SubmodulePointerChange> changes) {
  std::vector<std::string> paths;
  for (const auto& change : changes)
    if (change.kind == SubmodulePointerChange::Kind::Modified) paths.push_back(change.path);
  return paths;
}

// Keeps order and duplicates: a path declared in both lists comes out twice. A null second list
// adds nothing.
std::vector<std::string> collect_gitmodules_paths(std::span<const GitmodulesEntry> first,
                                                  const std::vector<GitmodulesEntry>* second) {
  std::vector<std::string> paths;
  for (const auto& e : first) paths.push_back(e.path);
  if (second != nullptr)
    for (const auto& e : *second) paths.push_back(e.path);
  return paths;
}

// Expects the -z form of a raw diff, where the record with modes, ids and status starts with ':'
// and its path follows as a record of its own.
std::vector<std::string> parse_raw_diff_gitlink_paths(std::string_view output) {
  std::vector<std::string> paths;
  const auto records = split(output, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].starts_with(':')) continue;
    const auto fields = split_whitespace(records[i].substr(1));
    if (i + 1 >= records.size()) break;
    // Advancing i consumes the path together with its header, so a path that itself starts with
    // ':' is not taken for the next header.
    const std::string_view path = records[++i];
    // Both modes must be gitlinks. An added submodule has 000000 as its old mode and a removed one
    // has it as its new mode, so neither is returned.
    if (fields.size() >= 2 && fields[0] == "160000" && fields[1] == "160000") paths.emplace_back(path);
  }
  return paths;
}

bool gitmodules_path_inside_repository(std::string_view path, const fs::path& dir) {
  if (!is_safe_relative_path(path)) return false;
  std::error_code ec;
  // The root is resolved as well, so that a repository reached through a symlink is compared on
  // the same footing as the path below it.
  const fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  // Resolves symlinks in the part of the path that exists. With dir /r and /r/libs linking to
  // /etc, "libs/core" becomes /etc/core, whose relative form "../etc/core" is refused below.
  const fs::path resolved = fs::weakly_canonical(dir / path, ec);
  const fs::path rel = resolved.lexically_relative(root);
  // "." is the repository itself, which cannot be its own submodule.
  if (ec || rel.empty() || *rel.begin() == ".." || rel == ".") return false;
  struct stat st {};
  // A path that does not exist yet is accepted, as a declared submodule need not be checked out;
  // something that exists there must be a folder.
  return ::stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

// A refused entry is logged and dropped without failing the call, so one bad declaration does not
// hide the others. Order is kept.
std::vector<GitmodulesEntry> gitmodules_entries_inside_repository(std::vector<GitmodulesEntry> entries,
                                                                  const fs::path& dir) {
  std::vector<GitmodulesEntry> kept;
  for (auto& entry : entries) {
    if (gitmodules_path_inside_repository(entry.path, dir)) {
      kept.push_back(std::move(entry));
    } else {
      logging::log(logging::Level::Warn, "app",
                   "submodules: skipped a .gitmodules entry whose path is not a folder inside the repository",
                   {{"repo", path_to_text(dir)}, {"path", entry.path}});
    }
  }
  return kept;
}

std::map<std::string, std::string> parse_submodule_active_flags(std::string_view records) {
  static constexpr std::string_view kPrefix = "submodule.";
  static constexpr std::string_view kSuffix = ".active";
  std::map<std::string, std::string> flags;
  for (std::string_view record : split(records, '\0')) {
    const auto nl = record.find('\n');
    if (nl == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, nl);
    // The length test matters for "submodule.active": its 16 characters match both prefix and
    // suffix by sharing the dot, but the two need 17, and the subtraction below would wrap around.
    if (key.size() < kPrefix.size() + kSuffix.size() || !key.starts_with(kPrefix) || !key.ends_with(kSuffix)) continue;
    // Cutting from both ends keeps dots inside the name: "submodule.a.b.active" gives "a.b".
    const std::string_view name = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
    // A later record replaces an earlier one, as the last value wins in git's config.
    flags.insert_or_assign(std::string(name), std::string(trim(record.substr(nl + 1))));
  }
  return flags;
}

// Rows follow the order of .gitmodules. A failed read of the declarations or the index fails the
// call, while a failed read of the active flags only leaves them unknown.
GitExpected<std::vector<SubmoduleStateRow>> list_submodules_with_state(const GitRunnerHandles& handles,
                                                                       const fs::path& dir) {
  auto declared = read_worktree_gitmodules(handles, dir);
  if (!declared) return std::unexpected(std::move(declared.error()));
  auto entries = gitmodules_entries_inside_repository(std::move(*declared), dir);
  std::vector<SubmoduleStateRow> rows;
  if (entries.empty()) return rows;
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  auto index = read_index_gitlinks(handles, dir, paths);
  if (!index) return std::unexpected(std::move(index.error()));

  const std::string_view active_args[] = {"-z", "--get-regexp", "^submodule\\..*\\.active$"};
  const auto active_text = run_config_query_single_flight(handles, dir, active_args);
  std::optional<std::map<std::string, std::string>> active;
  // Stays unset when the query fails or finds no flag, and then every row below counts as active.
  if (active_text && !active_text->empty()) active = parse_submodule_active_flags(*active_text);
  bool fallback = true;
  // The repository-wide answer is looked up only when some entry has no flag of its own.
  if (active && std::any_of(entries.begin(), entries.end(), [&](const GitmodulesEntry& e) {
        return !active->contains(e.name);
      }))
    fallback = submodules_connected(handles, dir);

  // Sized up front so that probe i lands in slot i and stays paired with entries[i], whatever
  // order the probes finish in.
  std::vector<SubmoduleCheckoutProbe> probes(entries.size());
  for (std::size_t start = 0; start < entries.size(); start += kProbesAtOnce) {
    std::vector<std::future<SubmoduleCheckoutProbe>> running;
    // i is captured by value because the loop changes it while the task runs. The rest is captured
    // by reference, which holds because the futures are waited for before this function's locals
    // go away.
    for (std::size_t i = start; i < std::min(entries.size(), start + kProbesAtOnce); ++i)
      running.push_back(std::async(std::launch::async, [&, i] {
        return probe_submodule_checkout(handles, dir, entries[i].path);
      }));
    for (std::size_t i = 0; i < running.size(); ++i) probes[start + i] = running[i].get();
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    SubmoduleStateRow row;
    row.entry = entries[i];
    row.initialized = probes[i].initialized;
    row.sparse = probes[i].sparse;
    if (!active) {
      row.active = true;
    } else if (auto it = active->find(row.entry.name); it != active->end()) {
      row.active = it->second != "false";
    } else {
      row.active = fallback;
    }
    // Stays unset for a path that is declared but has no gitlink in the index, and for a
    // conflicted one, which is not among the recorded entries.
    for (const auto& [path, commit] : index->recorded)
      if (paths_equal(path, row.entry.path)) {
        row.recorded = commit;
        break;
      }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tw2::git

namespace tw2::git {

// Appends rows depth first, a parent directly before its own submodules. A failure at some level
// stops the walk and is returned, with the rows gathered so far left in place.
GitExpected<void> list_submodule_tree(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                      std::string_view display_prefix, std::uint32_t depth,
                                      std::vector<SubmoduleTreeRow>& rows) {
  // A row at depth 6 is still entered, so rows of depth 7 appear but their own submodules do not.
  // This bounds the recursion.
  constexpr std::uint32_t kDeepestEntered = 6;
  auto listed = list_submodules_with_state(handles, repo_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& row : *listed) {
    const std::string path = replace_all(row.entry.path, "\\", "/");
    // With prefix "libs/a" and path "b" the row shows "libs/a/b", the path as seen from the top
    // repository.
    const std::string shown = display_prefix.empty() ? path : std::string(display_prefix) + "/" + path;
    // This flag and the folder are taken before the row is moved into rows, after which its fields
    // can no longer be relied on.
    const bool initialized = row.initialized;
    const std::filesystem::path folder = repo_dir / row.entry.path;
    rows.push_back(SubmoduleTreeRow{repo_dir, std::move(row), shown, depth});
    // Without a checkout there is no worktree .gitmodules to read, so the row stands alone.
    if (!initialized) continue;
    if (depth <= kDeepestEntered) {
      if (auto inner = list_submodule_tree(handles, folder, shown, depth + 1, rows); !inner) return inner;
    } else {
      logging::log(logging::Level::Warn, "app", "submodule tree: not listing the submodules of a submodule nested this deep",
                   {{"path", shown}});
    }
  }
  return {};
}

}  // namespace tw2::git
