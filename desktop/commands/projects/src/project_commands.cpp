#include "tw2/commands/projects/project_commands.hpp"

#include "connection_events.hpp"
#include "tw2/command_helpers/shared_helpers.hpp"
#include "tw2/commands/prompt_forwarding.hpp"
#include "tw2/commands/vossel_identity.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/folder_kind.hpp"
#include "tw2/vcs/repo_paths.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vossel/clone_materialize.hpp"

namespace tw2::commands {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using tw2::vossel::is_vossel_remote_url;
using nlohmann::json;

constexpr std::string_view kStatePrefix = "vcs://state/";

std::unexpected<json> err(std::string text) { return std::unexpected(json(std::move(text))); }

// Unicode white space at both ends (the ASCII set and the multi-byte spaces).
std::string trim_unicode(std::string_view s) {
  auto space_at = [&](std::size_t i) -> std::size_t {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    static constexpr std::string_view wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                                "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                                "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                                "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : wide)
      if (s.substr(i, w.size()) == w) return w.size();
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size())
    if (auto n = space_at(b)) b += n;
    else break;
  std::size_t e = s.size();
  while (e > b) {
    std::size_t step = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b; ++len)
      if (space_at(e - len) == len) step = len;
    if (!step) break;
    e -= step;
  }
  return std::string(s.substr(b, e - b));
}

std::string trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

// A record for a reply: a name, path or remote that is not UTF-8 must not
// fail it (a remote can come from a folder's own configuration).
nlohmann::ordered_json reply_record(const projects::ProjectRecord& record) {
  auto r = record;
  r.name = dispatch::lossy_text(r.name);
  r.path = dispatch::lossy_text(r.path);
  if (r.remote_url) r.remote_url = dispatch::lossy_text(*r.remote_url);
  return projects::project_record_json(r);
}

std::expected<projects::ProjectDatabase*, json> database(CommandContext& ctx) {
  if (!ctx.db) return err(std::string(kNoDatabaseText));
  return ctx.db.get();
}

void capture(CommandContext& ctx, std::string_view event) {
  telemetry::capture_telemetry_event(ctx.telemetry, event, telemetry::Properties::object());
}

std::string_view kind_name(std::optional<vcs::VcsKind> kind) {
  if (!kind) return "Git or Vossel";
  return *kind == vcs::VcsKind::Vossel ? "Vossel" : "Git";
}

// --- list ----------------------------------------------------------------------

CommandResult list_projects(CommandContext& ctx) {
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->list_project_rows();
  if (!rows) return err(rows.error().message);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) {
    // A folder that is missing for a moment (an unmounted disk) keeps its
    // stored path: the project is reported unavailable, nothing is forgotten.
    nlohmann::ordered_json entry = reply_record(row);
    entry["folder_available"] = is_project_folder_available(row.path);
    out.push_back(std::move(entry));
  }
  return out;
}

// --- open ----------------------------------------------------------------------

std::optional<git_service::SliceKind> state_slice_named(std::string_view name) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(git_service::SliceKind::Sparse); ++i) {
    const auto kind = static_cast<git_service::SliceKind>(i);
    const std::string_view event = git_service::slice_event_name(kind);
    if (event.size() == kStatePrefix.size() + name.size() && event.starts_with(kStatePrefix) && event.ends_with(name))
      return kind;
  }
  return std::nullopt;
}

void log_opened(const projects::ProjectRecord& row) {
  logging::log(logging::Level::Info, "app", "opened project", {{"name", row.name}, {"path", row.path}});
}

