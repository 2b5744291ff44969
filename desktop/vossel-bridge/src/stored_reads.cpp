#include "stored_reads.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "run_sync.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/vossel/file_write_address.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {

namespace {

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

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
  auto written = hash_alone ? vossel::backend_file_write_version(context, "HEAD", path, revision, temp)
                            : vossel::backend_file_write_address(context.repository_path, context.identity, revision,
                                                                 temp, context.log_scope);
  if (!written) return std::unexpected(bytes.error().display() + "; as a content address: " + written.error().display());
  std::ifstream in(temp, std::ios::binary);
  std::string stored{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof()) return std::unexpected("cannot read the stored content of " + path);
  return stored;
}

std::optional<StoredFileFacts> stored_file_facts(const BridgeProjects& projects, const std::string& project_id,
                                                 const std::vector<std::string>& paths) {
  auto project = projects.find(project_id);
  if (!project) return std::nullopt;
  auto& state = project->service().state();
  StoredFileFacts facts;
  const bool tree = state.tree.with_value([&](const git_service::ArenaTree& listed) {
    for (const auto& path : paths)
      if (const auto* node = git_service::arena_tree_lookup_path(listed, path); node && node->blob_id)
        facts.versions[path] = *node->blob_id;
  });
  const bool changes = state.changes.with_value([&](const git_service::ChangesState& changed) {
    for (const auto& path : paths)
      if (const auto* node = git_service::arena_tree_lookup_path(changed.tree, path);
          node && node->status != git_service::NodeStatus::Unchanged)
        facts.changed.insert(path);
  });
  if (!tree || !changes) return std::nullopt;
  return facts;
}

}  // namespace tw2::vossel_bridge
