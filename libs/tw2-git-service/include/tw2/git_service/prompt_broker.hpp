#pragma once
// Questions of a project's operations to the user, and their answers.
//
// An operation asks (`ask`) and blocks until the front end answers by the
// question's id (`respond`), the operation is cancelled, the window it came
// from goes away (`abort_for_window`) or nobody can deliver the question any
// more; all of these but the answer give Abort, so no question is left
// waiting. Questions travel through the broker's outbox (16 slots) to the
// project's forwarding task, which emits them as "vcs://prompt".
//
// Locks: the pending table's mutex and the outbox's mutex are leaves, never
// held together, never across a wait for an answer or a forwarder call.
// Thread-safe; ids of one broker are 1, 2, 3, ... and never reused.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::git_service {

struct AppEventSink;

namespace prompts {
struct Confirm {
  std::string title, description;
  std::optional<std::string> confirm_label;
};
struct PushRejected {
  std::string title, description;
};
struct FileSizeWarning {
  std::string title, description;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path, size in bytes, in the action's order
  std::uint64_t total_count = 0;
};
struct CredentialRequired {
  std::string title, description, url;
};
struct UnsavedFiles {
  std::string title, description;
  std::vector<std::string> paths;
};
struct RevertSubmoduleEntry {
  std::string path, name, action;
  std::optional<std::string> commit;
};
using RevertSubmoduleItem = RevertSubmoduleEntry;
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

enum class PromptResponse : std::uint8_t { Continue, Abort, BringChanges };

// "continue", "abort", "bringChanges" exactly (case matters); nothing else.
std::optional<PromptResponse> parse_prompt_response(std::string_view word);
std::string_view prompt_response_text(PromptResponse response);

// What travels to the forwarding task.
struct PromptEnvelope {
  VcsPrompt prompt;
  std::optional<std::string> origin;  // label of the asking operation's window
  std::uint64_t id = 0;
};
using PromptRequest = PromptEnvelope;

// The prompt's JSON form: "type" first, then the kind's fields in order;
// absent optional fields are left out. Texts that are not valid UTF-8 are
// written with U+FFFD for the bad bytes, so a question always serialises.
nlohmann::ordered_json vcs_prompt_json(const VcsPrompt& prompt);

// The "vcs://prompt" payload: "projectId", "id", "prompt", then "origin" when
// the event is addressed to the origin window.
nlohmann::ordered_json prompt_event_payload(std::string_view project_id, const PromptEnvelope& envelope,
                                            bool addressed);

namespace detail {
struct PromptOutbox;
}

// The receiving end of a broker's outbox. Destroying it closes the outbox:
// questions asked afterwards are answered Abort at once. Move-only; one
// consumer.
class PromptReceiver {
 public:
  PromptReceiver() = default;
  explicit PromptReceiver(std::shared_ptr<detail::PromptOutbox> outbox) : outbox_(std::move(outbox)) {}
  PromptReceiver(PromptReceiver&&) noexcept = default;
  PromptReceiver& operator=(PromptReceiver&& other) noexcept;
  ~PromptReceiver();

  // The next question, waiting for one; nothing once the broker is gone (or
  // closed) and the queue is drained.
  std::optional<PromptEnvelope> receive();

 private:
  void close();
  std::shared_ptr<detail::PromptOutbox> outbox_;
};

class PromptBroker {
 public:
  using Forwarder = std::function<void(const PromptEnvelope&)>;

  // A broker whose outbox has no receiver yet: until `take_receiver` or
  // `set_forwarder` attaches one, every question is answered Abort at once.
  PromptBroker();
  ~PromptBroker();
  PromptBroker(const PromptBroker&) = delete;
  PromptBroker& operator=(const PromptBroker&) = delete;

  // The outbox's receiving end, for the project's forwarding task; an empty
  // receiver when it was taken before.
  PromptReceiver take_receiver();

  // Starts a forwarding thread over the outbox that hands every question to
  // `forwarder` in asking order; a later call replaces the function. The
  // thread ends when the broker is destroyed.
  void set_forwarder(Forwarder forwarder);

  // Never fails: every failure is Abort (logged on the standard error stream).
  PromptResponse ask(VcsPrompt prompt, std::optional<std::string> origin, const vcs::CancellationToken& cancel);
  // Hands `response` to the question `id`; an id not pending is ignored.
  void respond(std::uint64_t id, PromptResponse response);
  // Answers Abort to every question asked from `window`.
  void abort_for_window(const std::string& window);
  void abandon_window(const std::string& window) { abort_for_window(window); }
  // Drops every pending question's answer side (the project closes): each
  // asker returns Abort.
  void abandon_all();
  std::size_t pending_count() const;

 private:
  struct Slot {
    std::optional<std::string> origin;
    std::optional<PromptResponse> answer;
    bool dropped = false;
  };
  void forward_loop();

  std::shared_ptr<detail::PromptOutbox> outbox_;
  mutable std::mutex mutex_;  // the pending table
  std::condition_variable answered_;
  std::uint64_t next_id_ = 1;  // guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;  // guarded by mutex_
  std::mutex forwarder_mutex_;
  Forwarder forwarder_;  // guarded by forwarder_mutex_
  std::thread forwarding_thread_;  // started by the first set_forwarder
  PromptReceiver forwarding_receiver_;
  bool receiver_taken_ = false;  // guarded by mutex_
};

// Capacity of a broker's outbox.
inline constexpr std::size_t kPromptOutboxSlots = 16;

struct PromptBrokerChannel {
  std::shared_ptr<PromptBroker> broker;
  PromptReceiver receiver;
};

// A broker and the receiving end of its outbox (one per opened project).
PromptBrokerChannel new_prompt_broker();

PromptResponse prompt_broker_ask(PromptBroker& broker, VcsPrompt prompt, const vcs::CancellationToken& cancel,
                                 std::optional<std::string> origin = std::nullopt);
void prompt_broker_respond(PromptBroker& broker, std::uint64_t id, PromptResponse response);
void prompt_broker_abort_for_window(PromptBroker& broker, const std::string& window);

// The project's forwarding task: until the outbox closes and drains, emits
// each question as "vcs://prompt" to its origin window (with "origin") when
// that window exists, else to all windows.
void forward_prompts_to_webview(PromptReceiver& receiver, const std::string& project_id, const AppEventSink& app);

}  // namespace tw2::git_service