CommandResult open_project(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto found = (*db)->get_project_by_id(*id);
  if (!found) return err(found.error().message);
  if (!*found) return err("project " + *id + " not found");
  const auto& row = **found;
  if (!is_project_folder_available(row.path)) return err("project folder is not available for " + row.name);

  if (auto existing = ctx.registry->get(*id)) {
    bool was_active = existing->active->exchange(true);
    if (was_active) return nullptr;
    if (existing->kind == ProjectKind::Vossel) return err("operation not yet supported on Vossel projects");
    log_opened(row);
    capture(ctx, "git_project_opened");
    return nullptr;
  }

  auto kind = row.vcs_type;
  if (!kind) {
    auto detected = vcs::detect_vcs_kind(row.path);
    if (!detected) return err(detected.error().display());
    if (auto stored = (*db)->set_project_vcs_type(*id, *detected == vcs::VcsKind::Vossel); !stored)
      return err(stored.error().message);
    kind = *detected;
  }
  if (*kind == vcs::VcsKind::Git) return err("This build of Tarnwick does not support Git projects.");
  if (!ctx.vossel) return err(std::string(kNoVosselBackendText));
  // Every project needs it, a local one too: its commits carry the user name.
  // Given to the opening, whose first engine calls already run under it.
  auto cached = ctx.vossel_auth ? ctx.vossel_auth->read_vossel_auth_cache() : std::nullopt;
  auto service = ctx.vossel->build_project_service(
      row, resolve_vossel_user_name(cached, read_configured_vossel_user_name(ctx.data_dir)));
  if (!service) return err(service.error());

  auto project = std::make_shared<OpenProject>();
  project->id = *id;
  project->root = row.path;
  project->kind = ProjectKind::Vossel;
  project->name = row.name;
  project->record = row;
  project->vossel = *service;
  if (auto broker = (*service)->prompt_broker()) project->prompts = broker;
  project->prompts->set_forwarder(make_prompt_forwarder(ctx, *id));
  // Two first openings at once: only one entry is registered and only its
  // service starts work; the other service is dropped before it did any.
  auto [entry, inserted] = ctx.registry->insert_if_absent(project);
  if (!inserted) {
    (*service)->stop_notifications();
    return nullptr;
  }
  if (ctx.project_opened) ctx.project_opened(*entry);
  // Every opened project's loads reach the pages, a local one's too, through
  // the one slice publisher (which holds them back while a command batches
  // the project's events). repo_info and sparse are not shown for Vossel
  // projects.
  git_service::AppEventSink app{ctx.emit, ctx.window_exists};
  (*service)->set_state_hook([app, publish = git_service::make_vossel_state_listener(app, *id)](
                                 const std::vector<std::pair<std::string, json>>& slices) {
    std::vector<git_service::SliceKind> kinds;
    for (const auto& [slice, payload] : slices) {
      if (auto kind = state_slice_named(slice)) {
        kinds.push_back(*kind);
      } else if (app.emit) {
        // Not a state slice (the server's lock notices): passed on as it came.
        app.emit(std::string(kStatePrefix) + slice, payload, std::nullopt);
      }
    }
    publish(kinds);
  });
  (*service)->start_refresh();
  if (row.remote_url) {
    auto emit = ctx.emit;
    std::string project_id = *id;
    (*service)->set_connection_listener(server_connection_listener(ctx, project_id));
    // Others' pushes reach the pages as they happen, so a person learns of
    // them before syncing.
    (*service)->set_notice_listener([emit, project_id, auth = ctx.vossel_auth,
                                     remote = *row.remote_url](const ServerNotice& notice) {
      if (!emit) return;
      bool own = notice.own;
      if (!own && auth && !notice.user.empty()) own = auth->held_identity(remote) == notice.user;
      emit("vossel-notification",
           json{{"projectId", project_id}, {"kind", notice.kind}, {"user", notice.user}, {"branch", notice.branch},
                {"revisionNumber", notice.revision_number}, {"own", own}},
           std::nullopt);
    });
    if (auto auth = ctx.vossel_auth) {
      std::string remote = *row.remote_url;
      std::weak_ptr<VosselProjectService> weak = *service;
      bool linked = row.server_project_id.has_value();
      (*service)->set_sign_in_hooks(
          [auth, remote, weak, linked](bool force) -> std::expected<bool, std::string> {
            auto fresh = auth->ensure_fresh(remote, force);
            if (!fresh) return std::unexpected(fresh.error());
            auto cached = auth->read_vossel_auth_cache();
            if (auto s = weak.lock(); s && cached) {
              // The user name the project was opened with stays; only a missing
              // account user is filled in from the cache.
              auto current = s->environment_identity();
              if (!current.account_user || current.account_user->empty()) {
                auto identity = resolve_vossel_user_name(cached, current.user_name);
                if (identity.account_user) s->set_environment_identity(identity, linked);
              }
            }
            return *fresh;
          },
          [auth, remote](std::uint8_t mode) {
            return auth->offer_vossel_login(remote, static_cast<LoginOfferMode>(std::min<std::uint8_t>(mode, 2)));
          });
    }
    (*service)->start_notifications();
  }
  log_opened(row);
  capture(ctx, "vossel_project_opened");
  return nullptr;
}

