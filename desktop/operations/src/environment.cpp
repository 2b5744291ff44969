#include "tw2/operations/environment.hpp"

#include "tw2/git/error_class.hpp"
#include "tw2/git/text.hpp"

namespace tw2::operations {

void publish_state_slice(const OperationEnv& env, const std::string& project_id, const std::string& repo_id,
                         git_service::SliceKind slice) {
  if (!env.publish_slice) return;
  env.publish_slice(project_id, repo_id, slice);
}

void record_analytics(const OperationEnv& env, const vcs_analytics::VcsAnalyticsEvent& event) {
  if (env.analytics) env.analytics(event);
}

std::expected<std::shared_ptr<VosselOperations>, std::string> vossel_operations(const OperationEnv& env) {
  if (!env.vossel) return std::unexpected(std::string(commands::kNoVosselBackendText));
  return env.vossel;
}

std::vector<std::string> qualify_repo_paths(const std::string& repo_id, std::vector<std::string> paths) {
  if (repo_id.empty()) return paths;
  for (auto& p : paths) p = repo_id + "/" + p;
  return paths;
}

commands::PromptResponse ask_user(const RepoHandle& handle, commands::VcsPrompt prompt,
                                  const std::optional<std::string>& window) {
  if (!handle.prompts) return commands::PromptResponse::Abort;
  auto detached = detached_operation_context(window.value_or(""));
  return handle.prompts->ask(std::move(prompt), window, detached.token);
}

vcs::VcsError prefix_unpushed_submodule_paths(const std::string& repo_id, vcs::VcsError error) {
  if (repo_id.empty()) return error;
  // Read from the details, not the classification: a step that replaced the
  // classification with its own texts keeps the list there.
  const auto details = error.details();
  const auto listed = details.find("submodules");
  if (listed == details.end()) return error;
  auto submodules = git::read_unpushed_submodules_json(listed->second);
  if (!submodules) return error;
  // The path as UTF-8 with invalid bytes replaced; an empty one is the folder.
  for (auto& s : *submodules) s.path = s.path.empty() ? repo_id : repo_id + "/" + git::utf8_lossy(s.path);
  return git::submodules_not_pushed_error(std::move(*submodules));
}

projects::FlowContext flow_context_of(const OperationContext& context) {
  return projects::FlowContext{context.token, context.progress};
}

}  // namespace tw2::operations
