/*
 * Turns a branch name or hex id into a branch, its head and its metadata, and checks whether a
 * name may be claimed. A name is first looked up as a claim in the local mutable store, then on
 * the server, and last as an id derived from the name itself, which counts only if that branch has
 * a head here. The `optional_remote_step` calls separate failures that end a lookup from those
 * that merely mean the server has no answer. Lookups can write: a remote answer is cached as local
 * metadata and a claim, so later steps may have to read the claim again.
 */
#include "vossel/branch/branch_lookup.hpp"

#include <blake3.h>

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/error_set/context_conversions.hpp"
#include "vossel/branch/branch_lifecycle.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Needs exactly two digits for each output byte, upper or lower case. The pair "7f" gives 7 * 16 +
// 15 = 127. After a bad digit `out` keeps the bytes decoded before it, so its content counts only
// when the result is true.
bool decode_hex_digits(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// Text of any other length, or with a prefix or dashes, is not an id, and callers then treat it as
// a name.
std::optional<BranchId> parse_branch_id_text(std::string_view text) {
  BranchId id{};
  if (!decode_hex_digits(text, id)) return std::nullopt;
  return id;
}

// The key hashes the prefix, the record name and the branch name, in this order and with no
// separators. Writing, clearing and finding a claim must all derive the same key, so a change to
// any part would leave stored claims out of reach.
MutableKey derive_branch_name_key(std::string_view name) {
  constexpr std::string_view kPrefix = "kvt";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kPrefix.data(), kPrefix.size());
  blake3_hasher_update(&hasher, kBranchNameRecord.data(), kBranchNameRecord.size());
  blake3_hasher_update(&hasher, name.data(), name.size());
  MutableKey key;
  blake3_hasher_finalize(&hasher, key.hash.data(), key.hash.size());
  // Claims are stored under the BranchId kind, the one that the branch listing walks.
  key.kind = MutableKeyKind::BranchId;
  return key;
}

// Hashes the bare name, without the prefix and record name that go into the claim key, and keeps
// the leading bytes. The same name gives the same id everywhere, so a branch can be found without
// a claim.
BranchId derive_branch_id_from_name(std::string_view name) {
  std::array<std::uint8_t, 32> hash{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, name.data(), name.size());
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  BranchId id{};
  std::copy_n(hash.begin(), id.size(), id.begin());
  return id;
}

// Looks at the claim and then at the derived id without asking the server. Unlike
// lookup_derived_branch it writes no claim when the derived id answers.
asio::awaitable<BranchResult<BranchId>> lookup_branch_name(const RepositoryHandle& repository,
                                                           std::string_view name) {
  const MutableKey key = derive_branch_name_key(name);
  auto claim = co_await repository.mutable_store->get(repository.id, key.hash, static_cast<std::uint32_t>(key.kind));
  if (claim) {
    BranchId id{};
    std::copy_n(claim->begin(), id.size(), id.begin());
    co_return id;
  }
  // Only a missing claim leads on to the derived id; another store failure says nothing about the
  // name and is returned.
  if (!claim.error().is<error_set::AddressNotFound>())
    co_return std::unexpected(BranchError(std::move(claim).error()).context("Failed to resolve branch name"));
  // No claim: a branch whose id was derived from its name still counts when
  // it has a latest revision here.
  const BranchId derived = derive_branch_id_from_name(name);
  auto head = co_await load_branch_record(repository, kBranchHeadRecord, derived);
  if (!head) co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(name)}));
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Branch " + std::string(name) + " found under its derived id " + branch_hex(derived));
  co_return derived;
}

// Brings the store's two kinds of absence, a missing address and a missing payload, down to
// BranchNotFound, so that callers have a single error to test. Other failures keep their cause and
// gain context.
BranchResult<Hash32> map_branch_name_lookup(std::expected<mutable_store::Value32, storage::StoreError> answer,
                                            std::string_view name) {
  if (answer) {
    Hash32 out{};
    std::copy(answer->begin(), answer->end(), out.begin());
    return out;
  }
  if (answer.error().is<error_set::AddressNotFound>() || answer.error().is<error_set::PayloadNotFound>())
    return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(name)}));
  return std::unexpected(BranchError(std::move(answer).error()).context("Failed to resolve branch name"));
}

