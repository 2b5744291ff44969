/*
 * Stages paths and moves in the working copy, each as one engine call followed by
 * finish_working_copy_op, whose result decides success. Plain staging brings its own online retry,
 * while a stage-move runs once and leaves it to the caller to choose the online variant.
 */
#include "tw2/vossel/change_stage.hpp"

#include "change_support.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/file.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

namespace {

std::expected<void, vcs::VcsError> stage_once(const std::filesystem::path& root, const std::string& identity,
                                              const std::vector<std::filesystem::path>& paths,
                                              const LogScope& log_scope) {
  const client::VosselGlobals globals = change_globals(root, identity);
  client::file::VosselFileStageArgs args;
  args.paths = build_interface_path_array(paths, root);
  args.case_change = kStageCaseChange;
  args.scan = 0;
  auto events = run_change_engine_call("stage", log_scope, [&](client::VosselEventCallback callback) {
    return client::file::stage(globals, args, std::move(callback));
  });
  // Failed calls pass through here as well, so an engine error and a failure in the finishing step
  // reach the caller the same way.
  auto finished = finish_working_copy_op(root, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

}  // namespace

std::expected<void, vcs::VcsError> backend_stage(const std::filesystem::path& root, const std::string& identity,
                                                 const std::vector<std::filesystem::path>& paths,
                                                 const LogScope& log_scope) {
  // The lambda repeats the whole of stage_once, globals included. They carry the local-only flag,
  // so a record kept from the first attempt would hold the old decision in the second.
  return run_with_online_retry(root, [&] { return stage_once(root, identity, paths, log_scope); });
}

std::expected<void, vcs::VcsError> backend_stage_move(const std::filesystem::path& root, const std::string& identity,
                                                      const std::filesystem::path& from,
                                                      const std::filesystem::path& to, const LogScope& log_scope) {
  const client::VosselGlobals globals = change_globals(root, identity);
  // Both ends are joined to the root: with root /work, a.txt becomes /work/a.txt. A path that is
  // already absolute replaces the root under the rules of operator/, so it passes unchanged.
  change_engine::VosselFileStageMoveArgs args{(root / from).string(), (root / to).string()};
  auto events = run_change_engine_call("stage-move", log_scope, [&](client::VosselEventCallback callback) {
    return change_engine::start_file_stage_move(globals, args, std::move(callback));
  });
  auto finished = finish_working_copy_op(root, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

std::expected<void, vcs::VcsError> backend_stage_move_online(const std::filesystem::path& root,
                                                             const std::string& identity,
                                                             const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const LogScope& log_scope) {
  // backend_stage_move builds its globals inside the wrapped call, so the local-only decision is
  // made while the server is allowed.
  return run_with_server_allowed([&] { return backend_stage_move(root, identity, from, to, log_scope); });
}

}  // namespace tw2::vossel
