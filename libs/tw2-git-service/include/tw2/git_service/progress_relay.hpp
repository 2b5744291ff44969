#pragma once
// Putting a long git run's progress into the part of a command's progress
// bar that the command reserved for it: texts pass on, percentages of the run
// are mapped into the reserved range. Nothing here ever waits: an item that
// finds no sink, a closed one or no free slot is dropped. Thread-safe.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/git_service/action_context.hpp"

namespace tw2::git_service {

namespace progress_items {
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
struct Percent {
  std::uint8_t value = 0;
  bool operator==(const Percent&) const = default;
};
struct Counted {
  std::uint64_t done = 0, total = 0;
  bool operator==(const Counted&) const = default;
};
}  // namespace progress_items
using GitProgressItem = std::variant<progress_items::Message, progress_items::Percent, progress_items::Counted>;

// The receiving side of a command's item channel (bounded, 64 slots).
class GitProgressItemChannel {
 public:
  explicit GitProgressItemChannel(std::size_t capacity = 64) : capacity_(capacity) {}
  // False (and the item dropped) when the channel is full or closed.
  bool offer(GitProgressItem item);
  std::vector<GitProgressItem> drain();
  void close();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<GitProgressItem> queue_;  // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
};
using GitProgressItemSink = std::shared_ptr<GitProgressItemChannel>;

struct GitProgressScope {
  GitProgressItemSink sink;  // absent: progress is discarded
  float offset = 0.0F;       // start of the reserved range, 0..1
  float scale = 1.0F;        // its width
};

void try_send_progress_item(const GitProgressItemSink& sink, GitProgressItem item);
void send_progress_text(const GitProgressItemSink& sink, std::string text);

// offset + p/100 * scale, clamped to 0..1, as a rounded percentage (halves
// away from zero).
std::uint8_t map_progress_percent(std::uint8_t percent, float offset, float scale);

// A context for the step's git runs whose progress lands in `scope`: texts
// as messages, every percentage mapped (a lower one too), other updates
// ignored.
ActionContext report_git_progress(const GitProgressScope& scope, vcs::CancellationToken cancel);

}  // namespace tw2::git_service