// The claim alone decides here: neither the derived id nor the server is tried.
asio::awaitable<BranchResult<BranchId>> lookup_branch_name_locally(const RepositoryHandle& repository,
                                                                   std::string_view name) {
  const MutableKey key = derive_branch_name_key(name);
  auto answer = co_await repository.mutable_store->get(repository.id, key.hash, static_cast<std::uint32_t>(key.kind));
  auto value = map_branch_name_lookup(std::move(answer), name);
  if (!value) co_return std::unexpected(std::move(value).error());
  BranchId id{};
  std::copy_n(value->begin(), id.size(), id.begin());
  co_return id;
}

// Makes absence a success with an empty optional, so an error from here means that the store could
// not answer.
asio::awaitable<BranchResult<std::optional<BranchId>>> lookup_branch_name_optional(const RepositoryHandle& repository,
                                                                                  std::string_view name) {
  auto local = co_await lookup_branch_name_locally(repository, name);
  if (local) co_return std::optional<BranchId>(*local);
  if (local.error().is<error_set::BranchNotFound>()) co_return std::optional<BranchId>();
  co_return std::unexpected(std::move(local).error());
}

// Points the local metadata record at the block the server named, by a swap against the present
// local value.
asio::awaitable<BranchResult<void>> cache_remote_branch_metadata(const RepositoryHandle& repository,
                                                                 const BranchId& branch, const Hash32& remote_hash) {
  // A zero value deletes the record: the server has no metadata to remember,
  // and the local one must not be lost for it.
  if (remote_hash == Hash32{}) co_return BranchResult<void>{};
  // Stays zero when there is no local record, which makes the swap expect an absent one.
  Hash32 expected{};
  auto local = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
  if (local) {
    // An unfinished restore or release is settled first, because the entry that records it would
    // be lost with the old block.
    auto settled = co_await settle_branch_metadata_before_update(repository, branch, *local);
    if (!settled) co_return std::unexpected(std::move(settled).error());
    // Settling may have stored a new block, so the swap must expect this address and not the one
    // read above.
    expected = *settled;
  } else if (!local.error().is<error_set::BranchNotFound>()) {
    co_return std::unexpected(std::move(local).error());
  }
  co_return co_await swap_branch_metadata(repository, branch, expected, remote_hash);
}

namespace {

// The derived-id rule: a branch whose id was derived from its name counts
// when it has a latest revision here; the claim is then written (a failed
// claim is dropped, the next lookup just takes this road again).
asio::awaitable<BranchResult<BranchId>> lookup_derived_branch(const RepositoryHandle& repository,
                                                              std::string_view name) {
  const BranchId derived = derive_branch_id_from_name(name);
  // The zero id stands for no branch throughout these lookups, so it is never looked up.
  if (derived != BranchId{}) {
    auto head = co_await load_branch_record(repository, kBranchHeadRecord, derived);
    if (head) {
      auto claimed = co_await claim_branch_name(repository, name, BranchId{}, derived);
      (void)claimed;
      co_return derived;
    }
  }
  co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(name)}));
}

// The server's record of the branch called `name`; none when the server
// does not know it or no remote is configured.
asio::awaitable<BranchResult<std::optional<service_client::RemoteBranchRecord>>> remote_branch_by_name(
    const RepositoryHandle& repository, std::string_view name) {
  using Found = std::optional<service_client::RemoteBranchRecord>;
  // Connecting, opening the service and asking are three steps with the same rule: an error ends
  // the lookup, an empty step means that the server has nothing to say.
  auto connection = co_await repository.acquire_remote();
  auto reached = optional_remote_step(std::move(connection), "connecting to the remote");
  if (!reached) co_return std::unexpected(std::move(reached).error());
  if (!*reached) co_return Found();
  auto client = co_await (**reached)->connect_revision_service(repository.id);
  auto service = optional_remote_step(std::move(client), "connecting to the remote revision service");
  if (!service) co_return std::unexpected(std::move(service).error());
  if (!*service) co_return Found();
  auto answer = co_await (**service)->branch_get(service_client::BranchGetRequest::for_name(std::string(name)));
  auto record = optional_remote_step(std::move(answer), "querying the remote for the branch name");
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return std::move(*record);
}

