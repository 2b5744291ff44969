#pragma once
// The realizer's link services (realize_link.hpp) as the link
// synchronisation does them: a link that moves within its linked repository
// has its folder brought from the old pinned subtree to the new one
// (compute_link_target_changes, then realize_link_changes), and a new link
// has its folder filled from the empty state. The linked files are read
// from the linked repository's partition of the store and never staged in
// the repository that holds the link.
//
// These services do not verify the folder against the working copy: the
// caller has done so before anything was written (a merge), or means to
// replace what is there (an abort). Calls come one at a time from the
// realizing task.

#include "vossel/realize/realize_changes.hpp"
#include "vossel/realize/realize_link.hpp"

namespace vossel::link {

class LinkFolderSync final : public realize::LinkServices {
 public:
  // `realization`: the operation and the store's partition and peer are set
  // per link; its stage target and links are ignored.
  explicit LinkFolderSync(realize::ChangesRealization realization);

  // Errors: the synchronisation's ("Failed deserializing state", "Failed
  // syncing target link", "Failed synchronizing link changes").
  asio::awaitable<realize::RealizeResult<void>> materialize_linked_state(const realize::LinkSync& request) override;
  asio::awaitable<realize::RealizeResult<void>> realize_link_update(const realize::LinkUpdate& request) override;

 private:
  realize::ChangesRealization realization_;
};

}  // namespace vossel::link
