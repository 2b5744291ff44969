/*
 * Answers page commands that track preview work as an operation, drag project files out, pick an
 * image and check a media address. Handlers that take arguments read them first and return the
 * reader's error before they touch shared state. The three preview commands are tied together by
 * the id that the start returns and the page sends back. The handlers share one MediaState, which
 * gives them the operations registry, the open projects and the set of picked files.
 * start_frontend_operation stands outside the unnamed namespace because the import-drop commands
 * begin their operations with it too.
 */
#include "tw2/commands/media/frontend_commands.hpp"

#include <sys/stat.h>

#include "tw2/command_helpers/shared_helpers.hpp"
#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/thumbnail_resolution.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/revisions.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

// Registers work that the page itself carries out and returns the operation's id, by which later
// calls update or finish it. Without an operations registry nothing begins and the caller gets an
// error text.
std::expected<std::string, std::string> start_frontend_operation(MediaState& state, std::string kind, std::string icon,
                                                                 std::string title, const std::string& project_id) {
  if (!state.operations) return std::unexpected(std::string(kNoOperationsRegistryText));
  OperationRecord record;
  record.kind = std::move(kind);
  record.icon = std::move(icon);
  record.title = std::move(title);
  record.project_id = project_id;
  // A project that is not open is no error here; the operation then carries an empty project name.
  auto project = state.registry->get(project_id);
  record.project_name = project ? project->name : std::string();
  // Front-end work never takes part in the one-operation-per-project rule.
  record.exclusive = false;
  return state.operations->begin_unscoped(std::move(record))->id;
}

namespace {

CommandResult frontend_fail(std::string text) { return std::unexpected(json(std::move(text))); }

CommandResult preview_op_start(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto title = dispatch::read_string(a, "title");
  if (!title) return std::unexpected(title.error());
  auto id = start_frontend_operation(state, "prepare_preview", "3d", *title, *project);
  if (!id) return frontend_fail(id.error());
  return json(*id);
}

// Changes the progress, the description, or both, of a running operation. The arguments are
// checked before the registry, so a malformed call gets its argument error even when there is no
// registry.
CommandResult preview_op_update(MediaState& state, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "id");
  if (!id) return std::unexpected(id.error());
  std::optional<float> progress;
  // A missing progress and an explicit null mean the same: leave it alone. Any other value that is
  // not a number is refused.
  if (const json* p = a.get("progress"); p && !p->is_null()) {
    if (!p->is_number()) return std::unexpected(dispatch::arg_error(a, "progress", dispatch::type_error_text(*p, "f32")));
    progress = p->get<float>();
  }
  auto description = dispatch::read_opt_string(a, "description");
  if (!description) return std::unexpected(description.error());
  if (!state.operations) return frontend_fail(std::string(kNoOperationsRegistryText));
  OperationUpdate update;
  // Only values that were given are set, so an update with progress 0.5 and no description leaves
  // the description unset in the request.
  if (*description) update.description = std::optional<std::string>(**description);
  if (progress) update.progress = std::optional<float>(*progress);
  state.operations->update(*id, update);
  return json(nullptr);
}

CommandResult preview_op_finish(MediaState& state, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "id");
  if (!id) return std::unexpected(id.error());
  if (!state.operations) return frontend_fail(std::string(kNoOperationsRegistryText));
  state.operations->finish(*id);
  return json(nullptr);
}

// A refusal is a normal result with a status, not a command error, so the page can tell "this file
// may not be dragged" from a call that failed. The ordered object keeps status ahead of reason.
nlohmann::ordered_json forbidden(std::string_view reason) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "forbidden";
  out["reason"] = reason;
  return out;
}

// Whether the working-copy file still equals the file at `commit`: git
// reports no change for it between the two. `path` is the file's path inside
// the repository at `repo_root`.
std::expected<bool, std::string> file_matches_commit(const OpenProject& project, const fs::path& repo_root,
                                                     const std::string& commit, const std::string& path) {
  // Git would read a revision that begins with "-" as an option, so it is refused before it
  // reaches the command line.
  if (commit.empty() || commit.starts_with("-")) return std::unexpected("invalid commit " + commit);
  auto changes = git::diff_numstat(project.git_handles, repo_root, git::NumstatQuery{false, commit, path});
  if (!changes) return std::unexpected(changes.error().display());
  // An empty list means no difference, so the file matches; a failed git call was returned above
  // as an error and is never taken for a match.
  return changes->empty();
}

