#include "tw2/git/conflicts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <stdlib.h>
#include <random>

#include "file_util.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "vossel/error_set/utf16.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

GitCommand literal(const GitRunnerHandles& handles, const fs::path& dir, std::vector<std::string> args,
                   bool read_only = false) {
  GitCommand command = git_command_literal_pathspecs(new_git_command(handles, dir));
  command.args = std::move(args);
  if (read_only) command.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  return command;
}

// Bytes: the listings name conflicted files, and such a name need not be
// UTF-8 for git to be handed it back.
GitExpected<GitRawOutput> run(GitCommand command) {
  auto out = run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

GitExpected<void> run_void(GitCommand command) {
  auto out = run(std::move(command));
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

vcs::VcsError io_error(const std::error_code& ec, std::string text) {
  return vcs::VcsError(vcs::vcs_errors::Io{vcs::IoError{ec, std::move(text)}});
}

// A private folder removed on every path out of the step.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

GitExpected<void> union_merge_gitattributes(const GitRunnerHandles& handles, const fs::path& dir,
                                            const ResolvedBlobs& blobs) {
  // The throwing form would end the resolve on a TMPDIR that names no folder.
  std::error_code temp_error;
  const fs::path temp_root = fs::temp_directory_path(temp_error);
  if (temp_error) return std::unexpected(io_error(temp_error, "temporary folder"));
  std::string pattern = (temp_root / "tw-attributes-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(io_error(std::error_code(errno, std::generic_category()), "temporary folder"));
  TempFolder temp{pattern};
  const std::pair<const char*, const std::optional<std::string>*> sides[] = {
      {"ours", &blobs.ours_oid}, {"base", &blobs.base_oid}, {"theirs", &blobs.theirs_oid}};
  // Git skips a UTF-8 byte-order mark only before the first line. United as
  // text, a side's mark would begin a later line and hide the rule there, so
  // the marks are set aside and ours, when it had one, is put back in front.
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  bool ours_marked = false;
  for (const auto& [name, oid] : sides) {
    const fs::path file = temp.path / name;
    if (*oid) {
      GitCommand cat = new_git_command(handles, dir);
      cat.add_args({"cat-file", "blob", **oid});
      if (auto written = run_git_command_to_file(std::move(cat), vcs::CancellationToken(), file); !written)
        return std::unexpected(std::move(written.error()));
      auto bytes = detail::read_file_bytes(file);
      if (!bytes) return std::unexpected(io_error(std::error_code(errno, std::generic_category()), name));
      if (!bytes->starts_with(kMark)) continue;
      if (name == std::string_view("ours")) ours_marked = true;
      if (auto written = write_worktree_file(file, std::string_view(*bytes).substr(kMark.size())); !written)
        return written;
    } else if (auto written = write_worktree_file(file, ""); !written) {
      return written;
    }
  }
  GitCommand merge = new_git_command(handles, dir);
  merge.add_args({"merge-file", "-p", "--union", (temp.path / "ours").string(), (temp.path / "base").string(),
                  (temp.path / "theirs").string()});
  auto merged = run_git_command_bytes(std::move(merge), vcs::CancellationToken());
  if (!merged) return std::unexpected(std::move(merged.error()));
  auto target = safe_worktree_target(dir, ".gitattributes");
  if (!target) return std::unexpected(std::move(target.error()));
  std::string united = ours_marked ? std::string(kMark) : std::string();
  united.append(merged->stdout_bytes.begin(), merged->stdout_bytes.end());
  // The sides were read as stored; the file on disk takes the form git's
  // checkout would give it, under the united rules themselves.
  if (auto written = write_worktree_file(*target, united); !written) return written;
  auto checked_out = checkout_form_of(handles, dir, ".gitattributes", united);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()));
  if (*checked_out != united)
    if (auto written = write_worktree_file(*target, *checked_out); !written) return written;
  return add_path(handles, dir, ".gitattributes");
}

bool submodule_has_changes(const GitRunnerHandles& handles, const fs::path& sub) {
  GitCommand status = new_git_command(handles, sub);
  // Untracked files survive the move untouched; only tracked edits would be
  // carried over or refused.
  status.add_args({"status", "--porcelain", "--untracked-files=no", "--ignore-submodules=none"});
  status.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto out = run_git_command_bytes(std::move(status), vcs::CancellationToken());
  return !out || !trim(out->stdout_bytes).empty();  // unreadable counts as changed: never move over it
}

// Inside the repository: relative, no parent step. Every run that takes such
// a path uses literal pathspecs after "--", so a ':' in a name is plain text.
bool is_contained_path(std::string_view path) {
  return !contains(path, "\n") && is_plain_relative_path(fs::path(replace_all(path, "\\", "/")));
}

}  // namespace