// --- create --------------------------------------------------------------------

struct CreateOptions {
  std::string name, path;
  std::optional<std::string> remote_url, server_url, workspace_id;
  bool sparse = false, connect_submodules = true, provision = false;
  std::optional<vcs::VcsKind> vcs;
};

// The sign-in of a creation or download from a Vossel server: its calls run
// as the signed-in user when the server does sign-ins (so they carry that
// user's token), and a refusal for want of one has the person sign in (its
// page announced to the windows) before the step runs once more.
void attach_sign_in(CommandContext& ctx, MaterializeRequest& request, const std::string& remote,
                    const std::function<void(const std::string&)>& progress) {
  if (!is_vossel_remote_url(remote) || !ctx.vossel_auth) return;
  auto auth = ctx.vossel_auth;
  request.identity = [auth, remote]() -> std::optional<std::string> {
    if (auth->check_auth_advertised(remote) != AuthAdvertisement::Auth) return std::nullopt;
    return auth->held_identity(remote);
  };
  request.sign_in = [auth, remote, progress]() -> std::expected<void, std::string> {
    if (progress) progress("Signing in to the server");
    auto signed_in = auth->offer_vossel_login(remote, LoginOfferMode::AfterRefusal);
    if (!signed_in) return std::unexpected(signed_in.error());
    if (!*signed_in)
      return std::unexpected(std::string("The server refused the request, and no new sign-in was made."));
    return {};
  };
}

