/*
 * Puts a path back into the conflicted state after it was resolved. The object ids of base, ours
 * and theirs come from the caller or are worked out from the operation in progress; they are then
 * given modes, written to the index as stages 1 to 3, and merged again into a working file with
 * conflict markers. Arrays of three keep the order base, ours, theirs throughout, so slot i is
 * index stage i + 1. Checks on the path and ids come before the first index change, because a
 * failure after it leaves the index already altered.
 */
#include "tw2/git/mark_unresolved.hpp"

#include <cstdio>
#include <fstream>

#include <stdlib.h>
#include <unistd.h>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// The id of `path` at `revision`; none when the revision has no such entry.
// `rev-parse <rev>:<path>` fails alike for a missing path and a failed
// read; ls-tree lists nothing for the one and fails for the other.
GitExpected<std::optional<std::string>> object_id_at(const GitRunnerHandles& handles, const fs::path& dir,
                                                     std::string_view revision, std::string_view path) {
  // Literal pathspecs keep a name with '*' or '[' from being taken as a pattern.
  GitCommand list = git_command_literal_pathspecs(new_git_command(handles, dir));
  // --full-tree makes the path count from the top of the tree, whatever folder the command runs
  // in.
  list.args = {"ls-tree", "-z", "--full-tree", "--end-of-options", std::string(revision), "--", std::string(path)};
  list.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(list), vcs::CancellationToken());
  if (!out) {
    // An unborn HEAD has no tree to list, and no side either.
    if (revision == "HEAD")
      if (auto unborn = head_is_unborn(handles, dir); unborn && *unborn) return std::nullopt;
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  }
  for (auto entry : split(out->stdout_bytes, '\0')) {
    const auto tab = entry.find('\t');
    // An entry reads "100644 blob <id>", a tab, then the path. The path must match exactly, and
    // the id is the third field before the tab.
    if (tab == std::string_view::npos || entry.substr(tab + 1) != path) continue;
    const auto fields = split_whitespace(entry.substr(0, tab));
    if (fields.size() == 3) return std::string(fields[2]);
  }
  return std::nullopt;
}

// Temporary files removed when the rebuild ends, on every path.
struct TempFiles {
  std::vector<fs::path> paths;
  ~TempFiles() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
  std::optional<fs::path> create(std::string_view content) {
    // A missing temporary folder is one more failed rebuild, not an exception.
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (folder / "tw-side-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name into pattern, so the string must be
    // writable and is the real path afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::nullopt;
    ::close(fd);
    // Recorded before the content is written, so the destructor also removes a file whose write
    // failed.
    paths.emplace_back(pattern);
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Tested after close, since buffered bytes may fail to reach the disk only then.
    if (!out) return std::nullopt;
    return paths.back();
  }
};

// The merged working file, or nothing when any step of it fails.
std::optional<std::string> rebuild_conflict_text(const GitRunnerHandles& handles, const fs::path& dir,
                                                 std::string_view path, const std::array<std::optional<std::string>, 3>& ids) {
  std::array<std::string, 3> contents;  // base, ours, theirs
  for (int i = 0; i < 3; ++i) {
    // An absent side stays an empty string and is merged as an empty file, so a path added on both
    // sides still gets a merge with an empty base.
    if (!ids[i]) continue;
    GitCommand cat = new_git_command(handles, dir);
    cat.add_args({"cat-file", "-p", *ids[i]});
    auto blob = run_git_command_bytes(std::move(cat), vcs::CancellationToken());
    if (!blob) return std::nullopt;
    contents[i] = std::move(blob->stdout_bytes);
  }
  TempFiles temp;
  // The creation order does not matter, but merge-file below expects ours, base, theirs, which
  // differs from the order of the array.
  auto ours = temp.create(contents[1]);
  auto base = temp.create(contents[0]);
  auto theirs = temp.create(contents[2]);
  if (!ours || !base || !theirs) return std::nullopt;
  const std::string name = fs::path(std::string(path)).filename().string();
  const std::string label = name.empty() ? "ours" : name;
  GitCommand merge = new_git_command(handles, dir);
  merge.args = {"merge-file", "--stdout", "-L" + label, "-L" + label + ".base", "-L" + label + ".theirs",
                ours->string(), base->string(), theirs->string()};
  // merge-file exits with the number of conflicts, capped at 127, so these codes are successful
  // merges with markers. Higher codes are real errors.
  for (int code = 1; code <= 127; ++code) merge.accepted_exit_codes.push_back(code);
  auto merged = run_git_command_bytes(std::move(merge), vcs::CancellationToken());
  if (!merged) return std::nullopt;
  // The sides are read as the index holds them (LF line ends, UTF-8, cleaned
  // by any filter). Written as merged, a path checked out with CRLF or in
  // UTF-16 would change in every line, or be one git can no longer add.
  auto working = checkout_form_of(handles, dir, path, std::move(merged->stdout_bytes));
  if (!working) return std::nullopt;
  return std::move(*working);
}

}  // namespace

