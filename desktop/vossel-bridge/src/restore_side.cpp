/*
 * Answers which paths a revision touched and carries out the engine's reset and write for a
 * restore. A caller takes the candidate set from restorable_paths, which filters
 * revision_changed_paths, while file_reset and file_write hand their arguments on to the engine.
 * The provider's methods are coroutines that await nothing: the engine calls run inline and block
 * whoever resumes them. Failures come back as the engine's own error, moved through unchanged.
 */
#include "restore_side.hpp"

#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {

namespace {

// True when no character differs from '0': "0000" passes, "00a0" stops at index 2 and fails. An
// empty id has no such character either, so it passes too.
bool all_zero(const std::string& id) { return id.find_first_not_of('0') == std::string::npos; }

}  // namespace

std::expected<std::vector<std::string>, vcs::VcsError> revision_changed_paths(const vossel::BackendReadContext& context,
                                                                             const std::string& revision,
                                                                             bool with_deleted) {
  auto info = vossel::backend_revision_info(context, revision);
  if (!info) return std::unexpected(std::move(info.error()));
  std::vector<std::string> out;
  // An all-zero parent means there is nothing to diff against, so the revision's whole dump stands
  // in for the diff and with_deleted has no effect.
  if (all_zero(info->parent)) {
    auto dump = vossel::backend_dump_at_rev(context, revision);
    if (!dump) return std::unexpected(std::move(dump.error()));
    for (const auto& entry : *dump)
      if ((entry.flags & 1) != 0 && !entry.path.empty()) out.push_back(entry.path);
    return out;
  }
  auto diff = vossel::backend_diff(context, info->parent, revision);
  if (!diff) return std::unexpected(std::move(diff.error()));
  // Status 2 marks a deletion, kept only on request.
  for (const auto& change : *diff)
    if (with_deleted || change.status != 2) out.push_back(change.path);
  return out;
}

asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> BridgeRestoreProvider::restorable_paths(
    std::string revision) {
  // Deletions are left out because the revision holds no content for them to restore.
  auto paths = revision_changed_paths(project_.read_context(scope_), revision, false);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  co_return std::set<std::string>(paths->begin(), paths->end());
}

asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> BridgeRestoreProvider::file_reset(
    std::string revision, std::vector<std::string> paths) {
  auto reset = vossel::backend_file_reset(project_.repository_root(), project_.engine_identity(), paths, revision, scope_);
  if (!reset) co_return std::unexpected(std::move(reset.error()));
  // The engine reports moved and removed paths only; every path it was
  // given is reset when the call succeeds.
  co_return paths;
}

asio::awaitable<std::expected<void, vcs::VcsError>> BridgeRestoreProvider::file_write(std::string revision,
                                                                                     std::string source,
                                                                                     std::filesystem::path target) {
  const auto queries = vossel_service::engine_backend_queries();
  co_return vossel::backend_file_write(queries, project_.repository_root(), project_.engine_identity(), revision,
                                       source, target.string(), vossel::LogScope{vcs::CancellationToken{}, std::nullopt});
}

}  // namespace tw2::vossel_bridge
