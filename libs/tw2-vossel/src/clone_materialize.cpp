/*
 * Puts a repository into a project's folder by the route the request names: a clone from a URL, a
 * git init, or a Vossel repository created locally or on a server. materialize_project_folder
 * picks the route, and for a clone the URL's scheme decides between Vossel and git. The Vossel
 * steps that need a server run through with_sign_in_retry, so a step may run twice and has to read
 * what a new sign-in can change each time it runs.
 */
#include "tw2/vossel/clone_materialize.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "tw2/git/clone.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/progress_bridge.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel {

namespace {

using MaterializeResult = std::expected<void, vcs::VcsError>;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences pass through
// untouched.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs `step`; an authorization failure with a hook refreshes the sign-in
// for `server_url` and runs the step once more.
MaterializeResult with_sign_in_retry(const SignInRefresh& refresh, const std::string& server_url,
                                     const vcs::CancellationToken& cancel,
                                     const std::function<MaterializeResult()>& step) {
  MaterializeResult first = step();
  // Without a hook, or for another kind of failure, the first result stands. The second run's
  // result is final, so a server that keeps refusing cannot cause a loop.
  if (first || !refresh || !is_authorization_failure(first.error())) return first;
  auto refreshed = refresh(server_url);
  // A sign-in can wait long on the user; a cancel taken meanwhile ends the
  // operation there, before a second clone or server creation starts.
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  if (!refreshed) return std::unexpected(vcs::VcsError::internal(std::move(refreshed).error()));
  return step();
}

std::expected<git::GitRunnerHandles, vcs::VcsError> require_git_runner(
    const std::optional<git::GitRunnerHandles>& runner) {
  // Git support is optional in a request, and its absence is an error only on the routes that run
  // git.
  if (!runner) return std::unexpected(vcs::VcsError::internal(std::string(kNoGitSupport)));
  return *runner;
}

// Called inside the retried steps, so the second run asks the hook again and can pick up the
// identity of the refreshed sign-in. An empty answer falls back to the product identity.
std::string call_identity(const MaterializeRequest& request) {
  std::string identity = request.identity ? request.identity() : std::string();
  return identity.empty() ? std::string(kProductIdentity) : identity;
}

MaterializeResult materialize_by_clone(const MaterializeRequest& request, const std::string& url) {
  if (is_vossel_remote_url(url)) {
    auto step = [&]() -> MaterializeResult {
      if (request.provider_clone)
        return request.provider_clone(url, request.folder, request.clone_first_option, request.clone_second_option,
                                      request.log_scope);
      return backend_clone(request.folder, url, std::nullopt, call_identity(request), request.log_scope);
    };
    MaterializeResult result = with_sign_in_retry(request.sign_in_refresh, url, request.log_scope.cancel, step);
    // With a hook present, an authorization failure that is left here was not cured by refreshing
    // the sign-in, so it is reported as an access failure. Without a hook it stays as it came.
    if (!result && request.sign_in_refresh && is_authorization_failure(result.error()))
      return std::unexpected(map_repository_access_failure(std::move(result).error()));
    return result;
  }
  auto runner = require_git_runner(request.git_runner);
  if (!runner) return std::unexpected(std::move(runner).error());
  git::CloneRequest clone;
  clone.handles = *runner;
  clone.url = url;
  clone.destination = request.folder;
  // Covers a request without progress; with progress, the relay replaces the whole context and is
  // therefore given the token again.
  clone.context.cancel = request.log_scope.cancel;
  if (request.log_scope.progress)
    clone.context = git::progress_relay_from({request.log_scope.cancel, *request.log_scope.progress, nullptr});
  return git::git_clone_with_progress(clone);
}

MaterializeResult materialize_git_init(const MaterializeRequest& request) {
  auto runner = require_git_runner(request.git_runner);
  if (!runner) return std::unexpected(std::move(runner).error());
  // "work/proj/" is the folder proj in work: with its trailing separators
  // its last component would be empty, and git would init a folder below it.
  const std::filesystem::path folder = git::without_trailing_separators(request.folder);
  std::filesystem::path parent = folder.parent_path();
  // A plain "proj" has no parent path, so git runs in "." and is given "proj".
  if (parent.empty()) parent = ".";
  std::filesystem::path name = folder.filename();
  // A root path has no last component, so the whole path is passed instead of an empty argument.
  if (name.empty()) name = folder;
  git::GitCommand command = git::new_git_command(*runner, parent);
  // After "--" git takes a folder name that begins with a dash as a path and not as an option.
  command = git::git_command_args(std::move(command), "init", "--");
  command = git::git_command_arg_owned(std::move(command), name.string());
  auto ran = git::run_git_command(std::move(command), request.log_scope.cancel);
  if (!ran) return std::unexpected(git::attach_git_error_class(std::move(ran).error()));
  return {};
}

}  // namespace

bool is_vossel_remote_url(std::string_view url) {
  while (!url.empty() && is_ascii_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_ascii_space(url.back())) url.remove_suffix(1);
  std::string lowered;
  lowered.reserve(url.size());
  for (char c : url) lowered.push_back(lower_ascii(c));
  for (std::string_view scheme : {"vossel://", "vossels://", "grpc://", "grpcs://"})
    if (std::string_view(lowered).starts_with(scheme)) return true;
  return false;
}

bool remote_repository_name_differs(std::string_view url, std::string_view name) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
    return t;
  };
  url = trim(url);
  if (!is_vossel_remote_url(url)) return false;
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto host_end = rest.find('/');
  if (host_end == std::string_view::npos) return false;
  rest.remove_prefix(host_end);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  name = trim(name);
  // Equal sizes let the loop index both texts with one counter.
  if (segment.size() != name.size()) return true;
  for (std::size_t i = 0; i < segment.size(); ++i)
    if (lower_ascii(segment[i]) != lower_ascii(name[i])) return true;
  return false;
}

vcs::VcsError map_repository_access_failure(vcs::VcsError error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || failed->classification == nullptr || failed->exit_code != 17) return error;
  // Works on a copy in which only the classification changes, so the other details of the failed
  // command stay available to the caller.
  vcs::vcs_errors::CommandFailed mapped = *failed;
  mapped.classification = std::make_shared<VosselCallFailure>(std::string(kRepositoryCannotBeOpened), 17);
  return mapped;
}

std::expected<void, vcs::VcsError> materialize_project_folder(const MaterializeRequest& request) {
  if (request.clone_url && request.server_target)
    return std::unexpected(vcs::VcsError::internal(std::string(kMaterializeBothTargets)));
  // Returns before the folder is touched. The clone branch also comes before create_directories,
  // which leaves making the destination to the clone.
  if (request.existing_repository) return {};
  if (request.clone_url) return materialize_by_clone(request, *request.clone_url);

  std::error_code made;
  std::filesystem::create_directories(request.folder, made);
  if (made) return std::unexpected(vcs::VcsError::io(made, "creating " + request.folder.string() + ": " + made.message()));

  if (!request.vossel) return materialize_git_init(request);
  if (request.server_target) {
    const ServerTarget& target = *request.server_target;
    auto step = [&]() -> MaterializeResult {
      return backend_create_on_server(call_identity(request), request.folder, target.server_url,
                                      target.repository_id, request.log_scope);
    };
    return with_sign_in_retry(request.sign_in_refresh, target.server_url, request.log_scope.cancel, step);
  }
  // Creating locally contacts no server, so it has no sign-in retry and uses the fixed product
  // identity instead of asking the hook.
  return backend_create_local(request.folder, std::string(kProductIdentity), request.log_scope);
}

}  // namespace tw2::vossel
