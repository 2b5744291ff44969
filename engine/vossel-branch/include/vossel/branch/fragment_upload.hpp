#pragma once
// The work units of a push's upload stage: asking the server which
// fragments it holds, marking fragments as held by the server in the local
// content store, and uploading one fragment. Each runs as a task of its own
// and owns its inputs; progress counters are atomic, so upload tasks never
// lock each other.
//
// Marking ("on remote", bit 0x40000 of the entry's flags word) re-puts the
// entry of a fragment stored here in full (match level 3) without payload;
// other entries are left alone. Marking is best effort for the push, but a
// failed marking is reported to the caller, never silent: the marking calls
// return it, an upload logs it as a warning and still succeeds.
//
// Log lines: target "vossel_revision::branch::push".

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/service_client/fragment_query_client.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::branch {

using error_set::PushError;
template <class T>
using PushResult = std::expected<T, PushError>;
using service_client::FragmentAddress;

inline constexpr std::uint32_t kFragmentOnRemoteFlag = 0x40000;
inline constexpr std::size_t kMarkingTaskLimit = 1000;

// The upload stage's counters; `enclosing` (with `track_enclosing`) is the
// record of a push this one is part of, whose fragment count follows.
struct PushUploadProgress {
  std::atomic<std::uint64_t> fragments{0};
  std::atomic<std::uint64_t> loaded_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::shared_ptr<PushUploadProgress> enclosing;
  bool track_enclosing = false;

  void count_fragment();
};

// What a storage write through the session made of one fragment.
enum class StorageWriteOutcome { Stored, NotAccepted, Failed };
struct StorageWriteReport {
  StorageWriteOutcome outcome = StorageWriteOutcome::NotAccepted;
  std::optional<PushError> failure;  // with Failed
};
using StorageWriteStep = std::function<asio::awaitable<StorageWriteReport>(const FragmentAddress&)>;

struct FragmentUploadJob {
  SharedRepository repository;
  FragmentAddress address;
  std::shared_ptr<PushUploadProgress> progress;
  // With `try_storage_write` set, the fragment is first offered to it.
  StorageWriteStep storage_write;
  bool try_storage_write = false;
  // The server holds the content under another association: it is asked to
  // copy it into this address instead of receiving the payload.
  bool associate = false;
};

// The list sorted bytewise with duplicates (all 48 bytes equal) removed,
// then the server's answer for it, unchanged (one status byte per address).
asio::awaitable<service_client::FragmentQueryResult> query_existing_fragments_on_remote(
    std::shared_ptr<service_client::FragmentQueryClient> client, std::vector<FragmentAddress> fragments);

// Marks one fragment; a failed read of its entry or a failed put is the
// failure (nothing is changed by it).
asio::awaitable<PushResult<void>> mark_fragment_on_remote(SharedRepository repository, FragmentAddress address);

// Marks every address whose hash is not all zero, at most 1000 tasks at a
// time, and waits for all of them. Every address is attempted; the result is
// the first failure (a task that ended abnormally is `Internal` "Task
// failed") and the number of addresses that could not be marked.
struct MarkingReport {
  std::size_t attempted = 0;
  std::size_t failed = 0;
  std::optional<PushError> first_failure;
};
asio::awaitable<MarkingReport> mark_fragments_on_remote(SharedRepository repository, std::vector<FragmentAddress> addresses);

// Uploads one fragment: with `associate`, first a server-side copy into the
// fragment's address of the content the server holds under the same hash
// (retried while the server says SlowDown; any other refusal falls back to
// the upload below; cancelled during a wait between attempts, it ends with
// "associating fragment on the remote" and nothing is uploaded), counted and
// marked like an upload; else the storage
// write step when asked (a failure is returned as what it was; `SlowDown`
// when the step names none), else the raw payload from the local store
// ("loading fragment payload") put through the storage session ("putting
// fragment to remote"), counted, then marked. Once the server holds the
// fragment the upload succeeds; a marking that fails is only logged. Without
// a session: `NotConnected` "putting fragment to remote".
asio::awaitable<PushResult<void>> upload_fragment(FragmentUploadJob job);

}  // namespace vossel::branch
