#pragma once
// The restore's back end calls for one open Vossel project: which paths a
// revision brought in, the engine's file reset and its file write.

#include "project_service.hpp"
#include "tw2/vossel_service/restore.hpp"

namespace tw2::vossel_bridge {

class BridgeRestoreProvider final : public vossel_service::RestoreProvider {
 public:
  BridgeRestoreProvider(BridgeProjectService& project, vossel::LogScope scope)
      : project_(project), scope_(std::move(scope)) {}

  // The paths the diff from the revision's first parent lists as added or
  // modified; every file of a revision without a parent.
  asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> restorable_paths(std::string revision) override;
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> file_reset(
      std::string revision, std::vector<std::string> paths) override;
  asio::awaitable<std::expected<void, vcs::VcsError>> file_write(std::string revision, std::string source,
                                                                 std::filesystem::path target) override;

 private:
  BridgeProjectService& project_;
  vossel::LogScope scope_;
};

// The paths `revision` changed (added, modified and deleted), as the diff
// from its first parent lists them; every file for a first revision.
std::expected<std::vector<std::string>, vcs::VcsError> revision_changed_paths(const vossel::BackendReadContext& context,
                                                                             const std::string& revision,
                                                                             bool with_deleted);

}  // namespace tw2::vossel_bridge