GitExpected<std::vector<UnmergedEntry>> list_conflicts(const GitRunnerHandles& handles, const fs::path& dir) {
  return list_conflicted_files(handles, dir);
}

GitExpected<bool> rebase_in_progress(const GitRunnerHandles& handles, const fs::path& dir) {
  auto git_dir = query_git_dir(handles, dir);
  if (!git_dir) return std::unexpected(std::move(git_dir.error()));
  return marker_exists(*git_dir / "rebase-merge") || marker_exists(*git_dir / "rebase-apply");
}

GitExpected<fs::path> safe_worktree_target(const fs::path& dir, std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(vcs::VcsError::internal("refusing to write outside the repository: " + std::string(path)));
  };
  if (!is_contained_path(path)) return refuse();
  for (const auto& part : fs::path(std::string(path)))
    if (ascii_lower(part.string()) == ".git") return refuse();
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return refuse();
  const fs::path target = fs::weakly_canonical(dir / std::string(path), ec);
  if (ec) return refuse();
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end() || t == target.end()) return refuse();
  // A link inside the working tree may still lead into the git directory.
  for (; t != target.end(); ++t)
    if (ascii_lower(t->string()) == ".git") return refuse();
  return dir / std::string(path);
}

GitExpected<void> write_worktree_file(const fs::path& target, std::string_view bytes) {
  // Writing through a link puts the text into whatever file it names (and a
  // link to nothing would create its target wherever that is), while the
  // link itself stays as it was.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    return std::unexpected(io_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                    "refusing to write through a link: " + target.string()));
  // Written beside it and renamed over it: a write cut short (a full disk)
  // leaves the conflicted text the user had, not half of the resolution.
  if (auto written = vcs::write_file_atomically(target, bytes); !written)
    return std::unexpected(io_error(written.error(), "could not write " + target.string()));
  return {};
}

GitExpected<void> require_single_path(std::string_view path) {
  if (is_contained_path(path)) return {};
  return std::unexpected(vcs::VcsError::internal("not a single repository path: " + debug_quote(path)));
}

GitExpected<void> require_nothing_indexed_beneath(const GitRunnerHandles& handles, const fs::path& dir,
                                                  std::string_view path) {
  auto named = run(literal(handles, dir, {"ls-files", "-z", "--", std::string(path)}, true));
  if (!named) return std::unexpected(std::move(named.error()));
  // A literal pathspec matches the path itself or what lies beneath it.
  for (auto name : split(named->stdout_bytes, '\0'))
    if (name.size() > path.size())
      return std::unexpected(vcs::VcsError::internal("not a single repository path: " + debug_quote(path)));
  return {};
}

GitExpected<bool> is_submodule_path(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path) {
  if (!is_safe_relative_path(path)) return false;
  if (marker_exists(dir / std::string(path) / ".git")) return true;
  // The index is asked even without ".gitmodules": a side that dropped the
  // submodule often took that file with it, and its gitlink would then be
  // handled as a file whose content is a commit id.
  auto out = run(literal(handles, dir, {"ls-files", "-s", "-z", "--", std::string(path)}, true));
  if (!out) return std::unexpected(std::move(out.error()));
  for (auto record : split(out->stdout_bytes, '\0')) {
    const auto fields = split_whitespace(record.substr(0, record.find('\t')));
    if (!fields.empty() && fields[0] == "160000") return true;
  }
  return false;
}

