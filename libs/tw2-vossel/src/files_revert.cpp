#include "tw2/vossel/files_revert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/files_contain.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;
namespace lg = tw2::logging;
namespace vc = ::vossel::client;
namespace pu = vcs::progress_updates;

bool revision_is_present(const std::string& revision) {
  return std::any_of(revision.begin(), revision.end(), [](char c) { return c != '0'; });
}

std::vector<fs::path> revert_path_list(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

std::expected<void, vcs::VcsError> revert_unstage(VosselServiceHooks& service, const std::vector<std::string>& paths,
                                                  const LogScope& log_scope,
                                                  const files_engine::FileEngineCalls& calls) {
  const fs::path root = service.repository_root();
  const vc::VosselGlobals globals =
      build_interface_string_args(root, service.engine_identity(), call_must_run_local_only(root));
  files_engine::VosselFileUnstageArgs args{interface_path_list(root, revert_path_list(paths))};
  auto events = run_backend_engine_call("unstage", log_scope, EngineCallEffect::Writes,
                                        [&](vc::VosselEventCallback cb) { return calls.unstage(globals, args, cb); });
  std::expected<void, vcs::VcsError> result;
  if (!events) result = std::unexpected(std::move(events.error()));
  return finish_working_copy_op(root, std::move(result));
}

// The failure of a delete or write step on `listed`: the locked-file failure
// for a locking OS error, else `Internal` with the message.
vcs::VcsError file_step_failure(const fs::path& root, const std::string& listed, std::string message,
                                const std::error_code& error, LockedFileKind kind) {
  if (auto locked = classify_write_failure(root, fs::path(listed), message, error, kind)) return std::move(*locked);
  return vcs::VcsError::internal(std::move(message));
}

// Whether the new folder `target` (listed as `listed`) holds a file or link
// that is not itself listed for deletion: one the changes never showed (or
// the user kept), which removing the folder whole would throw away. An
// unreadable folder counts as holding one.
bool holds_unlisted_entry(const fs::path& target, const std::string& listed, const std::set<std::string>& chosen) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string below = it->path().lexically_relative(target).generic_string();
    if (!chosen.contains(listed + "/" + below)) return true;
  }
  return static_cast<bool>(ec);
}

std::expected<void, vcs::VcsError> revert_delete(const fs::path& root, const std::vector<std::string>& listed_paths) {
  std::set<std::string> chosen;
  for (const auto& listed : listed_paths) chosen.insert(fs::path(listed).lexically_normal().generic_string());
  // Folders last, deepest first: a folder whose listed contents are gone
  // and that holds nothing else goes; one that still holds something stays.
  std::vector<std::string> ordered = listed_paths;
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& listed : ordered) {
    auto target = contain_in_root(root, listed, ContainUse::Remove);
    if (!target) return std::unexpected(vcs::VcsError::internal("revert: could not delete " + listed + ": " + target.error()));
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*target, ec);
    if (!ec && !fs::exists(status)) continue;
    if (!ec) {
      // A link is removed as a link; remove_all does the same for links
      // below a folder, so no target outside is ever touched.
      if (fs::is_directory(status)) {
        const std::string key = fs::path(listed).lexically_normal().generic_string();
        if (holds_unlisted_entry(*target, key, chosen)) continue;
        fs::remove_all(*target, ec);
      } else {
        fs::remove(*target, ec);
      }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(file_step_failure(root, listed, "revert: could not delete " + listed + ": " + ec.message(),
                                               ec, LockedFileKind::Undeletable));
    }
  }
  return {};
}

std::expected<std::set<std::string>, vcs::VcsError> revert_file_info(VosselServiceHooks& service,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::string& revision,
                                                                        const LogScope& log_scope,
                                                                        const files_engine::FileEngineCalls& calls) {
  const fs::path root = service.repository_root();
  const vc::VosselGlobals globals =
      build_interface_string_args(root, service.engine_identity(), call_must_run_local_only(root));
  files_engine::VosselFileInfoArgs args{interface_path_list(root, revert_path_list(paths)), revision, 0, 0};
  auto events = run_backend_engine_call("file-info", log_scope, EngineCallEffect::ReadOnly,
                                        [&](vc::VosselEventCallback cb) { return calls.info(globals, args, cb); });
  if (!events) return std::unexpected(std::move(events.error()));
  std::set<std::string> executables;
  paths_of_kind80_events(executables, *events);
  return executables;
}

void restore_executable_bit(const fs::path& file, const std::string& listed, bool executable) {
  std::error_code ec;
  const fs::perms current = fs::status(file, ec).permissions();
  if (!ec) {
    const fs::perms exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const fs::perms wanted = (current & ~exec_bits) | (executable ? exec_bits : fs::perms::none);
    fs::permissions(file, wanted, fs::perm_options::replace, ec);
  }
  if (ec) {
    lg::log(lg::Level::Warn, "app", "vossel: revert could not restore the executable bit",
            {{"path", listed}, {"error", ec.message()}});
  }
}

