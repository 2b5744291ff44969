/*
 * Binds the settings commands to handlers that read their arguments, find the ini file concerned,
 * and load or save it. Project commands turn an id into a folder through project_folder_for_id,
 * while user and application settings live in the context's data directory. Handlers that write
 * check their arguments first and then work inside with_command_log. Saving the application
 * settings goes further than the file: once the save has succeeded, the running switches,
 * telemetry, login item and open Vossel projects are brought into line with it.
 */
#include "tw2/commands/settings/settings_commands.hpp"

#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/vossel_identity.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/settings/contained_path.hpp"
#include "tw2/settings/project_settings.hpp"
#include "tw2/settings/settings_file_lock.hpp"
#include "tw2/settings/settings_json.hpp"

namespace tw2::commands {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;

std::unexpected<json> err(std::string text) { return std::unexpected(json(std::move(text))); }

std::filesystem::path application_ini(const CommandContext& ctx) { return ctx.data_dir / settings::kApplicationIniName; }
std::filesystem::path user_ini(const CommandContext& ctx) { return ctx.data_dir / settings::kUserIniName; }

// Fails in two ways: a missing key gets its own text, while a value that does not parse is
// reported through arg_error with the argument's name and the parser's reason. The parser takes an
// object or an array of all six fields.
dispatch::ArgResult<settings::ProjectSettings> read_project_settings(const CommandArgs& a) {
  const json* v = a.get("settings");
  if (!v) return std::unexpected(json(dispatch::fill("command {} missing required key settings", {a.command->name})));
  auto parsed = settings::project_settings_from_json(nlohmann::ordered_json(*v));
  if (!parsed) return std::unexpected(dispatch::arg_error(a, "settings", parsed.error()));
  return *parsed;
}

// Serves both kinds of settings record, as the assignment picks the JSON conversion that belongs
// to the record's type.
nlohmann::ordered_json settings_json(const auto& record) {
  nlohmann::ordered_json j = record;
  return j;
}

CommandResult get_project_settings(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto folder = project_folder_for_id(ctx, *id);
  if (!folder) return err(folder.error());
  // A missing ini file is no error: the load then gives a record with every field null, even when
  // the project folder itself is gone.
  return settings_json(settings::load_project_settings(settings::shared_project_ini_path(*folder)));
}

CommandResult set_project_settings(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto record = read_project_settings(a);
  if (!record) return std::unexpected(record.error());
  // Arguments are read before the log entry opens, so a malformed call returns without one. An
  // exception thrown inside the entry comes back as the command's error.
  return with_command_log("set_project_settings", [&]() -> CommandResult {
    auto folder = project_folder_for_id(ctx, *id);
    if (!folder) return err(folder.error());
    // The save creates the file's folder: written to a project folder that
    // was moved or deleted, it would bring back an empty one.
    std::error_code ec;
    // The error_code overload does not throw; a folder that cannot be examined counts as absent
    // and the save is refused.
    if (!std::filesystem::is_directory(*folder, ec))
      return err(folder->string() + " no longer exists; nothing was written");
    const auto ini = settings::shared_project_ini_path(*folder);
    // The file is the repository's: a committed link must not turn this save
    // into a write elsewhere.
    if (settings::write_leads_outside(*folder, ini))
      return err(ini.string() + " leads outside the project through a symbolic link; nothing was written");
    // The record replaces all known fields: one left out of the request is cleared in the file.
    // Sending only keep_locks therefore removes a stored default_branch.
    if (auto saved = settings::save_project_settings(*record, ini); !saved) return err(saved.error().message());
    return nullptr;
  });
}

CommandResult set_user_settings(CommandContext& ctx, const CommandArgs& a) {
  auto record = read_project_settings(a);
  if (!record) return std::unexpected(record.error());
  return with_command_log("set_user_settings", [&]() -> CommandResult {
    if (auto saved = settings::save_project_settings(*record, user_ini(ctx)); !saved) return err(saved.error().message());
    return nullptr;
  });
}

// An empty result means that the folder has no Git directory. The keep-locks read passes that on
// and can still answer from the shared file, while the write refuses.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& folder) {
  auto git_dir = git::resolve_git_dir(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(git_dir, ec)) return std::nullopt;
  return git::resolve_common_git_dir(git_dir);
}