GitExpected<std::vector<UnmergedIndexEntry>> read_unmerged_gitlinks(const GitRunnerHandles& handles,
                                                                    const fs::path& dir, std::string_view path) {
  // As bytes: the other side may hold files below a gitlink's path whose
  // names are not UTF-8, and they must not hide the gitlink's own stages.
  auto out = run_git_command_bytes(literal(handles, dir, {"ls-files", "-u", "-z", "--", std::string(path)}, true),
                                   vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<UnmergedIndexEntry> entries;
  for (auto record : split(out->stdout_bytes, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto fields = split_whitespace(record.substr(0, tab));
    if (fields.size() < 3) continue;
    // parse_u8 takes the one "+" a stage may carry.
    const auto stage = parse_u8(fields[2]);
    if (!stage || *stage < 1 || *stage > 3) continue;
    entries.push_back({std::string(fields[0]), std::string(fields[1]), *stage, std::string(record.substr(tab + 1))});
  }
  return entries;
}

GitExpected<std::optional<std::vector<UnmergedIndexEntry>>> unmerged_gitlink_entries(const GitRunnerHandles& handles,
                                                                                     const fs::path& dir,
                                                                                     std::string_view path) {
  using Result = std::optional<std::vector<UnmergedIndexEntry>>;
  // Not gated on ".gitmodules": a side that dropped the submodule often took
  // that file with it, and the plain checkout would then record whatever
  // commit the submodule happens to be at.
  if (!is_safe_relative_path(path)) return Result();
  auto entries = read_unmerged_gitlinks(handles, dir, path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const bool gitlink = std::any_of(entries->begin(), entries->end(),
                                   [](const UnmergedIndexEntry& e) { return e.mode == "160000"; });
  if (!gitlink) return Result();
  return Result(std::move(*entries));
}

ResolvedBlobs parse_stage_blobs(std::string_view output) {
  ResolvedBlobs blobs;
  for (auto line : split(output, '\n')) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; fields.size() < 4;) {
      const auto space = line.find(' ', start);
      if (fields.size() == 3 || space == std::string_view::npos) {
        fields.push_back(line.substr(start));
        break;
      }
      fields.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    if (fields.size() < 3) continue;
    const std::string_view stage = trim(fields[2].substr(0, fields[2].find('\t')));
    if (stage == "1") blobs.base_oid = std::string(fields[1]);
    if (stage == "2") blobs.ours_oid = std::string(fields[1]);
    if (stage == "3") blobs.theirs_oid = std::string(fields[1]);
  }
  return blobs;
}

GitExpected<void> checkout_conflict_side(const GitRunnerHandles& handles, const fs::path& dir,
                                         std::string_view side_flag, std::string_view path) {
  if (auto refused = require_single_path(path); !refused) return refused;
  return run_void(literal(handles, dir, {"checkout", std::string(side_flag), "--", std::string(path)}));
}

GitExpected<void> remove_path_from_index(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path) {
  if (auto refused = require_single_path(path); !refused) return refused;
  return run_void(literal(handles, dir, {"rm", "--cached", "--sparse", "-q", "--", std::string(path)}));
}

GitExpected<void> set_gitlink_in_index(const GitRunnerHandles& handles, const fs::path& dir, std::string_view oid,
                                       std::string_view path) {
  if (auto refused = require_single_path(path); !refused) return refused;
  GitCommand command = new_git_command(handles, dir);
  command.add_args({"update-index", "--cacheinfo", "160000", oid, path});
  return run_void(std::move(command));
}

GitExpected<void> add_path(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path) {
  if (auto refused = require_single_path(path); !refused) return refused;
  return run_void(literal(handles, dir, {"add", "--", std::string(path)}));
}

namespace {

// Whether the index holds `oid` at `path` (at any stage) as an executable
// file. A failed listing counts as no: the content is still written.
bool indexed_as_executable(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
                           std::string_view oid) {
  auto staged = run(literal(handles, dir, {"ls-files", "--stage", "-z", "--", std::string(path)}, true));
  if (!staged) return false;
  for (auto entry : split(staged->stdout_bytes, '\0')) {
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos || entry.substr(tab + 1) != path) continue;
    const auto fields = split_whitespace(entry.substr(0, tab));
    if (fields.size() == 3 && fields[0] == "100755" && fields[1] == oid) return true;
  }
  return false;
}

}  // namespace

GitExpected<std::string> checkout_form_of(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
                                          std::string text) {
  GitCommand store = new_git_command(handles, dir);
  store.args = {"hash-object", "-w", "--no-filters", "--stdin"};
  auto stored = run_git_command_with_stdin_bytes(std::move(store), vcs::CancellationToken(), std::move(text));
  if (!stored) return std::unexpected(attach_git_error_class(std::move(stored.error())));
  const std::string id(trim(stored->stdout_bytes));
  if (!is_hex_object_id(id)) return std::unexpected(vcs::VcsError::internal("not an object id: " + id));
  GitCommand smudge = new_git_command(handles, dir);
  smudge.args = {"cat-file", "--filters", "--path=" + std::string(path), id};
  auto out = run_git_command_bytes_as_is(std::move(smudge), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_bytes);
}

GitExpected<void> restore_filtered_blob(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
                                        std::string_view oid) {
  auto target = safe_worktree_target(dir, path);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path folder = target->has_parent_path() ? target->parent_path() : dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec, "could not create " + folder.string()));

  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(std::random_device{}());
  fs::path temp;
  for (int attempt = 0; attempt < 65536 && temp.empty(); ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
    const fs::path candidate = folder / name;
    std::FILE* created = std::fopen(candidate.c_str(), "wx");
    if (created) {
      std::fclose(created);
      temp = candidate;
    } else if (errno != EEXIST) {
      return std::unexpected(io_error(std::error_code(errno, std::generic_category()), "temporary file"));
    }
  }
  if (temp.empty())
    return std::unexpected(io_error(std::make_error_code(std::errc::file_exists), "too many temporary files exist"));

  GitCommand cat = new_git_command(handles, dir);
  cat.add_args({"cat-file", "--filters", "--path=" + std::string(path), std::string(oid)});
  if (auto written = run_git_command_to_file(std::move(cat), vcs::CancellationToken(), temp); !written) {
    fs::remove(temp, ec);
    return std::unexpected(std::move(written.error()));
  }
  // The new file would otherwise drop the executable bit of the one it
  // replaces, and staging it would record that as a mode change.
  if (const auto replaced = fs::symlink_status(*target, ec); !ec && fs::is_regular_file(replaced)) {
    fs::permissions(temp, replaced.permissions(), ec);
  } else if (indexed_as_executable(handles, dir, path, oid)) {
    // With no file to take the mode from, a side committed executable would
    // come out plain and be staged as a mode change. Execute goes to whoever
    // may read, as git's own checkout gives it under the umask.
    const auto made = static_cast<unsigned>(fs::status(temp, ec).permissions());
    if (!ec) fs::permissions(temp, fs::perms(made | ((made & 0444) >> 2)), ec);
  }
  ec.clear();
  // Renamed unflushed, a power cut could leave an empty file under the name.
  if (auto synced = vcs::sync_file(temp); !synced) {
    fs::remove(temp, ec);
    return std::unexpected(io_error(synced.error(), "could not flush " + temp.string()));
  }
  fs::rename(temp, *target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(io_error(ec, "could not replace " + target->string()));
  }
  return {};
}

