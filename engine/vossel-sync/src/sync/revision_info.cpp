/*
 * Answers a query about one revision by sending engine events: its identity, then its metadata
 * entries and, on request, the files its delta names. revision_info_call wraps the arguments in a
 * body for run_repository_call, and describe_revision does the work inside it. The state opened
 * from the revision id supplies the header, the delta block and the node data. Deleted and moved
 * files also need the parent state. An error that ends the walk does not recall events already
 * sent.
 */
#include "vossel/sync/revision_info.hpp"

#include <any>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::sync {

namespace {

constexpr const char* kInfoLogTarget = "vossel_revision::revision::info";
constexpr std::size_t kInfoDeltaEntrySize = 12;
// The quotient of a node id by this size picks the metadata block and the remainder the slot in
// it. Node 1300 is slot 276 of block 2, since 2 * 512 = 1024.
constexpr std::uint32_t kInfoNodesPerBlock = 512;

using InfoResult = std::expected<void, RevisionInfoError>;

std::string info_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// Without an execution context both sides are searched. The local switches are tested first, so
// they win over remote_only.
RevisionLookupSource info_lookup_source() {
  auto context = storage::try_current_execution_context();
  if (!context) return RevisionLookupSource::LocalAndRemote;
  if (context->local_only || context->stay_local) return RevisionLookupSource::LocalOnly;
  if (context->remote_only) return RevisionLookupSource::RemoteOnly;
  return RevisionLookupSource::LocalAndRemote;
}

// The decoded part of a 12-byte entry: node from bytes 0 to 3, kind from bytes 8 and 9, flags from
// byte 10. The remaining bytes are not read.
struct InfoDeltaEntry {
  state::NodeId node = 0;
  std::uint16_t kind = 0;
  std::uint8_t flags = 0;
};

std::vector<InfoDeltaEntry> decode_info_delta(std::span<const std::uint8_t> bytes) {
  std::vector<InfoDeltaEntry> out;
  // The bound drops an incomplete tail: with 30 bytes, entries start at 0 and 12, and 24 + 12 = 36
  // ends the loop. An empty block gives no entries.
  for (std::size_t at = 0; at + kInfoDeltaEntrySize <= bytes.size(); at += kInfoDeltaEntrySize) {
    InfoDeltaEntry entry;
    // Little-endian, so bytes 01 02 00 00 give node 513. The top byte is widened to unsigned
    // first, because as a promoted int a value from 0x80 up would reach the sign bit.
    entry.node = static_cast<state::NodeId>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                            static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    entry.kind = static_cast<std::uint16_t>(bytes[at + 8] | bytes[at + 9] << 8);
    entry.flags = bytes[at + 10];
    out.push_back(entry);
  }
  return out;
}

void send_info_metadata(std::span<const std::uint8_t> blob) { store_handles::collect_metadata_entries(blob); }

// The file's metadata entries from the file-metadata block of `state`.
asio::awaitable<InfoResult> send_file_metadata(state::State& state, const state::StoreAccess& access,
                                               state::NodeId node) {
  constexpr std::string_view kContext = "deserializing file metadata";
  auto block = co_await state::fetch_file_metadata_block(state, access, node / kInfoNodesPerBlock);
  if (!block) co_return std::unexpected(RevisionInfoError(std::move(block).error()).context(kContext));
  // A null block, like a zero metadata address below, means the file has no metadata. That is a
  // success with nothing sent.
  if (!*block) co_return InfoResult{};
  const state::NodeFileMetadata record = state::read_node_file_metadata(**block, node % kInfoNodesPerBlock);
  if (record.metadata == Hash32{}) co_return InfoResult{};
  auto blob = co_await state::read_metadata_blob(access, record.metadata);
  if (!blob) co_return std::unexpected(RevisionInfoError(std::move(blob).error()).context(kContext));
  send_info_metadata(*blob);
  co_return InfoResult{};
}

}  // namespace

std::string debug_form(const VosselRevisionInfoArgs& args) {
  return "VosselRevisionInfoArgs { revision: " +
         error_set::quote_debug_bytes(args.revision) +
         ", delta: " + (args.delta ? "true" : "false") + ", metadata: " + (args.metadata ? "true" : "false") + " }";
}

