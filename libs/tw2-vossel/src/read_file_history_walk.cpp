/*
 * Builds one file's history page by page and carries it on across renames that the engine reports
 * as a plain add. Each pass fetches a page for the current name; when a short page ends in an
 * added version, the diff against its parent is searched for an old path with the same content,
 * and the next pass goes on from the parent under that name. The followed names guard the result:
 * a version that matches none of them ends the walk. Two flags on the walk tell a history that ran
 * out from one cut short by an error.
 */
#include "tw2/vossel/read_file_history_walk.hpp"

#include <algorithm>
#include <utility>

#include "tw2/logging/event.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;
namespace lg = tw2::logging;

// "a/b.txt" gives "b.txt", and text without a slash comes back whole. Backslashes don't count as
// separators, which is why rename candidates are converted first.
std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string with_forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The names the walk has followed, in the order met.
struct FollowedNames {
  std::vector<std::string> names;
  bool contains(std::string_view name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
  void add(std::string name) {
    // A known name is neither added again nor moved, so back() is the name most recently met for
    // the first time.
    if (!contains(name)) names.push_back(std::move(name));
  }
};

// The engine's change code of a version that added the file.
constexpr std::uint32_t kEngineChangeAdded = 1;

bool is_cancelled(const vcs::VcsError& error) { return error.is<vcs::vcs_errors::Cancelled>(); }

// Gives 0 for an error that isn't a failed command, such as a cancelled call.
std::int32_t exit_code_of(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed ? failed->exit_code : 0;
}

}  // namespace

// Keeps two kinds of failure apart: a run that gives no result is returned as an error, while one
// that broke off comes back as a page holding both its entries and the error.
std::expected<FileHistoryPage, vcs::VcsError> backend_file_history_page(const BackendReadContext& context,
                                                                        std::string_view path,
                                                                        std::optional<std::string> start,
                                                                        std::uint32_t length,
                                                                        std::uint32_t depth) {
  client::VosselGlobals globals = read_globals(context);
  client::file::VosselFileHistoryArgs args;
  args.path = std::string(path);
  args.revision = start.value_or(std::string());
  args.length = length;
  args.depth = depth;
  // A call that fails part way keeps the versions it delivered first.
  auto run = run_backend_engine_call_keeping_events("file-history", context.log_scope, EngineCallEffect::ReadOnly,
                                                    [globals, args](client::VosselEventCallback callback) {
                                                      return client::file::history(globals, args, std::move(callback));
                                                    });
  if (!run) return std::unexpected(std::move(run).error());
  FileHistoryPage page{file_history_entries_from_events(run->events), std::move(run->error)};
  // The shared converter folds the engine's "added" code (1) into the
  // modified one; the walk needs it apart, as change kind 0.
  std::size_t index = 0;
  for (const VosselEvent& event : run->events) {
    if (event.kind != kFileHistoryVersionKind) continue;
    const auto* version = event.payload_as<::vossel::client::FileHistoryEntryEvent>();
    if (version == nullptr) continue;
    if (index < page.entries.size() && version->change == kEngineChangeAdded)
      page.entries[index].change = 0;
    // Advances only for versions with a readable payload, to keep in step with the converter's
    // entries. The bounds check above covers a difference in count.
    ++index;
  }
  return page;
}

// Looks for the path whose old content equals content_hash. A single match wins whatever its name.
// Among several the file name decides: for "c/x.txt", the matches "a/x.txt" and "b/y.txt" give
// "a/x.txt", while "a/x.txt" and "b/x.txt" give none, since a wrong pick would join the histories
// of two files.
std::optional<std::string> pick_renamed_from(const std::vector<ChangedPath>& changes, std::string_view content_hash,
                                             std::string_view current_path) {
  std::vector<std::string> candidates;
  for (const ChangedPath& change : changes)
    if (change.status == 2 && change.old_address && *change.old_address == content_hash)
      candidates.push_back(with_forward_slashes(change.path));
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) return std::nullopt;
  const std::string name = last_component(current_path);
  std::optional<std::string> same_name;
  for (const std::string& candidate : candidates) {
    if (last_component(candidate) != name) continue;
    if (same_name) return std::nullopt;
    same_name = candidate;
  }
  return same_name;
}