GitExpected<bool> submodule_has_local_only_commits(const GitRunnerHandles& handles, const fs::path& sub,
                                                   const std::optional<std::string>& commit) {
  std::vector<std::string> args = {"rev-list", "-n", "1", "HEAD", "--not"};
  if (commit && is_hex_object_id(*commit)) {
    GitCommand probe = new_git_command(handles, sub);
    probe.add_args({"cat-file", "-e", *commit + "^{commit}"});
    probe.lock_mode = GitLockMode::Unserialized;
    if (run_git_command(std::move(probe), vcs::CancellationToken())) args.push_back(*commit);
  }
  args.insert(args.end(), {"--branches", "--remotes", "--tags", "--"});
  GitCommand command = new_git_command(handles, sub);
  command.args = std::move(args);
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run(std::move(command));
  if (!out) return std::unexpected(std::move(out.error()));
  return !trim(out->stdout_bytes).empty();
}

GitExpected<SubmoduleUpdateReport> move_submodule_to_side(const GitRunnerHandles& handles, const fs::path& dir,
                                                          std::string_view path, std::string_view oid) {
  const fs::path sub = dir / std::string(path);
  const bool checked_out = is_safe_relative_path(path) && marker_exists(sub / ".git");
  bool local_only = false;
  if (checked_out) {
    auto answer = submodule_has_local_only_commits(handles, sub, std::string(oid));
    if (!answer) return std::unexpected(std::move(answer.error()));
    local_only = *answer;
  }
  if (auto set = set_gitlink_in_index(handles, dir, oid, path); !set) return std::unexpected(std::move(set.error()));
  SubmoduleUpdateReport report;
  if (!checked_out) return report;
  const std::string shown = replace_all(path, "\\", "/");
  if (local_only) {
    report.skipped.push_back({shown, KeptReason::LocalCommits});
    return report;
  }
  // The move would carry or refuse them; either way the user's edits must
  // stay where they are.
  if (submodule_has_changes(handles, sub)) {
    report.skipped.push_back({shown, KeptReason::LocalChanges});
    return report;
  }
  // The index now records `oid`: the move to the recorded commit goes there.
  return move_submodule_to_recorded(handles, dir, path, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
}

GitExpected<std::optional<SubmoduleUpdateReport>> resolve_submodule_conflict(
    const GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
    const std::vector<UnmergedIndexEntry>& entries, int git_side_stage) {
  using Result = std::optional<SubmoduleUpdateReport>;
  const auto chosen = std::ranges::find_if(entries, [&](const auto& e) { return e.stage == git_side_stage; });
  if (chosen == entries.end()) {
    if (auto removed = remove_path_from_index(handles, dir, path); !removed)
      return std::unexpected(std::move(removed.error()));
    return Result(SubmoduleUpdateReport{});
  }
  if (chosen->mode != "160000") return Result();
  const bool both = std::ranges::any_of(entries, [](const auto& e) { return e.stage == 2; }) &&
                    std::ranges::any_of(entries, [](const auto& e) { return e.stage == 3; });
  if (both) {
    auto moved = move_submodule_to_side(handles, dir, path, chosen->oid);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return Result(std::move(*moved));
  }
  if (auto set = set_gitlink_in_index(handles, dir, chosen->oid, path); !set)
    return std::unexpected(std::move(set.error()));
  return Result(SubmoduleUpdateReport{});
}

std::string in_encoding_of(const fs::path& target, std::string content) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return content;
  const auto bytes = detail::read_regular_file_bytes(target);
  if (!bytes) return content;
  const std::string_view old(*bytes);
  const bool big = old.starts_with("\xFE\xFF");
  if (!big && !old.starts_with("\xFF\xFE")) return content;
  // Read as the editor reads it: a file that does not decode, or holds
  // U+0000 (UTF-32 begins with the same mark), was never shown as text.
  const auto text = vossel::error_set::decode_utf16(old.substr(2), big);
  if (!text || text->find('\0') != std::string::npos) return content;
  std::string_view edited(content);
  if (edited.starts_with("\xEF\xBB\xBF")) edited.remove_prefix(3);  // the mark is put back once
  return std::string(old.substr(0, 2)) + vossel::error_set::encode_utf16(edited, big);
}