// Gives the blob, or nothing when the address is zero or the read fails. The failure is logged and
// not returned, so it costs the report these entries but does not stop it.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_revision_metadata_for_report(
    const state::StoreAccess& access, const Hash32& address) {
  if (address == Hash32{}) co_return std::nullopt;
  auto blob = co_await state::read_metadata_blob(access, address);
  if (!blob) {
    VOSSEL_LOG(base::kLogError, "vossel_revision::revision",
               "Reporting revision without branch, date and message, metadata " + info_hex(address) +
                   " could not be read: " + blob.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*blob);
}

asio::awaitable<InfoResult> describe_revision(const repository::Repository& repository, const SyncServices& services,
                                              std::optional<std::string> revision, bool delta, bool metadata) {
  const state::StoreAccess& access = *repository.access;
  Hash32 id{};
  if (revision) {
    const branch::RepositoryHandle handle = branch_handle_of(repository, services.connect);
    auto resolved = co_await services.resolve_revision(repository, handle, *revision, info_lookup_source());
    if (!resolved) co_return std::unexpected(RevisionInfoError(std::move(resolved).error()).context("invalid revision"));
    id = resolved->revision;
  } else {
    auto anchor = co_await repository::load_current_anchor_record(repository);
    if (!anchor)
      co_return std::unexpected(RevisionInfoError(std::move(anchor).error()).context("deserializing current anchor"));
    id = anchor->revision;
  }
  VOSSEL_LOG(base::kLogInfo, kInfoLogTarget, "Describing revision " + info_hex(id));

  auto opened = co_await state::open_state_header(access, id);
  if (!opened) co_return std::unexpected(RevisionInfoError(std::move(opened).error()));
  state::State& own = **opened;
  const state::StateHeader header = own.header();
  // The identity goes out before the metadata is read, so a receiver knows which revision the
  // later events belong to.
  storage::emit_engine_event(storage::EngineEvent{
      kRevisionIdentityEvent,
      std::any(RevisionIdentityEvent{repository.ids.repository, id, header.revision_number, header.base_state,
                                     header.revision_metadata})});
  if (auto blob = co_await read_revision_metadata_for_report(access, header.revision_metadata)) send_info_metadata(*blob);
  // Either switch leads into the delta walk: metadata without delta still sends the changed-file
  // events, with the files' metadata added.
  if (!delta && !metadata) co_return InfoResult{};

  auto block = co_await state::read_delta_block(own, access);
  if (!block) co_return std::unexpected(RevisionInfoError(std::move(block).error()).context("deserializing delta block"));

  // Opened by the first entry that needs it and kept for the later ones; an
  // entry that finds it unopened tries again. A move only loses its old path
  // when the parent cannot be read; a deletion fails with the parent's own
  // failure.
  state::SharedState parent;
  for (const InfoDeltaEntry& entry : decode_info_delta(*block)) {
    const bool deleted = entry.kind == 2;
    const bool moved = entry.kind == 3;
    if (!parent && (deleted || moved)) {
      auto opened_parent = co_await state::open_state_header(access, header.base_state);
      if (opened_parent) {
        parent = *opened_parent;
      } else if (deleted) {
        co_return std::unexpected(RevisionInfoError(std::move(opened_parent).error()));
      } else {
        VOSSEL_LOG(base::kLogInfo, kInfoLogTarget,
                   "Failed to deserialize parent state for move source: " + opened_parent.error().display());
      }
    }
    // A deleted node is looked up in the parent, the state before the deletion. The dereference is
    // valid because a deletion that could not open the parent has already returned above.
    state::State& where = deleted ? *parent : own;
    auto path = co_await state::get_state_node_path(where, access, entry.node);
    if (!path) co_return std::unexpected(RevisionInfoError(std::move(path).error()));
    auto node = co_await state::read_state_node(where, access, entry.node);
    if (!node) co_return std::unexpected(RevisionInfoError(std::move(node).error()));
    std::string old_path;
    // The same node id is looked up in both states, which gives the new path here and the old one
    // in the parent. Without a result old_path stays empty and the event is still sent.
    if (moved && parent) {
      auto before = co_await state::get_state_node_path(*parent, access, entry.node);
      if (before)
        old_path = *before;
      else
        VOSSEL_LOG(base::kLogInfo, kInfoLogTarget,
                   "Node " + std::to_string(entry.node) + " has no path in the parent revision: " + before.error().display());
    }
    RevisionChangedFileEvent event;
    event.path = storage::EventText::copy(*path);
    event.size = deleted ? 0 : node->size;
    // Kinds outside 1 to 4 are reported as 0: a stored 7 arrives as 0, a 3 stays 3.
    event.kind = entry.kind >= 1 && entry.kind <= 4 ? entry.kind : 0;
    event.flag_first = (entry.flags & 0x1) != 0;
    event.flag_second = (entry.flags & 0x2) != 0;
    event.is_file = (node->flags & 0x1) != 0;
    event.old_path = storage::EventText::copy(old_path);
    storage::emit_engine_event(storage::EngineEvent{kRevisionChangedFileEvent, std::any(std::move(event))});
    // Comes after the file's event so that the metadata entries follow the file they describe.
    if (metadata) {
      auto sent = co_await send_file_metadata(where, access, entry.node);
      if (!sent) co_return sent;
    }
  }
  co_return InfoResult{};
}

asio::awaitable<repository::CallOutcome> revision_info_call(VosselRevisionInfoArgs args,
                                                            std::filesystem::path repository_path,
                                                            SyncServices services, std::string args_debug) {
  // Must run before args is moved into the body below, since the text is built from its fields.
  if (args_debug.empty()) args_debug = debug_form(args);
  repository::CallBody body = [args = std::move(args), services = std::move(services)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    std::optional<std::string> revision;
    // An empty specifier counts as none given, which makes describe_revision use the current
    // anchor.
    if (!args.revision.empty()) revision = args.revision;
    auto described = co_await describe_revision(*repository, services, std::move(revision), args.delta, args.metadata);
    co_return repository::outcome_of(described);
  };
  auto outcome = co_await repository::run_repository_call("vossel::revision::info", std::move(repository_path),
                                                          repository::CallForm::Reading, std::move(args_debug),
                                                          std::move(body));
  co_return outcome;
}

}  // namespace vossel::sync