// Without an execution context both this and is_remote_only_call are false, and the lookup may use
// the local store and the server.
bool is_local_only_call() {
  auto context = storage::try_current_execution_context();
  return context && (context->local_only || context->stay_local);
}

// The local settings win: a context with both remote_only and stay_local set counts as local.
bool is_remote_only_call() {
  auto context = storage::try_current_execution_context();
  return context && context->remote_only && !context->local_only && !context->stay_local;
}

}  // namespace

// Asks the server first and falls back to the derived id when it has no such branch or there is no
// remote. Despite the name, a success can therefore come from local data.
asio::awaitable<BranchResult<BranchId>> lookup_branch_name_remotely(const RepositoryHandle& repository,
                                                                    std::string_view name) {
  auto remote = co_await remote_branch_by_name(repository, name);
  if (!remote) co_return std::unexpected(std::move(remote).error());
  // A record with a zero id names no branch and is treated like a missing one.
  if (*remote && (*remote)->id != BranchId{}) {
    const auto record = **remote;
    // Remembering the answer only saves the next lookup a round trip.
    auto cached = co_await cache_remote_branch_metadata(repository, record.id, record.metadata);
    // The claim is written only after the metadata step went through. A failure of either is
    // dropped, since the id is already known.
    if (cached) {
      auto claimed = co_await claim_branch_name(repository, name, BranchId{}, record.id);
      (void)claimed;
    }
    co_return record.id;
  }
  co_return co_await lookup_derived_branch(repository, name);
}

// A plain question to the server: nothing is cached or claimed, and the derived id is not tried.
asio::awaitable<BranchResult<std::optional<BranchId>>> find_remote_branch_by_name(const RepositoryHandle& repository,
                                                                                 std::string_view name) {
  auto remote = co_await remote_branch_by_name(repository, name);
  if (!remote) co_return std::unexpected(std::move(remote).error());
  if (!*remote || (*remote)->id == BranchId{}) co_return std::optional<BranchId>();
  co_return std::optional<BranchId>((*remote)->id);
}

namespace {

// A name without a local claim: the server's branch of that name wins over
// one placed here by the derived id (an archived branch keeps its head, so
// the derived id may name a branch that gave the name up). A server that
// cannot be reached still lets the derived id answer; a sign-in failure
// ends the lookup.
asio::awaitable<BranchResult<BranchId>> resolve_unclaimed_branch_name(const RepositoryHandle& repository,
                                                                      std::string_view name) {
  auto remote = co_await lookup_branch_name_remotely(repository, name);
  // These answers are final. BranchNotFound is among them because the remote lookup has then
  // already tried the derived id itself.
  if (remote || remote.error().is<error_set::BranchNotFound>() ||
      is_access_failure(static_cast<std::uint32_t>(remote.error().code())))
    co_return remote;
  auto derived = co_await lookup_derived_branch(repository, name);
  if (derived) co_return *derived;
  // The server's failure is returned, not the derived lookup's BranchNotFound, as the name may
  // well exist where it could not be asked.
  co_return remote;
}

}  // namespace

// An id is taken at its word, with no check that the branch exists. A name made up of exactly as
// many hex digits as an id has is thus read as an id; the all-zero text goes on as a name.
asio::awaitable<BranchResult<BranchId>> resolve_branch_reference(const RepositoryHandle& repository,
                                                                 std::string_view reference) {
  if (auto id = parse_branch_id_text(reference); id && *id != BranchId{}) co_return *id;
  auto local = co_await lookup_branch_name_locally(repository, reference);
  if (local) co_return *local;
  // A store that cannot answer is not a name it lacks.
  if (!local.error().is<error_set::BranchNotFound>()) co_return std::unexpected(std::move(local).error());
  co_return co_await resolve_unclaimed_branch_name(repository, reference);
}