std::expected<projects::ProjectRecord, std::string> create_project_entry(
    CommandContext& ctx, const CreateOptions& o, const std::function<void(const std::string&)>& progress,
    const vcs::CancellationToken& cancel) {
  if (o.provision && o.server_url) return std::unexpected("cannot both provision a repository and create one on a given server");
  if (!o.provision && o.remote_url && o.server_url)
    return std::unexpected("cannot both clone a remote URL and create a repository on a server");
  if (!o.provision && !o.remote_url && o.server_url &&
      (trim_ascii(*o.server_url).empty() || !is_vossel_remote_url(*o.server_url)))
    return std::unexpected("the server must be a Vossel server address");
  if (o.provision) return std::unexpected("Sign in to Tarnwick to create a Vossel project on the server.");

  auto probe = probe_folder(ctx, o.path, ctx.git);
  if (probe.vcs_type == vcs::VcsKind::Git)
    return std::unexpected("This folder is a Git repository. This version of Tarnwick works with Vossel repositories only.");
  // A new Git repository is not made here: what would be made is a Vossel one.
  if (o.vcs == vcs::VcsKind::Git && !probe.vcs_type && !o.remote_url) return std::unexpected(std::string(tw2::vossel::kNoGitSupport));
  if (o.remote_url && probe.remote_url)
    if (auto same = check_same_remote(*o.remote_url, *probe.remote_url); !same) return std::unexpected(same.error());
  if (!ctx.vossel) return std::unexpected(std::string(kNoVosselBackendText));
  MaterializeRequest request;
  request.folder = o.path;
  request.remote_url = o.remote_url;
  // The blanks the address check allows must not reach the engine's address.
  if (o.server_url) request.server_url = trim_ascii(*o.server_url);
  request.sparse = o.sparse;
  request.connect_submodules = o.connect_submodules;
  request.progress = progress;
  request.cancel = cancel;
  std::optional<std::string> remote = o.remote_url;
  // A folder that holds a repository is linked as it is: nothing is created
  // on the server, so there is no server path and no repository id to read.
  const bool create_on_server = o.server_url && !probe.vcs_type;
  if (create_on_server) {
    std::string server = trim_ascii(*o.server_url);
    while (!server.empty() && server.back() == '/') server.pop_back();
    auto after_scheme = server.find("://");
    bool has_path = after_scheme != std::string::npos && server.find('/', after_scheme + 3) != std::string::npos;
    if (!has_path) {
      std::string slug = slugify(o.name);
      if (slug.empty() || !std::isalpha(static_cast<unsigned char>(slug[0]))) slug = "repo-" + slug;
      while (!slug.empty() && slug.back() == '-') slug.pop_back();
      request.repository_path = "tarnwick/" + slug + "-" + vcs::new_uuid_v4().substr(0, 4);
      remote = server + "/" + *request.repository_path;
    } else {
      remote = server;
    }
  }
  if (auto check = o.remote_url ? o.remote_url : request.server_url; check) attach_sign_in(ctx, request, *check, progress);
  if (auto made = ctx.vossel->materialize_repository(request); !made) return std::unexpected(made.error().display());
  if (create_on_server) {
    auto address = ctx.vossel->configured_server(o.path);
    auto identity = ctx.vossel->repository_identity(o.path);
    if (address && identity) {
      std::string base = *address;
      while (!base.empty() && base.back() == '/') base.pop_back();
      remote = base + "/" + *identity;
    } else {
      std::fputs("create_project: server create succeeded but no repository id is on disk\n", stderr);
    }
  }
  bool is_vossel = vcs::detect_vcs_kind(o.path).value_or(vcs::VcsKind::Git) == vcs::VcsKind::Vossel;
  auto db = ctx.db;
  if (!db) return std::unexpected(std::string(kNoDatabaseText));
  auto written = probe.vcs_type ? db->upsert_project_by_path(o.name, o.path, remote, is_vossel)
                                : db->insert_project(o.name, o.path, remote, is_vossel);
  if (!written) return std::unexpected("store error: " + written.error().message);
  auto back = db->get_project_by_id(written->id);
  if (!back) return std::unexpected("store error: " + back.error().message);
  if (!*back) return std::unexpected("project vanished after create");
  return **back;
}

