#pragma once
// The client of a server's repository service: create, delete, find and
// list repositories, and read and replace a repository's metadata. Not bound
// to one repository: its calls carry the token obtained for the all-zero
// repository and no routing keys, except that a client whose server text
// begins with "oidc+" sends delete and the metadata calls with the token and
// both routing keys of the repository they name.
//
// Every operation runs in the call frame (slow-down resends, up to 3
// attempts with a reconnect on Disconnected); repository_create is never
// sent again after UNKNOWN, and one sent again after UNAVAILABLE and refused
// as existing answers the repository of its id when that one has its name
// (the first send made it). Byte fields of answers: ids are their first 16
// bytes, metadata its first 32; a shorter field gives zeros.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/grpc/service_client.hpp"
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

struct RemoteRepository {
  std::string name;
  storage::Id16 id{};
  storage::Hash32 metadata{};
  // The repository's default branch as the server records it; a clone
  // starts there when the metadata record is not on the server.
  storage::Id16 default_branch_id{};
  std::string default_branch_name{};
};

struct RepositoryMetadataSetOutcome {
  storage::Hash32 metadata{};  // what the server answered (zeros for an empty answer)
  bool applied = false;        // the answer is exactly the new metadata
};

class RepositoryServiceClient {
 public:
  virtual ~RepositoryServiceClient() = default;
  // 0: "Other" "RepositoryCreate response missing repository" for an answer without one.
  virtual asio::awaitable<TransportResult<RemoteRepository>> repository_create(
      storage::Id16 id, std::string name, std::string description, storage::Id16 default_branch_id,
      std::string default_branch_name, std::string creator) = 0;
  // 1
  virtual asio::awaitable<TransportResult<void>> repository_delete(storage::Id16 id) = 0;
  // 2: by id when given (the name is then ignored), else by name; NotFound for
  // an answer without a repository; "Other" "query: No query parameters
  // specified" with neither, nothing sent.
  virtual asio::awaitable<TransportResult<RemoteRepository>> repository_get(std::optional<storage::Id16> id,
                                                                            std::optional<std::string> name) = 0;
  // 3: in the server's order; messages without a repository are skipped.
  virtual asio::awaitable<TransportResult<std::vector<RemoteRepository>>> repository_list() = 0;
  // 4
  virtual asio::awaitable<TransportResult<storage::Hash32>> repository_metadata_get(storage::Id16 id) = 0;
  // 5: an empty answer is "not applied" whatever `new_metadata` was.
  virtual asio::awaitable<TransportResult<RepositoryMetadataSetOutcome>> repository_metadata_set(
      storage::Id16 id, storage::Hash32 expected, storage::Hash32 new_metadata) = 0;
};

// Gets the shared channel of the service URL and the authorization of the
// all-zero repository (`options.repository` is not used), and builds the client.
asio::awaitable<TransportResult<std::shared_ptr<RepositoryServiceClient>>> connect_repository_client(
    ServiceClientOptions options);

}  // namespace vossel::grpc
