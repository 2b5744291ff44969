#pragma once
// The prompt broker of every opened project lives with the repository
// service; the command layer uses it under these names.

#include "tw2/git_service/prompt_broker.hpp"

namespace tw2::commands {

namespace prompts = git_service::prompts;
using git_service::parse_prompt_response;
using git_service::PromptBroker;
using git_service::PromptRequest;
using git_service::PromptResponse;
using git_service::vcs_prompt_json;
using git_service::VcsPrompt;

}  // namespace tw2::commands