CommandResult create_project(CommandContext& ctx, const CommandArgs& a) {
  CreateOptions o;
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  auto remote = dispatch::read_opt_string(a, "remoteUrl");
  if (!remote) return std::unexpected(remote.error());
  auto server = dispatch::read_opt_string(a, "serverUrl");
  if (!server) return std::unexpected(server.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto sparse = dispatch::read_opt_bool(a, "sparse");
  if (!sparse) return std::unexpected(sparse.error());
  auto connect = dispatch::read_opt_bool(a, "connectSubmodules");
  if (!connect) return std::unexpected(connect.error());
  if (const json* v = a.get("vcs"); v && !v->is_null()) {
    auto variant = dispatch::unit_variant(*v, {"git", "vossel"});
    if (!variant) return std::unexpected(dispatch::arg_error(a, "vcs", variant.error()));
    o.vcs = *variant == 1 ? vcs::VcsKind::Vossel : vcs::VcsKind::Git;
  }
  auto workspace = dispatch::read_opt_uuid(a, "workspaceId");
  if (!workspace) return std::unexpected(workspace.error());
  auto provision = dispatch::read_opt_bool(a, "provisionVossel");
  if (!provision) return std::unexpected(provision.error());
  o.name = *name;
  o.path = *path;
  o.remote_url = *remote;
  o.server_url = *server;
  o.sparse = sparse->value_or(false);
  o.connect_submodules = connect->value_or(true);
  o.workspace_id = *workspace;
  o.provision = provision->value_or(false);

  // A fresh token before a Vossel server is contacted; the creation goes on
  // whatever the answer.
  if (auto check = o.remote_url ? o.remote_url : o.server_url; check && is_vossel_remote_url(*check) && ctx.vossel_auth)
    if (auto fresh = ctx.vossel_auth->ensure_fresh(*check, true); !fresh)
      // The failure's text goes into the message itself: a second "message"
      // field would replace the whole warning with the bare failure.
      logging::log(logging::Level::Warn, "app", "vossel ensure_fresh before create failed (continuing): " + fresh.error());
  auto probe = probe_folder(ctx, o.path, std::nullopt);
  bool joined = !probe.vcs_type && o.remote_url;
  OperationRecord record;
  record.kind = "clone";
  record.icon = "download";
  record.title = o.server_url ? "Creating repository on server" : joined ? "Cloning" : "Creating project";
  record.project_id = std::string(vcs::kNilUuid);
  record.project_name = o.name;
  record.cancelable = o.vcs != vcs::VcsKind::Vossel && !o.server_url && !o.provision;
  if (!ctx.operations) return err(std::string(kNoOperationsText));
  auto op = ctx.operations->begin(record);
  if (!op) return err(op.error());
  FailOnUnwind unwind(*ctx.operations, (*op)->id);
  auto created = create_project_entry(
      ctx, o, [&](const std::string& d) { ctx.operations->progress(**op, d); }, (*op)->cancel);
  unwind.defuse();
  if (!created) {
    ctx.operations->fail(**op, created.error());
    return err(created.error());
  }
  ctx.operations->finish(**op);
  logging::log(logging::Level::Info, "app", "created project", {{"name", o.name}, {"path", o.path}});
  bool vossel = created->vcs_type == vcs::VcsKind::Vossel;
  capture(ctx, command_helpers::new_project_event(
                   joined ? command_helpers::kProjectJoinedEvents : command_helpers::kProjectCreatedEvents, vossel)
                   .name);
  nlohmann::ordered_json reply = reply_record(*created);
  reply["registration_error"] = nullptr;
  return reply;
}

// --- rename, remote, delete ------------------------------------------------------

CommandResult set_project_name(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  std::string trimmed = trim_unicode(*name);
  if (trimmed.empty()) return err("A project name cannot be empty");
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  if (auto done = (*db)->update_project_name(*id, trimmed); !done) return err(done.error().message);
  return nullptr;
}

CommandResult set_project_remote_url(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto url = dispatch::read_string(a, "remoteUrl");
  if (!url) return std::unexpected(url.error());
  std::string trimmed = trim_unicode(*url);
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto done = (*db)->update_project_remote_url(*id, trimmed.empty() ? std::nullopt : std::optional(trimmed));
  if (!done) return err(done.error().message);
  return nullptr;
}

CommandResult delete_project(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  close_open_project(ctx, *id);
  if (ctx.forget_project) ctx.forget_project(*id);
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto row = (*db)->get_project_by_id(*id);
  if (!row) return err("store error: " + row.error().message);
  if (!*row) return false;
  std::error_code ec;
  std::filesystem::remove(snapshot_path(ctx.data_dir, *id, ProjectKind::Git), ec);
  std::filesystem::remove(snapshot_path(ctx.data_dir, *id, ProjectKind::Vossel), ec);
  if (auto done = (*db)->delete_project_row(*id); !done) return err("store error: " + done.error().message);
  logging::log(logging::Level::Info, "app", "deleted project", {{"name", (*row)->name}, {"path", (*row)->path}});
  return true;
}

// --- snapshots -------------------------------------------------------------------

CommandResult save_project_snapshot(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto project = ctx.registry->get(*id);
  if (!project) return err(not_open_text(*id));
  if (auto saved = save_open_project_snapshot(ctx.data_dir, *project); !saved) return err(saved.error());
  return nullptr;
}

CommandResult is_snapshot_loaded(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto project = ctx.registry->get(*id);
  if (!project) return err(not_open_text(*id));
  if (project->kind == ProjectKind::Vossel) return project->vossel && project->vossel->snapshot_loaded();
  return project->git_snapshot_loaded && project->git_snapshot_loaded();
}

// --- relink, reclone -------------------------------------------------------------

bool vossel_remote_mismatch(const std::optional<std::string>& remote, const std::optional<std::string>& identity) {
  if (!remote) return false;
  std::string url = trim_ascii(*remote);
  if (!is_vossel_remote_url(url)) return false;
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return identity.has_value();
  std::string named = url.substr(slash + 1);
  while (!named.empty() && named.back() == '/') named.pop_back();
  if (!identity) return !named.empty();
  if (named.size() != identity->size()) return true;
  for (std::size_t i = 0; i < named.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(named[i])) != std::tolower(static_cast<unsigned char>((*identity)[i])))
      return true;
  return false;
}