// The output has one row for each id that is present, so row moves on only for those. With no
// base, a blob for ours and a commit for theirs, row 0 gives ours "100644" and row 1 gives theirs
// "160000".
std::array<std::optional<std::string>, 3> stage_modes_from_batch_check(const ResolvedBlobs& blobs,
                                                                       std::string_view output) {
  std::array<std::optional<std::string>, 3> modes;
  const std::array<const std::optional<std::string>*, 3> ids = {&blobs.base_oid, &blobs.ours_oid, &blobs.theirs_oid};
  const auto rows = lines(output);
  std::size_t row = 0;
  for (int i = 0; i < 3; ++i) {
    if (!*ids[i]) continue;
    if (row >= rows.size()) break;
    const auto fields = split_whitespace(rows[row++]);
    if (fields.size() < 2) continue;
    // A submodule's commit normally lives in the submodule's own repository, so the outer one
    // reports it as missing; that is taken as a submodule entry too.
    if (fields[1] == "commit" || fields[1] == "missing") modes[i] = "160000";
    else if (fields[1] == "blob") modes[i] = "100644";
  }
  return modes;
}

// Works out the three sides from the marker of the operation that stopped. Ours is HEAD in each
// case; theirs and base depend on the operation. A side whose revision lacks the path stays empty,
// and with no marker found just ours is filled.
GitExpected<ResolvedBlobs> find_conflict_sides(const GitRunnerHandles& handles, const fs::path& dir,
                                               std::string_view path) {
  ResolvedBlobs blobs;
  // Unread markers would pass for no operation in progress, and the path
  // would lose the stages of its other sides.
  auto git_dir_out = query_git_dir(handles, dir);
  if (!git_dir_out) return std::unexpected(std::move(git_dir_out.error()));
  const fs::path& git_dir = *git_dir_out;
  std::optional<std::string> theirs_ref, base_ref;
  bool merge_base = false;
  if (marker_exists(git_dir / "MERGE_HEAD")) {
    theirs_ref = "MERGE_HEAD";
    merge_base = true;
  } else if (marker_exists(git_dir / "CHERRY_PICK_HEAD")) {
    theirs_ref = "CHERRY_PICK_HEAD";
    // A cherry-pick applies the change from the commit's parent to the commit, so the parent is
    // the base.
    base_ref = "CHERRY_PICK_HEAD~1";
  } else if (marker_exists(git_dir / "REVERT_HEAD")) {
    // A revert applies the change backwards: the reverted commit is the base and its parent is
    // theirs.
    theirs_ref = "REVERT_HEAD~1";
    base_ref = "REVERT_HEAD";
  } else {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
      if (!marker_exists(git_dir / name)) continue;
      const std::string stopped(trim(read_marker_text(git_dir / name / "stopped-sha")));
      // A rebase folder without a stopped commit says nothing about theirs, so the other folder is
      // tried.
      if (stopped.empty()) continue;
      theirs_ref = stopped;
      merge_base = true;
      break;
    }
  }
  auto ours = object_id_at(handles, dir, "HEAD", path);
  if (!ours) return std::unexpected(std::move(ours.error()));
  blobs.ours_oid = std::move(*ours);
  // A value starting with '-' would be read by git as an option. The result then holds ours alone.
  if (!theirs_ref || theirs_ref->starts_with('-')) return blobs;
  auto theirs = object_id_at(handles, dir, *theirs_ref, path);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  blobs.theirs_oid = std::move(*theirs);
  if (merge_base) {
    // Exit 1 with no output: histories without a common commit, so no base.
    GitCommand find_base = git_command_accept_exit_code(new_git_command(handles, dir), {1});
    find_base.args = {"merge-base", "HEAD", *theirs_ref};
    find_base.lock_mode = GitLockMode::Unserialized;
    auto base = run_git_command(std::move(find_base), vcs::CancellationToken());
    if (!base) return std::unexpected(attach_git_error_class(std::move(base.error())));
    base_ref = std::string(trim(base->stdout_text));
    if (base_ref->empty()) return blobs;
  }
  if (base_ref) {
    auto found = object_id_at(handles, dir, *base_ref, path);
    if (!found) return std::unexpected(std::move(found.error()));
    blobs.base_oid = std::move(*found);
  }
  return blobs;
}

