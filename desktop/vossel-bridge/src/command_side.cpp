#include "command_side.hpp"

#include "run_sync.hpp"
#include "tw2/vossel_service/history_load.hpp"

namespace tw2::vossel_bridge {

BridgeCommandSide::BridgeCommandSide(std::shared_ptr<BridgeProjects> projects,
                                     std::shared_ptr<operations::VosselOperations> operations)
    : projects_(std::move(projects)), operations_(std::move(operations)) {}

BridgeCommandSide::Result<BridgeCommandSide::CappedRead> BridgeCommandSide::read_file_at_revision(
    const Handle& handle, const std::string& revision, const std::string& path, std::uint64_t limit,
    std::size_t head) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<CappedRead>();
  auto work = project->exclusive();
  auto bytes = run_to_end(project->provider().provider_read_file_at_revision(revision, path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  CappedRead out;
  out.size = bytes->size();
  if (bytes->size() <= limit) {
    out.whole = std::move(*bytes);
  } else {
    out.head = bytes->substr(0, head);
  }
  return out;
}

BridgeCommandSide::Result<std::vector<git::TimelineCommit>> BridgeCommandSide::history_page(const Handle& handle,
                                                                                            std::uint32_t offset,
                                                                                            std::uint32_t limit) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<git::TimelineCommit>>();
  auto work = project->exclusive();
  return run_to_end(vossel_service::timeline_commits_page(project->service(), project->provider(), offset, limit));
}

std::optional<std::string> BridgeCommandSide::current_branch(const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return std::nullopt;
  return project->current_branch();
}

}  // namespace tw2::vossel_bridge
