#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/repo_key/repo_key.hpp"
#include "tw2/vcs/folder_kind.hpp"
#include "tw2/vcs/loaded_state.hpp"

namespace tw2::commands {
namespace {

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

bool is_project_folder_available(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  return vcs::detect_vcs_kind(path).has_value();
}

std::expected<void, std::string> check_same_remote(const std::string& expected_url, const std::string& folder_remote) {
  auto expected_key = repo_key::repo_key_from_remote(expected_url);
  auto folder_key = repo_key::repo_key_from_remote(folder_remote);
  if (expected_key && folder_key && *expected_key == *folder_key) return {};
  // The text reaches the page; either address may carry a password or token.
  return std::unexpected("URL " + git::normalize_remote_url(expected_url) +
                         " does not match the folder's configured remote " + git::normalize_remote_url(folder_remote));
}

bool git_remote_mismatch(const std::optional<std::string>& project_remote,
                         const std::optional<std::string>& folder_remote) {
  if (!project_remote || !folder_remote) return false;
  // Texts that no repository key can be read from still match when they are
  // the same text: a relink must not be refused for the folder it came from.
  if (trim_blanks(*project_remote) == trim_blanks(*folder_remote)) return false;
  return !check_same_remote(*project_remote, *folder_remote);
}

LocalRepoProbe probe_folder(const CommandContext& context, const std::filesystem::path& folder,
                            const std::optional<git::GitRunnerConfig>& git) {
  LocalRepoProbe probe;
  if (auto kind = vcs::detect_vcs_kind(folder)) probe.vcs_type = *kind;
  if (probe.vcs_type == vcs::VcsKind::Git && git) {
    // Exit code 2: git knows no remote of that name.
    auto command = git::git_command_accept_exit_code(
        git::new_git_command_standalone(std::make_shared<const git::GitRunnerConfig>(*git), folder), {2});
    command.add_args({"remote", "get-url", "origin"});
    command.lock_mode = git::GitLockMode::Unserialized;
    auto out = git::run_git_command(std::move(command), vcs::CancellationToken());
    if (!out) {
      probe.remote_error = out.error().display();
    } else if (out->exit_code == 0) {
      std::string text = out->stdout_text;
      auto b = text.find_first_not_of(" \t\r\n");
      if (b != std::string::npos) probe.remote_url = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    }
  } else if (probe.vcs_type == vcs::VcsKind::Vossel && context.vossel) {
    auto server = context.vossel->configured_server(folder);
    auto identity = context.vossel->repository_identity(folder);
    if (server && identity) {
      std::string base = *server;
      while (!base.empty() && base.back() == '/') base.pop_back();
      probe.remote_url = base + "/" + *identity;
    }
  }
  // A path holding a NUL byte names no folder; listing it would list the one
  // named by the part before the NUL.
  if (folder.native().find('\0') != std::string::npos) return probe;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  probe.empty = ec || it == std::filesystem::directory_iterator();
  return probe;
}

nlohmann::ordered_json local_repo_probe_json(const LocalRepoProbe& probe) {
  using nlohmann::ordered_json;
  return {{"vcs_type", probe.vcs_type ? ordered_json(std::string(projects::vcs_type_text(*probe.vcs_type)))
                                      : ordered_json(nullptr)},
          {"remote_url", probe.remote_url ? ordered_json(*probe.remote_url) : ordered_json(nullptr)},
          {"empty", probe.empty}};
}

void close_open_project(CommandContext& context, const std::string& project_id) {
  auto removed = context.registry->remove(project_id);
  if (!removed) return;
  if (removed->vossel) removed->vossel->stop_notifications();
  // Nobody can answer a closed project's questions any more.
  if (removed->prompts) removed->prompts->abandon_all();
}

std::filesystem::path snapshot_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                    ProjectKind kind) {
  return data_dir / "vcs-cache" / (project_id + (kind == ProjectKind::Vossel ? "-vossel.snap" : "-git.snap"));
}

namespace {

std::expected<void, std::string> create_snapshot_folder(const std::filesystem::path& path, ProjectKind kind) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!ec) return {};
  return std::unexpected(kind == ProjectKind::Vossel ? "vossel snapshot mkdir: " + ec.message() : "IO error: " + ec.message());
}

}  // namespace

std::expected<void, std::string> write_state_snapshot(const std::string& bytes, const std::filesystem::path& path,
                                                      ProjectKind kind) {
  const bool vossel = kind == ProjectKind::Vossel;
  if (auto folder = create_snapshot_folder(path, kind); !folder) return folder;
  // The one snapshot writer: a temporary file of its own per call, synced and
  // renamed over, so overlapping saves never share or tear a file.
  if (auto written = vcs::write_snapshot_bytes(path, bytes); !written) {
    // The reply carries the system's text alone, as for a failed folder.
    const vcs::IoError* io = written.error().source();
    const std::string text = io ? io->code.message() : written.error().display();
    return std::unexpected((vossel ? "vossel snapshot write: " : "IO error: ") + text);
  }
  return {};
}

std::expected<void, std::string> save_open_project_snapshot(const std::filesystem::path& data_dir,
                                                            const OpenProject& project) {
  const std::filesystem::path path = snapshot_path(data_dir, project.id, project.kind);
  // The folder before the encoding: a missing folder is reported as such even
  // when the state cannot be encoded either.
  if (auto folder = create_snapshot_folder(path, project.kind); !folder) return folder;
  std::expected<std::string, std::string> bytes;
  if (project.kind == ProjectKind::Vossel) {
    if (!project.vossel) return std::unexpected(std::string("vossel snapshot serialize: the project has no Vossel service"));
    auto s = project.vossel->serialize_snapshot();
    if (!s) return std::unexpected(s.error().display());
    bytes = std::move(*s);
  } else {
    if (!project.git_snapshot) return std::unexpected(std::string("serialization error: the project's state is not loaded"));
    bytes = project.git_snapshot();
    if (!bytes) return std::unexpected(bytes.error());
  }
  return write_state_snapshot(*bytes, path, project.kind);
}

void save_open_project_snapshots(const std::filesystem::path& data_dir, const OpenProjectRegistry& registry) {
  for (const auto& project : registry.all())
    if (auto saved = save_open_project_snapshot(data_dir, *project); !saved) {
      // On standard error as ever, and in the log files, where a report of
      // the lost state can find it.
      const std::string line = "failed to save snapshot for " + project->root.string() + ": " + saved.error();
      std::fprintf(stderr, "%s\n", line.c_str());
      logging::log(logging::Level::Error, "app", line);
    }
}

std::string files_in_the_way_text(const std::vector<std::string>& paths) {
  std::string names;
  for (std::size_t i = 0; i < paths.size() && i < 5; ++i) {
    if (i) names += ", ";
    names += paths[i];
  }
  if (paths.size() > 5) names += " and " + std::to_string(paths.size() - 5) + " more";
  return std::string(paths.size() == 1 ? "This folder already contains a file the repository would replace"
                                       : "This folder already contains files the repository would replace") +
         ": " + names + ". Move them somewhere else, or choose an empty folder.";
}

std::string slugify(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      out.push_back(static_cast<char>(std::tolower(u)));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace tw2::commands
