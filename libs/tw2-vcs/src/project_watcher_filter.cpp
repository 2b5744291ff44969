/*
 * Reduces one platform event to the paths worth reporting. filter_watch_event deals with errors
 * and event kinds first, then puts each path through is_watched_path, which uses find_state_root
 * to tell ordinary paths from those inside a state folder. Ordinary paths pass; paths in a state
 * folder pass only if the configuration names them. The result is empty when no path is left, so
 * the debounce task is not woken for nothing.
 */
#include "project_watcher_filter.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;

// True when `path` is `dir` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator of `dir`
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool names_state(std::string_view relative, const WatchConfig& config) {
  return std::ranges::any_of(config.state_files, [&](const std::string& f) { return relative == f; }) ||
         std::ranges::any_of(config.state_prefixes, [&](const std::string& p) { return relative.starts_with(p); });
}

}  // namespace

// A folder with root's name elsewhere counts too: with root /p/.git, the path /p/sub/.git/HEAD
// gives /p/sub/.git. The search starts at the parent, so /p/sub/.git itself gives nothing and is
// treated as an ordinary path.
std::optional<fs::path> find_state_root(const fs::path& path, const fs::path& root) {
  if (is_within(path, root)) return root;
  const fs::path name = root.filename();
  if (name.empty()) return std::nullopt;
  for (fs::path ancestor = path.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    if (ancestor.filename() == name) return ancestor;
    if (ancestor == ancestor.parent_path()) break;  // reached "/"
  }
  return std::nullopt;
}

bool is_watched_path(const fs::path& path, const WatchConfig& config) {
  const auto state_root = find_state_root(path, config.root);
  if (!state_root) return true;
  // For the state folder itself lexically_relative would give ".", so the empty string is used in
  // its place.
  const std::string relative = path == *state_root ? std::string() : path.lexically_relative(*state_root).generic_string();
  if (names_state(relative, config)) return true;
  if (!config.nested_state_prefix || !relative.starts_with(*config.nested_state_prefix)) return false;
  // A nested repository's state lies somewhere below the prefix: try every tail that follows a "/".
  const std::string_view rest = std::string_view(relative).substr(config.nested_state_prefix->size());
  // With the prefix "modules/" and the relative path "modules/libs/a/HEAD", rest is "libs/a/HEAD"
  // and the tails tried are "a/HEAD" and "HEAD". The second matches if "HEAD" is a state file.
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1)) {
    if (names_state(rest.substr(slash + 1), config)) return true;
  }
  return false;
}

std::optional<RawWatchBatch> filter_watch_event(const file_events::EventResult& event, const WatchConfig& config) {
  if (!event) {
    // Lost events, or a folder left unwatched for want of watches, may hide
    // anything: let the handler refresh everything.
    const auto kind = event.error().kind;
    if (kind == file_events::WatchErrorKind::QueueOverflow || kind == file_events::WatchErrorKind::WatchLimitReached) {
      return RawWatchBatch{{}, {}, true};
    }
    return std::nullopt;
  }
  using file_events::EventKind;
  const EventKind kind = event->kind;
  if (kind != EventKind::Create && kind != EventKind::Modify && kind != EventKind::Remove &&
      kind != EventKind::Rename) {
    return std::nullopt;
  }
  const bool structural = kind != EventKind::Modify;
  RawWatchBatch batch;
  for (const fs::path& path : event->paths) {
    if (!is_watched_path(path, config)) continue;
    batch.changed.push_back(path);
    // Paths inside a state folder are reported as changed only, even when they were created,
    // removed or renamed.
    if (structural && !find_state_root(path, config.root)) batch.structural.push_back(path);
  }
  if (batch.changed.empty()) return std::nullopt;
  return batch;
}

}  // namespace tw2::vcs
