#pragma once
// What branch and history code needs of an open repository: its identifier,
// the store access its states are read through, its mutable store (branch
// records, anchors) and the way it reaches its remote. The repository code
// fills one per open repository and shares it; the record itself is
// immutable once built, its parts are safe for concurrent use.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::branch {

using service_client::BranchId;
using service_client::Hash32;
using service_client::RepositoryId;
using service_client::TransportResult;

struct RepositoryHandle {
  // The held connection, or one opened under the repository's connection
  // slot; transport errors as they come.
  using RemoteConnector =
      std::function<asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>>()>;

  RepositoryId id{};
  std::shared_ptr<const state::StoreAccess> access;  // states and content
  std::shared_ptr<mutable_store::MutableStorage> mutable_store;
  RemoteConnector connect;  // empty: no remote configured
  // False when the repository was opened without write access: branch
  // record writes then fail with `WriteRequired`.
  bool writable = true;
  // The working copy whose current anchor is read where a call is given no
  // anchor of its own: its instance and its engine folder (the legacy anchor
  // file lies there). None for a repository without one here.
  struct WorkingCopy {
    std::array<std::uint8_t, 16> instance{};
    std::filesystem::path engine_folder;
  };
  std::optional<WorkingCopy> working_copy = std::nullopt;

  // The repository's connection to its remote; `NoRemote` without one.
  asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> acquire_remote() const;
};

using SharedRepository = std::shared_ptr<const RepositoryHandle>;

}  // namespace vossel::branch
