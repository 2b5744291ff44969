/*
 * Lets an operation ask the user a question and block until there is an answer, a cancellation or
 * an abort. ask registers a slot under a new id, sends an envelope through a bounded outbox and
 * waits; a receiver takes envelopes out for display, and respond later finds the slot by id and
 * wakes the asker. The outbox has its own mutex, apart from the broker's mutex_ that guards the
 * pending slots. Without an answer, ask returns Abort.
 */
#include "tw2/git_service/prompt_broker.hpp"

#include <cstdio>

#include "tw2/git/text.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {

namespace detail {

// A bounded queue with one receiver. Lock: `mutex` guards every field.
struct PromptOutbox {
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<PromptEnvelope> queue;
  // False until take_receiver runs; a send before that returns Closed instead of waiting for a
  // reader that may never come.
  bool receiver_attached = false;
  bool receiver_closed = false;
  // Set by the broker's destructor so that a blocked receive can end.
  bool sender_closed = false;
};

}  // namespace detail

namespace {

using ordered_json = nlohmann::ordered_json;

enum class SendOutcome { Sent, Closed, Cancelled };

// Waits for a free slot, but never past a cancellation: a question whose
// operation was cancelled while the outbox was full must not hang it.
SendOutcome send_envelope(detail::PromptOutbox& outbox, PromptEnvelope envelope, const vcs::CancellationToken& cancel) {
  // The callback locks the mutex before notifying, so a cancellation cannot slip between the
  // waiter's check and its sleep. Being declared before `lock`, the registration is destroyed
  // after the mutex has been released.
  auto registration = cancel.on_cancel([&outbox] {
    std::lock_guard lock(outbox.mutex);
    outbox.not_full.notify_all();
  });
  std::unique_lock lock(outbox.mutex);
  const auto open = [&] { return outbox.receiver_attached && !outbox.receiver_closed; };
  outbox.not_full.wait(lock, [&] { return !open() || outbox.queue.size() < kPromptOutboxSlots || cancel.is_cancelled(); });
  // A closed outbox is reported first, then a free slot wins over cancellation: Cancelled is
  // returned only while the queue is still full.
  if (!open()) return SendOutcome::Closed;
  if (outbox.queue.size() >= kPromptOutboxSlots) return SendOutcome::Cancelled;
  outbox.queue.push_back(std::move(envelope));
  outbox.not_empty.notify_one();
  return SendOutcome::Sent;
}

std::string lossy(const std::string& text) { return git::utf8_lossy(text); }

}  // namespace

// Matches exact, case-sensitive words; anything else is nullopt and the caller decides what that
// means.
std::optional<PromptResponse> parse_prompt_response(std::string_view word) {
  if (word == "continue") return PromptResponse::Continue;
  if (word == "abort") return PromptResponse::Abort;
  if (word == "bringChanges") return PromptResponse::BringChanges;
  return std::nullopt;
}

std::string_view prompt_response_text(PromptResponse response) {
  switch (response) {
    case PromptResponse::Continue: return "continue";
    case PromptResponse::Abort: return "abort";
    case PromptResponse::BringChanges: return "bringChanges";
  }
  // Reached only for a value outside the enumerators.
  return "abort";
}

// Texts pass through lossy because the JSON library throws when it serializes invalid UTF-8, and
// paths may hold any bytes. The ordered type keeps the keys in the order written here.
ordered_json vcs_prompt_json(const VcsPrompt& prompt) {
  ordered_json j;
  auto head = [&](const char* type, const std::string& title, const std::string& description) {
    j["type"] = type;
    j["title"] = lossy(title);
    j["description"] = lossy(description);
  };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, prompts::Confirm>) {
          head("confirm", p.title, p.description);
          if (p.confirm_label) j["confirmLabel"] = lossy(*p.confirm_label);
        } else if constexpr (std::is_same_v<T, prompts::PushRejected>) {
          head("pushRejected", p.title, p.description);
        } else if constexpr (std::is_same_v<T, prompts::FileSizeWarning>) {
          head("fileSizeWarning", p.title, p.description);
          ordered_json files = ordered_json::array();
          for (const auto& [path, size] : p.files) files.push_back(ordered_json::array({lossy(path), size}));
          j["files"] = std::move(files);
          j["total_count"] = p.total_count;
        } else if constexpr (std::is_same_v<T, prompts::CredentialRequired>) {
          head("credentialRequired", p.title, p.description);
          j["url"] = lossy(p.url);
        } else if constexpr (std::is_same_v<T, prompts::UnsavedFiles>) {
          head("unsavedFiles", p.title, p.description);
          ordered_json paths = ordered_json::array();
          for (const auto& path : p.paths) paths.push_back(lossy(path));
          j["paths"] = std::move(paths);
        } else if constexpr (std::is_same_v<T, prompts::RevertConfirm>) {
          head("revertConfirm", p.title, p.description);
          // Absent counts are left out altogether, whereas a submodule row below always has
          // "commit", null when there is none.
          if (p.revert_count) j["revertCount"] = *p.revert_count;
          if (p.delete_count) j["deleteCount"] = *p.delete_count;
          if (p.submodule_count) j["submoduleCount"] = *p.submodule_count;
          if (!p.submodules.empty()) {
            ordered_json rows = ordered_json::array();
            for (const auto& s : p.submodules) {
              ordered_json row;
              row["path"] = lossy(s.path);
              row["name"] = lossy(s.name);
              row["action"] = lossy(s.action);
              row["commit"] = s.commit ? ordered_json(lossy(*s.commit)) : ordered_json(nullptr);
              rows.push_back(std::move(row));
            }
            j["submodules"] = std::move(rows);
          }
          j["onlySubmodules"] = p.only_submodules;
        } else {
          // This last branch takes whatever type is not named above, so a new kind of prompt needs
          // its own branch before it.
          head("dirtyWorkingCopy", p.title, p.description);
          j["changedCount"] = p.changed_count;
          if (p.icon) j["icon"] = lossy(*p.icon);
        }
      },
      prompt);
  return j;
}

