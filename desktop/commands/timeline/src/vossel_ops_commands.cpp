// The Vossel-specific commands (clone, sign-in, server connection) and the
// two small system commands (clear a file's write protection, open the task
// manager).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "tw2/child_state/clean_child.hpp"
#include "command_support.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"
#include "tw2/commands/command_context.hpp"
#include "tw2/commands/vossel_identity.hpp"
#include "tw2/dispatch/arg_readers.hpp"

extern char** environ;

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using support::fail;
namespace fs = std::filesystem;

std::expected<void, std::string> clear_file_write_protection(const fs::path& path,
                                                             const std::vector<fs::path>& project_roots) {
  const std::string prefix = "could not clear write protection: ";
  if (!path.is_absolute()) return std::unexpected(prefix + "the path is not absolute");
  // The system calls would stop at a NUL and change a folder above the file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(prefix + std::strerror(EINVAL));
  for (const auto& part : path)
    if (part == "..") return std::unexpected(prefix + "the path leaves its folder");
  // Only files of an open project: any other file of the user's is not this
  // command's business. Links are resolved first, so a link is followed only
  // when its target lies inside a project too.
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(path, ec);
  // A link loop or an unreadable folder on the way: the system's reason, not
  // a containment verdict on an empty path.
  if (ec) return std::unexpected(prefix + ec.message());
  const fs::path folder = target.parent_path();
  bool inside = false;
  for (const auto& root : project_roots) {
    const fs::path r = fs::weakly_canonical(root, ec);
    const auto rel = folder.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != "..") inside = true;
  }
  if (!inside) return std::unexpected(prefix + "the file is not part of an open project");
  // The resolved path holds no link; one that appears there since (or a
  // dangling one) is not followed.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) {
      // A dangling link is a file that does not exist.
      struct stat followed {};
      if (::stat(target.c_str(), &followed) != 0) return std::unexpected(prefix + std::strerror(errno));
      return std::unexpected(prefix + "the path is a symbolic link");
    }
    // Some files cannot be opened for their mode (unreadable, a socket, a
    // device without its driver): their path is changed instead, once it is
    // known to be no link. A missing one fails here with the system's reason.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(prefix + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(prefix + "the path is a symbolic link");
    int rc;
    do rc = ::chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(prefix + std::strerror(errno));
    return {};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(prefix + std::strerror(e));
  }
  int rc;
  do rc = ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  while (rc != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(prefix + std::strerror(e));
  return {};
}

std::expected<void, std::string> open_task_manager(const std::vector<std::string>& candidates) {
  // This machine has no Activity Monitor: the desktop's own task manager,
  // the first one installed, takes its place.
  std::string path_var = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& name : candidates) {
    std::size_t at = 0;
    while (at <= path_var.size()) {
      auto next = path_var.find(':', at);
      if (next == std::string::npos) next = path_var.size();
      const fs::path dir = path_var.substr(at, next - at);
      at = next + 1;
      if (!dir.is_absolute()) continue;
      const fs::path program = dir / name;
      // A folder of that name passes the execute check; the search goes on
      // past it, as a shell's does.
      struct stat st {};
      if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) continue;
      std::string arg0 = program.string();
      char* argv[] = {arg0.data(), nullptr};
      // It outlives the command, maybe the program: it keeps the standard
      // streams only (no lock or socket of ours stays open in it), and gets
      // no blocked signal nor the ignored SIGPIPE of the window toolkit.
      posix_spawn_file_actions_t actions;
      posix_spawnattr_t attr;
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attr);
      tw2::child_state::set_clean_child(actions, attr);
      pid_t pid = -1;
      const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      if (rc != 0) return std::unexpected(std::string("could not open Activity Monitor: ") + std::strerror(rc));
      // Not waited for; only reaped when it ends, so no zombie is left.
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
  }
  return std::unexpected(std::string("could not open Activity Monitor: ") + std::strerror(ENOENT));
}