std::expected<FileHistoryWalk, vcs::VcsError> walk_file_history(const BackendReadContext& context,
                                                                std::string_view path,
                                                                std::optional<std::string> start_revision,
                                                                std::uint32_t page_length) {
  FileHistoryWalk walk;
  FollowedNames followed;
  std::string current(path);
  followed.add(current);
  std::optional<std::string> start = std::move(start_revision);
  if (start && start->empty()) start.reset();

  for (int pass = 0; pass < kFileHistoryMaxPasses; ++pass) {
    auto page = backend_file_history_page(context, current, start, page_length);
    if (!page) return std::unexpected(std::move(page).error());

    std::vector<FileHistoryEntry> kept;
    bool foreign = false;
    for (FileHistoryEntry& entry : page->entries) {
      // names can't be empty here, as the starting path went in before the loop.
      if (entry.path.empty()) entry.path = followed.names.back();
      const bool path_followed = followed.contains(entry.path);
      const bool old_followed = entry.previous_path && followed.contains(*entry.previous_path);
      if (!path_followed && !old_followed) {
        lg::log(lg::Level::Warn, "app", kFileHistoryForeign, {{"path", current}, {"foreign", entry.path}});
        foreign = true;
        break;
      }
      // Added before the next entry is checked, because the older versions may carry the old name.
      if (entry.previous_path) followed.add(*entry.previous_path);
      kept.push_back(std::move(entry));
    }
    // Moving entries out leaves the vector's length unchanged, so this still counts what the page
    // held, not what was kept.
    const std::size_t page_size = page->entries.size();
    if (foreign) {
      std::move(kept.begin(), kept.end(), std::back_inserter(walk.entries));
      return walk;
    }

    if (page->error) {
      if (walk.entries.empty() && kept.empty()) {
        // Applies only when no pass has gathered a version: a file the engine doesn't find then
        // has an empty, finished history, and other errors are returned. Once there are versions,
        // the error ends the walk early instead.
        if (exit_code_of(*page->error) == kFileNotFoundStatus) {
          walk.complete = true;
          return walk;
        }
        return std::unexpected(std::move(*page->error));
      }
      lg::log(lg::Level::Warn, "app", kFileHistoryStoppedEarly, {{"path", current}, {"error", page->error->display()}});
      std::move(kept.begin(), kept.end(), std::back_inserter(walk.entries));
      walk.stopped_early = true;
      return walk;
    }

    std::move(kept.begin(), kept.end(), std::back_inserter(walk.entries));
    // A full page may have more behind it, so its last entry can't be taken for the file's first
    // version and no rename is looked up. With a page_length of 50, 50 entries return here and 49
    // go on.
    if (page_size >= page_length) return walk;

    if (walk.entries.empty()) {
      walk.complete = true;
      return walk;
    }
    FileHistoryEntry& oldest = walk.entries.back();
    // The rename lookup needs an added version, its content hash and a real parent to diff
    // against. If one is lacking, the history ends here.
    if (oldest.change != 0 || !oldest.content_hash || is_all_zero_hex(oldest.parent)) {
      walk.complete = true;
      return walk;
    }
    auto changes = backend_diff(context, oldest.parent, oldest.identifier);
    if (!changes) {
      // A cancel is the caller's own doing and is returned as an error; other lookup failures keep
      // the versions found so far.
      if (is_cancelled(changes.error())) return std::unexpected(std::move(changes).error());
      lg::log(lg::Level::Warn, "app", kRenameLookupFailed, {{"path", current}, {"error", changes.error().display()}});
      walk.stopped_early = true;
      return walk;
    }
    auto old_name = pick_renamed_from(*changes, *oldest.content_hash, current);
    if (!old_name) {
      walk.complete = true;
      return walk;
    }
    // The add is turned into a rename in place, and the next pass starts at the parent, where the
    // file still has its old name. oldest refers into walk.entries, so it must not be used once
    // the next pass appends.
    oldest.change = 3;
    oldest.previous_path = *old_name;
    followed.add(*old_name);
    current = *old_name;
    start = oldest.parent;
  }
  // Reached when the passes are used up with a rename still to follow; the versions gathered so
  // far are returned.
  return walk;
}

}  // namespace tw2::vossel