// The origin is included only for an addressed event, that is, one meant for a single window.
ordered_json prompt_event_payload(std::string_view project_id, const PromptEnvelope& envelope, bool addressed) {
  ordered_json payload;
  payload["projectId"] = std::string(project_id);
  payload["id"] = envelope.id;
  payload["prompt"] = vcs_prompt_json(envelope.prompt);
  if (addressed && envelope.origin) payload["origin"] = lossy(*envelope.origin);
  return payload;
}

PromptReceiver& PromptReceiver::operator=(PromptReceiver&& other) noexcept {
  // Without this test a self-move would close the outbox and lose it.
  if (this != &other) {
    close();
    outbox_ = std::move(other.outbox_);
  }
  return *this;
}

PromptReceiver::~PromptReceiver() { close(); }

// Discards queued envelopes and wakes the blocked senders, which then return Closed. A second call
// does nothing.
void PromptReceiver::close() {
  if (!outbox_) return;
  {
    // The inner scope releases the mutex before reset, which may destroy the outbox that owns it.
    std::lock_guard lock(outbox_->mutex);
    outbox_->receiver_closed = true;
    outbox_->queue.clear();
  }
  outbox_->not_full.notify_all();
  outbox_.reset();
}

// Blocks until an envelope arrives. Envelopes queued before the broker went away are still
// delivered; nullopt follows once the queue is empty, or at once if there is no outbox.
std::optional<PromptEnvelope> PromptReceiver::receive() {
  if (!outbox_) return std::nullopt;
  std::unique_lock lock(outbox_->mutex);
  outbox_->not_empty.wait(lock, [&] { return !outbox_->queue.empty() || outbox_->sender_closed; });
  if (outbox_->queue.empty()) return std::nullopt;
  PromptEnvelope envelope = std::move(outbox_->queue.front());
  outbox_->queue.pop_front();
  outbox_->not_full.notify_one();
  return envelope;
}

// Shared ownership lets a receiver outlive the broker.
PromptBroker::PromptBroker() : outbox_(std::make_shared<detail::PromptOutbox>()) {}

PromptBroker::~PromptBroker() {
  {
    std::lock_guard lock(outbox_->mutex);
    // Must be set before the join below, because forward_loop ends only when receive returns
    // nullopt.
    outbox_->sender_closed = true;
  }
  outbox_->not_empty.notify_all();
  if (forwarding_thread_.joinable()) {
    // The forwarder may hold the last reference to its own broker.
    if (forwarding_thread_.get_id() == std::this_thread::get_id()) forwarding_thread_.detach();
    else forwarding_thread_.join();
  }
}

// The outbox has one reader: the first call gets it, and later calls get an empty receiver whose
// receive returns nullopt at once.
PromptReceiver PromptBroker::take_receiver() {
  {
    std::lock_guard lock(mutex_);
    if (receiver_taken_) return PromptReceiver();
    receiver_taken_ = true;
  }
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->receiver_attached = true;
  }
  return PromptReceiver(outbox_);
}

// Can be called again to replace the forwarder; the thread is started only once. It needs the
// single receiver, so its loop ends at once if that was taken earlier.
void PromptBroker::set_forwarder(Forwarder forwarder) {
  std::lock_guard lock(forwarder_mutex_);
  forwarder_ = std::move(forwarder);
  if (forwarding_thread_.joinable()) return;
  // Stored before the thread starts, since forward_loop reads it straight away.
  forwarding_receiver_ = take_receiver();
  forwarding_thread_ = std::thread([this] { forward_loop(); });
}