CommandResult get_keep_locks(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  return with_command_log("get_keep_locks", [&]() -> CommandResult {
    auto folder = project_folder_for_id(ctx, *id);
    if (!folder) return err(folder.error());
    // The value kept for this clone wins over the one in the shared project file.
    return settings::read_effective_keep_locks(*folder, common_git_dir(*folder));
  });
}

CommandResult set_keep_locks(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto on = dispatch::read_bool(a, "on");
  if (!on) return std::unexpected(on.error());
  return with_command_log("set_keep_locks", [&]() -> CommandResult {
    auto folder = project_folder_for_id(ctx, *id);
    if (!folder) return err(folder.error());
    // The choice is stored inside the Git directory, so it belongs to this clone and is not
    // committed with the project.
    auto common = common_git_dir(*folder);
    if (!common) return err("Keep locks is only available in Git projects");
    // Loaded under the lock, so a concurrent change of the other fields stays.
    auto saved = settings::update_project_settings(settings::project_ini_path(*common),
                                                   [&](settings::ProjectSettings& s) { s.keep_locks = *on; });
    if (!saved) return err(saved.error().message());
    return nullptr;
  });
}

CommandResult set_application_settings(CommandContext& ctx, const CommandArgs& a) {
  const json* v = a.get("settings");
  if (!v) return err(dispatch::fill("command {} missing required key settings", {a.command->name}));
  auto record = settings::application_settings_from_json(nlohmann::ordered_json(*v));
  if (!record) return std::unexpected(dispatch::arg_error(a, "settings", record.error()));
  return with_command_log("set_application_settings", [&]() -> CommandResult {
    {
      // The lock has to span load and save. If set_link_submodules could run between them, this
      // save would put the older link_submodules value back. The inner block releases the lock
      // before the running state is updated.
      auto lock = settings::lock_settings_files();
      auto stored = settings::load_application_settings(application_ini(ctx));
      // A copy takes the two preserved values, so the request itself stays as sent for the steps
      // after the save.
      auto next = *record;
      // These two have their own commands; the settings page never changes them.
      next.link_submodules = stored.link_submodules;
      next.tw_thumbnails = stored.tw_thumbnails;
      if (auto saved = settings::save_application_settings(next, application_ini(ctx)); !saved)
        return err(saved.error().message());
    }
    // Reached only after a successful save, so a refused value leaves the running state alone. A
    // setting that was not sent counts as on, here and for telemetry.
    ctx.performance_optimizations->store(record->performance_optimizations.value_or(true));
    if (ctx.telemetry) telemetry::set_telemetry_enabled(ctx.telemetry, record->telemetry.value_or(true));
    // Must be read before the switches are replaced: afterwards open_at_login is 0 and nothing
    // shows that a login item has to be removed.
    const auto held = ctx.application_settings->switches();
    ctx.application_settings->replace_switches(switches_from_settings(*record));
    // The new switches always say "no": a login item the old ones asked for
    // has to go.
    if (held.open_at_login != 0 && ctx.apply_autostart) ctx.apply_autostart(0);
    auto cached = ctx.vossel_auth ? ctx.vossel_auth->read_vossel_auth_cache() : std::nullopt;
    // Resolved after the save, so that the configured name read from the data directory is the new
    // one.
    auto identity = resolve_vossel_user_name(cached, read_configured_vossel_user_name(ctx.data_dir));
    for (const auto& project : ctx.registry->all()) {
      if (project->kind != ProjectKind::Vossel || !project->vossel) continue;
      // Stays false without a database, when the lookup fails, when there is no row, or when the
      // row has no server project id. None of these stops the name from reaching the open project.
      bool linked = false;
      if (ctx.db)
        if (auto row = ctx.db->get_project_by_id(project->id); row && *row) linked = (*row)->server_project_id.has_value();
      project->vossel->set_environment_identity(identity, linked);
    }
    return nullptr;
  });
}

