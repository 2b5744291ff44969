/*
 * Gives the command bodies their shared first steps and a single error form: a failure becomes a
 * JSON string inside std::unexpected, which a body can return as it stands. A body usually
 * resolves its repository first, then takes either the Git service in the handle or the Vossel
 * seam in the environment. No state is kept here; everything comes from the TimelineEnv passed in.
 */
#include "command_support.hpp"

#include "tw2/commands/cmd_log.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::commands::timeline::support {

std::unexpected<nlohmann::json> fail(std::string text) { return std::unexpected(nlohmann::json(std::move(text))); }

// A command error that is not plain text is read as a VcsError; std::get throws on any other
// alternative, so a new one needs its own branch here.
std::string error_text(const operations::CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<vcs::VcsError>(error).display();
}

std::expected<operations::RepoHandle, nlohmann::json> resolve(const TimelineEnv& env, const std::string& project_id,
                                                               const std::optional<std::string>& repo) {
  if (!env.ops || !env.ops->repos) return fail(not_open_text(project_id));
  auto handle = env.ops->repos->resolve_project_repo(project_id, repo);
  if (!handle) return fail(error_text(handle.error()));
  return *handle;
}

std::expected<VosselCommandSeam*, nlohmann::json> vossel_seam(const TimelineEnv& env) {
  if (!env.vossel) return fail(std::string(kNoVosselSeamText));
  // The pointer is borrowed: env.vossel keeps the ownership, so it must not be kept beyond the
  // environment.
  return env.vossel.get();
}

std::optional<std::string> active_filter(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  // Unicode white space, as the page scans trim it: a filter of no-break
  // spaces is no filter, and none survives into a Vossel lane's needle.
  const std::string_view trimmed = git::trim(*filter);
  // A filter of "  Fix " goes on as "fix", while one of three spaces ends here as no filter.
  if (trimmed.empty()) return std::nullopt;
  return git_service::unicode_lower(trimmed);
}

std::expected<git_service::ArenaTree, nlohmann::json> changes_tree(const TimelineEnv& env,
                                                                  const operations::RepoHandle& repo) {
  if (repo.is_vossel()) {
    auto seam = vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto tree = (*seam)->changes_tree(repo);
    if (!tree) return fail(tree.error());
    return std::move(*tree);
  }
  if (auto loaded = git_service::ensure_changes_state_loaded(*repo.git); !loaded) return fail(loaded.error().display());
  auto changes = git_service::changes_state(repo.git->state());
  if (!changes) return fail("changes unavailable after load");
  return std::move(changes->tree);
}

bool is_commit_id(std::string_view text) {
  if (text.empty()) return false;
  // Length is not checked, so a short id such as "ab12" passes, while "HEAD" fails at its first
  // letter.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

dispatch::Body logged(std::string name, dispatch::Body body) {
  // The wrapper owns the name and the body, because it is called after this function has returned.
  return [name = std::move(name), body = std::move(body)](const dispatch::CommandArgs& a) {
    return with_command_log(name, [&] { return body(a); });
  };
}

}  // namespace tw2::commands::timeline::support