CommandResult relink_project_folder(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto found = (*db)->get_project_by_id(*id);
  if (!found) return err(found.error().message);
  if (!*found) return err("project " + *id + " not found");
  const auto& row = **found;
  // The folder's real remote is read, so a different repository is caught.
  auto probe = probe_folder(ctx, *path, ctx.git);
  if (!probe.vcs_type) return err("This folder is not a " + std::string(kind_name(row.vcs_type)) + " repository");
  if (row.vcs_type && *row.vcs_type != *probe.vcs_type)
    return err("This folder is not a " + std::string(kind_name(row.vcs_type)) + " repository");
  bool mismatch = false;
  if (*probe.vcs_type == vcs::VcsKind::Git) {
    // A remote that cannot be read could be another repository's.
    if (probe.remote_error) return err(*probe.remote_error);
    mismatch = git_remote_mismatch(row.remote_url, probe.remote_url);
  } else {
    auto identity = ctx.vossel ? ctx.vossel->repository_identity(*path) : std::nullopt;
    mismatch = vossel_remote_mismatch(row.remote_url, identity);
  }
  if (mismatch) return err("This is not the right " + std::string(kind_name(probe.vcs_type)) + " repository");
  auto stored = (*db)->set_project_path_and_vcs_type(*id, *path, *probe.vcs_type == vcs::VcsKind::Vossel);
  if (!stored) return err(stored.error().message);
  close_open_project(ctx, *id);
  logging::log(logging::Level::Info, "app", "relinked project folder", {{"name", row.name}, {"path", *path}});
  return nullptr;
}

std::expected<projects::ProjectRecord, std::string> reclone_body(CommandContext& ctx, const std::string& id,
                                                                 const std::string& given_path, bool sparse,
                                                                 bool connect_submodules,
                                                                 const std::function<void(const std::string&)>& progress,
                                                                 const vcs::CancellationToken& cancel) {
  auto row = ctx.db->get_project_by_id(id);
  if (!row) return std::unexpected("store error: " + row.error().message);
  if (!*row) return std::unexpected("project " + id + " not found");
  std::string remote = (*row)->remote_url ? trim_unicode(*(*row)->remote_url) : std::string();
  if (remote.empty()) return std::unexpected("This project has no repository URL to download from.");
  std::string folder = trim_unicode(given_path);
  // A NUL byte ends the path for the system: git would clone into the folder
  // named by the part before it, not the one checked and stored here.
  if (folder.empty() || folder.find('\0') != std::string::npos)
    return std::unexpected("Choose a folder to download the project into.");
  auto probe = probe_folder(ctx, folder, std::nullopt);
  if (probe.vcs_type) return std::unexpected("This folder already holds a repository. Link it instead of downloading.");
  bool vossel_remote = is_vossel_remote_url(remote);
  if (!vossel_remote && !probe.empty) return std::unexpected("This folder is not empty. Pick an empty folder.");
  if (!ctx.vossel) return std::unexpected(std::string(kNoVosselBackendText));
  if (vossel_remote && !probe.empty) {
    auto in_the_way = ctx.vossel->clone_preflight(remote, folder);
    if (!in_the_way) {
      std::fprintf(stderr, "reclone_project: clone preflight could not run: %s\n", in_the_way.error().display().c_str());
    } else if (!in_the_way->empty()) {
      return std::unexpected(files_in_the_way_text(*in_the_way));
    }
  }
  MaterializeRequest request;
  request.folder = folder;
  request.remote_url = remote;
  request.sparse = probe.empty && sparse;
  request.connect_submodules = connect_submodules;
  request.progress = progress;
  request.cancel = cancel;
  attach_sign_in(ctx, request, remote, progress);
  if (auto made = ctx.vossel->materialize_repository(request); !made) return std::unexpected(made.error().display());
  auto kind = vcs::detect_vcs_kind(folder);
  if (!kind) return std::unexpected(kind.error().display());
  // The folder the clone went into is the one stored.
  auto stored = ctx.db->set_project_path_and_vcs_type(id, folder, *kind == vcs::VcsKind::Vossel);
  if (!stored) return std::unexpected("store error: " + stored.error().message);
  auto back = ctx.db->get_project_by_id(id);
  if (!back) return std::unexpected("store error: " + back.error().message);
  if (!*back) return std::unexpected("project " + id + " not found");
  return **back;
}

