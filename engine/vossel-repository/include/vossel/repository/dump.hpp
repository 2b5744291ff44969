#pragma once
// vossel::repository::dump: lists one revision state of a repository, or one
// subtree of it, as engine events; it only reads. Events in order:
//   142 once the state is open: the repository id and the state's address;
//   151 once its tree header is loaded: figures of both headers;
//   152 one per node (state_dump.hpp), pre-order, top-level entries in the
//       root's child order;
//   143 at the end of the walk, whether it succeeded or failed.
// Runs in the reading form of the call frame.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vossel/repository/call_frame.hpp"
#include "vossel/state/state.hpp"

namespace vossel::repository {

inline constexpr std::uint32_t kDumpStartedEvent = 142;
inline constexpr std::uint32_t kDumpFinishedEvent = 143;
inline constexpr std::uint32_t kDumpHeaderEvent = 151;

struct DumpStartedEvent {
  RepositoryId repository{};
  state::Hash32 state{};
};

struct DumpHeaderEvent {
  state::Hash32 state{};
  std::uint64_t revision_number = 0;
  state::Hash32 parent{};
  state::Hash32 merged_parent{};
  state::Hash32 revision_metadata{};
  std::uint32_t block_count = 0;
};

struct DumpFinishedEvent {};

struct VosselRepositoryDumpArgs {
  // A revision specifier; absent or empty: the staged state, else the
  // current one.
  std::optional<std::string> revision;
  // A path inside the working tree; absent or empty: the whole tree.
  std::optional<std::string> path;
  std::uint64_t max_depth = 0;  // 0: no limit

  std::string debug() const;
};

// The body: dumps the state at `address` (none: the staged anchor's, else the
// current anchor's, else the empty state) below `relative_path` ("" for the
// root). Failures: "Failed to deserialize repository state" (no event),
// "Failed to dump repository revision state" (after 142 and 151 when
// reached; 143 follows).
asio::awaitable<RepositoryResult<void>> dump_repository_state(const Repository& repository,
                                                              std::optional<state::Hash32> address,
                                                              std::string relative_path, std::uint64_t max_depth);

// Resolves a revision specifier (a branch, a number, a hash) to the state it
// names, looking revisions up as the call asks. The revision resolver lives
// above this library; the caller hands it in.
using DumpRevisionResolver =
    std::function<asio::awaitable<RepositoryResult<state::Hash32>>(SharedRepository repository, std::string specifier)>;

// The public operation; a revision that `resolve_revision` cannot resolve
// fails with its failure and the context "Invalid revision" (and so does any
// revision when no resolver is given), a path outside the working tree or
// one its path rules refuse (relativize.hpp; a relative path is taken from
// the working-tree root) with "Invalid repository path". A revision is read through `connect_storage`
// when one is given, whatever the local store holds of it (a bare clone
// holds nothing; a history walk leaves headers alone); the client's connector
// opens its session only for a read the local store cannot serve, so a state
// held locally never reaches the network.
asio::awaitable<CallOutcome> dump(VosselRepositoryDumpArgs args, std::filesystem::path repository_path,
                                  DumpRevisionResolver resolve_revision, RemoteStorageConnector connect_storage = {});

}  // namespace vossel::repository