GitExpected<ResolvedBlobs> resolve_conflict_path(const GitRunnerHandles& handles, const fs::path& dir,
                                                 std::string_view path, const ConflictResolution& resolution) {
  if (auto refused = require_single_path(path); !refused) return std::unexpected(std::move(refused.error()));
  if (auto folder = require_nothing_indexed_beneath(handles, dir, path); !folder)
    return std::unexpected(std::move(folder.error()));
  const auto rebase = rebase_in_progress(handles, dir);
  if (!rebase) return std::unexpected(std::move(rebase.error()));
  ResolvedBlobs blobs;
  // Settling the path removes its stages from the index: ids not read now
  // are gone, and the conflict could never be put back.
  auto staged = run(literal(handles, dir, {"ls-files", "--stage", "--", std::string(path)}, true));
  if (!staged) return std::unexpected(std::move(staged.error()));
  blobs = parse_stage_blobs(staged->stdout_bytes);
  const bool no_stages = !blobs.base_oid && !blobs.ours_oid && !blobs.theirs_oid;
  auto not_in_conflict = [&] {
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{std::string(path) + " is not in conflict."}));
  };

  if (path == ".gitattributes") {
    // Uniting three empty sides would empty the user's file.
    if (no_stages) return not_in_conflict();
    if (auto merged = union_merge_gitattributes(handles, dir, blobs); !merged)
      return std::unexpected(std::move(merged.error()));
    return blobs;
  }

  using Kind = ConflictResolution::Kind;
  if (resolution.kind == Kind::Resolved) {
    // A nested repository has no text to merge by hand: only a side names
    // the commit its gitlink should record.
    auto submodule = is_submodule_path(handles, dir, path);
    if (!submodule) return std::unexpected(std::move(submodule.error()));
    if (*submodule)
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{"Choose a side for " + std::string(path) +
                                                                        " instead."}));
    if (resolution.content) {
      auto target = safe_worktree_target(dir, path);
      if (!target) return std::unexpected(std::move(target.error()));
      if (auto written = write_worktree_file(*target, in_encoding_of(*target, *resolution.content)); !written)
        return std::unexpected(std::move(written.error()));
    }
    if (auto added = add_path(handles, dir, path); !added) return std::unexpected(std::move(added.error()));
    return blobs;
  }

  // Checking out a side of a resolved path restores the index copy over
  // whatever the user changed since.
  if (no_stages && !trim(staged->stdout_bytes).empty()) return not_in_conflict();
  const bool ours = (resolution.kind == Kind::Ours) != *rebase;
  auto gitlinks = unmerged_gitlink_entries(handles, dir, path);
  if (!gitlinks) return std::unexpected(std::move(gitlinks.error()));
  if (*gitlinks) {
    auto resolved = resolve_submodule_conflict(handles, dir, path, **gitlinks, ours ? 2 : 3);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (*resolved) {
      for (const PathFailure& failure : (*resolved)->failed)
        logging::log(logging::Level::Warn, "app", "submodule update failed",
                     {{"path", failure.path}, {"error", failure.error}});
      return blobs;
    }
  }
  // The chosen side deleted the file: git has no version of it to check out.
  if (!no_stages && !(ours ? blobs.ours_oid : blobs.theirs_oid)) {
    if (auto removed = remove_path_from_index(handles, dir, path); !removed)
      return std::unexpected(std::move(removed.error()));
    if (auto target = safe_worktree_target(dir, path)) {
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(*target, ec))) fs::remove(*target, ec);
    }
    return blobs;
  }
  if (auto checked = checkout_conflict_side(handles, dir, ours ? "--ours" : "--theirs", path); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto added = add_path(handles, dir, path); !added) return std::unexpected(std::move(added.error()));
  return blobs;
}

}  // namespace tw2::git
