/*
 * Connects the terminal commands to the sessions kept in the app state. Opening a terminal first
 * builds a launch plan from the project or home folder, the chosen shell profile, a composed PATH
 * and the shell integration, then attaches the output channel and starts the session. Writing,
 * resizing and closing derive the session key from the arguments the same way as opening does,
 * which is how they reach the session it started. Failures travel back as error strings that the
 * commands wrap in JSON.
 */
#include "tw2/desktop/terminal_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/process_command.hpp"
#include "tw2/logging/scrub.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/terminal/shell_integration.hpp"

namespace tw2::desktop {
namespace fs = std::filesystem;
using nlohmann::json;
using tw2::terminal::LaunchPlan;

namespace {

// Without a projectId the key is the fixed nil key, so terminals outside a project share that one
// key.
std::string terminal_key(const dispatch::CommandArgs& args) {
  const json* id = args.get("projectId");
  if (!id) return std::string(tw2::terminal::kNilKey);
  return id->get<std::string>();
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // The reentrant form: commands run side by side.
  passwd entry{};
  passwd* found = nullptr;
  // The strings that entry points to live in this buffer, so it has to last until the path has
  // been copied out of pw_dir.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The folder of the git that a runner starts: its path, or the first match on PATH.
std::optional<fs::path> git_folder(const fs::path& git) {
  // "/opt/git/bin/git" gives "/opt/git/bin" straight away; a bare "git" has no parent and is
  // looked up on PATH.
  if (git.has_parent_path()) return git.parent_path();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    // With "/a:/b" the first pass tries "/a" and leaves "/b"; the second finds no colon, tries
    // "/b" and empties the rest, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir / git).c_str(), X_OK) == 0) return dir;
  }
  return std::nullopt;
}

// The argument must be present, as the result of get is dereferenced directly.
std::uint16_t u16(const dispatch::CommandArgs& args, const char* key) { return args.get(key)->get<std::uint16_t>(); }

}  // namespace

std::optional<fs::path> vossel_tool_dir(const TerminalEnvironment& env) {
  if (!env.resource_dir) return std::nullopt;
  fs::path dir = *env.resource_dir / "vossel";
  std::error_code ec;
  // The error code overload turns an unreadable or absent path into false instead of an exception,
  // so the caller just gets no folder.
  return fs::is_regular_file(dir / "vossel", ec) ? std::optional(dir) : std::nullopt;
}

std::vector<fs::path> program_tool_dirs(const TerminalEnvironment& env) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!env.executable_dir.empty() && fs::is_regular_file(env.executable_dir / "tw", ec)) out.push_back(env.executable_dir);
  if (auto v = vossel_tool_dir(env)) out.push_back(*v);
  return out;
}

