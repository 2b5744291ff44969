#include "vossel/state/store_access.hpp"

#include <algorithm>

#include <string>
#include <utility>

#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/caller_memory.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

StoreReadOptions make_store_read_options(const RepositoryAccessSettings& repository,
                                         const ExecutionReadSettings& execution) {
  // Bytes 4 and 7 stand for two context flags no repository sets: 1 and 0
  // are their values for the flags clear.
  StoreReadOptions o;
  o.flags = {1,
             execution.setting_a,
             static_cast<std::uint8_t>(repository.access_mode != 1),
             1,
             1,
             static_cast<std::uint8_t>(repository.access_mode == 1),
             static_cast<std::uint8_t>(repository.access_mode == 2),
             0,
             execution.setting_d};
  return o;
}

StoreReadOptions make_store_read_options(const RepositoryAccessSettings& repository) {
  ExecutionReadSettings execution;
  if (const auto context = storage::try_current_execution_context(); context && context->read_options)
    execution = {context->read_options->setting_a, context->read_options->setting_d};
  return make_store_read_options(repository, execution);
}

RepositoryContext::RepositoryContext(std::shared_ptr<store::ImmutableStorage> store, Connector connect,
                                     RepositoryAccessSettings settings)
    : store_(std::move(store)), connect_(std::move(connect)), settings_(settings) {}

asio::awaitable<SessionResult> RepositoryContext::acquire_repository_connection() {
  const auto held = [this]() -> std::optional<SessionResult> {
    std::lock_guard lock(outcome_lock_);
    if (connection_) return SessionResult(connection_);
    if (no_remote_ || !connect_) return SessionResult(std::unexpected(error_set::TransportError::make(error_set::NoRemote{})));
    return std::nullopt;
  };
  if (auto outcome = held()) co_return std::move(*outcome);
  auto guard = co_await connect_lock_.lock();
  if (!guard) co_return std::unexpected(error_set::TransportError::internal("connecting was cancelled"));
  // Another task may have connected while this one waited.
  if (auto outcome = held()) co_return std::move(*outcome);
  SessionResult made = co_await connect_();
  std::lock_guard lock(outcome_lock_);
  if (made) {
    connection_ = *made;
  } else if (made.error().is<error_set::NoRemote>()) {
    no_remote_ = true;
  }
  co_return made;
}

read::ReadContext StoreAccess::read_context() const {
  read::ReadContext context;
  context.store = store;
  context.partition = repository_id;
  context.peer = connection;
  context.settings.use_peer = connection != nullptr;
  context.option_flags = read_options.flags;
  return context;
}

asio::awaitable<std::shared_ptr<const StoreAccess>> open_repository_store_access(RepositoryContext& repository,
                                                                                 const RepositoryId& repository_id) {
  auto access = std::make_shared<StoreAccess>();
  access->store = repository.store();
  access->repository_id = repository_id;
  access->read_options = make_store_read_options(repository.settings());
  auto connection = co_await repository.acquire_repository_connection();
  if (connection) {
    access->connection = std::move(*connection);
  } else {
    access->connection_error = std::move(connection).error();
  }
  co_return access;
}

std::shared_ptr<const StoreAccess> local_store_access(std::shared_ptr<store::ImmutableStorage> store,
                                                      const RepositoryId& repository_id) {
  auto access = std::make_shared<StoreAccess>();
  access->store = std::move(store);
  access->repository_id = repository_id;
  access->read_options = make_store_read_options({});
  access->connection_error = error_set::TransportError::make(error_set::NoRemote{});
  return access;
}

namespace {

// The store's text for content that is not the size the reader expects, as
// an error of its own type: readers of records with several stored layouts
// tell this failure from every other one.
class RecordSizeMismatch final : public error_set::DynError {
 public:
  RecordSizeMismatch(std::size_t expected, std::uint64_t stored)
      : text_("unexpected size: slice " + std::to_string(expected) + " vs content " + std::to_string(stored)) {}
  std::string display() const override { return text_; }
  error_set::DebugValue debug_value() const override { return error_set::DebugValue::quoted(text_); }