// Tells whether the name in the metadata block no longer leads to `branch` through the local
// claim. A block that can't be read or has no name gives false, as there is nothing to compare.
asio::awaitable<bool> check_branch_name_stale(const RepositoryHandle& repository, const Hash32& metadata,
                                              const BranchId& branch, std::optional<std::string_view> given_name) {
  auto block = co_await load_branch_metadata_blob(repository, metadata);
  if (!block) co_return false;
  auto name = read_branch_name(*block);
  if (!name) co_return false;
  // The caller reached the branch by this very name, so a second lookup would tell nothing new.
  if (given_name && *given_name == *name) co_return false;
  auto mapped = co_await lookup_branch_name_locally(repository, *name);
  // A name whose lookup fails counts as stale.
  if (!mapped) co_return true;
  co_return *mapped != branch;
}

namespace {

// The server's record of the reference, as the remote-only lookup reports it.
asio::awaitable<BranchResult<BranchHeadAndMetadata>> remote_branch_head(const RepositoryHandle& repository,
                                                                        std::string_view reference,
                                                                        bool missing_remote_is_not_found) {
  // `missing_remote_is_not_found` depends on what was tried before. After a failed local lookup a
  // missing remote just means an unknown branch; in a remote-only call it is the error to report.
  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    auto error = std::move(connection).error();
    if (missing_remote_is_not_found && error.is<error_set::NoRemote>())
      co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(reference)}));
    // The code is taken first because the returns below move the error away.
    const std::uint32_t code = static_cast<std::uint32_t>(error.code());
    if (is_access_failure(code))
      co_return std::unexpected(with_branch_context(std::move(error), "connecting to remote for branch lookup"));
    co_return std::unexpected(with_branch_context(std::move(error), "remote unavailable for branch lookup")
                                  .context(reference));
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(
        with_branch_context(std::move(client).error(), "Failed to connect to remote revision service"));
  // The server is asked by id when the reference parses as one, otherwise by name.
  const auto id = parse_branch_id_text(reference);
  const auto request = id ? service_client::BranchGetRequest::for_branch(*id)
                          : service_client::BranchGetRequest::for_name(std::string(reference));
  auto answer = co_await (*client)->branch_get(request);
  if (!answer) {
    auto error = std::move(answer).error();
    // The service's NotFound becomes BranchNotFound, so callers see the same error whether the
    // store or the server lacks the branch.
    if (error.is<error_set::NotFound>())
      co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(reference)}));
    if (is_access_failure(static_cast<std::uint32_t>(error.code())))
      co_return std::unexpected(with_branch_context(std::move(error), "querying branch on remote"));
    // Not an answer about the branch: carried whole inside `Internal`.
    co_return std::unexpected(error_set::wrap_internal_error<BranchError>(error_set::erase_error(std::move(error)))
                                  .context("Failed to get information from remote"));
  }
  // `found` is left at its default here; it is set only where a metadata record was loaded through
  // the branch's own id.
  BranchHeadAndMetadata out;
  out.id = answer->id;
  out.latest = answer->latest;
  out.metadata = answer->metadata;
  out.remote = *answer;
  co_return out;
}

// The local latest; zero when the branch has none or it cannot be read.
asio::awaitable<Hash32> local_head_or_zero(const RepositoryHandle& repository, const BranchId& branch) {
  auto head = co_await load_branch_record(repository, kBranchHeadRecord, branch);
  co_return head ? *head : Hash32{};
}

}  // namespace

