/*
 * Puts questions to a forwarder and blocks the asking thread until an answer, an abandonment or a
 * cancellation arrives. ask files a shared slot under a fresh id and hands the request on;
 * respond, abandon_window and abandon_all fill slots, drop them from the pending table and wake
 * the waiters. One mutex guards the table, the slots, the id counter and the forwarder. The
 * waiters share one condition variable, so each rechecks its own slot on waking.
 */
#include "tw2/commands/prompt_broker.hpp"

#include <cstdio>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {

using nlohmann::ordered_json;

// Words are matched exactly, case included; an unknown word gives no value rather than a default
// answer.
std::optional<PromptResponse> parse_prompt_response(std::string_view word) {
  if (word == "continue") return PromptResponse::Continue;
  if (word == "abort") return PromptResponse::Abort;
  if (word == "bringChanges") return PromptResponse::BringChanges;
  return std::nullopt;
}

// Titles, descriptions and paths go through lossy_text because nlohmann's dump throws on invalid
// UTF-8 by default.
ordered_json vcs_prompt_json(const VcsPrompt& prompt) {
  ordered_json j;
  auto head = [&](const char* type, const std::string& title, const std::string& description) {
    j["type"] = type;
    j["title"] = dispatch::lossy_text(title);
    j["description"] = dispatch::lossy_text(description);
  };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, prompts::Confirm>) {
          head("confirm", p.title, p.description);
          if (p.confirm_label) j["confirmLabel"] = dispatch::lossy_text(*p.confirm_label);
        } else if constexpr (std::is_same_v<T, prompts::PushRejected>) {
          head("pushRejected", p.title, p.description);
        } else if constexpr (std::is_same_v<T, prompts::FileSizeWarning>) {
          head("fileSizeWarning", p.title, p.description);
          ordered_json files = ordered_json::array();
          // Each file is a two-element array, path then size, not an object.
          for (const auto& [path, size] : p.files) files.push_back(ordered_json::array({dispatch::lossy_text(path), size}));
          j["files"] = std::move(files);
          j["total_count"] = p.total_count;
        } else if constexpr (std::is_same_v<T, prompts::CredentialRequired>) {
          head("credentialRequired", p.title, p.description);
          j["url"] = dispatch::lossy_text(p.url);
        } else if constexpr (std::is_same_v<T, prompts::UnsavedFiles>) {
          head("unsavedFiles", p.title, p.description);
          ordered_json paths = ordered_json::array();
          for (const auto& path : p.paths) paths.push_back(dispatch::lossy_text(path));
          j["paths"] = std::move(paths);
        } else if constexpr (std::is_same_v<T, prompts::RevertConfirm>) {
          head("revertConfirm", p.title, p.description);
          // Absent counts and an empty submodule list are left out, while a row without a commit
          // carries null; a reader has to cope with both forms.
          if (p.revert_count) j["revertCount"] = *p.revert_count;
          if (p.delete_count) j["deleteCount"] = *p.delete_count;
          if (p.submodule_count) j["submoduleCount"] = *p.submodule_count;
          if (!p.submodules.empty()) {
            ordered_json rows = ordered_json::array();
            for (const auto& s : p.submodules) {
              ordered_json row;
              row["path"] = dispatch::lossy_text(s.path);
              row["name"] = dispatch::lossy_text(s.name);
              row["action"] = s.action;
              row["commit"] = s.commit ? ordered_json(*s.commit) : ordered_json(nullptr);
              rows.push_back(std::move(row));
            }
            j["submodules"] = std::move(rows);
          }
          j["onlySubmodules"] = p.only_submodules;
        } else {
          // A new alternative of the variant lands here unless it gets a branch of its own above.
          head("dirtyWorkingCopy", p.title, p.description);
          j["changedCount"] = p.changed_count;
          if (p.icon) j["icon"] = *p.icon;
        }
      },
      prompt);
  return j;
}

void PromptBroker::set_forwarder(Forwarder forwarder) {
  std::lock_guard lock(mutex_);
  forwarder_ = std::move(forwarder);
}

PromptResponse PromptBroker::ask(VcsPrompt prompt, std::optional<std::string> origin,
                                 const vcs::CancellationToken& cancel) {
  // Shared between the table and this call, because a responder erases the table entry while the
  // waiter has yet to read the answer.
  auto slot = std::make_shared<Slot>();
  slot->origin = origin;
  std::uint64_t id;
  Forwarder forwarder;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    forwarder = forwarder_;
    // Filed before the forwarder runs, so an answer that comes back at once finds its slot.
    if (forwarder) pending_[id] = slot;
  }
  if (!forwarder) {
    std::fprintf(stderr, "[PromptBroker] channel closed — no listener, aborting prompt %llu\n",
                 static_cast<unsigned long long>(id));
    return PromptResponse::Abort;
  }
  // Called without the mutex: a forwarder that answers inline enters respond, which locks it.
  forwarder(PromptRequest{std::move(prompt), std::move(origin), id});
  // The callback takes the mutex so that its wake-up cannot fall between the waiter's check and
  // its sleep. A cancellation before this point is caught by the predicate's first check.
  auto registration = cancel.on_cancel([this] {
    std::lock_guard lock(mutex_);
    answered_.notify_all();
  });
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return slot->answer.has_value() || cancel.is_cancelled(); });
  // An answer that is already in wins over a cancellation that arrives at the same time.
  if (slot->answer) return *slot->answer;
  // Only a cancelled wait still has its entry here; the answering methods erase theirs.
  pending_.erase(id);
  std::fprintf(stderr, "[PromptBroker] operation cancelled while waiting for prompt %llu — aborting\n",
               static_cast<unsigned long long>(id));
  return PromptResponse::Abort;
}

void PromptBroker::respond(std::uint64_t id, PromptResponse response) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  // A second answer, or one that comes after a cancellation, finds no entry and is dropped, so the
  // first answer stands.
  if (it == pending_.end()) return;
  it->second->answer = response;
  pending_.erase(it);
  answered_.notify_all();
}

void PromptBroker::abandon_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A prompt without an origin never equals a window name, so it stays pending here and only
    // abandon_all, an answer or a cancellation ends it.
    if (it->second->origin == window) {
      it->second->answer = PromptResponse::Abort;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  answered_.notify_all();
}

void PromptBroker::abandon_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : pending_) slot->answer = PromptResponse::Abort;
  pending_.clear();
  answered_.notify_all();
}

std::size_t PromptBroker::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Blocks like the other overload, but without an origin, so closing a window does not release it.
// Abort and BringChanges both come back as Cancel.
git_service::PromptAnswer PromptBroker::ask(const git_service::FileSizeWarningPrompt& prompt) {
  prompts::FileSizeWarning warning{prompt.title, prompt.description, {}, prompt.total_count};
  for (const auto& f : prompt.files) warning.files.emplace_back(f.path, f.size);
  auto answer = ask(VcsPrompt(std::move(warning)), std::nullopt, vcs::CancellationToken());
  return answer == PromptResponse::Continue ? git_service::PromptAnswer::Continue : git_service::PromptAnswer::Cancel;
}

}  // namespace tw2::commands