 private:
  std::string text_;
};

StateErrorSet exact_size_mismatch(std::size_t expected, std::uint64_t stored,
                                  std::source_location loc = std::source_location::current()) {
  return StateErrorSet::internal(std::make_shared<const RecordSizeMismatch>(expected, stored), loc);
}

struct LoadedRoot {
  store::StoredFragment fragment;
  std::uint64_t size = 0;
  bool fragmented = false;
};

// A fragment missing locally, of the root or of any level below it, with a
// recorded connection failure (not "no remote") reports that failure, since
// the remote was never asked.
StateErrorSet unasked_remote_or(const StoreAccess& access, StateErrorSet error) {
  if (error.is<error_set::AddressNotFound>() && access.connection_error &&
      !access.connection_error->is<error_set::NoRemote>())
    return StateErrorSet(*access.connection_error).context("reading a state record from the remote");
  return error;
}

// The root fragment of a record. Without `decode` a compressed leaf comes
// back as stored (sizes checked).
asio::awaitable<StateResult<LoadedRoot>> load_root(const StoreAccess& access, const Hash32& address,
                                                   bool decode = true) {
  read::ReadContext context = access.read_context();
  context.settings.decode = decode;
  auto loaded = co_await read::load_fragment(std::move(context), storage::Address{address, {}});
  if (!loaded) co_return std::unexpected(unasked_remote_or(access, StateErrorSet(std::move(loaded).error())));
  LoadedRoot root;
  root.fragmented = (loaded->header.flags & storage::kFragmentFlagFragmented) != 0;
  root.size = root.fragmented || !decode ? loaded->header.size_content : loaded->payload.size();
  root.fragment = std::move(*loaded);
  co_return root;
}

bool is_compressed_leaf(const LoadedRoot& root) { return !root.fragmented && (root.fragment.header.flags & 0xff) >= 2; }

asio::awaitable<StateResult<void>> fill(const StoreAccess& access, const Hash32& address, LoadedRoot root,
                                        std::span<std::uint8_t> buffer) {
  if (is_compressed_leaf(root)) {
    auto plain = storage::decompress_fragment_into(root.fragment.header, std::as_bytes(std::span(root.fragment.payload)),
                                                   std::as_writable_bytes(buffer));
    // The stored bytes came in one of the store's kept payload buffers: the
    // next read takes it again instead of faulting in fresh pages.
    pack::give_back_payload_buffer(std::move(root.fragment.payload));
    if (!plain) co_return std::unexpected(StateErrorSet(read::StorageError(std::move(plain).error())));
    // The store left this leaf's check to its one decompression, here.
    auto content = storage::check_content_address(storage::Address{address, {}}, buffer, access.store->describe());
    if (!content) co_return std::unexpected(StateErrorSet(std::move(content).error()));
    co_return StateResult<void>{};
  }
  if (!root.fragmented) {
    std::copy(root.fragment.payload.begin(), root.fragment.payload.end(), buffer.begin());
    co_return StateResult<void>{};
  }
  auto payload = std::make_shared<const io::Bytes>(std::move(root.fragment.payload));
  auto filled = co_await defrag::defragment_into_buffer(access.read_context(), storage::Id16{}, root.fragment.header,
                                                        std::move(payload), read::CallerBuffer::over(buffer), 0,
                                                        buffer.size(), 0);
  if (!filled) co_return std::unexpected(unasked_remote_or(access, StateErrorSet(std::move(filled).error())));
  co_return StateResult<void>{};
}

}  // namespace