// Takes one of three roads. A local-only call reads nothing but the store and fails without a
// metadata record; a remote-only call returns the server's record; any other call resolves the
// reference, then prefers a metadata record and falls back to a bare head. `found` tells the
// caller whether a metadata record was loaded.
asio::awaitable<BranchResult<BranchHeadAndMetadata>> load_branch_head_and_metadata(
    const RepositoryHandle& repository, std::string_view reference) {
  BranchHeadAndMetadata out;
  // Parsed once for all roads. Unlike resolve_branch_reference, an all-zero id is accepted here as
  // an id.
  const auto given_id = parse_branch_id_text(reference);

  if (is_local_only_call()) {
    if (given_id) {
      out.id = *given_id;
    } else {
      auto named = co_await lookup_branch_name_locally(repository, reference);
      if (!named) co_return std::unexpected(std::move(named).error());
      out.id = *named;
    }
    auto metadata = co_await load_branch_record(repository, kBranchMetadataRecord, out.id);
    // Without the server there is nothing to fall back on, so a missing record is an error here,
    // while the general road below can still answer with a head.
    if (!metadata) co_return std::unexpected(std::move(metadata).error().context("loading branch metadata locally"));
    out.found = true;
    out.metadata = *metadata;
    out.latest = co_await local_head_or_zero(repository, out.id);
    // A given name is passed along so that the check can stop early when the block carries the
    // same name.
    out.name_stale = co_await check_branch_name_stale(
        repository, out.metadata, out.id, given_id ? std::nullopt : std::optional<std::string_view>(reference));
    co_return out;
  }

  // Tested after the local-only case and before any local read, so that store content can't shape
  // a remote-only answer.
  if (is_remote_only_call()) co_return co_await remote_branch_head(repository, reference, false);

  if (given_id) {
    out.id = *given_id;
  } else {
    // The local claim's own failures are the store's, not the lookup's.
    auto claimed = co_await lookup_branch_name_locally(repository, reference);
    if (!claimed && !claimed.error().is<error_set::BranchNotFound>())
      co_return std::unexpected(std::move(claimed).error());
    // Starts as the claim's answer and is replaced only if there was no claim; by now the one
    // error it can hold is BranchNotFound.
    BranchResult<BranchId> resolved = claimed;
    if (!claimed) resolved = co_await resolve_unclaimed_branch_name(repository, reference);
    auto placed = optional_remote_step(std::move(resolved), "looking up the branch name");
    if (!placed) co_return std::unexpected(std::move(placed).error());
    // Nothing here and nothing the name lookup could place: the server's
    // answer for the reference is the result.
    if (!*placed) co_return co_await remote_branch_head(repository, reference, true);
    out.id = **placed;
  }

  auto metadata = co_await load_branch_record_with_remote_fallback(repository, out.id, kBranchMetadataRecord);
  // An outage counts as an absent record here, so that a head kept locally can still answer
  // further down.
  auto known = optional_remote_step(std::move(metadata), "loading the branch metadata hash", /*outage_is_absent=*/true);
  if (!known) co_return std::unexpected(std::move(known).error());
  if (*known) {
    out.found = true;
    out.metadata = (*known)->value;
    out.latest = co_await local_head_or_zero(repository, out.id);
    // Metadata only the server has: the branch is not here, so the answer is
    // the server's description of it, head included.
    if ((*known)->remote) {
      // The head has to be copied before the next line moves the record away.
      out.latest = (*known)->remote->latest;
      out.remote = std::move((*known)->remote);
    }
    // No given name is passed, so the block's name is looked up even when the reference was a
    // name: the branch may have been placed by the server or the derived id and not by a claim.
    out.name_stale = co_await check_branch_name_stale(repository, out.metadata, out.id, std::nullopt);
    co_return out;
  }

  // No metadata record anywhere. A head kept here still names the branch's
  // latest revision; a branch without metadata is still that branch.
  out.latest = co_await local_head_or_zero(repository, out.id);
  auto connection = co_await repository.acquire_remote();
  auto reached = optional_remote_step(std::move(connection), "connecting to the remote", /*outage_is_absent=*/true);
  if (!reached) co_return std::unexpected(std::move(reached).error());
  // With no remote to ask, the result is the id and the local head, which is zero if there is
  // none; `found` stays unset and no error is raised.
  if (!*reached) co_return out;
  auto remote = co_await get_remote_branch_info(repository, out.id);
  auto record = optional_remote_step(std::move(remote), "loading the remote branch", /*outage_is_absent=*/true);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!*record) co_return out;
  // Once the server answers, its head replaces the local one, so head and metadata come from the
  // same record.
  out.latest = (*record)->latest;
  out.metadata = (*record)->metadata;
  out.remote = **record;
  co_return out;
}

