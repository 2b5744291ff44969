#pragma once
// The branch merge abort with its reach over linked repositories. A merge
// that reached linked repositories records them in the staged state's link
// merge state, each link re-pinned to its linked repository's merge result.
//
// - Neither argument (all links): the links are taken back one at a time,
//   from the last recorded to the first: the link gets its pin from before
//   the merge again, its folder in the working copy returns to that pin's
//   state wherever the linked merge changed it (its conflicted files one by
//   one, link_conflict_restore.hpp, with their side files removed; the rest
//   in one reverting realization), its entry leaves the link merge state,
//   and the staged state is stored and anchored before the next link is
//   touched. Then the
//   repository's own merge is discarded (merge_abort.hpp), also when the
//   links were the whole merge: the staged state then keeps its merge mark
//   until the discard ends it.
// - `ignore_links`: the merged links' pins are set back first (so the
//   discard never writes into a link's folder), the repository's own merge
//   is discarded, and a new staged state on top of the current state (and
//   of the dirty paths the discard handed back) takes the merged pins
//   again: the linked repositories keep their merges. A discard that fails
//   leaves the merge staged as it was, merged pins included.
// - `link`: that link's pin from before the merge is staged and its entry
//   leaves the link merge state, the other links' entries staying as they
//   were; the working copy is not touched and the merge stays in progress.
//
// The states and anchors stored are this repository's; a linked
// repository's own staged state is left as its merge stored it. A failure
// part way leaves the links already taken back taken back; running the
// abort again goes on with the rest. The caller holds the write token.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

// Errors by reach (texts as the contexts of the failed step): "No merge is
// in progress"; "deserializing staged state"; "deserializing current and
// staged state"; "deserializing link merge state"; "resolving link node
// path"; "link not found: {path}"; "loading current anchor", "deserializing
// current state"; "deserializing conflict link state"; "staging link pin for
// {path}"; "collecting the link's conflicted paths"; "deserializing base
// link state"; "restoring link paths for {path}"; "serializing link merge
// state"; "restoring link pin for {path}";
// "serializing staged state", "storing staged anchor"; and the discard's.
// `ignore_links` wins over `link`; an empty `link` is none. `link` is read
// as UTF-8 with each invalid sequence replaced by U+FFFD, so the path it
// names, and the message naming it, are text.
asio::awaitable<MergeResult<void>> abort_merge(const repository::Repository& repository,
                                               std::optional<std::string> link, bool ignore_links);

}  // namespace vossel::merge_start