namespace {

asio::awaitable<StateResult<void>> read_exact_record(const StoreAccess& access, const Hash32& address,
                                                     std::span<std::uint8_t> buffer) {
  if (is_zero_hash(address)) {
    // The empty record: nothing is read; the caller's bytes are all zero.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    co_return StateResult<void>{};
  }
  // A compressed leaf is decompressed straight into `buffer` (no buffer of
  // its own, no copy) and checked there. Should that fail, the ordinary read
  // runs, which fetches damaged local bytes again from the remote or fails
  // with their damage.
  auto root = co_await load_root(access, address, false);
  if (!root) co_return std::unexpected(std::move(root).error());
  if (root->size != buffer.size()) co_return std::unexpected(exact_size_mismatch(buffer.size(), root->size));
  if (is_compressed_leaf(*root)) {
    auto direct = co_await fill(access, address, std::move(*root), buffer);
    if (direct) co_return direct;
    root = co_await load_root(access, address);
    if (!root) co_return std::unexpected(std::move(root).error());
    if (root->size != buffer.size()) co_return std::unexpected(exact_size_mismatch(buffer.size(), root->size));
  }
  co_return co_await fill(access, address, std::move(*root), buffer);
}

asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_whole_record(const StoreAccess& access,
                                                                         const Hash32& address,
                                                                         std::optional<std::uint64_t> limit) {
  if (is_zero_hash(address)) co_return std::vector<std::uint8_t>{};
  // The store's own check of the heading fragment, so the limit fails as
  // every other read of content over a caller's limit does.
  const auto over_limit = [&](const LoadedRoot& root) -> std::optional<StateErrorSet> {
    auto within = defrag::check_content_limit(root.fragment.header, limit);
    if (within) return std::nullopt;
    return StateErrorSet(std::move(within).error());
  };
  // The result is sized to the record (a name table stays with its block),
  // and the store's payload buffers go back for the next read. A compressed
  // leaf is decompressed straight into it; should that fail, the ordinary
  // read runs, as for a caller's buffer.
  auto root = co_await load_root(access, address, false);
  if (!root) co_return std::unexpected(std::move(root).error());
  if (auto error = over_limit(*root)) co_return std::unexpected(std::move(*error));
  if (is_compressed_leaf(*root)) {
    std::vector<std::uint8_t> out(root->size);
    if (co_await fill(access, address, std::move(*root), out)) co_return out;
    root = co_await load_root(access, address);
    if (!root) co_return std::unexpected(std::move(root).error());
    if (auto error = over_limit(*root)) co_return std::unexpected(std::move(*error));
  }
  if (!root->fragmented) {
    auto& payload = root->fragment.payload;
    if (payload.capacity() < pack::kPayloadBufferCapacity) co_return std::move(payload);
    std::vector<std::uint8_t> out(payload.begin(), payload.end());
    pack::give_back_payload_buffer(std::move(payload));
    co_return out;
  }
  std::vector<std::uint8_t> out(root->size);
  auto filled = co_await fill(access, address, std::move(*root), out);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  co_return out;
}

}  // namespace

bool is_record_size_mismatch(const StateErrorSet& error) {
  return dynamic_cast<const RecordSizeMismatch*>(error.source()) != nullptr;
}

asio::awaitable<StateResult<void>> read_immutable_into_buffer(const StoreAccess& access, const Hash32& address,
                                                              std::span<std::uint8_t> buffer) {
  auto read = co_await read_exact_record(access, address, buffer);
  if (!read) co_return std::unexpected(std::move(read).error().context(kReadingImmutableData));
  co_return read;
}

asio::awaitable<StateResult<std::vector<std::uint8_t>>> poll_read_immutable_data(
    const StoreAccess& access, const Hash32& address, std::optional<std::uint64_t> limit) {
  auto read = co_await read_whole_record(access, address, limit);
  if (!read) co_return std::unexpected(std::move(read).error().context(kReadingImmutableData));
  co_return read;
}

asio::awaitable<StateResult<Hash32>> store_state_record(const StoreAccess& access, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return Hash32{};
  co_return co_await store_shared_state_record(access, std::make_shared<const io::Bytes>(bytes.begin(), bytes.end()));
}

content::FragmentStoreOptions state_record_store_options(const StoreAccess& access) {
  content::FragmentStoreOptions options;
  options.target = std::make_shared<content::ImmutableStoreTarget>(access.store, access.repository_id);
  return options;
}

asio::awaitable<StateResult<Hash32>> store_shared_state_record(const StoreAccess& access, io::SharedBytes bytes) {
  if (!bytes || bytes->empty()) co_return Hash32{};
  content::FragmentStoreRequest request;
  request.length = bytes->size();
  request.content = std::move(bytes);
  request.fixed_chunk_size = kStateFragmentWindow;
  request.options = state_record_store_options(access);
  auto written = co_await content::store_fragment_tree(std::move(request));
  if (!written) co_return std::unexpected(StateErrorSet(std::move(written).error()));
  co_return written->address.hash;
}

}  // namespace vossel::state
