/*
 * Finds out, before a Vossel clone into a folder that already has content, which existing entries
 * the clone would meet. The remote's tree is listed from a bare clone in a temporary folder and
 * compared with the destination, and a dry run of the real clone then decides whether the matches
 * matter. remote_tree_paths uses the same listing to give a tree's paths to code that has to tell
 * cloned files from others. Both flush the temporary repository's store before removing its
 * folder. preflight_vossel_clone wraps the check so that a failure is logged and does not stop the
 * caller.
 */
#include "tw2/vossel/clone_preflight.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <system_error>
#include <utility>

#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;
namespace fs = std::filesystem;

// A folder ".tmp" and six random characters in the system's temporary
// directory, removed (with what it holds) when the holder ends.
class PreflightTempFolder {
 public:
  static std::expected<PreflightTempFolder, vcs::VcsError> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(vcs::VcsError::io(ec, "temporary directory: " + ec.message()));
    std::string pattern = (base / ".tmpXXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string, and creates the
    // folder with access for its owner only. Afterwards `pattern` holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::error_code made(errno, std::generic_category());
      return std::unexpected(vcs::VcsError::io(made, "creating " + pattern + ": " + made.message()));
    }
    return PreflightTempFolder(fs::path(pattern));
  }
  // Leaves the source with an empty path, so its destructor removes nothing while the new holder
  // still uses the folder.
  PreflightTempFolder(PreflightTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PreflightTempFolder& operator=(PreflightTempFolder&&) = delete;
  ~PreflightTempFolder() { remove(); }

  const fs::path& path() const { return path_; }
  // The engine finishes a repository's store writes in the background after
  // its calls have returned (the post-call flush, a handle's final close),
  // and the client interface offers no way to wait for them: such a write
  // can bring the folder back after its removal. So the removal is repeated
  // until the folder has stayed gone for a few checks, within a bound.
  void remove() {
    if (path_.empty()) return;
    int absent_checks = 0;
    // A folder that is removed in the first round and stays gone ends the loop after 6 rounds,
    // about 60 ms. One that keeps coming back resets the count each time, until 200 rounds, or
    // about 2 seconds of pauses, are used up.
    for (int round = 0; round < kRemovalRounds && absent_checks < kAbsentChecks; ++round) {
      std::error_code ec;
      if (fs::exists(path_, ec)) {
        absent_checks = 0;
        fs::remove_all(path_, ec);
      } else {
        ++absent_checks;
      }
      std::this_thread::sleep_for(kRemovalPause);
    }
    // After an explicit remove, the destructor finds the path empty and does not go through the
    // waiting rounds again.
    path_.clear();
  }

 private:
  static constexpr int kRemovalRounds = 200;
  static constexpr int kAbsentChecks = 5;
  static constexpr std::chrono::milliseconds kRemovalPause{10};

  explicit PreflightTempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The entries of the remote's current tree, read from the bare clone in `tree`.
std::expected<std::vector<DumpEntry>, vcs::VcsError> dump_remote_head(const fs::path& tree,
                                                                      std::string_view remote_url,
                                                                      const LogScope& scope, std::string_view log_name,
                                                                      std::string identity) {
  client::VosselGlobals globals = clone_preflight_globals(tree, false);
  globals.identity = std::move(identity);
  // A bare clone is enough here, since the entries are read from the repository and not from files
  // in a working folder.
  VosselRepositoryCloneArgs args = clone_preflight_arguments(std::string(remote_url), true);
  auto cloned = run_backend_engine_call(log_name, scope, EngineCallEffect::Writes,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return call_repository_clone(globals, args, std::move(callback));
                                        });
  if (!cloned) return std::unexpected(std::move(cloned).error());
  BackendReadContext bare{tree, globals.identity, scope};
  auto branches = backend_branch_list(bare);
  if (!branches) return std::unexpected(std::move(branches).error());
  std::optional<std::string> head;
  for (const BranchEntry& entry : *branches) {
    // The first branch with its flag set supplies the revision to list; later ones are not looked
    // at.
    if (entry.flag) {
      head = entry.latest;
      break;
    }
  }
  // A remote with no flagged branch, or whose flagged branch has no revision yet, has an empty
  // tree; that is a valid answer and not a failure.
  if (!head || head->empty() || is_all_zero_revision(*head)) return std::vector<DumpEntry>{};
  return backend_dump_at_rev(bare, *head);
}

}  // namespace

// Makes paths fit to show: invalid UTF-8 is replaced and "a\b" becomes "a/b". A text changed this
// way may no longer name the file on disk. Order and count stay those of the input.
std::vector<std::string> slash_path_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string text = git::utf8_lossy(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    texts.push_back(std::move(text));
  }
  return texts;
}

