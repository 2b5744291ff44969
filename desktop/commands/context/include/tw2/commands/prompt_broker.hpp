#pragma once
// Questions of a project's operations to the user, and their answers.
//
// An operation asks (`ask`) and blocks until the front end answers by the
// question's id (`respond`), the operation is cancelled, or the window it
// came from goes away (`abandon_window`); the last two answer Abort, so no
// question is ever left waiting. The forwarder turns each question into the
// "vcs://prompt" event; it is called on the asking thread, in asking order.
//
// Locking: `mutex_` guards the pending table and the forwarder; it is never
// held while the forwarder runs or while an operation waits.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/git_service/hooks.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::commands {

namespace prompts {
struct Confirm { std::string title, description; std::optional<std::string> confirm_label; };
struct PushRejected { std::string title, description; };
struct FileSizeWarning {
  std::string title, description;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path, size in bytes
  std::uint64_t total_count = 0;
};
struct CredentialRequired { std::string title, description, url; };
struct UnsavedFiles { std::string title, description; std::vector<std::string> paths; };
struct RevertSubmoduleEntry { std::string path, name, action; std::optional<std::string> commit; };
struct RevertConfirm {
  std::string title, description;
  std::optional<std::uint64_t> revert_count, delete_count, submodule_count;
  std::vector<RevertSubmoduleEntry> submodules;
  bool only_submodules = false;
};
struct DirtyWorkingCopy {
  std::string title, description;
  std::uint64_t changed_count = 0;
  std::optional<std::string> icon;
};
}  // namespace prompts

using VcsPrompt = std::variant<prompts::Confirm, prompts::PushRejected, prompts::FileSizeWarning,
                               prompts::CredentialRequired, prompts::UnsavedFiles, prompts::RevertConfirm,
                               prompts::DirtyWorkingCopy>;

enum class PromptResponse { Continue, Abort, BringChanges };

// "continue", "abort", "bringChanges" exactly; nothing for another word.
std::optional<PromptResponse> parse_prompt_response(std::string_view word);

struct PromptRequest {
  VcsPrompt prompt;
  std::optional<std::string> origin;  // label of the asking operation's window
  std::uint64_t id = 0;
};

// The prompt's JSON form ("type" first). Paths that are not valid UTF-8 are
// written with U+FFFD in place of the bad bytes, so a question always reaches
// the user.
nlohmann::ordered_json vcs_prompt_json(const VcsPrompt& prompt);

class PromptBroker : public git_service::PromptBroker {
 public:
  using Forwarder = std::function<void(const PromptRequest&)>;

  // Installs the project's forwarder (the project opening does). Without
  // one, every question is answered Abort at once.
  void set_forwarder(Forwarder forwarder);

  PromptResponse ask(VcsPrompt prompt, std::optional<std::string> origin, const vcs::CancellationToken& cancel);
  // Hands `response` to the question `id`; an unknown id is dropped silently.
  void respond(std::uint64_t id, PromptResponse response);
  // Every question asked from `window` is answered Abort.
  void abandon_window(const std::string& window);
  // Every pending question is answered Abort (the project closes).
  void abandon_all();
  std::size_t pending_count() const;

  // The commit's large-file question through the general road.
  git_service::PromptAnswer ask(const git_service::FileSizeWarningPrompt& prompt) override;

 private:
  struct Slot {
    std::optional<std::string> origin;
    std::optional<PromptResponse> answer;
  };
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  Forwarder forwarder_;
};

}  // namespace tw2::commands
