#pragma once
// After staging or unstaging through links: every linked repository whose
// staged state the operation changed gets that state stored (based on the
// revision its link records), and the link node in the repository above it
// is re-pinned to the new state, deepest first, so the root's staged state
// ends with signatures that cover every nested change. Sequential; the
// caller stores the root's staged state and its anchor afterwards.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "vossel/link/link_records.hpp"

namespace vossel::link {

struct OpenedLinkedRepository {
  state::SharedState staged;  // the linked repository's staged state
  RepositoryId link_id{};
  RepositoryId parent{};      // the repository holding the link (the root's id directly below it)
  NodeId link_node = state::INVALID_NODE;  // in the parent's state
  bool changed = false;
};

// Opens a repository's store access by its id.
using RepositoryAccessOpener =
    std::function<asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>>(const RepositoryId&)>;

struct StagedLinkUpdate {
  std::shared_ptr<const state::StoreAccess> root_access;
  state::SharedState root_staged;
  state::SharedState root_current;
  std::vector<OpenedLinkedRepository> opened;
  RepositoryAccessOpener open_access;
  bool mark = false;  // staging marks each rewritten link node and its ancestors Staged
};

// Nothing when no entry is changed. Debug lines (target
// "vossel_revision::link"): "Setting link parent to {}" and "Updating link
// node hash: node={}, old_hash={}, new_hash={}". The first failure ends it.
asio::awaitable<StateResult<void>> update_staged_link_nodes(const StagedLinkUpdate& update);

}  // namespace vossel::link