// Checks and writes under one lock, and returns the value now in force. With only_when_unset, any
// stored value wins, including false: a first call with false stores it, and a second call with
// true still returns false.
std::expected<bool, std::string> update_link_submodules_setting(const std::filesystem::path& path, bool value,
                                                                bool only_when_unset) {
  auto lock = settings::lock_settings_files();
  auto stored = settings::load_application_settings(path);
  if (only_when_unset && stored.link_submodules) return *stored.link_submodules;
  stored.link_submodules = value;
  if (auto saved = settings::save_application_settings(stored, path); !saved) return std::unexpected(saved.error().message());
  return value;
}

CommandResult init_link_submodules(CommandContext& ctx, const CommandArgs& a) {
  auto imported = dispatch::read_opt_bool(a, "imported");
  if (!imported) return std::unexpected(imported.error());
  return with_command_log("init_link_submodules", [&]() -> CommandResult {
    // Without an imported value the default is true. The result can differ from what was passed,
    // so the caller gets the stored value back.
    auto result = update_link_submodules_setting(application_ini(ctx), imported->value_or(true), true);
    if (!result) return err(result.error());
    return *result;
  });
}

CommandResult set_link_submodules(CommandContext& ctx, const CommandArgs& a) {
  auto on = dispatch::read_bool(a, "on");
  if (!on) return std::unexpected(on.error());
  return with_command_log("set_link_submodules", [&]() -> CommandResult {
    auto result = update_link_submodules_setting(application_ini(ctx), *on, false);
    if (!result) return err(result.error());
    return nullptr;
  });
}

}  // namespace

std::expected<std::filesystem::path, std::string> project_folder_for_id(CommandContext& ctx, const std::string& id) {
  if (!ctx.db) return std::unexpected(std::string(kNoDatabaseText));
  // The result has two layers: the outer one is empty when the query failed, the inner one when
  // the query worked but found no such project.
  auto row = ctx.db->get_project_by_id(id);
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::unexpected("project " + id + " not found");
  // An empty path would make the ini paths built from it relative, and they would then resolve
  // against the process's working directory.
  if ((*row)->path.empty()) return std::unexpected("project " + id + " has no folder");
  return std::filesystem::path((*row)->path);
}

void install_settings_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  // The stored handler outlives this function, so the function pointer is captured by value. The
  // context is captured by reference and must live as long as the dispatcher can run these
  // commands.
  auto bind = [&](std::string_view name, CommandResult (*body)(CommandContext&, const CommandArgs&)) {
    d.set_body(name, [&ctx, body](const CommandArgs& a) { return body(ctx, a); });
  };
  bind("get_project_settings", get_project_settings);
  bind("set_project_settings", set_project_settings);
  d.set_body("get_user_settings", [&ctx](const CommandArgs&) -> CommandResult {
    return settings_json(settings::load_project_settings(user_ini(ctx)));
  });
  bind("set_user_settings", set_user_settings);
  bind("get_keep_locks", get_keep_locks);
  bind("set_keep_locks", set_keep_locks);
  d.set_body("get_application_settings", [&ctx](const CommandArgs&) -> CommandResult {
    return settings_json(settings::load_application_settings(application_ini(ctx)));
  });
  bind("set_application_settings", set_application_settings);
  bind("init_link_submodules", init_link_submodules);
  bind("set_link_submodules", set_link_submodules);
  d.set_body("get_vossel_user_name", [&ctx](const CommandArgs&) -> CommandResult {
    // Without a Vossel sign-in service there is no cached identity, and the name is resolved from
    // the configured one alone.
    auto cached = ctx.vossel_auth ? ctx.vossel_auth->read_vossel_auth_cache() : std::nullopt;
    return resolve_vossel_user_name(cached, read_configured_vossel_user_name(ctx.data_dir)).user_name;
  });
}

}  // namespace tw2::commands
