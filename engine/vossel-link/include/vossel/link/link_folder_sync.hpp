#pragma once
// The realizer's link services (realize_link.hpp) as the link
// synchronisation does them: a link that moves within its linked repository
// has its folder brought from the old pinned subtree to the new one
// (compute_link_target_changes, then realize_link_changes), and a new link
// has its folder filled from the empty state. The linked files are read
// from the linked repository's partition of the store and never staged in
// the repository that holds the link.
//
// Links inside a linked repository are realized the same way, from the
// inside of their parent link's folder, at most eight levels deep ("Maximum
// link nesting depth exceeded"); a link back to a repository being realized
// on the way in is "Cyclic link nesting detected".
//
// These services do not verify the folder against the working copy: the
// caller has done so before anything was written (a merge), or means to
// replace what is there (an abort). Calls come one at a time from the
// realizing task (a nested link's call from within its parent's).

#include <vector>

#include "vossel/link/link_sync.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::link {

class LinkFolderSync final : public realize::LinkServices {
 public:
  // `realization`: the operation and the store's partition and peer are set
  // per link; its stage target and links are ignored. Its partition is the
  // repository that holds the links.
  explicit LinkFolderSync(realize::ChangesRealization realization);
  LinkFolderSync(const LinkFolderSync&) = delete;
  LinkFolderSync& operator=(const LinkFolderSync&) = delete;

  // Errors: the synchronisation's ("Failed deserializing state", "Failed
  // syncing target link", "Failed synchronizing link changes").
  asio::awaitable<realize::RealizeResult<void>> materialize_linked_state(const realize::LinkSync& request) override;
  asio::awaitable<realize::RealizeResult<void>> realize_link_update(const realize::LinkUpdate& request) override;

 private:
  // The folder of one link, with the nesting checks around it.
  asio::awaitable<realize::RealizeResult<void>> sync_folder(const LinkStatePair& pair,
                                                            const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                            const state::PathValue& path);

  realize::ChangesRealization realization_;
  // The links inside linked repositories read their states from the same store.
  state::RepositoryContext nested_stores_;
  realize::LinkRealization nested_links_{&nested_stores_, this};
  // The linked repositories being realized, outermost first.
  std::vector<state::RepositoryId> chain_;
};

}  // namespace vossel::link