CommandResult reclone_project_folder(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto sparse = dispatch::read_opt_bool(a, "sparse");
  if (!sparse) return std::unexpected(sparse.error());
  auto connect = dispatch::read_opt_bool(a, "connectSubmodules");
  if (!connect) return std::unexpected(connect.error());
  auto db = database(ctx);
  if (!db) return std::unexpected(db.error());
  auto found = (*db)->get_project_by_id(*id);
  if (!found) return err(found.error().message);
  if (!*found) return err("project " + *id + " not found");
  bool vossel_remote = (*found)->remote_url && is_vossel_remote_url(*(*found)->remote_url);
  if (vossel_remote && ctx.vossel_auth)
    if (auto fresh = ctx.vossel_auth->ensure_fresh(*(*found)->remote_url, true); !fresh)
      logging::log(logging::Level::Warn, "app", "vossel ensure_fresh before reclone failed (continuing): " + fresh.error());
  OperationRecord record;
  record.kind = "clone";
  record.icon = "download";
  record.title = "Cloning";
  record.project_id = *id;
  record.project_name = (*found)->name;
  record.cancelable = !vossel_remote;
  if (!ctx.operations) return err(std::string(kNoOperationsText));
  auto op = ctx.operations->begin(record);
  if (!op) return err(op.error());
  FailOnUnwind unwind(*ctx.operations, (*op)->id);
  auto result = reclone_body(ctx, *id, *path, sparse->value_or(false), connect->value_or(true),
                             [&](const std::string& d) { ctx.operations->progress(**op, d); }, (*op)->cancel);
  unwind.defuse();
  if (!result) {
    ctx.operations->fail(**op, result.error());
    return err(result.error());
  }
  ctx.operations->finish(**op);
  close_open_project(ctx, *id);
  logging::log(logging::Level::Info, "app", "recloned project folder", {{"name", result->name}, {"path", result->path}});
  return reply_record(*result);
}

// --- probes ----------------------------------------------------------------------

CommandResult detect_local_repo(CommandContext& ctx, const CommandArgs& a) {
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return local_repo_probe_json(probe_folder(ctx, *path, std::nullopt));
}

std::optional<std::string> git_line(const OpenProject& p, const std::filesystem::path& dir,
                                    std::initializer_list<std::string_view> args) {
  auto handles = p.git_handles.runner ? p.git_handles
                                      : git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(p.git));
  auto command = git::new_git_command(handles, dir);
  command.add_args(args);
  command.lock_mode = git::GitLockMode::SerializedNoOptionalLocks;
  auto out = git::run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::nullopt;
  auto t = trim_ascii(out->stdout_text);
  return t.empty() ? std::nullopt : std::optional(t);
}