void PromptBroker::forward_loop() {
  while (auto envelope = forwarding_receiver_.receive()) {
    Forwarder forwarder;
    {
      std::lock_guard lock(forwarder_mutex_);
      // Copied under the lock and called outside it, so a slow forwarder does not block
      // set_forwarder; a replacement takes effect with the next prompt.
      forwarder = forwarder_;
    }
    if (forwarder) forwarder(*envelope);
  }
}

PromptResponse PromptBroker::ask(VcsPrompt prompt, std::optional<std::string> origin,
                                 const vcs::CancellationToken& cancel) {
  // Shared with the map so that the asker can still read the answer after respond has erased the
  // entry.
  auto slot = std::make_shared<Slot>();
  slot->origin = origin;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Registered before sending, because an answer could otherwise arrive before its id is known.
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  };
  // Cancelled needs no branch of its own: the wait below sees the cancelled token at once and the
  // entry is erased there.
  const auto sent = send_envelope(*outbox_, PromptEnvelope{std::move(prompt), std::move(origin), id}, cancel);
  if (sent == SendOutcome::Closed) {
    std::fprintf(stderr, "[PromptBroker] channel closed — no listener, aborting prompt %llu\n",
                 static_cast<unsigned long long>(id));
    forget();
    return PromptResponse::Abort;
  }
  // As in send_envelope, locking before the notify keeps the wake-up from being lost.
  auto registration = cancel.on_cancel([this] {
    std::lock_guard lock(mutex_);
    answered_.notify_all();
  });
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return slot->answer || slot->dropped || cancel.is_cancelled(); });
  // The answer is checked first, so one that arrives together with a cancellation still counts.
  // Whoever set answer or dropped has already erased the entry; only the cancellation path has to
  // erase it itself.
  if (slot->answer) return *slot->answer;
  if (slot->dropped) {
    std::fprintf(stderr, "[PromptBroker] response dropped for prompt %llu — aborting\n",
                 static_cast<unsigned long long>(id));
    return PromptResponse::Abort;
  }
  pending_.erase(id);
  std::fprintf(stderr, "[PromptBroker] operation cancelled while waiting for prompt %llu — aborting\n",
               static_cast<unsigned long long>(id));
  return PromptResponse::Abort;
}

// An unknown or already answered id is ignored, so the first response wins.
void PromptBroker::respond(std::uint64_t id, PromptResponse response) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->answer = response;
  pending_.erase(it);
  // All askers share one condition variable, so every one is woken and checks its own slot.
  answered_.notify_all();
}

// Answers Abort for the prompts that came from this window; prompts without an origin keep
// waiting.
void PromptBroker::abort_for_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->origin && *it->second->origin == window) {
      it->second->answer = PromptResponse::Abort;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  answered_.notify_all();
}

// Marks the slots as dropped rather than answered; ask returns Abort for them too, but logs a
// different reason.
void PromptBroker::abandon_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : pending_) slot->dropped = true;
  pending_.clear();
  answered_.notify_all();
}

std::size_t PromptBroker::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

PromptBrokerChannel new_prompt_broker() {
  auto broker = std::make_shared<PromptBroker>();
  // Attaching the receiver here means prompts can queue before anyone starts to read.
  PromptReceiver receiver = broker->take_receiver();
  return {std::move(broker), std::move(receiver)};
}

PromptResponse prompt_broker_ask(PromptBroker& broker, VcsPrompt prompt, const vcs::CancellationToken& cancel,
                                 std::optional<std::string> origin) {
  return broker.ask(std::move(prompt), std::move(origin), cancel);
}

void prompt_broker_respond(PromptBroker& broker, std::uint64_t id, PromptResponse response) {
  broker.respond(id, response);
}

void prompt_broker_abort_for_window(PromptBroker& broker, const std::string& window) {
  broker.abort_for_window(window);
}

// Runs on the caller's thread until the broker is gone and the outbox is empty.
void forward_prompts_to_webview(PromptReceiver& receiver, const std::string& project_id, const AppEventSink& app) {
  while (auto envelope = receiver.receive()) {
    // Envelopes are still taken out when there is nowhere to emit them, so senders do not stall on
    // a full outbox.
    if (!app.emit) continue;
    // If the origin window no longer exists, the event goes out without a target and without an
    // origin in its payload.
    const bool addressed = envelope->origin && app.window_exists && app.window_exists(*envelope->origin);
    nlohmann::json payload;
    try {
      payload = nlohmann::json(prompt_event_payload(project_id, *envelope, addressed));
    } catch (const nlohmann::json::exception& e) {
      logging::log(logging::Level::Warn, "app", std::string("vcs://prompt payload did not serialize, dropping: ") + e.what());
      continue;
    }
    app.emit("vcs://prompt", payload, addressed ? envelope->origin : std::nullopt);
  }
}

}  // namespace tw2::git_service