// A folder that is missing, unreadable or not a directory sets `ec`, and an empty one gives the
// end iterator at once; in these cases there is nothing to compare and the answer is false.
bool clone_preflight_needed(std::string_view remote_url, const fs::path& folder) {
  if (!is_vossel_remote_url(remote_url)) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

client::VosselGlobals clone_preflight_globals(const fs::path& destination, bool dry_run) {
  client::VosselGlobals globals = build_interface_string_args(destination, std::string(kProductIdentity), false);
  globals.dry_run = dry_run ? 1 : 0;
  return globals;
}

VosselRepositoryCloneArgs clone_preflight_arguments(std::string remote_url, bool bare) {
  VosselRepositoryCloneArgs args;
  args.repository_url = std::move(remote_url);
  args.bare = bare ? 1 : 0;
  args.direct_file_write = 0;
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

std::expected<std::vector<std::string>, vcs::VcsError> clone_preflight(std::string_view remote_url,
                                                                       const fs::path& folder) {
  if (!clone_preflight_needed(remote_url, folder)) return std::vector<std::string>{};
  // Its own token: nothing outside can cancel the preflight's calls.
  const LogScope scope{vcs::CancellationToken(), std::nullopt};
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  auto temp = PreflightTempFolder::make();
  if (!temp) return std::unexpected(std::move(temp).error());
  const fs::path tree = temp->path() / "tree";

  auto listed = dump_remote_head(tree, remote_url, scope, "clone-preflight-tree", std::string(kProductIdentity));
  // The bare repository's store is made durable whatever the listing gave,
  // so that its handles are released before the folder goes.
  (void)flush_repository_store(tree);
  // Done before `listed` is checked, so a failed listing cleans up in the same way, and the folder
  // is gone before the dry run starts.
  temp->remove();
  if (!listed) return std::unexpected(std::move(listed).error());

  std::vector<std::string> existing;
  for (const DumpEntry& entry : *listed) {
    // Entries without an address, folders among them, are not counted as matches: a folder that
    // exists on both sides is no conflict by itself.
    if (entry.address() == nullptr) continue;
    std::error_code ec;
    (void)fs::symlink_status(folder / entry.path, ec);
    // A missing path sets `ec`, so no error means that something is there. The link itself is
    // examined, so a symbolic link to nowhere counts as existing too.
    if (!ec) existing.push_back(entry.path);
  }
  if (existing.empty()) return existing;

  // This time the globals name the real destination, and the dry-run mark asks the engine to try
  // the clone without carrying it out.
  client::VosselGlobals globals = clone_preflight_globals(folder, true);
  VosselRepositoryCloneArgs args = clone_preflight_arguments(std::string(remote_url), false);
  auto dry_run = run_backend_engine_call("clone-preflight-dry-run", scope, EngineCallEffect::ReadOnly,
                                         [globals, args](client::VosselEventCallback callback) {
                                           return call_repository_clone(globals, args, std::move(callback));
                                         });
  // The engine would accept the clone in spite of the matches, so there is nothing to report; only
  // when the dry run fails are the paths found above returned.
  if (dry_run) return std::vector<std::string>{};
  return slash_path_texts(existing);
}

// Lists the whole tree with the caller's identity, where clone_preflight uses the product identity
// and keeps only paths that exist in a folder.
std::expected<RemoteTreePaths, vcs::VcsError> remote_tree_paths(std::string_view remote_url, std::string identity) {
  const LogScope scope{vcs::CancellationToken(), std::nullopt};
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  auto temp = PreflightTempFolder::make();
  if (!temp) return std::unexpected(std::move(temp).error());
  const fs::path tree = temp->path() / "tree";
  auto listed = dump_remote_head(tree, remote_url, scope, "clone-tree-paths", std::move(identity));
  (void)flush_repository_store(tree);
  temp->remove();
  if (!listed) return std::unexpected(std::move(listed).error());
  RemoteTreePaths paths;
  for (const DumpEntry& entry : *listed) {
    if (entry.path.empty()) continue;
    // An entry is a folder only when it has no address and the flag bit of value 2 is clear; the
    // rest go to the other set.
    const bool folder = entry.address() == nullptr && (entry.flags & 2) == 0;
    (folder ? paths.folders : paths.others).insert(entry.path);
    // Adds each parent folder, whether or not the listing has an entry for it: "a/b/c.txt" adds
    // "a/b" and then "a". The test for a slash above 0 stops at a leading slash and keeps `slash -
    // 1` from wrapping around.
    for (std::size_t slash = entry.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = entry.path.rfind('/', slash - 1))
      paths.folders.insert(entry.path.substr(0, slash));
  }
  return paths;
}

std::vector<std::string> preflight_vossel_clone(std::string_view url, const fs::path& path,
                                                const EnsureFreshSignIn& ensure_fresh) {
  namespace lg = tw2::logging;
  if (!clone_preflight_needed(url, path)) return {};
  // The preflight's own calls have no sign-in retry, so the sign-in is renewed beforehand. A
  // failure is only logged, since the remote may still answer.
  if (ensure_fresh) {
    auto fresh = ensure_fresh(std::string(url));
    if (!fresh)
      lg::log(lg::Level::Warn, "app", "vossel ensure_fresh before clone preflight failed (continuing): " + fresh.error(),
              {{"error", fresh.error()}});
    // Asked again because the folder may have been emptied or removed while the sign-in ran.
    if (!clone_preflight_needed(url, path)) return {};
  }
  auto listed = clone_preflight(url, path);
  // An empty result can therefore mean either that nothing is in the way or that the check could
  // not be made; the log tells them apart.
  if (!listed) {
    const std::string text = listed.error().display();
    lg::log(lg::Level::Warn, "app", "vossel clone preflight could not run (continuing): " + text, {{"error", text}});
    return {};
  }
  return std::move(*listed);
}

}  // namespace tw2::vossel