// Turns project-relative paths into absolute ones for a drag out of the app. One bad path refuses
// the whole drag: a missing file or a changed version gives a forbidden status, while a closed
// project or a path outside it gives an error. The commit is compared only after every path was
// found on disk.
CommandResult resolve_drag_paths(MediaState& state, const CommandArgs& a) {
  auto project_id = dispatch::read_uuid(a, "projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto paths = dispatch::read_string_list(a, "paths");
  if (!paths) return std::unexpected(paths.error());
  auto commit = dispatch::read_opt_string(a, "commitId");
  if (!commit) return std::unexpected(commit.error());
  auto project = state.registry->get(*project_id);
  if (!project) return frontend_fail(not_open_text(*project_id));
  json absolute = json::array();
  for (const auto& rel : *paths) {
    // A drag carries only files of the project.
    auto joined = contain_project_path(project->root, rel);
    if (!joined) return frontend_fail(joined.error());
    // stat would look at the name before a NUL, which may be another file.
    struct stat st {};
    if (joined->native().find('\0') != std::string::npos || ::stat(joined->c_str(), &st) != 0)
      return forbidden("not_on_disk");
    absolute.push_back(path_text(*joined));
  }
  // With no path there is no repository to compare in, whatever the project.
  if (*commit && !paths->empty()) {
    if (project->kind != ProjectKind::Git) return frontend_fail("operation not yet supported on Vossel projects");
    // The commit belongs to the repository that holds the file, which for a
    // file of a nested repository is not the project's.
    const std::vector<std::string> nested =
        state.nested_repositories ? state.nested_repositories(*project) : std::vector<std::string>{};
    for (const auto& rel : *paths) {
      // Normalizing first matters because the split works on path text: "a/../b.png" has to be
      // looked up as "b.png".
      const auto [repo_key, inner] =
          command_helpers::split_path_by_roots(nested, fs::path(rel).lexically_normal().generic_string());
      // An empty key stands for the project's own repository. With the key "libs/art" the
      // comparison runs in that folder under the root, on the path inside it.
      const fs::path repo_root = repo_key.empty() ? project->root : project->root / repo_key;
      auto same = file_matches_commit(*project, repo_root, **commit, inner);
      if (!same) return frontend_fail(same.error());
      if (!*same) return forbidden("outdated_version");
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "ok";
  out["absolute_paths"] = std::move(absolute);
  return out;
}

CommandResult pick_image_file(MediaState& state) {
  if (!state.pick_file) return frontend_fail("the file picker is not available");
  auto chosen = state.pick_file("Images", {"png", "jpg", "jpeg", "webp"});
  // Ending the picker without a choice is no failure, so the page gets null instead of an error.
  if (!chosen) return json(nullptr);
  // A file the user chose may be handed back by the page later.
  state.picked->add(*chosen);
  return json(path_text(*chosen));
}

CommandResult server_media_path(const CommandArgs& a) {
  auto url = dispatch::read_string(a, "url");
  if (!url) return std::unexpected(url.error());
  std::string head = url->substr(0, std::min<std::size_t>(8, url->size()));
  // The cut can fall inside a multibyte character. The whole text is compared then, which gives
  // the same answer since only its start counts.
  if (!dispatch::is_valid_utf8(head)) head = *url;
  for (auto& c : head)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (head.starts_with("https://") || head.starts_with("http://")) return json(*url);
  return frontend_fail("not_found");
}

}  // namespace

// Each handler that needs the state holds its own shared pointer, so the state lives as long as
// the dispatcher keeps the handler.
void install_frontend_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  d.set_body("preview_op_start", [state](const CommandArgs& a) { return preview_op_start(*state, a); });
  d.set_body("preview_op_update", [state](const CommandArgs& a) { return preview_op_update(*state, a); });
  d.set_body("preview_op_finish", [state](const CommandArgs& a) { return preview_op_finish(*state, a); });
  d.set_body("resolve_drag_paths", [state](const CommandArgs& a) { return resolve_drag_paths(*state, a); });
  // The picker stays open as long as the user likes: never on a worker of the runtime.
  set_blocking_body(d, "pick_image_file", state, [state](const CommandArgs&) { return pick_image_file(*state); });
  d.set_body("server_media_path", [](const CommandArgs& a) { return server_media_path(a); });
}

}  // namespace tw2::commands::media