// The engine keeps no symbolic links: one that stands where the revision has
// the file, or one of its folders, counts as the file deleted. The committed
// file takes its place again, as a checkout would; written through the link,
// it would land on whatever that points at and overwrite another file of the
// project. Walks from `root` down to `listed` and removes the first link met
// (as a link); below it nothing exists any more.
std::error_code remove_link_on_the_way(const fs::path& root, const std::string& listed) {
  fs::path at = root.lexically_normal();
  if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
  const fs::path given(listed);
  const fs::path relative =
      given.is_absolute() ? given.lexically_normal().lexically_relative(at) : given.lexically_normal();
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    at /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (ec || !fs::exists(status)) return {};
    if (fs::is_symlink(status)) {
      fs::remove(at, ec);
      return ec;
    }
    if (!fs::is_directory(status)) return {};
  }
  return {};
}

std::expected<void, vcs::VcsError> revert_restore(VosselServiceHooks& service, const BackendQueries& queries,
                                                  const std::vector<std::string>& listed_paths,
                                                  const std::string& revision, const LogScope& log_scope,
                                                  const files_engine::FileEngineCalls& calls) {
  const fs::path root = service.repository_root();
  std::optional<std::set<fs::path>> executables;
  if (auto info = revert_file_info(service, listed_paths, revision, log_scope, calls)) {
    executables.emplace(info->begin(), info->end());
  } else {
    lg::log(lg::Level::Warn, "app", "vossel: revert could not read the committed file modes; restoring content only",
            {{"error", info.error().display()}});
  }
  for (const auto& listed : listed_paths) {
    std::string repository_path = listed;
    std::replace(repository_path.begin(), repository_path.end(), '\\', '/');
    // Refused before anything is read for it.
    auto target = contain_in_root(root, listed, ContainUse::Write);
    if (!target) return std::unexpected(vcs::VcsError::internal("revert: write " + listed + ": " + target.error()));
    auto content =
        read_committed_file_content(queries, root, service.engine_identity(), revision, repository_path, log_scope);
    if (!content) return std::unexpected(std::move(content.error()));
    // The check above followed every link, so a link removed here points
    // inside the project; once it is gone the path is taken as written.
    if (const std::error_code removed = remove_link_on_the_way(root, listed)) {
      return std::unexpected(file_step_failure(root, listed, "revert: write " + listed + ": " + removed.message(),
                                               removed, LockedFileKind::Unwritable));
    }
    target = contain_in_root(root, listed, ContainUse::Write);
    if (!target) return std::unexpected(vcs::VcsError::internal("revert: write " + listed + ": " + target.error()));
    std::error_code ec;
    const fs::path folder = target->parent_path();
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(vcs::VcsError::internal("revert: mkdir " + folder.string() + ": " + ec.message()));
    // The user's file goes only once the committed one is whole beside it: a
    // write cut short (a full disk) would otherwise leave neither. A file a
    // running program holds is still refused, as a write in place would be.
    if (const int held = ::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); held >= 0) ::close(held);
    else if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
    if (!ec)
      if (auto written = vcs::write_file_atomically(*target, *content); !written) ec = written.error();
    if (ec) {
      return std::unexpected(file_step_failure(root, listed, "revert: write " + listed + ": " + ec.message(), ec,
                                               LockedFileKind::Unwritable));
    }
    if (executables) restore_executable_bit(*target, listed, executables->contains(fs::path(listed)));
  }
  return {};
}

}  // namespace

void paths_of_kind80_events(std::set<std::string>& set, const std::vector<vc::VosselEvent>& events) {
  for (const auto& event : events) {
    if (event.kind != files_engine::kFileInfoEventKind) continue;
    if (const auto* info = event.payload_as<files_engine::FileInfoEvent>())
      if (info->is_file && (info->mode & 1u) != 0) set.emplace(info->path.view());
  }
}

std::expected<void, vcs::VcsError> revert_paths(VosselServiceHooks& service, const BackendQueries& queries,
                                                const RevertRequest& request, const LogScope& log_scope,
                                                const files_engine::FileEngineCalls& calls) {
  if (request.unstage.empty() && request.remove.empty() && request.restore.empty()) return {};
  const bool restoring = !request.restore.empty();
  if (restoring && !revision_is_present(request.current_revision)) {
    return std::unexpected(vcs::VcsError::internal("revert: repository has no current revision"));
  }
  const fs::path root = service.repository_root();
  {
    const std::unique_ptr<OperationGuard> guard = service.operation_guard();
    if (!request.unstage.empty()) {
      vcs::try_send_progress(log_scope.progress, pu::Message{"Unstaging..."});
      auto unstaged = revert_unstage(service, request.unstage, log_scope, calls);
      if (!unstaged) return unstaged;
    }
    if (!request.remove.empty()) {
      vcs::try_send_progress(log_scope.progress, pu::Message{"Deleting new files..."});
      auto removed = revert_delete(root, request.remove);
      if (!removed) return removed;
    }
    if (restoring) {
      vcs::try_send_progress(log_scope.progress, pu::Message{"Restoring files..."});
      auto restored = revert_restore(service, queries, request.restore, request.current_revision, log_scope, calls);
      if (!restored) return restored;
    }
  }
  vcs::try_send_progress(log_scope.progress, pu::Cancelable{false});
  vcs::try_send_progress(log_scope.progress, pu::Message{"Updating workspace…"});
  if (auto changes = service.load_changes(true); !changes) return changes;
  if (auto state = service.reload_service_state(); !state) return state;
  service.publish_state_slices({StateSlice::Changes, StateSlice::Tree});
  return {};
}

}  // namespace tw2::vossel
