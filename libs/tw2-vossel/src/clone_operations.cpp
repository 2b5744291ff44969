#include "tw2/vossel/clone_operations.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/clone_preflight.hpp"
#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/repository/instance_files.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

namespace {

namespace fs = std::filesystem;

void log_left(const fs::path& path) {
  logging::log(logging::Level::Warn, "app", "clone: a failed clone left what it may not have written",
               {{"path", path.string()}});
}

// What a clone's target held before the clone began. A clone that does not
// succeed takes away what it made, so that the same clone can be started
// again (the engine refuses a target that holds a repository folder, and
// a half clone holds one), and never anything that was there before.
class CloneTargetBefore {
 public:
  // The paths of the tree being cloned; nullopt when they cannot be learnt.
  using TreePaths = std::function<std::optional<RemoteTreePaths>()>;

  explicit CloneTargetBefore(const fs::path& target) : target_(target) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (status.type() == fs::file_type::not_found) {
      // The clone makes the target and its missing parents.
      made_ = target;
      for (fs::path parent = made_.parent_path(); !parent.empty() && parent != made_; parent = made_.parent_path()) {
        if (fs::symlink_status(parent, ec).type() != fs::file_type::not_found) break;
        made_ = parent;
      }
      return;
    }
    if (ec || !fs::is_directory(target, ec)) return;
    // A repository folder there already is the engine's refusal, not a half
    // clone of this one.
    if (fs::symlink_status(::vossel::repository::find_repository_folder(target), ec).type() !=
        fs::file_type::not_found)
      return;
    fs::directory_iterator it(target, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries_.insert(it->path().filename());
    if (ec) return;
    known_ = true;
  }

  void undo(const TreePaths& tree_paths) const {
    if (made_.empty() && !known_) return;
    // A new entry is the clone's only when it is its repository folder or a
    // path of the cloned tree: another program may have written into the
    // folder meanwhile, also into one the clone made, and what it wrote stays.
    std::error_code ec;
    std::vector<fs::path> repository_folders, written;
    fs::directory_iterator it(target_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      if (entries_.contains(name)) continue;
      (name == ".vossel" || name == ".kvt" ? repository_folders : written).push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return;
    for (const fs::path& path : repository_folders) fs::remove_all(path, ec);
    const std::optional<RemoteTreePaths> tree = written.empty() || !tree_paths ? std::nullopt : tree_paths();
    for (const fs::path& path : written) {
      if (tree) {
        vcs::remove_written(path, path.filename().string(), *tree, {nullptr, log_left});
      } else {
        log_left(path);
      }
    }
    if (made_.empty()) return;
    // The target and the parents made with it go only while left empty:
    // another clone into a folder beside this one may have come to need one.
    for (fs::path at = target_;; at = at.parent_path()) {
      fs::remove(at, ec);
      if (ec || at == made_) return;
    }
  }

 private:
  fs::path target_;
  fs::path made_;  // the outermost folder the clone makes; empty when the target was there
  bool known_ = false;
  std::set<fs::path> entries_;
};

// Another clone or creation that made its repository in the target while
// this one ran: what stands there is not this clone's to take away.
bool met_another_repository(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed != nullptr && failed->exit_code == client::kStatusRepositoryAlreadyExists;
}

}  // namespace

std::string repository_id_hex(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t byte : id) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

client::VosselGlobals clone_globals(const std::filesystem::path& target, std::string identity) {
  // Every clone is marked local-only; reaching the server named by the URL
  // stays the engine's matter.
  return build_interface_string_args(target, std::move(identity), /*local_only=*/true);
}

VosselRepositoryCloneArgs clone_arguments(std::string remote_url, std::optional<std::string> view) {
  VosselRepositoryCloneArgs args;
  args.repository_url = std::move(remote_url);
  if (view && !view->empty()) args.view = std::move(view);
  args.bare = 0;
  args.direct_file_write = 0;
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

client::VosselGlobals create_local_globals(const std::filesystem::path& target, std::string identity) {
  client::VosselGlobals globals = build_interface_string_args(target, std::move(identity), false);
  globals.local = 1;
  return globals;
}

client::repository::VosselRepositoryCreateArgs create_local_arguments() {
  client::repository::VosselRepositoryCreateArgs args;
  args.repository_url = std::string(kLocalPlaceholderRemote);
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

client::VosselGlobals create_on_server_globals(const std::filesystem::path& target, std::string identity) {
  return build_interface_string_args(target, std::move(identity), false);
}

client::repository::VosselRepositoryCreateArgs create_on_server_arguments(
    std::string server_url, const std::array<std::uint8_t, 16>& repository_id) {
  client::repository::VosselRepositoryCreateArgs args;
  args.repository_url = std::move(server_url);
  args.id = repository_id_hex(repository_id);
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

std::expected<void, vcs::VcsError> backend_clone(const std::filesystem::path& target, std::string_view remote_url,
                                                 std::optional<std::string> view, std::string identity,
                                                 const LogScope& log_scope) {
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  client::VosselGlobals globals = clone_globals(target, identity);
  VosselRepositoryCloneArgs args = clone_arguments(std::string(remote_url), std::move(view));
  const CloneTargetBefore before(target);
  // A clone that the engine completed in spite of a cancel is a whole copy:
  // answered Cancelled, it would be taken away, to be downloaded again.
  auto ran = run_backend_engine_call("clone", log_scope, EngineCallEffect::WritesThrough,
                                     [globals, args](client::VosselEventCallback callback) {
                                       return call_repository_clone(globals, args, std::move(callback));
                                     });
  std::expected<void, vcs::VcsError> result;
  if (!ran) result = std::unexpected(std::move(ran).error());
  result = finish_working_copy_op(target, std::move(result));
  if (!result && !met_another_repository(result.error())) {
    before.undo([&]() -> std::optional<RemoteTreePaths> {
      auto paths = remote_tree_paths(remote_url, identity);
      if (paths) return std::move(*paths);
      logging::log(logging::Level::Warn, "app", "clone: the cloned tree's paths could not be read",
                   {{"error", paths.error().display()}});
      return std::nullopt;
    });
  }
  return result;
}

std::expected<void, vcs::VcsError> backend_create_local(const std::filesystem::path& target, std::string identity,
                                                        const LogScope& log_scope) {
  client::VosselGlobals globals = create_local_globals(target, std::move(identity));
  auto ran = run_backend_engine_call("create", log_scope, EngineCallEffect::Writes,
                                     [globals](client::VosselEventCallback callback) {
                                       return client::repository::create(globals, create_local_arguments(),
                                                                         std::move(callback));
                                     });
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

std::expected<void, vcs::VcsError> backend_create_on_server(std::string identity,
                                                            const std::filesystem::path& target,
                                                            std::string_view server_url,
                                                            const std::array<std::uint8_t, 16>& repository_id,
                                                            const LogScope& log_scope) {
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  client::VosselGlobals globals = create_on_server_globals(target, std::move(identity));
  client::repository::VosselRepositoryCreateArgs args =
      create_on_server_arguments(std::string(server_url), repository_id);
  auto ran = run_backend_engine_call("create-on-server", log_scope, EngineCallEffect::Writes,
                                     [globals, args](client::VosselEventCallback callback) {
                                       return client::repository::create(globals, args, std::move(callback));
                                     });
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

}  // namespace tw2::vossel