// Builds everything a session needs except its channel, which terminal_open adds. An error is
// returned when the project is not open, when no home folder is found for a terminal without a
// project, or when no shell profile fits.
std::expected<LaunchPlan, std::string> terminal_launch_plan(AppState& state, const TerminalEnvironment& env,
                                                            const dispatch::CommandArgs& args) {
  LaunchPlan plan;
  plan.key = terminal_key(args);
  std::vector<fs::path> prefix;
  if (args.get("projectId")) {
    auto project = state.get_open_project(plan.key);
    if (!project) return std::unexpected("project " + plan.key + " is not open");
    plan.working_dir = project->root;
    if (project->kind == ProjectKind::Git) {
      // PATH is skipped here because a single PATH entry is composed further down from the tool
      // folders and the program's own value.
      for (auto& [name, value] : tw2::git::build_git_runner_environment(project->git))
        if (name != "PATH") plan.env.emplace_back(name, value);
      if (auto dir = git_folder(project->git.git_path)) prefix.push_back(*dir);
    }
  } else {
    auto home = home_folder();
    if (!home) return std::unexpected(std::string("no home directory"));
    plan.working_dir = *home;
  }
  // Order decides which program wins a lookup: the project's git folder comes first, then the
  // folder of tw, then that of vossel.
  for (auto& dir : program_tool_dirs(env)) prefix.push_back(dir);

  const auto& profiles = state.shell_profiles.get(env.profiles);
  // Points into the profiles list, so that list must stay unchanged until the plan has been
  // filled.
  const tw2::terminal::ShellProfile* profile = nullptr;
  if (const json* requested = args.get("profileId")) {
    const std::string id = requested->get<std::string>();
    for (const auto& p : profiles)
      if (p.id == id) profile = &p;
    if (!profile) return std::unexpected("unknown shell profile: " + id);
  } else {
    auto id = tw2::terminal::default_shell_profile_id(profiles, env.profiles.shell);
    if (!id) return std::unexpected(std::string("no shell profiles detected"));
    for (const auto& p : profiles)
      if (p.id == *id) profile = &p;
  }

  std::string prefix_text;
  for (const auto& dir : prefix) prefix_text += (prefix_text.empty() ? "" : ":") + tw2::logging::to_valid_utf8(dir.native());
  // A PATH that is not UTF-8 text is left out, as if unset.
  const char* own_path = std::getenv("PATH");
  if (own_path && !dispatch::is_valid_utf8(own_path)) own_path = nullptr;
  auto settings = tw2::settings::load_application_settings(env.data_dir / tw2::settings::kApplicationIniName);
  // Tool folders go in front of the inherited value: "/g/bin" and "/app" with "/usr/bin" become
  // "/g/bin:/app:/usr/bin". With neither part there is no PATH entry at all, rather than an empty
  // one.
  if (!prefix.empty() || own_path) {
    std::string path = prefix_text;
    if (own_path) path += (path.empty() ? "" : ":") + std::string(own_path);
    plan.env.emplace_back("PATH", path);
  }
  // Holds the tool folders alone, without the inherited PATH.
  if (!prefix.empty()) plan.env.emplace_back("_TW2_PATH_PREFIX", prefix_text);
  // Inherited from the terminal the program was started from, these would
  // point every git in the tab at that terminal's repository.
  plan.env_removed = {"GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
                      "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_NAMESPACE"};
  plan.env.emplace_back("TW2_TERMINAL", "1");
  // Anything other than false is passed on as "1".
  plan.env.emplace_back("TW2_CRASH_REPORTS", settings.crash_reports == false ? "0" : "1");

  plan.program = profile->path;
  plan.args = profile->args;
  plan.rows = u16(args, "rows");
  plan.cols = u16(args, "cols");
  tw2::terminal::IntegrationInputs inputs;
  inputs.prefix_folders = prefix.size();
  inputs.vossel_tool_dir = vossel_tool_dir(env);
  inputs.resource_dir = env.resource_dir;
  inputs.base_dir = env.data_dir;
  // Integration is optional. Its variables are appended after the ones above, and its arguments
  // replace the profile's only when it supplies some; otherwise the shell starts with the
  // profile's own.
  if (auto integration = tw2::terminal::prepare_shell_integration(*profile, inputs)) {
    plan.env.insert(plan.env.end(), integration->env.begin(), integration->env.end());
    if (integration->args) plan.args = *integration->args;
  }
  return plan;
}

void install_terminal_commands(dispatch::Dispatcher& d, AppState& state, TerminalEnvironment env) {
  using dispatch::CommandArgs;
  using dispatch::CommandResult;
  // The handlers outlive this call, so they share ownership of the environment. The state is
  // captured by reference and must live as long as the handlers can be called.
  auto shared = std::make_shared<TerminalEnvironment>(std::move(env));
  d.set_body("terminal_list_profiles", [&state, shared](const CommandArgs&) -> CommandResult {
    const auto& profiles = state.shell_profiles.get(shared->profiles);
    auto default_id = tw2::terminal::default_shell_profile_id(profiles, shared->profiles.shell);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // When no default was found, default_id is empty and compares unequal to each id, so no
    // profile is marked.
    for (const auto& p : profiles) out.push_back({{"id", p.id}, {"label", p.label}, {"is_default", p.id == default_id}});
    return out;
  });
  d.set_body("terminal_open", [&state, shared](const CommandArgs& a) -> CommandResult {
    auto plan = terminal_launch_plan(state, *shared, a);
    if (!plan) return std::unexpected(json(plan.error()));
    // The channel is opened only once the plan has succeeded, so an unknown profile or a closed
    // project leaves no channel behind.
    plan->channel = shared->open_channel(a.get("channel")->get<std::string>(), a);
    if (auto started = state.terminals.start_terminal_session(std::move(*plan)); !started) return std::unexpected(json(started.error()));
    // Reached only after the session has started, so failed attempts are not counted.
    tw2::telemetry::capture_telemetry_event(shared->telemetry, "terminal_opened", tw2::telemetry::Properties::object());
    return nullptr;
  });
  d.set_body("terminal_write", [&state](const CommandArgs& a) -> CommandResult {
    const std::string data = a.get("data")->get<std::string>();
    if (auto done = state.terminals.write_terminal(terminal_key(a), data); !done) return std::unexpected(json(done.error()));
    return nullptr;
  });
  d.set_body("terminal_resize", [&state](const CommandArgs& a) -> CommandResult {
    if (auto done = state.terminals.resize_terminal(terminal_key(a), u16(a, "rows"), u16(a, "cols")); !done)
      return std::unexpected(json(done.error()));
    return nullptr;
  });
  d.set_body("terminal_close", [&state](const CommandArgs& a) -> CommandResult {
    // Closing reports success whatever the session's state was.
    state.terminals.close_terminal_session(terminal_key(a));
    return nullptr;
  });
}

}  // namespace tw2::desktop