// Takes the server's word only: no local claim, derived id or cache is used or written. A server
// failure other than a missing branch or remote is returned as it is, with context where the query
// itself failed.
asio::awaitable<BranchResult<service_client::RemoteBranchRecord>> find_branch_on_remote(
    const RepositoryHandle& repository, std::string_view reference) {
  // A missing remote, the server's NotFound, a deleted record and a zero id all end in this same
  // error. It names the reference as the caller wrote it.
  auto not_found = [&] { return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(reference)})); };
  auto client = co_await connect_revision_service(repository);
  if (!client) {
    if (client.error().is<error_set::NoRemote>()) co_return not_found();
    co_return std::unexpected(std::move(client).error());
  }
  const auto id = parse_branch_id_text(reference);
  const auto request = id ? service_client::BranchGetRequest::for_branch(*id)
                          : service_client::BranchGetRequest::for_name(std::string(reference));
  auto answer = co_await (*client)->branch_get(request);
  if (!answer) {
    if (answer.error().is<error_set::NotFound>()) co_return not_found();
    co_return std::unexpected(with_branch_context(std::move(answer).error(), "querying branch on remote"));
  }
  // The server keeps a deleted branch's record; it answers for it by id.
  if (answer->deleted || answer->id == BranchId{}) co_return not_found();
  co_return std::move(*answer);
}

// Separates a value that is absent, which is false, from one that could not be read, which is an
// error. The name checks below rely on this: taking a failed read for absence would let them hand
// out a name that is in use.
asio::awaitable<BranchResult<bool>> branch_value_present(const RepositoryHandle& repository, const BranchId& branch,
                                                         std::string_view record) {
  auto value = co_await load_branch_record_with_remote_fallback(repository, branch, record);
  if (value) co_return true;
  if (is_absent_answer(value.error())) co_return false;
  co_return std::unexpected(std::move(value).error().context("reading a value of a branch"));
}

// Checks that `name` can go to `branch` and returns the holder found in the local claim, empty
// when there is none. If the claim points to branch A, whose metadata is gone, the answer is A,
// the value to expect when replacing it. A holder that still has metadata gives
// BranchAlreadyExists.
asio::awaitable<BranchResult<std::optional<BranchId>>> check_branch_name_free(const RepositoryHandle& repository,
                                                                             std::string_view name,
                                                                             const BranchId& branch) {
  using Expected = std::optional<BranchId>;
  auto local = co_await lookup_branch_name_optional(repository, name);
  if (!local) co_return std::unexpected(std::move(local).error());
  std::optional<BranchId> mapped = *local;
  // Remembered because only a local mapping is a holder in the claim; one that the server gave
  // says nothing about what the local store has.
  const bool from_local = mapped.has_value();
  if (!mapped) {
    // This call may itself write a local claim for the name, which is why the claim is read again
    // at the end.
    auto remote = co_await lookup_branch_name_remotely(repository, name);
    if (remote) {
      mapped = *remote;
    } else if (!remote.error().is<error_set::BranchNotFound>()) {
      co_return std::unexpected(std::move(remote).error());
    }
  }
  if (!mapped) co_return Expected();
  // The name already leads to this branch, so there is no conflict.
  if (*mapped == branch) co_return from_local ? *local : Expected();

  const BranchId other = *mapped;
  // Metadata decides whether the holder is real: a mapping without it is stale and may be
  // replaced.
  auto present = co_await branch_value_present(repository, other, kBranchMetadataRecord);
  if (!present) co_return std::unexpected(std::move(present).error());
  if (*present) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Branch name " + std::string(name) + " already exists with ID " + branch_hex(other));
    co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{std::string(name)}));
  }
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Stale name mapping for " + std::string(name) + " -> " + branch_hex(other) + ", metadata missing");
  if (from_local) co_return Expected(other);

  // The mapping came from the server; the local claim may have been written
  // since (the remote lookup caches one).
  auto again = co_await lookup_branch_name_optional(repository, name);
  if (!again) co_return std::unexpected(std::move(again).error());
  // Either there is still no claim, or it holds the stale branch just checked; both can be
  // returned as the holder without another look.
  if (!*again || **again == other) co_return *again;
  // Here a third branch took the name during the lookups. It gets the same metadata test as the
  // first holder, because the earlier result was about another id.
  const BranchId late = **again;
  auto late_present = co_await branch_value_present(repository, late, kBranchMetadataRecord);
  if (!late_present) co_return std::unexpected(std::move(late_present).error());
  if (*late_present) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Branch name " + std::string(name) + " maps to " + branch_hex(late) + ", claimed after its lookup");
    co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{std::string(name)}));
  }
  co_return *again;
}