CommandResult get_repo_info(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  auto project = ctx.registry->get(*id);
  if (!project) return err(not_open_text(*id));
  // The id is read first, as the repository resolver reads it: a malformed
  // one is named as such in either kind.
  auto parsed = vcs::parse_repository_id(repo->value_or(""));
  if (!parsed) return err(parsed.error().display());
  const std::string& repo_id = *parsed;
  json info = {{"branch", nullptr}, {"detached", false}, {"head", nullptr}, {"upstream", nullptr}};
  if (project->kind == ProjectKind::Vossel) {
    if (!repo_id.empty()) return err("Vossel projects have no submodules.");
    if (project->vossel)
      if (auto branch = project->vossel->current_branch()) info["branch"] = *branch;
    return info;
  }
  std::filesystem::path dir = project->root;
  if (!repo_id.empty()) {
    // A nested repository: a project-relative folder holding a ".git" entry.
    // A path the system cannot even look at (too long, unreadable) names none.
    std::error_code ec;
    if (!std::filesystem::exists(dir / repo_id / ".git", ec)) return err("Invalid repository id: " + **repo);
    dir /= repo_id;
  }
  auto branch = git_line(*project, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  info["branch"] = branch ? json(*branch) : json(nullptr);
  info["detached"] = !branch.has_value();
  auto head = git_line(*project, dir, {"rev-parse", "HEAD"});
  auto handles = project->git_handles.runner ? project->git_handles
                                             : git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(project->git));
  if (head) {
    info["head"] = *head;
  } else {
    info["detached"] = false;
    auto current = git::read_current_branch(handles, dir);
    info["branch"] = current ? json(*current) : json(nullptr);
  }
  std::optional<std::string> upstream =
      git_line(*project, dir, {"rev-parse", "--verify", "-q", "--abbrev-ref", "@{upstream}"});
  if (!upstream && ctx.upstream_candidates)
    for (const std::string& candidate : ctx.upstream_candidates(*id, repo_id)) {
      // git would read a leading "-" as an option, not as the ref.
      if (candidate.empty() || candidate.front() == '-') continue;
      if ((upstream = git_line(*project, dir, {"rev-parse", "--verify", "-q", "--abbrev-ref", candidate}))) break;
    }
  if (upstream) info["upstream"] = *upstream;
  return info;
}

// The files of the folder that a clone of the URL would replace; never fails
// once the arguments are read.
CommandResult preflight_vossel_clone(CommandContext& ctx, const CommandArgs& a) {
  auto url = dispatch::read_string(a, "url");
  if (!url) return std::unexpected(url.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  if (!ctx.vossel) return err(std::string(kNoVosselBackendText));
  VosselBackend::EnsureFresh fresh;
  if (auto auth = ctx.vossel_auth)
    fresh = [auth](const std::string& remote) -> std::expected<void, std::string> {
      auto done = auth->ensure_fresh(remote, true);
      if (!done) return std::unexpected(done.error());
      return {};
    };
  return json(ctx.vossel->preflight_clone_command(*url, *path, fresh));
}

}  // namespace

void install_project_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  auto bind = [&](std::string_view name, CommandResult (*body)(CommandContext&, const CommandArgs&)) {
    d.set_body(name, [&ctx, body](const CommandArgs& a) { return body(ctx, a); });
  };
  d.set_body("list_projects", [&ctx](const CommandArgs&) { return list_projects(ctx); });
  d.set_body("list_workspace_projects", [](const CommandArgs&) -> CommandResult { return json::array(); });
  bind("open_project", open_project);
  bind("create_project", create_project);
  bind("set_project_name", set_project_name);
  bind("set_project_remote_url", set_project_remote_url);
  bind("delete_project", delete_project);
  bind("save_project_snapshot", save_project_snapshot);
  bind("is_snapshot_loaded", is_snapshot_loaded);
  bind("relink_project_folder", relink_project_folder);
  bind("reclone_project_folder", reclone_project_folder);
  bind("detect_local_repo", detect_local_repo);
  bind("get_repo_info", get_repo_info);
  bind("preflight_vossel_clone", preflight_vossel_clone);
}

}  // namespace tw2::commands
