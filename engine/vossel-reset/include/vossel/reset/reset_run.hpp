#pragma once
// Resetting paths of a repository's working copy to a revision: the body of
// `vossel::file::reset`. For every named path the working copy's local
// changes (dirty marks, added, changed and removed entries) are thrown away
// and its files rewritten from the target revision; with `purge` untracked
// and filter-excluded entries below the paths go as well. The caller holds
// the repository's write token.
//
// One run: resolve the paths (one outside the working tree is reported with
// event 132 and skipped), split them between the repository and its layers,
// unstage the staged links the paths reach
// (staged_links.hpp), open the current and working (staged, else current)
// states and the target, send event 98 (the number of paths), walk
// the paths while the file consumer writes files, reporting event 99 with
// the counters at once and then every `progress_period`, send event 100 with
// the final counters, and store the working state: when something is still
// dirty or staged it is stored and the staged anchor names it, otherwise the
// staged anchor is cleared. A failure before that leaves the stored anchors
// as they were (the disk may already be changed). In a dry run the anchor is
// not written. A reset to the current revision then records the modified
// times of the files it wrote, so the next scan trusts them unread; a reset
// to another revision records none. Links are reset by walking the linked
// repository's tree below the mount. A layer's paths are reset against the
// layer's own states (its staged state when one is pending, else its current
// revision); a layer state the walk changed is stored after the working state
// and recorded in the layer list (none when nothing in it stays dirty or
// staged), unless the call keeps layer records out. Written files are made
// durable by one sync of the file system at the end rather than one flush
// each.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/repository/open_repository.hpp"
#include "vossel/reset/reset_context.hpp"

namespace vossel::realize {
class LinkServices;
}

namespace vossel::reset {

struct VosselFileResetArgs {
  std::vector<std::string> paths;       // absolute, or relative to the call's directory
  std::optional<std::string> revision;  // absent or empty: the current revision
  bool purge = false;
};

// The state address a revision specifier names.
using RevisionResolver = std::function<asio::awaitable<state::StateResult<state::Hash32>>(std::string)>;

struct ResetRunOptions {
  // Whether working files still hold their node's content; null: every
  // file is written again.
  std::shared_ptr<state_data::FileProbe> probe;
  // Required when the arguments name a revision.
  RevisionResolver resolve_revision;
  std::chrono::steady_clock::duration progress_period = std::chrono::seconds(1);
  // Brings the folder of a staged link that the reset unstages back to its
  // committed pin; null leaves link folders as they are.
  realize::LinkServices* link_services = nullptr;
};

// Failures (contexts): a handle without write access ("reset requires write
// access", before anything changes), a repository without a working tree,
// "Failed to list layers", "Unable to reset a path in layer {} to an explicit revision",
// "Invalid layer target path {}", "Invalid layer source path {}", "Failed to
// deserialize layer state", "Failed to deserialize revision state", "resolving the
// target revision" (login failures) / "target revision not found"
// (`RevisionNotFound` naming the specifier), "Failed to start filesystem
// operation", the walk's and the file tasks' ("Consumer task failed" for a
// consumer that ended abnormally), "Failed deserializing state node block"
// when storing; for a layer "Failed to check staged and dirty nodes",
// "Failed to serialize layer staged revision state", "Failed to store layer
// staged state".
asio::awaitable<ResetResult<ResetCounts>> reset_paths_to_revision(repository::SharedRepository repository,
                                                                  VosselFileResetArgs args, ResetRunOptions options);

}  // namespace vossel::reset
