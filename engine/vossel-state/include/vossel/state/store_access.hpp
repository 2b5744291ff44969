#pragma once
// Store access for state reads: every read of a state's records (headers,
// node blocks, name tables, file-metadata blocks, block lists) goes through a
// `StoreAccess` with its read options, to the local content store and, when
// the repository has a connection, to the remote through the storage session.
//
// Locks: the repository context's connection slot is an asynchronous lock
// taken only to connect (`connect_lock_`), and a plain mutex held only to
// copy or publish the outcome (`outcome_lock_`); never both in another order
// than connect lock first. A `StoreAccess` is an immutable shared record.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vossel/content/fragment_store.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::state {

using RepositoryId = std::array<std::uint8_t, 16>;

// No record of a state is larger; reads without a tighter limit of their
// own refuse anything above it instead of taking memory for it.
inline constexpr std::uint64_t kLargestStateRecord = std::uint64_t{1} << 30;

// Records are written as content with this fragment window.
inline constexpr std::uint64_t kStateFragmentWindow = 262'144;

// The repository context's byte that shapes read options: the access mode
// (0, 1 or 2; 1 reads from the remote alone). The read options' two bytes
// that follow two further flags of the context keep the value those flags
// give when clear: no repository context sets them.
struct RepositoryAccessSettings {
  std::uint8_t access_mode = 0;
};

// Two flag bytes of the options record an execution context may carry;
// both 0 when it carries none.
struct ExecutionReadSettings {
  std::uint8_t setting_a = 0;
  std::uint8_t setting_d = 0;
};

// A u64 0, nine flag bytes, three zero bytes. The content store gives the
// flags their meaning; the state code only builds and passes them.
struct StoreReadOptions {
  std::uint64_t reserved = 0;
  std::array<std::uint8_t, 9> flags{};
  std::array<std::uint8_t, 3> padding{};
  bool operator==(const StoreReadOptions&) const = default;
};

StoreReadOptions make_store_read_options(const RepositoryAccessSettings& repository,
                                         const ExecutionReadSettings& execution);
// The same with the settings of the running task's execution context, if any.
StoreReadOptions make_store_read_options(const RepositoryAccessSettings& repository);
// Whether read options built by make_store_read_options read from the remote
// alone (access mode 1).
inline bool reads_remote_alone(const StoreReadOptions& options) { return options.flags[5] != 0; }

using SessionResult = std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>;

// What the state reads need of a repository: its local store, the settings
// of its read options and the way it connects to its remote.
class RepositoryContext {
 public:
  using Connector = std::function<asio::awaitable<SessionResult>()>;

  // `connect` may be empty: the repository has no remote.
  RepositoryContext(std::shared_ptr<store::ImmutableStorage> store, Connector connect,
                    RepositoryAccessSettings settings = {});

  const std::shared_ptr<store::ImmutableStorage>& store() const { return store_; }
  const RepositoryAccessSettings& settings() const { return settings_; }

  // The held connection, or a new one made under the connect lock (tasks
  // that waited for it share it). "No remote" is kept for good; any other
  // failure is returned and the next call connects again.
  asio::awaitable<SessionResult> acquire_repository_connection();

 private:
  std::shared_ptr<store::ImmutableStorage> store_;
  Connector connect_;
  RepositoryAccessSettings settings_;
  storage::AsyncMutex connect_lock_;
  std::mutex outcome_lock_;
  std::shared_ptr<session::StorageSession> connection_;  // guarded by outcome_lock_
  bool no_remote_ = false;                                // guarded by outcome_lock_
};

struct StoreAccess {
  std::shared_ptr<store::ImmutableStorage> store;
  RepositoryId repository_id{};  // also the partition of the state records
  std::shared_ptr<session::StorageSession> connection;  // null: none
  // Why there is no connection: "no remote", or the connection failure that
  // a read which needs the remote reports.
  std::optional<error_set::TransportError> connection_error;
  StoreReadOptions read_options;

  // The fetch context of every read: the local store first, then the remote
  // when there is a connection, with the read options' flags.
  read::ReadContext read_context() const;
};

// Connects (or shares the held connection) and builds the store access; a
// failure to connect does not fail the call, it is recorded in the access.
asio::awaitable<std::shared_ptr<const StoreAccess>> open_repository_store_access(RepositoryContext& repository,
                                                                                 const RepositoryId& repository_id);

// A store access over the local store alone.
std::shared_ptr<const StoreAccess> local_store_access(std::shared_ptr<store::ImmutableStorage> store,
                                                      const RepositoryId& repository_id);

// The context every failed read of immutable data carries.
inline constexpr const char* kReadingImmutableData = "reading immutable data";

// Reads the whole record at `address` into `buffer`; fails unless the record
// is exactly buffer.size() bytes long ("unexpected size: slice {N} vs content
// {size}"; callers tell stored layouts apart by length). The all-zero address
// is the empty record: nothing is read and `buffer` is zero-filled. Store
// errors keep their kind; a missing record is `AddressNotFound`. Failures
// carry "reading immutable data".
asio::awaitable<StateResult<void>> read_immutable_into_buffer(const StoreAccess& access, const Hash32& address,
                                                              std::span<std::uint8_t> buffer);

// Whether `error` is the size failure of read_immutable_into_buffer (the
// record is there, with another length), rather than any other failure.
bool is_record_size_mismatch(const StateErrorSet& error);

// The record at `address` of whatever length; a record longer than `limit`
// fails with the store's "fragment size_content {size} exceeds
// caller-supplied max {limit}" before any memory is taken for it. Failures
// carry "reading immutable data".
asio::awaitable<StateResult<std::vector<std::uint8_t>>> poll_read_immutable_data(
    const StoreAccess& access, const Hash32& address, std::optional<std::uint64_t> limit);

// The options every state record is written with: the local store under the
// repository's partition, otherwise the fragment writer's defaults.
content::FragmentStoreOptions state_record_store_options(const StoreAccess& access);

// Stores `bytes` as content (fragment window 262,144) in the local store
// under the repository's partition; gives its address. Empty bytes store
// nothing and give the all-zero address.
asio::awaitable<StateResult<Hash32>> store_state_record(const StoreAccess& access, std::span<const std::uint8_t> bytes);
// The same for bytes the caller already holds in a shared buffer: the store
// reads them where they are, without a copy.
asio::awaitable<StateResult<Hash32>> store_shared_state_record(const StoreAccess& access, io::SharedBytes bytes);

}  // namespace vossel::state
