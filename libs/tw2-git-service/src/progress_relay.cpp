/*
 * Carries progress from git operations to a consumer that may be slow, full or absent.
 * report_git_progress wraps a scope in a sink, which maps percentages into the scope's range and
 * offers them without waiting. GitProgressItemChannel is a bounded queue for such items, emptied
 * by drain.
 */
#include "tw2/git_service/progress_relay.hpp"

#include <algorithm>
#include <cmath>

namespace tw2::git_service {
namespace {

class ScopeRelaySink final : public git::ProgressSink {
 public:
  explicit ScopeRelaySink(GitProgressScope scope) : scope_(std::move(scope)) {}
  // Returns true even if the scope's sink refused the item, so the operation does not learn of
  // lost progress.
  bool offer(git::ProgressUpdate update) override {
    switch (update.kind) {
      case git::ProgressUpdate::Kind::Message:
      case git::ProgressUpdate::Kind::MessageNoWrap:
        send_progress_text(scope_.sink, std::move(update.text));
        return true;
      case git::ProgressUpdate::Kind::Percent:
        try_send_progress_item(scope_.sink,
                               progress_items::Percent{map_progress_percent(update.percent, scope_.offset, scope_.scale)});
        return true;
      case git::ProgressUpdate::Kind::Cancelable:
        return true;
    }
    return true;
  }

 private:
  GitProgressScope scope_;
};

}  // namespace

// Never waits for room: a full or closed channel refuses the item and returns false.
bool GitProgressItemChannel::offer(GitProgressItem item) {
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(item));
  return true;
}

// Takes everything queued in one step. Items accepted before close can still be drained after it.
std::vector<GitProgressItem> GitProgressItemChannel::drain() {
  std::lock_guard lock(mutex_);
  std::vector<GitProgressItem> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void GitProgressItemChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void try_send_progress_item(const GitProgressItemSink& sink, GitProgressItem item) {
  if (sink) (void)sink->offer(std::move(item));
}

void send_progress_text(const GitProgressItemSink& sink, std::string text) {
  try_send_progress_item(sink, progress_items::Message{std::move(text)});
}

// Places a step's percentage inside a larger range: 50 with offset 0.2 and scale 0.6 gives 0.2 +
// 0.5 * 0.6 = 0.5, so 50. The clamp keeps the result between 0 and 100.
std::uint8_t map_progress_percent(std::uint8_t percent, float offset, float scale) {
  float x = offset + (static_cast<float>(percent) / 100.0F) * scale;
  x = std::clamp(x, 0.0F, 1.0F);
  return static_cast<std::uint8_t>(std::min(255.0F, std::round(x * 100.0F)));
}

// The sink keeps its own copy of the scope, so the caller's may go away first.
ActionContext report_git_progress(const GitProgressScope& scope, vcs::CancellationToken cancel) {
  return ActionContext{std::move(cancel), std::make_shared<ScopeRelaySink>(scope), std::nullopt};
}

}  // namespace tw2::git_service