// Recorded ids win over a search, which is needed when no operation is in progress any more. The
// order matters: validate, find ids and modes, clear the index entry, write the stages, then
// rebuild the working file.
GitExpected<void> mark_paths_unresolved(const GitRunnerHandles& handles, const fs::path& dir, std::string_view path,
                                        const std::optional<ResolvedBlobs>& recorded) {
  if (contains(path, "\t") || contains(path, "\n"))
    return std::unexpected(vcs::VcsError::internal(
        "mark_unresolved: path contains tab or newline, which would break update-index --index-info: " +
        std::string(path)));
  auto target = safe_worktree_target(dir, path);
  if (!target) return std::unexpected(std::move(target.error()));
  // A folder's tree would go into the index as a file stage, and git would
  // drop every entry beneath it, conflicts included, to make room.
  if (auto folder = require_nothing_indexed_beneath(handles, dir, path); !folder) return folder;

  // These ids are later written into line-based input for git, where a stray space or newline
  // would change the meaning of a line.
  if (recorded)
    for (const auto* id : {&recorded->base_oid, &recorded->ours_oid, &recorded->theirs_oid})
      if (*id && !is_hex_object_id(**id))
        return std::unexpected(vcs::VcsError::internal("mark_unresolved: not an object id: " + **id));
  auto found = recorded ? GitExpected<ResolvedBlobs>(*recorded) : find_conflict_sides(handles, dir, path);
  if (!found) return std::unexpected(std::move(found.error()));
  const ResolvedBlobs& blobs = *found;
  std::array<std::optional<std::string>, 3> ids = {blobs.base_oid, blobs.ours_oid, blobs.theirs_oid};

  StageModes modes;
  // With a .gitmodules file the sides may differ in kind, for example a file on one and a
  // submodule on the other, so git is asked for the type of each object.
  if (marker_exists(dir / ".gitmodules")) {
    std::string input;
    for (const auto& id : ids)
      if (id) input += *id + "\n";
    if (!input.empty()) {
      GitCommand check = new_git_command(handles, dir);
      check.add_args({"cat-file", "--batch-check"});
      auto out = run_git_command_with_stdin(std::move(check), vcs::CancellationToken(), std::move(input));
      if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
      modes = keep_gitlink_stage_modes(stage_modes_from_batch_check(blobs, out->stdout_text));
    }
  } else {
    auto submodule = is_submodule_path(handles, dir, path);
    if (!submodule) return std::unexpected(std::move(submodule.error()));
    // Here one answer covers the path, so each side present gets the same mode.
    for (int i = 0; i < 3; ++i)
      if (ids[i]) modes[i] = *submodule ? "160000" : "100644";
  }
  bool gitlink = false;
  for (int i = 0; i < 3; ++i) {
    // A stage needs both an id and a mode. A side with just one of them is dropped here, which
    // lets the code below dereference the mode wherever an id is set.
    if (!modes[i] || !ids[i]) modes[i].reset(), ids[i].reset();
    gitlink = gitlink || modes[i] == "160000";
  }

  // Clears the path's present entries so that just the stages written below remain. git rm fails
  // for a path the index does not have, which is no obstacle here, so a failure is logged and
  // passed over.
  GitCommand rm = git_command_literal_pathspecs(new_git_command(handles, dir));
  rm.args = {"rm", "--cached", "-f", "-q", "--", std::string(path)};
  if (auto removed = run_git_command(std::move(rm), vcs::CancellationToken()); !removed)
    logging::log(logging::Level::Trace, "git", "rm --cached before update-index --index-info: ignored",
                 {{"path", std::string(path)}, {"error", removed.error().display()}});

  // Each line is mode, id and stage, then a tab and the path. With ours and theirs present but no
  // base, the path gets a line for stage 2 and one for stage 3.
  std::string index_info;
  for (int i = 0; i < 3; ++i)
    if (ids[i]) index_info += *modes[i] + " " + *ids[i] + " " + std::to_string(i + 1) + "\t" + std::string(path) + "\n";
  if (!index_info.empty()) {
    GitCommand update = new_git_command(handles, dir);
    update.add_args({"update-index", "--index-info"});
    auto out = run_git_command_with_stdin(std::move(update), vcs::CancellationToken(), std::move(index_info));
    if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  }
  // A submodule entry is a commit id without text, so there is no working file to merge.
  if (gitlink) return {};
  // With no side known there is no conflict to rebuild: a merge of three
  // empty sides would only empty the user's file.
  if (!ids[0] && !ids[1] && !ids[2]) return {};

  GitCommand attr = git_command_literal_pathspecs(new_git_command(handles, dir));
  attr.args = {"check-attr", "-z", "filter", "--", std::string(path)};
  attr.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto filter = run_git_command(std::move(attr), vcs::CancellationToken());
  if (!filter) return std::unexpected(attach_git_error_class(std::move(filter.error())));
  // With -z the answer is path, attribute and value, each ended by NUL, so the value is the third
  // field.
  const auto fields = split(filter->stdout_text, '\0');
  // The blobs of an LFS path are small pointer texts; merging them would put conflict markers into
  // a pointer. One whole side is checked out instead, ours if it exists.
  if (fields.size() >= 3 && fields[2] == "lfs")
    return checkout_conflict_side(handles, dir, ids[1] ? "--ours" : "--theirs", path);

  if (auto merged = rebuild_conflict_text(handles, dir, path, ids)) {
    auto written = write_worktree_file(*target, *merged);
    if (written) return {};
    // An I/O failure on a symlink target is returned at once; other write failures fall through to
    // restoring our side below.
    if (written.error().is<vcs::vcs_errors::Io>() && fs::is_symlink(fs::symlink_status(*target))) return written;
  }
  // Reached when the merge could not be rebuilt or written: the file gets our version without
  // markers, while the index keeps its conflict stages.
  if (ids[1]) return restore_filtered_blob(handles, dir, path, *ids[1]);
  return {};
}

}  // namespace tw2::git