// A shorter repeat of check_branch_name_free that reads the name from the local claim alone. Mind
// the parameters: `branch` and `name` stand in the opposite order.
asio::awaitable<BranchResult<std::optional<BranchId>>> check_name_still_free(const RepositoryHandle& repository,
                                                                            const BranchId& branch,
                                                                            std::string_view name) {
  auto local = co_await lookup_branch_name_optional(repository, name);
  if (!local) co_return std::unexpected(std::move(local).error());
  // No claim, a cleared claim and the branch's own claim are all free, and each is returned just
  // as it was read.
  if (!*local || **local == BranchId{} || **local == branch) co_return *local;
  const BranchId other = **local;
  auto present = co_await branch_value_present(repository, other, kBranchMetadataRecord);
  if (!present) co_return std::unexpected(std::move(present).error());
  // The holder has no metadata, so its claim is stale; it is returned as the value that the claim
  // has now.
  if (!*present) co_return *local;
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Branch name " + std::string(name) + " maps to " + branch_hex(other) + ", claimed after its lookup");
  co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{std::string(name)}));
}

// Looks at the id, not at the name: it fails only when `name` already resolves to this very
// `branch`. A name that leads to another branch passes, as that conflict belongs to the name
// checks above.
asio::awaitable<BranchResult<void>> check_branch_id_unclaimed(const RepositoryHandle& repository,
                                                              const BranchId& branch, std::string_view name) {
  auto resolved = co_await resolve_branch_reference(repository, name);
  if (!resolved) {
    // An unknown name can't lead to this id. Any other failure leaves the question open and is
    // returned.
    if (resolved.error().is<error_set::BranchNotFound>()) co_return BranchResult<void>{};
    co_return std::unexpected(std::move(resolved).error());
  }
  if (*resolved != branch) co_return BranchResult<void>{};
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Branch ID " + branch_hex(branch) + " already exists under name " + branch_name_for_log(name));
  co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{std::string(name)}));
}

// Puts the metadata record back to `previous` after the claim of the name failed. The swap expects
// `claimed`, so a value that another writer has stored since is not overwritten. Nothing is
// returned: a failure here is only logged, and the caller goes on without hearing of it.
asio::awaitable<void> rollback_branch_metadata(const RepositoryHandle& repository, const BranchId& branch,
                                               const Hash32& claimed, const Hash32& previous) {
  const BranchRecordSwap swap = prepare_branch_record_swap(repository, kBranchMetadataRecord, branch, claimed, previous);
  auto swapped = co_await swap_branch_record(repository, swap);
  std::string failure;
  // There are two ways to fail: the swap itself gives an error, or it hands back a value other
  // than `claimed`, which means that the record had moved on and was left as it is.
  if (!swapped) failure = swapped.error().display();
  else if (*swapped != claimed) failure = "the record holds " + error_set::to_lower_hex(swapped->data(), swapped->size());
  if (!failure.empty())
    VOSSEL_LOG(base::kLogError, kBranchLogTarget,
               "Failed to set the metadata of branch " + branch_hex(branch) + ", whose claim of its name failed, back to " +
                   error_set::to_lower_hex(previous.data(), previous.size()) + ": " + failure);
}

}  // namespace vossel::branch
