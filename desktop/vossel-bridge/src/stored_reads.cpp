/*
 * Serves file contents and live state of an open project: bytes of a path at a revision, the same
 * content written to a destination file, and shared handles to the tree and change list. Every
 * entry point that takes a project id looks the project up first and reports a closed one before
 * anything else. The read and the write then hold the project's exclusive work until they return;
 * the slot getter runs no engine call and takes no hold.
 */
#include "stored_reads.hpp"

#include <filesystem>

#include "run_sync.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/state_slice.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "tw2/vossel/file_write_address.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {

namespace {

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// The length is tested before `text[64]` is read, so a short text never indexes past its end. The
// longer form is 64 digits, the dash at index 64 and 32 digits from index 65: 97 characters.
bool is_content_address(std::string_view text) {
  if (text.size() == 64) return all_hex(text);
  return text.size() == 97 && text[64] == '-' && all_hex(text.substr(0, 64)) && all_hex(text.substr(65));
}

std::expected<std::string, std::string> read_stored_file(const BridgeProjects& projects, const std::string& project_id,
                                                         const std::string& revision, const std::string& path) {
  auto project = projects.find(project_id);
  if (!project) return std::unexpected(commands::not_open_text(project_id));
  auto work = project->exclusive();
  auto bytes = run_to_end(project->provider().provider_read_file_at_revision(revision, path));
  if (bytes) return std::move(*bytes);
  // Revision ids and content addresses look alike: a name that is no
  // revision may be the address a file tree's key carries.
  if (!is_content_address(revision)) return std::unexpected(bytes.error().display());
  // The guard exists before the engine writes anything, so each return below, failed or not,
  // removes the temporary file. It uses the error-code overload because a destructor must not
  // throw, and a file that was never created is no problem.
  const auto temp = vossel_service::blob_temp_path();
  struct RemoveTemp {
    std::filesystem::path path;
    ~RemoveTemp() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_temp{temp};
  // The hash alone (what the loaded tree's keys carry) names no stored
  // content by itself: the version the current revision holds at `path`
  // gives its full address.
  const bool hash_alone = revision.size() == 64;
  const vossel::BackendReadContext context{project->repository_root(), project->environment().identity(),
                                           vossel::LogScope{}};
  // A 64-character name is resolved through `path` at HEAD; a 97-character one goes to the engine
  // as it stands, and `path` then matters only for the error text.
  auto written = hash_alone ? vossel::backend_file_write_version(context, "HEAD", path, revision, temp)
                            : vossel::backend_file_write_address(context.repository_path, context.identity, revision,
                                                                 temp, context.log_scope);
  if (!written) return std::unexpected(bytes.error().display() + "; as a content address: " + written.error().display());
  auto stored = vcs::read_whole_file(temp);
  // Two layers can fail: the outer one carries a read error, while an empty inner value has no
  // error of its own and is reported as a missing file.
  if (!stored || !*stored)
    return std::unexpected("cannot read the stored content of " + path + ": " +
                           (stored ? std::make_error_code(std::errc::no_such_file_or_directory) : stored.error()).message());
  return std::move(**stored);
}

std::expected<void, std::string> write_stored_file(const BridgeProjects& projects, const std::string& project_id,
                                                   const std::string& revision, const std::string& path,
                                                   const std::filesystem::path& destination) {
  auto project = projects.find(project_id);
  if (!project) return std::unexpected(commands::not_open_text(project_id));
  auto work = project->exclusive();
  auto written = vossel::backend_file_write(vossel_service::engine_backend_queries(), project->repository_root(),
                                            project->engine_identity(), revision,
                                            (project->repository_root() / path).string(), destination.string(),
                                            vossel::LogScope{});
  if (!written) return std::unexpected(written.error().display());
  return {};
}

std::optional<ProjectTreeSlots> project_tree_slots(const BridgeProjects& projects, const std::string& project_id) {
  auto project = projects.find(project_id);
  if (!project) return std::nullopt;
  const vossel_service::SharedVosselState& state = project->service().shared_state();
  ProjectTreeSlots slots;
  slots.root = state->root();
  // These pointers aim at members but share ownership of the whole state, so a holder keeps the
  // state alive even after the project itself is gone. The lambda below copies `state` for the
  // same reason.
  slots.tree = std::shared_ptr<git_service::StateSlice<git_service::ArenaTree>>(state, &state->tree);
  slots.changes = std::shared_ptr<git_service::StateSlice<git_service::ChangesState>>(state, &state->changes);
  // The front end reads both trees through the tree slice's event.
  slots.publish_tree = [state] {
    const std::uint8_t tree[] = {static_cast<std::uint8_t>(vossel_service::SliceKind::Tree)};
    state->publish_changes(tree);
  };
  return slots;
}

}  // namespace tw2::vossel_bridge