namespace {

CommandResult vossel_clone_repo(const TimelineEnv& env, const CommandArgs& a) {
  auto url = dispatch::read_string(a, "url");
  if (!url) return std::unexpected(url.error());
  auto dest = dispatch::read_string(a, "dest");
  if (!dest) return std::unexpected(dest.error());
  auto seam = support::vossel_seam(env);
  if (!seam) return std::unexpected(seam.error());
  // A token the server will take, when the sign-in state can give one; the
  // clone goes on without.
  std::optional<std::string> signed_in;
  if (env.vossel_auth) {
    if (auto fresh = env.vossel_auth->ensure_fresh(*url, false); !fresh)
      logging::log(logging::Level::Warn, "app", "vossel ensure_fresh before clone failed (continuing): " + fresh.error(),
                   {});
    // A server that does sign-ins is called as the user signed in to it, so
    // the calls carry that user's token (as a download into a new project).
    if (env.vossel_auth->check_auth_advertised(*url) == commands::AuthAdvertisement::Auth)
      signed_in = env.vossel_auth->held_identity(*url);
  }
  // Otherwise the copy is the person's own, not the product's: its calls
  // run as the cached account, else the configured name (else the login).
  std::string identity;
  if (signed_in && !signed_in->empty()) {
    identity = *signed_in;
  } else {
    const auto cached = env.vossel_auth ? env.vossel_auth->read_vossel_auth_cache() : std::nullopt;
    const auto configured = env.ops ? commands::read_configured_vossel_user_name(env.ops->data_dir) : std::nullopt;
    const auto resolved = commands::resolve_vossel_user_name(cached, configured);
    identity = resolved.account_user.value_or(resolved.user_name);
  }
  auto cloned = (*seam)->clone_repo(*url, *dest, identity);
  if (!cloned) return fail(cloned.error());
  return json(nullptr);
}

CommandResult vossel_needs_login(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  if (!env.db) return fail(std::string(kNoDatabaseText));
  auto row = env.db->get_project_by_id(*id);
  if (!row) return fail(row.error().message);
  if (!*row || (*row)->vcs_type != vcs::VcsKind::Vossel || !(*row)->remote_url) return json(false);
  if (env.vossel_auth) return json(env.vossel_auth->needs_login(*(*row)->remote_url));
  // Without the Vossel side no server can be asked: like a server that
  // cannot be reached, that answers no.
  if (!env.vossel) return json(false);
  return json(env.vossel->needs_login(*(*row)->remote_url));
}

CommandResult vossel_login(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  if (!env.db) return fail(std::string(kNoDatabaseText));
  auto row = env.db->get_project_by_id(*id);
  if (!row) return fail(row.error().message);
  if (!*row) return fail("project " + *id + " not found");
  if (!(*row)->remote_url) return fail("This project has no Vossel server to sign in to");
  if (env.vossel_auth) {
    auto signed_in = env.vossel_auth->offer_vossel_login(*(*row)->remote_url, LoginOfferMode::Always);
    if (!signed_in) return fail(signed_in.error());
    if (*signed_in && env.vossel) env.vossel->signed_in(*id);
    return json(*signed_in);
  }
  auto seam = support::vossel_seam(env);
  if (!seam) return std::unexpected(seam.error());
  auto signed_in = (*seam)->login(*id, *(*row)->remote_url);
  if (!signed_in) return fail(signed_in.error());
  return json(*signed_in);
}

CommandResult vossel_server_connection(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  if (!env.ops || !env.ops->repos) return json("unknown");
  auto repo = env.ops->repos->resolve_project_repo(*id, std::nullopt);
  if (!repo || !repo->is_vossel() || !env.vossel) return json("unknown");
  return json(env.vossel->server_connection(*repo));
}

CommandResult clear_write_protection_command(const TimelineEnv& env, const CommandArgs& a) {
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  const auto roots = env.project_roots ? env.project_roots() : std::vector<fs::path>{};
  try {
    auto done =
        std::async(std::launch::async, [p = *path, roots] { return clear_file_write_protection(p, roots); }).get();
    if (!done) return fail(done.error());
  } catch (const std::exception& e) {
    return fail(std::string("clearing write protection panicked: ") + e.what());
  }
  return json(nullptr);
}

CommandResult open_task_manager_command(const TimelineEnv&, const CommandArgs&) {
  try {
    auto done = std::async(std::launch::async, [] { return open_task_manager(kTaskManagers); }).get();
    if (!done) return fail(done.error());
  } catch (const std::exception& e) {
    return fail(std::string("opening the task manager panicked: ") + e.what());
  }
  return json(nullptr);
}

}  // namespace

void install_vossel_ops_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("vossel_clone_repo", vossel_clone_repo);
  bind("vossel_needs_login", vossel_needs_login);
  bind("vossel_login", vossel_login);
  bind("vossel_server_connection", vossel_server_connection);
  bind("clear_file_write_protection", clear_write_protection_command);
  bind("open_task_manager", open_task_manager_command);
}

}  // namespace tw2::commands::timeline
