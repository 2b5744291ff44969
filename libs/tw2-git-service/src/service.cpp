/*
 * Ties together one repository's root, git runner, cached state, hooks and prompt broker. Actions
 * on the repository are serialised by acquire_action_guard, which takes the action mutex and then
 * a guard from each hook that offers one. Questions to the user go through prompt_broker_ask,
 * which uses the broker set at that moment.
 */
#include "tw2/git_service/service.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace tw2::git_service {

// The state is built from root_, not from the parameter, which has already been moved from. This
// needs root_ to be declared before state_ in the class.
GitRepoService::GitRepoService(std::filesystem::path root, git::GitRunnerHandles provider)
    : root_(std::move(root)), provider_(std::move(provider)), state_(std::make_shared<GitRepoState>(root_)) {}

void GitRepoService::add_hook(std::shared_ptr<RepoServiceHook> hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

// Returns a copy, so callers run the hooks without holding hooks_mutex_, and a hook may then call
// add_hook without a deadlock.
std::vector<std::shared_ptr<RepoServiceHook>> GitRepoService::hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

void GitRepoService::set_prompt_broker(std::shared_ptr<PromptBroker> broker) {
  std::lock_guard lock(hooks_mutex_);
  broker_ = std::move(broker);
}

std::shared_ptr<PromptBroker> GitRepoService::prompt_broker() const {
  std::lock_guard lock(hooks_mutex_);
  return broker_;
}

bool state_not_ready(const GitRepoService& service) {
  return service.state().loading.load(std::memory_order_acquire);
}

ActionGuard acquire_action_guard(GitRepoService& service) {
  std::unique_lock lock(service.action_mutex());
  std::vector<std::shared_ptr<void>> guards;
  for (const auto& hook : service.hooks()) {
    // A hook may return null to take no part; only real guards are kept for the life of the
    // ActionGuard.
    if (auto guard = hook->action_guard()) guards.push_back(std::move(guard));
  }
  return ActionGuard(std::move(lock), std::move(guards));
}

PromptAnswer prompt_broker_ask(GitRepoService& service, const FileSizeWarningPrompt& prompt,
                               const vcs::CancellationToken& cancel) {
  const auto broker = service.prompt_broker();
  // With nobody to ask, the action goes ahead.
  if (!broker) return PromptAnswer::Continue;
  prompts::FileSizeWarning warning{prompt.title, prompt.description, {}, prompt.total_count};
  for (const PromptFile& file : prompt.files) warning.files.emplace_back(file.path, file.size);
  const PromptResponse answer = broker->ask(std::move(warning), std::nullopt, cancel);
  // Only an explicit abort cancels; every other response counts as consent.
  return answer == PromptResponse::Abort ? PromptAnswer::Cancel : PromptAnswer::Continue;
}

}  // namespace tw2::git_service
